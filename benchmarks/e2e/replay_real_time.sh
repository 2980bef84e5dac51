#!/bin/bash
# The replay's real-time ratio with every chain running: a generated
# recording with parked and passing vehicles (tools/make_recording
# --vehicles, 10 ticks a second), replayed as fast as the tickets allow by
# `car --replay <recording> --record --autostart-driver-id 7` against the
# backend and roof-unit test peers and a throw-away database, as
# scripts/run.sh does, with mock inference (--mock-tpu) or the scripted
# inference backend (NUVEX_SCRIPT). Prints, per run, the wall time, the CPU
# time per tick, the ratio of the recording's length to the wall time, the
# peak resident memory, the peak thread count and the page faults (minor,
# per tick) of the car process.
#
#   bash benchmarks/e2e/replay_real_time.sh [--ticks 600] [--inference mock|scripted]
#        [--cores 2-7] [--config config/config.yaml]
#        [--baseline <build folder> [--rounds 3] [--baseline-config <file>]]
#
# Side by side (--baseline): the same recording is replayed by the baseline
# build's car (<build folder>/car/car, for example a release build of an
# earlier commit or a copy of its car/car) and by this tree's, interleaved
# (baseline, this, baseline, this, ...) for the given number of rounds, each
# run with fresh peers in a folder of its own. It then prints the mean of each
# side, this build's ratios to the baseline, and whether the records the
# backend peer received (kind, plate, position, segment, scores and their
# order; ids and wall-clock times aside) are the same in every run. With
# --baseline-config the baseline's runs take that configuration in place of
# --config (to compare settings; the baseline folder may be this build).
#
# Needs the release build of car, make_recording and car_test_peer
# (cmake --build --preset release --target car make_recording car_test_peer).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
ticks=600; inference=scripted; cores=""; base_config="$top/config/config.yaml"; baseline=""; rounds=3; baseline_config=""
while [ $# -gt 0 ]; do
  case "$1" in
    --ticks) ticks=$2; shift 2 ;;
    --inference) inference=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    --config) base_config=$(realpath "$2"); shift 2 ;;
    --baseline) baseline=$(realpath "$2"); shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --baseline-config) baseline_config=$(realpath "$2"); shift 2 ;;
    *) echo "replay_real_time.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
build="$top/build/release"
if [ -n "$baseline" ] && [ ! -x "$baseline/car/car" ]; then
  echo "replay_real_time.sh: no car program at $baseline/car/car" >&2; exit 2
fi
case "$rounds" in ''|*[!0-9]*|0) echo "replay_real_time.sh: --rounds needs a positive count" >&2; exit 2 ;; esac
work=$(mktemp -d /tmp/car-replay-bench.XXXXXX); chmod 711 "$work"
. "$top/benchmarks/e2e/peers.sh"
cleanup() {
  stop_peers
  bash "$top/tests/support/pg_cluster.sh" stop "$work/pg" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
pin=(); [ -n "$cores" ] && pin=(taskset -c "$cores")
cd "$top"
database=$(bash tests/support/pg_cluster.sh start "$work/pg")
write_peer_answers "$work"

# One run's folder: the example configuration pointed at this run's peers.
prepare_run() {  # folder [configuration]
  local dir=$1 config=${2:-$base_config}
  mkdir -p "$dir"
  start_peers "$dir" "$work"
  awk -v db="$database" -v bport="$(peer_ready_value "$dir" backend port)" -v uport="$(peer_ready_value "$dir" control_unit port)" '
    /^[a-z_]+:/ { section = $1 }
    section == "database:" && /^  connection_string:/ { print "  connection_string: \"" db "\""; next }
    (section == "communication:" || section == "control_unit:") && /^  host:/ { print "  host: \"localhost\""; next }
    section == "communication:" && /^  port:/ { print "  port: " bport; next }
    section == "control_unit:" && /^  port:/ { print "  port: " uport; next }
    section == "replay:" && /^    real_time:/ { print "    real_time: false"; next }
    { print }' "$config" >"$dir/config.yaml"
  cp config/system-config.yaml config/calibration-F?.json config/offsets-F?.yaml "$dir/"
  cp -r config/resources "$dir/resources"
}

prepare_run "$work/make"
(cd "$work/make" && "${pin[@]}" "$build/tools/make_recording" --output "$work/recording" --ticks "$ticks" --speed 6 \
  --vehicles --config config.yaml --system-config system-config.yaml >/dev/null)
stop_peers
options=(--mock-tpu); script=""
if [ "$inference" = scripted ]; then options=(); script="$work/recording/scripted_inference.json"; fi

# One replay by the given car program; appends "label wall user sys rss threads faults" to $work/rows.
run_car() {  # label, car program, folder [, configuration]
  local label=$1 car=$2 dir=$3 status=0 tpid peak=0 n p
  prepare_run "$dir" "${4:-}"
  if [ -n "$script" ]; then
    python3 -c 'import json, sys; print("\n".join(sorted(json.load(open(sys.argv[1]))["models"])))' "$script" |
      while read -r model; do
        mkdir -p "$(dirname "$dir/resources/$model")"
        [ -f "$dir/resources/$model" ] || echo "scripted model" >"$dir/resources/$model"
      done
  fi
  (cd "$dir" && SSL_CERT_FILE="$dir/ca-bundle.pem" NUVEX_SCRIPT=$script exec /usr/bin/time -o time.txt \
    -f "%e %U %S %M %R" "${pin[@]}" "$car" --config config.yaml --system-config system-config.yaml \
    --replay "$work/recording" --record --autostart-driver-id 7 ${options[@]+"${options[@]}"} >car.out 2>car.err) &
  tpid=$!
  # The thread count of the car process (time's child; taskset execs it), sampled while it runs.
  while kill -0 "$tpid" 2>/dev/null; do
    for p in $(pgrep -P "$tpid" 2>/dev/null) $(pgrep -P "$(pgrep -P "$tpid" 2>/dev/null | head -n 1)" 2>/dev/null); do
      n=$(sed -n 's/^Threads:\s*//p' "/proc/$p/status" 2>/dev/null || true)
      [ -n "$n" ] && [ "$n" -gt "$peak" ] && peak=$n
    done
    sleep 0.2
  done
  wait "$tpid" || status=$?
  stop_peers
  [ "$status" = 0 ] || { echo "replay_real_time.sh: $label's car ended with status $status" >&2; tail -n 20 "$dir/car.err" >&2; exit 1; }
  read -r wall user sys rss faults < <(tail -n 1 "$dir/time.txt")
  echo "$label $wall $user $sys $rss $peak $faults" >>"$work/rows"
}

if [ -z "$baseline" ]; then
  run_car this "$build/car/car" "$work/run"
else
  for round in $(seq "$rounds"); do
    run_car baseline "$baseline/car/car" "$work/baseline-$round" "$baseline_config"
    run_car this "$build/car/car" "$work/this-$round"
  done
fi

python3 - "$inference" "$ticks" "$work" "$baseline" <<'PY'
import glob, json, os, re, sys
inference, ticks, work, baseline = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
rows = [line.split() for line in open(os.path.join(work, "rows"))]

def figures(row):
    wall, user, sys_, rss, threads, faults = map(float, row[1:])
    cpu = user + sys_
    return {"wall": wall, "cpu": cpu, "tick_ms": cpu / ticks * 1000, "ratio": ticks / 10 / wall,
            "rss_mib": rss / 1024, "threads": threads, "faults": faults / ticks}

def line(label, f):
    return (f"{label}: wall {f['wall']:.1f} s, CPU {f['cpu']:.1f} s ({f['tick_ms']:.0f} ms per tick), "
            f"real-time ratio {f['ratio']:.2f}, peak RSS {f['rss_mib']:.0f} MiB, peak threads {f['threads']:.0f}, "
            f"{f['faults']:.0f} page faults per tick")

print(f"replay of {ticks} ticks, {inference} inference")
for row in rows:
    print("  " + line(row[0], figures(row)))
if not baseline:
    sys.exit(0)

def mean(label):
    runs = [figures(r) for r in rows if r[0] == label]
    return {k: sum(f[k] for f in runs) / len(runs) for k in runs[0]}

b, t = mean("baseline"), mean("this")
print(line(f"baseline ({baseline}), mean", b))
print(line("this build, mean", t))
print("this build / baseline: " + ", ".join(
    f"{name} {t[key] / b[key]:.2f}" for name, key in
    [("CPU per tick", "tick_ms"), ("wall", "wall"), ("real-time ratio", "ratio"), ("peak RSS", "rss_mib"),
     ("peak threads", "threads"), ("page faults", "faults")]))

# The records as the backend saw them, without what differs from run to run by
# design: request ids (random UUIDs, also inside the manifest, which travels
# as a JSON string), the digest over them, and the car's processing rate
# ("fps", measured on the wall clock of the run). The records of one kind may
# arrive in another order when several are sent at once, so each kind is
# compared in the order of its detection times (the recorded times).
UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")

def strip(value):
    if isinstance(value, str):
        if UUID.match(value):
            return "<id>"
        if value[:1] in "{[":
            try:
                return strip(json.loads(value))
            except ValueError:
                pass
        return value
    if isinstance(value, dict):
        return {k: strip(v) for k, v in sorted(value.items()) if k not in ("hash", "fps")}
    if isinstance(value, list):
        return [strip(v) for v in value]
    return value

def leaves(value, path=""):
    if isinstance(value, dict):
        for k, v in value.items():
            yield from leaves(v, f"{path}/{k}")
    elif isinstance(value, list):
        for i, v in enumerate(value):
            yield from leaves(v, f"{path}/{i}")
    else:
        yield path, value

def records(folder):
    out = {}
    for text in open(os.path.join(folder, "backend-requests.jsonl")):
        entry = json.loads(text)
        if entry["line"].startswith("POST") and "record" in entry["line"]:
            body = strip(entry["body"])
            when = body.get("detection_timestamp", "") if isinstance(body, dict) else ""
            out.setdefault(entry["line"], []).append((when, json.dumps(body, sort_keys=True)))
    return {kind: [text for _, text in sorted(items)] for kind, items in out.items()}

runs = sorted(glob.glob(os.path.join(work, "baseline-*"))) + sorted(glob.glob(os.path.join(work, "this-*")))
first = records(runs[0])
same = all(records(run) == first for run in runs[1:])
print("records at the backend peer, per kind in the first run: "
      + ", ".join(f"{kind} {len(items)}" for kind, items in sorted(first.items())) + "; "
      + ("the same in every run" if same else "NOT the same in every run"))
for run in runs[1:]:
    other = records(run)
    for kind in sorted(set(first) | set(other)):
        a, b = first.get(kind, []), other.get(kind, [])
        if a == b:
            continue
        diff = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
        print(f"  {os.path.basename(run)}: {kind}: {len(b)} records against {len(a)}, first difference at {diff}")
        if diff < len(a) and diff < len(b):
            x, y = dict(leaves(json.loads(a[diff]))), dict(leaves(json.loads(b[diff])))
            for path in [p for p in sorted(set(x) | set(y)) if x.get(p) != y.get(p)][:6]:
                print(f"    {path}: {str(x.get(path))[:120]} against {str(y.get(path))[:120]}")
sys.exit(0 if same else 3)
PY
