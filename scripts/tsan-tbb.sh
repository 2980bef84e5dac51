#!/bin/bash
# Builds oneTBB with ThreadSanitizer for the tsan preset, from Debian's own
# source package of the installed libtbb, and installs it under
# build/tsan-tbb/install (or under the folder given). Run once; later runs
# find the install of the same version and do nothing.
#
# Debian's libtbb is not built with the sanitizer, so the ordering that the
# flow graph's tasks get inside it is invisible; the tsan preset links this
# build instead. The library's own TBB_SANITIZE option adds -fsanitize=thread;
# TBB_STRICT is off because GCC 12 warns (-Wtsan) about atomic_thread_fence,
# which the library's -Werror would turn into an error.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/tsan-tbb}
mkdir -p "$out"
out=$(cd "$out" && pwd)
prefix=$out/install

version=$(dpkg-query -W -f='${source:Version}' libtbb12)
package=$(dpkg-query -W -f='${source:Package}' libtbb12)
if [ "$(cat "$prefix/.debian-version" 2>/dev/null)" = "$package $version" ] &&
   [ -e "$prefix/lib/cmake/TBB/TBBConfig.cmake" ]; then
  echo "tsan-tbb: $package $version already built in $prefix"
  exit 0
fi

# The source package needs a deb-src line beside the deb lines, and dpkg-dev
# to unpack it.
if ! apt-cache showsrc "$package" 2>/dev/null | grep -q "^Version: $version\$"; then
  sources=/etc/apt/sources.list.d/car-tsan-tbb-src.sources
  if [ ! -e "$sources" ]; then
    if [ -e /etc/apt/sources.list.d/debian.sources ]; then
      sed -n '/^Types:/,/^$/p' /etc/apt/sources.list.d/debian.sources |
        sed 's/^Types:.*/Types: deb-src/' > "$sources"
    else
      grep -h '^deb ' /etc/apt/sources.list 2>/dev/null |
        sed 's/^deb /deb-src /' > "${sources%.sources}.list"
    fi
  fi
  apt-get update -qq
fi
command -v dpkg-source > /dev/null || apt-get install -y -qq dpkg-dev

work=$out/source
rm -rf "$work" "$out/build" "$prefix"
mkdir -p "$work"
(cd "$work" && apt-get source -qq "$package=$version")
src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name "$package-*" | head -n 1)
[ -n "$src" ] || { echo "tsan-tbb: no unpacked source of $package $version in $work" >&2; exit 1; }

cmake -S "$src" -B "$out/build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DCMAKE_INSTALL_LIBDIR=lib \
  -DTBB_SANITIZE=thread -DTBB_STRICT=OFF \
  -DTBB_TEST=OFF -DTBB_EXAMPLES=OFF -DTBB_BENCH=OFF -DTBB_DOC_EXAMPLES=OFF \
  -DTBBMALLOC_BUILD=OFF -DTBB_DISABLE_HWLOC_AUTOMATIC_SEARCH=ON
cmake --build "$out/build" -j "${TSAN_TBB_JOBS:-4}"
cmake --install "$out/build"
echo "$package $version" > "$prefix/.debian-version"
echo "tsan-tbb: $package $version built with ThreadSanitizer in $prefix"
