# The backend and roof-unit test peers of the end-to-end benchmarks, sourced
# by them. Needs $top (the source tree) and $build (the build with
# tests/peers/car_test_peer); keeps the peers' process ids in peer_pids.

peer_pids=()

# The backend's answers of the main job (driver 7, drive 42 over the first
# streets) and no answers of the roof unit, into the given folder.
write_peer_answers() {  # folder
  sed -n '/^cat >"\$services\/backend-answers.json" <<EOF/,/^EOF/p' "$top/scripts/run.sh" | sed '1d;$d' |
    sed 's/\$driver_id/7/g' >"$1/backend-answers.json"
  echo '{"answers": {}}' >"$1/control-unit-answers.json"
}

# Starts both peers with the answers in <answers folder>; each writes its
# ready file, its request log and its certificate authority into <folder>,
# and the authorities of both go to <folder>/ca-bundle.pem.
start_peers() {  # folder, answers folder
  local dir=$1 answers=$2 kind file
  for kind in backend control_unit; do
    file=$([ $kind = backend ] && echo backend-answers || echo control-unit-answers)
    "$build/tests/peers/car_test_peer" --kind $kind --answers "$answers/$file.json" --ready "$dir/$kind.ready" \
      --log "$dir/$kind-requests.jsonl" &
    peer_pids+=("$!")
  done
  for kind in backend control_unit; do
    for _ in $(seq 600); do [ -s "$dir/$kind.ready" ] && break; sleep 0.1; done
    [ -s "$dir/$kind.ready" ] || { echo "$(basename "$0"): the $kind peer did not start" >&2; exit 1; }
  done
  cat "$(peer_ready_value "$dir" backend ca_file)" "$(peer_ready_value "$dir" control_unit ca_file)" >"$dir/ca-bundle.pem"
}

# A value of a peer's ready file ("port", "ca_file").
peer_ready_value() {  # folder, kind, key
  python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$1/$2.ready" "$3"
}

stop_peers() {
  for pid in ${peer_pids[@]+"${peer_pids[@]}"}; do kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  peer_pids=()
}
