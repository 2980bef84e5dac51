#!/usr/bin/env bash
# Installs every Debian 12 package the build, the programs and the tests need.
# Run as root. Quick when everything is already installed.
set -euo pipefail

packages=(
  build-essential g++ cmake mold pkg-config git ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost1.81-all-dev libtbb-dev
  libopencv-dev libopencv-contrib-dev
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev libgstreamer1.0-dev
  librange-v3-dev nlohmann-json3-dev libyaml-cpp-dev
  libspdlog-dev libfmt-dev libhowardhinnant-date-dev tzdata
  libpqxx-dev libpq-dev libssl-dev openssl prometheus-cpp-dev zlib1g-dev
  p7zip-full
  postgresql-15 postgresql-15-postgis-3
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-plugins-ugly gstreamer1.0-libav gstreamer1.0-tools
  prometheus xvfb xauth xdotool fonts-dejavu-core
  python3 curl gdb
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${packages[@]}"
