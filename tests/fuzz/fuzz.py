#!/usr/bin/env python3
"""Seeded mutation fuzz of the car's outside inputs.

    python3 tests/fuzz/fuzz.py --build build/asan --seed 1 --cases 300 \
        [--kinds config,recording,display] [--jobs 3] [--work build/fuzz] \
        [--case N] [--keep-going]

Three kinds of cases, each made from the seed, its kind and its number alone
(so one case is made again with --seed S --kinds K --case N):

  config     a mutated copy of config.yaml or system-config.yaml (byte flips,
             inserted bytes, a line deleted or duplicated, a scalar replaced
             by an extreme, a map replaced by a scalar, a list or an empty
             map, a key removed), then a replay of the fixture recording with
             --record;
  recording  a mutated copy of the fixture recording (a JSON-lines or meta
             file: lines deleted, duplicated or swapped, a field replaced by
             an extreme or a wrong type, a field removed, a time shifted, the
             file truncated or bytes flipped; a time copied from the line
             before or set near the clocks' limit; a video file truncated, flipped,
             emptied or removed), then a replay of it;
  display    requests to the driver-display server of one running car, made
             from the requests the display sends (method, target, version,
             headers and body mutated, the raw bytes flipped); after every
             request the server must still answer GET /navigation, and every
             car of the run must end in order on SIGTERM.

Each car runs with the scripted inference against the backend and roof control
unit test peers and a throw-away PostgreSQL cluster, all on loopback, as
scripts/run.sh runs it. A case is fine when the car exits 0, 1 or 2 within the
time limit without a sanitizer report; a signal, a sanitizer report or a time
limit reached is a finding. Every finding is kept in <work>/findings/<kind>-
<seed>-<case>/ with the mutated input, what was mutated, the car's output and
its logs. The exit status is 1 when there is a finding.
"""

import argparse
import concurrent.futures
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DRIVER_ID = 7

# The backend's answers of the main job (driver 7 in a work period, drive 42
# scheduled over the recording's first streets), read from scripts/run.sh.
def backend_answers():
    with open(os.path.join(TOP, "scripts/run.sh")) as f:
        script = f.read()
    text = re.search(r'cat >"\$services/backend-answers.json" <<EOF\n(.*?)\nEOF\n', script, re.S).group(1)
    return json.loads(text.replace("$driver_id", str(DRIVER_ID)))

SANITIZER_REPORT = re.compile(r"ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:|UndefinedBehaviorSanitizer|"
                              r"WARNING: ThreadSanitizer|terminate called|Aborted|core dumped")

# Extremes that a scalar of a configuration file is replaced by.
YAML_EXTREMES = ["0", "-1", "1", "2147483647", "-2147483648", "4294967296", "9223372036854775807",
                 "9223372036854775808", "-9223372036854775809", "18446744073709551616", "1e308", "-1e308",
                 "1e-308", ".nan", "nan", ".inf", "-.inf", '""', "''", "~", "null", "true", "false", "[]", "{}",
                 "[1, 2]", '"x"', "0x7fffffff", "0.5", "-0.5", '"' + "a" * 5000 + '"', '"\\u0000"', '"../../.."']
# Values that a JSON field of a recording is replaced by (NaN and the
# infinities are written as Python's json writes them: not JSON).
JSON_EXTREMES = [0, -1, 1, 2 ** 31 - 1, -2 ** 31, 2 ** 32, 2 ** 63 - 1, 2 ** 63, -2 ** 63 - 1, 2 ** 64, 1e308, -1e308,
                 1e-308, float("nan"), float("inf"), float("-inf"), "", "x", None, True, False, [], {}, [1, 2],
                 {"a": 1}, "a" * 5000, 0.5, -0.5]
# Things inserted as random bytes besides random ones.
JUNK = [b"\x00", b"\xff\xfe", b"{", b"}", b"[", b"]", b":", b"\"", b"\n", b"\t", b"- ", b"&a", b"*a", b"!!binary ",
        b"%", b"\\", b"\xc3\x28", b"---\n", b"...\n"]


def log(text):
    print(time.strftime("%H:%M:%S"), text, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def case_rng(seed, kind, case):
    return random.Random("%s:%s:%d" % (seed, kind, case))


# ---- byte and line mutations shared by every text file ---------------------------------

def flip_bytes(rng, data, what):
    data = bytearray(data)
    if not data:
        return bytes(data), what + ": empty, left empty"
    n = rng.choice([1, 1, 2, 4, 16])
    places = []
    for _ in range(n):
        i = rng.randrange(len(data))
        data[i] ^= 1 << rng.randrange(8)
        places.append(i)
    return bytes(data), "%s: bits flipped at bytes %s" % (what, places)


def insert_bytes(rng, data, what):
    i = rng.randrange(len(data) + 1)
    junk = rng.choice(JUNK) if rng.random() < 0.6 else bytes(rng.randrange(256) for _ in range(rng.randrange(1, 9)))
    return data[:i] + junk + data[i:], "%s: %r inserted at byte %d" % (what, junk, i)


def truncate(rng, data, what):
    i = rng.randrange(len(data) + 1) if data else 0
    return data[:i], "%s: truncated to %d of %d bytes" % (what, i, len(data))


def line_mutation(rng, data, what):
    lines = data.split(b"\n")
    if len(lines) < 2:
        return data, what + ": one line, left as it is"
    i = rng.randrange(len(lines))
    op = rng.choice(["delete", "duplicate", "swap", "duplicate many"])
    if op == "delete":
        del lines[i]
    elif op == "duplicate":
        lines.insert(i, lines[i])
    elif op == "duplicate many":
        lines[i:i + 1] = [lines[i]] * rng.choice([3, 50])
    else:
        j = rng.randrange(len(lines))
        lines[i], lines[j] = lines[j], lines[i]
        return b"\n".join(lines), "%s: lines %d and %d swapped" % (what, i + 1, j + 1)
    return b"\n".join(lines), "%s: line %d %s (%r)" % (what, i + 1, op, data.split(b"\n")[i][:120])


# ---- configuration mutations (block-style YAML of two-space indents) ---------------------

KEY_LINE = re.compile(r"^(\s*)(- )?([A-Za-z0-9_\-]+):(\s*)(.*)$")


def yaml_blocks(lines):
    """(index, indent, key, value) of every key line, without comments."""
    found = []
    for i, line in enumerate(lines):
        if line.lstrip().startswith("#"):
            continue
        m = KEY_LINE.match(line)
        if m:
            value = m.group(5)
            if value.startswith("#"):
                value = ""
            found.append((i, len(m.group(1)) + (2 if m.group(2) else 0), m.group(3), value))
    return found


def block_end(lines, i, indent):
    j = i + 1
    while j < len(lines):
        stripped = lines[j].strip()
        if stripped and not stripped.startswith("#"):
            if len(lines[j]) - len(lines[j].lstrip()) <= indent:
                break
        j += 1
    return j


def key_path(lines, i, indent):
    path = []
    want = indent
    for j in range(i, -1, -1):
        m = KEY_LINE.match(lines[j])
        if m and not lines[j].lstrip().startswith("#"):
            ind = len(m.group(1)) + (2 if m.group(2) else 0)
            if ind <= want:
                path.append(m.group(3))
                want = ind - 1
                if ind == 0:
                    break
    return "/".join(reversed(path))


def mutate_yaml(rng, text, what):
    lines = text.split("\n")
    keys = yaml_blocks(lines)
    op = rng.choices(["extreme", "map", "remove", "bytes", "insert", "lines"], [45, 15, 15, 8, 7, 10])[0]
    if op in ("bytes", "insert", "lines"):
        # An earlier byte mutation of the same case may have left bytes that are not UTF-8.
        data = text.encode("utf-8", "surrogateescape")
        data, note = {"bytes": flip_bytes, "insert": insert_bytes, "lines": line_mutation}[op](rng, data, what)
        return data.decode("utf-8", "surrogateescape"), note
    if op == "extreme":
        scalars = [k for k in keys if k[3]]
        i, indent, key, value = rng.choice(scalars)
        extreme = rng.choice(YAML_EXTREMES)
        m = KEY_LINE.match(lines[i])
        lines[i] = "%s%s%s: %s" % (m.group(1), m.group(2) or "", key, extreme)
        return "\n".join(lines), "%s: %s %r replaced by %s" % (what, key_path(lines, i, indent), value, extreme[:40])
    if op == "map":
        maps = [k for k in keys if not k[3]] or keys
        i, indent, key, value = rng.choice(maps)
        end = block_end(lines, i, indent)
        replacement = rng.choice(['""', "0", "-1", "[]", "{}", "[1, 2]", "~", "x", "true"])
        m = KEY_LINE.match(lines[i])
        path = key_path(lines, i, indent)
        lines[i:end] = ["%s%s%s: %s" % (m.group(1), m.group(2) or "", key, replacement)]
        return "\n".join(lines), "%s: map %s replaced by %s" % (what, path, replacement)
    i, indent, key, value = rng.choice(keys)
    end = block_end(lines, i, indent)
    path = key_path(lines, i, indent)
    del lines[i:end]
    return "\n".join(lines), "%s: key %s removed" % (what, path)


# ---- recording mutations ----------------------------------------------------------------

def json_leaves(value, path=()):
    if isinstance(value, dict):
        for k, v in value.items():
            yield from json_leaves(v, path + (k,))
        if path:
            yield path, value
    elif isinstance(value, list):
        for k, v in enumerate(value):
            yield from json_leaves(v, path + (k,))
        if path:
            yield path, value
    else:
        yield path, value


def json_set(doc, path, value):
    target = doc
    for k in path[:-1]:
        target = target[k]
    if value is KeyError:
        del target[path[-1]]
    else:
        target[path[-1]] = value


def mutate_json_document(rng, doc):
    leaves = [(p, v) for p, v in json_leaves(doc) if p]
    if not leaves:
        return rng.choice(JSON_EXTREMES), "the whole document replaced"
    path, value = rng.choice(leaves)
    name = "/".join(str(p) for p in path)
    op = rng.choices(["extreme", "remove", "shift"], [60, 20, 20])[0]
    if op == "shift" and isinstance(value, (int, float)) and not isinstance(value, bool):
        new = value + rng.choice([-1, 1]) * 10 ** rng.choice([3, 6, 9, 12, 15])
        if isinstance(value, float):
            new = float(new)
        json_set(doc, path, new)
        return doc, "%s shifted from %r to %r" % (name, value, new)
    if op == "remove" and not isinstance(path[-1], int):
        json_set(doc, path, KeyError)
        return doc, "%s removed" % name
    new = rng.choice(JSON_EXTREMES)
    json_set(doc, path, new)
    return doc, "%s %r replaced by %s" % (name, value if len(repr(value)) < 80 else repr(value)[:80], repr(new)[:40])


# Where the recorded streams keep their times: a tick's and a reading's
# "steady_time" (seconds), a tick's "sys_time" (ISO text), and the same under
# a camera mode's "tick".
TIME_PATHS = [("steady_time",), ("sys_time",), ("tick", "steady_time"), ("tick", "sys_time")]
# Times near the nanosecond clocks' limit (2^63 ns: 9223372036.854775807 s,
# 2262-04-11T23:47:16.854775807Z) and near the latest time the car computes
# with (4 * 10^12 ms below it: 5223372036.854775807 s, in 2135).
STEADY_NEAR_LIMIT = [9223372036.0, 9223372036.854775, 9.3e9, 5223372036.854775, 5223372037.0, 5223372036.0]
SYS_NEAR_LIMIT = ["2262-04-11T23:47:16.854775807+00:00", "2262-04-12T00:00:00.000000000+00:00",
                  "9999-12-31T23:59:59.999999999+00:00", "2135-07-01T00:00:00.000000000+00:00",
                  "2135-05-01T00:00:00.000000000+00:00", "1677-09-21T00:12:43.145224191+00:00",
                  "0001-01-01T00:00:00.000000000+00:00", "1970-01-01T00:00:00.000000000+00:00"]


def json_get(doc, path):
    for k in path:
        if not isinstance(doc, dict) or k not in doc:
            return None
        doc = doc[k]
    return doc


def mutate_time(rng, lines, filled, what):
    """A line's time copied from the line before it, or set near the clocks' limit."""
    i = rng.choice(filled)
    try:
        doc = json.loads(lines[i])
    except ValueError:
        return None
    paths = [p for p in TIME_PATHS if json_get(doc, p) is not None]
    if not paths:
        return None
    path = rng.choice(paths)
    name = "/".join(path)
    before = [j for j in filled if j < i]
    previous = None
    if before and rng.random() < 0.5:
        try:
            previous = json_get(json.loads(lines[before[-1]]), path)
        except ValueError:
            previous = None
    if previous is not None:
        new, note = previous, "%s copied from line %d" % (name, before[-1] + 1)
    else:
        new = rng.choice(STEADY_NEAR_LIMIT if path[-1] == "steady_time" else SYS_NEAR_LIMIT)
        note = "%s %r replaced by %r (near the clocks' limit)" % (name, json_get(doc, path), new)
    json_set(doc, path, new)
    lines[i] = json.dumps(doc).encode()
    return b"\n".join(lines), "%s: line %d: %s" % (what, i + 1, note)


def mutate_json_lines(rng, data, what):
    lines = data.split(b"\n")
    filled = [i for i, line in enumerate(lines) if line.strip()]
    op = rng.choices(["field", "time", "lines", "truncate", "bytes", "insert"], [45, 15, 20, 10, 10, 5])[0]
    if op == "time" and filled:
        mutated = mutate_time(rng, lines, filled, what)
        if mutated:
            return mutated
        op = "field"
    if op == "field" and filled:
        # One line, or every line from one on (a time that jumps and stays).
        i = rng.choice(filled)
        try:
            doc = json.loads(lines[i])
        except ValueError:
            return flip_bytes(rng, data, what)
        doc, note = mutate_json_document(rng, doc)
        lines[i] = json.dumps(doc).encode()
        return b"\n".join(lines), "%s: line %d: %s" % (what, i + 1, note)
    return {"lines": line_mutation, "truncate": truncate, "bytes": flip_bytes, "insert": insert_bytes}[op](rng, data, what) \
        if op not in ("field", "time") else flip_bytes(rng, data, what)


def mutate_json_file(rng, data, what):
    op = rng.choices(["field", "truncate", "bytes", "insert"], [60, 15, 15, 10])[0]
    if op == "field":
        try:
            doc = json.loads(data)
        except ValueError:
            return flip_bytes(rng, data, what)
        doc, note = mutate_json_document(rng, doc)
        return json.dumps(doc, indent=1).encode(), "%s: %s" % (what, note)
    return {"truncate": truncate, "bytes": flip_bytes, "insert": insert_bytes}[op](rng, data, what)


def mutate_video(rng, data, what):
    op = rng.choices(["truncate", "bytes", "block", "empty"], [35, 30, 25, 10])[0]
    if op == "truncate":
        return truncate(rng, data, what)
    if op == "empty":
        return b"", what + ": emptied"
    if not data:  # emptied or cut to nothing by an earlier mutation of this case
        return data, what + ": empty, left empty"
    data = bytearray(data)
    if op == "bytes":
        places = sorted(rng.randrange(len(data)) for _ in range(rng.choice([1, 10, 100])))
        for i in places:
            data[i] ^= 1 << rng.randrange(8)
        return bytes(data), "%s: %d bits flipped from byte %d to %d" % (what, len(places), places[0], places[-1])
    start = rng.randrange(len(data))
    length = min(len(data) - start, rng.choice([16, 256, 4096, 65536]))
    data[start:start + length] = bytes(rng.randrange(256) for _ in range(length))
    return bytes(data), "%s: %d random bytes from byte %d" % (what, length, start)


def recording_files(folder):
    found = []
    for root, _, files in os.walk(folder):
        for name in files:
            rel = os.path.relpath(os.path.join(root, name), folder)
            if rel != "scripted_inference.json":  # the inference double's script, not a car input
                found.append(rel)
    return sorted(found)


def mutate_recording(rng, base, out):
    files = recording_files(base)
    # The videos as hard links (read only by the replay; a mutated one is
    # written anew), every other file copied.
    shutil.copytree(base, out, copy_function=lambda src, dst: os.link(src, dst) if src.endswith(".mkv")
                    else shutil.copy2(src, dst))
    weights = []
    for rel in files:
        weights.append(1 if rel.endswith((".mkv", ".avi", ".mp4")) else 4)
    notes = []
    for _ in range(rng.choices([1, 2, 3], [70, 20, 10])[0]):
        rel = rng.choices(files, weights)[0]
        path = os.path.join(out, rel)
        if not os.path.exists(path):
            continue
        with open(path, "rb") as f:
            data = f.read()
        if rng.random() < 0.03:
            os.unlink(path)
            notes.append(rel + ": removed")
            continue
        if rel.endswith((".mkv", ".avi", ".mp4")):
            data, note = mutate_video(rng, data, rel)
        elif rel.endswith(".jsonl"):
            data, note = mutate_json_lines(rng, data, rel)
        elif rel.endswith(".json"):
            data, note = mutate_json_file(rng, data, rel)
        elif rel.endswith((".yaml", ".yml")):
            text, note = mutate_yaml(rng, data.decode("utf-8", "surrogateescape"), rel)
            data = text.encode("utf-8", "surrogateescape")
        else:
            data, note = rng.choice([flip_bytes, truncate, insert_bytes, line_mutation])(rng, data, rel)
        os.unlink(path)
        with open(path, "wb") as f:
            f.write(data)
        notes.append(note)
    return notes


# ---- the fuzz run's surroundings --------------------------------------------------------

class Services:
    """The PostgreSQL cluster, the two test peers and the shared files of a run."""

    def __init__(self, args):
        self.args = args
        self.work = args.work
        self.build = args.build
        self.pg_dir = "/tmp/fuzz-pg-%d" % os.getpid()
        self.peers = []

    def start(self):
        os.makedirs(self.work, exist_ok=True)
        log("starting the PostgreSQL cluster")
        self.database = subprocess.check_output(["bash", os.path.join(TOP, "tests/support/pg_cluster.sh"), "start",
                                                 self.pg_dir], text=True).strip()
        answers = os.path.join(self.work, "backend-answers.json")
        with open(answers, "w") as f:
            json.dump(backend_answers(), f)
        unit_answers = os.path.join(self.work, "control-unit-answers.json")
        with open(unit_answers, "w") as f:
            json.dump({"answers": {}}, f)
        ready = {}
        for kind, answer_file in (("backend", answers), ("control_unit", unit_answers)):
            ready_file = os.path.join(self.work, kind + ".ready")
            if os.path.exists(ready_file):
                os.unlink(ready_file)
            peer = subprocess.Popen([os.path.join(self.build, "tests/peers/car_test_peer"), "--kind", kind, "--answers",
                                     answer_file, "--ready", ready_file, "--log",
                                     os.path.join(self.work, kind + "-requests.jsonl")],
                                    stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.work, kind + ".err"), "w"))
            self.peers.append(peer)
            for _ in range(600):
                if os.path.exists(ready_file) and os.path.getsize(ready_file) > 0:
                    break
                time.sleep(0.1)
            with open(ready_file) as f:
                ready[kind] = json.load(f)
        self.ca_bundle = os.path.join(self.work, "ca-bundle.pem")
        with open(self.ca_bundle, "w") as out:
            for kind in ("backend", "control_unit"):
                with open(ready[kind]["ca_file"]) as f:
                    out.write(f.read())
        self.config_text = self.base_config(ready["backend"]["port"], ready["control_unit"]["port"])
        self.system_config_text = self.base_system_config()
        base_dir = os.path.join(self.work, "base")
        os.makedirs(base_dir, exist_ok=True)
        with open(os.path.join(base_dir, "config.yaml"), "w") as f:
            f.write(self.config_text.replace("@NAVIGATION_PORT@", "0").replace("@REAL_TIME@", "false"))
        with open(os.path.join(base_dir, "system-config.yaml"), "w") as f:
            f.write(self.system_config_text)
        self.recording = self.make_recording(base_dir, "recording", self.args.ticks, 100)
        self.resources = os.path.join(self.work, "resources")
        shutil.rmtree(self.resources, ignore_errors=True)
        shutil.copytree(os.path.join(TOP, "config/resources"), self.resources)
        with open(os.path.join(self.recording, "scripted_inference.json")) as f:
            for model in json.load(f)["models"]:
                path = os.path.join(self.resources, model)
                if not os.path.exists(path):
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                    with open(path, "w") as out:
                        out.write("scripted model\n")

    def make_recording(self, base_dir, name, ticks, tick_ms):
        """The fixture recording, kept from an earlier run of the same work folder when complete and as long."""
        out = os.path.join(base_dir, name)
        stamp = os.path.join(base_dir, name + ".ticks")
        if os.path.exists(os.path.join(out, "meta.json")) and os.path.exists(stamp):
            with open(stamp) as f:
                if f.read().strip() == "%d %d" % (ticks, tick_ms):
                    return out
        shutil.rmtree(out, ignore_errors=True)
        log("generating the fixture recording %s (%d ticks of %d ms)" % (name, ticks, tick_ms))
        subprocess.check_call([os.path.join(self.build, "tools/make_recording"), "--output", out, "--ticks", str(ticks),
                               "--tick-ms", str(tick_ms), "--speed", "6", "--vehicles", "--config", "config.yaml",
                               "--system-config", "system-config.yaml"], cwd=base_dir, stdout=subprocess.DEVNULL,
                              env=self.car_env(out))
        with open(stamp, "w") as f:
            f.write("%d %d\n" % (ticks, tick_ms))
        return out

    def base_config(self, backend_port, unit_port):
        """The example configuration with the run's cluster, peers and free ports, the replay as fast as it goes."""
        out = []
        section = sub = ""
        with open(os.path.join(TOP, "config/config.yaml")) as f:
            for line in f.read().split("\n"):
                m = re.match(r"^([a-z_]+):", line)
                if m:
                    section = m.group(1)
                m2 = re.match(r"^  ([a-z_]+):", line)
                if m2:
                    sub = m2.group(1)
                if section == "database" and line.startswith("  connection_string:"):
                    line = '  connection_string: "%s"' % self.database
                elif section in ("communication", "control_unit") and line.startswith("  host:"):
                    line = '  host: "localhost"'
                elif section == "communication" and line.startswith("  port:"):
                    line = "  port: %d" % backend_port
                elif section == "control_unit" and line.startswith("  port:"):
                    line = "  port: %d" % unit_port
                elif section == "prometheus" and line.startswith("  exposer_host_port:"):
                    line = '  exposer_host_port: "127.0.0.1:0"'
                elif section == "navigation_api" and line.startswith("  port:"):
                    line = "  port: @NAVIGATION_PORT@"
                elif section == "replay" and sub == "ticker" and line.startswith("    real_time:"):
                    line = "    real_time: @REAL_TIME@"
                out.append(line)
        return "\n".join(out)

    def base_system_config(self):
        out = []
        section = ""
        with open(os.path.join(TOP, "config/system-config.yaml")) as f:
            for line in f.read().split("\n"):
                m = re.match(r"^([a-z_]+):", line)
                if m:
                    section = m.group(1)
                if section == "paths" and line.startswith("  resources:"):
                    line = '  resources: "%s"' % os.path.join(self.work, "resources")
                elif section == "position" and line.startswith("  calibration_file:"):
                    line = '  calibration_file: "%s"' % os.path.join(TOP, "config/calibration-@SIDE@.json")
                elif section == "position" and line.startswith("  offset_file:"):
                    line = '  offset_file: "%s"' % os.path.join(TOP, "config/offsets-@SIDE@.yaml")
                out.append(line)
        return "\n".join(out)

    def car_env(self, recording):
        env = dict(os.environ)
        env["SSL_CERT_FILE"] = self.ca_bundle
        env["NUVEX_SCRIPT"] = os.path.join(recording, "scripted_inference.json")
        env["ASAN_OPTIONS"] = "detect_leaks=1:abort_on_error=0:halt_on_error=1"
        env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1:suppressions=" + \
            os.path.join(TOP, "tests/support/ubsan.supp")
        env["LSAN_OPTIONS"] = "suppressions=" + os.path.join(TOP, "tests/support/lsan.supp")
        return env

    def car_command(self, recording, record):
        command = [os.path.join(self.build, "car/car"), "--config", "config.yaml", "--system-config",
                   "system-config.yaml", "--replay", recording, "--autostart-driver-id", str(DRIVER_ID)]
        if not os.path.exists(os.path.join(recording, "scripted_inference.json")):
            command.append("--mock-tpu")
        if record:
            command.append("--record")
        return command

    def stop(self):
        for peer in self.peers:
            peer.send_signal(signal.SIGTERM)
        for peer in self.peers:
            try:
                peer.wait(timeout=30)
            except subprocess.TimeoutExpired:
                peer.kill()
        subprocess.call(["bash", os.path.join(TOP, "tests/support/pg_cluster.sh"), "stop", self.pg_dir])


# ---- running one car ----------------------------------------------------------------------

def run_car(services, case_dir, recording, record, limit):
    """Runs the car to its end; (verdict, detail): verdict "fine" or "finding"."""
    out_path = os.path.join(case_dir, "car.out")
    with open(out_path, "wb") as out:
        started = time.monotonic()
        car = subprocess.Popen(services.car_command(recording, record), cwd=case_dir, env=services.car_env(recording),
                               stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            status = car.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            # Where every thread is, then asked to end: whether it still ends in order tells more.
            thread_stacks(car.pid, os.path.join(case_dir, "stacks.txt"))
            car.send_signal(signal.SIGTERM)
            try:
                status = car.wait(timeout=120)
                after = "ended with %d after SIGTERM" % status
            except subprocess.TimeoutExpired:
                thread_stacks(car.pid, os.path.join(case_dir, "stacks-after-sigterm.txt"))
                os.killpg(car.pid, signal.SIGKILL)
                car.wait()
                after = "did not end on SIGTERM, killed"
            return "finding", "time limit of %ds reached (%s)" % (limit, after)
        elapsed = time.monotonic() - started
    return classify(status, out_path, "%.1fs" % elapsed)


def thread_stacks(pid, path):
    """Every thread's stack of a running process (gdb, where installed), for a case that reached its time limit."""
    if not shutil.which("gdb"):
        return
    with open(path, "w") as out:
        try:
            subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx", "-ex", "set pagination off", "-ex",
                            "thread apply all bt 30"], stdout=out, stderr=subprocess.STDOUT, timeout=120)
        except subprocess.TimeoutExpired:
            out.write("gdb did not finish within 120 s\n")


def classify(status, out_path, elapsed):
    with open(out_path, "rb") as f:
        text = f.read().decode("utf-8", "replace")
    report = SANITIZER_REPORT.search(text)
    if status < 0:
        return "finding", "signal %d (%s) after %s" % (-status, signal.Signals(-status).name, elapsed)
    if report:
        return "finding", "exit %d with a report (%s) after %s" % (status, report.group(0), elapsed)
    if status not in (0, 1, 2):
        return "finding", "exit %d after %s" % (status, elapsed)
    return "fine", "exit %d after %s: %s" % (status, elapsed, last_error(text))


def last_error(text):
    """The first error line of a car's output, shortened, for the summary."""
    for line in text.split("\n"):
        if '"level":"error"' in line or '"level":"critical"' in line or "error" in line.lower():
            m = re.search(r'"message":"((?:[^"\\]|\\.)*)"', line)
            return (m.group(1) if m else line)[:200]
    return ""


def keep_finding(services, kind, case, case_dir, notes, detail):
    target = os.path.join(services.work, "findings", "%s-%s-%d" % (kind, services.args.seed, case))
    shutil.rmtree(target, ignore_errors=True)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    def ignored(folder, names):
        # Not the replayed recording (its mutated files are in "mutated-recording") nor the videos the car wrote.
        if os.path.abspath(folder) == os.path.abspath(case_dir):
            return [n for n in names if n == "recording"]
        inside_data = os.path.relpath(folder, case_dir).split(os.sep)[0] == "data"
        return [n for n in names if inside_data and n.endswith(".mkv")]
    shutil.copytree(case_dir, target, symlinks=True, ignore=ignored)
    with open(os.path.join(target, "finding.txt"), "w") as f:
        f.write("kind %s, seed %s, case %d\n%s\n" % (kind, services.args.seed, case, detail))
        f.write("reproduce: python3 tests/fuzz/fuzz.py --build %s --seed %s --kinds %s --case %d\n"
                % (services.args.build, services.args.seed, kind, case))
        for note in notes:
            f.write("mutation: %s\n" % note)
    return target


def over_budget(services):
    return services.args.budget and time.monotonic() - services.started > services.args.budget


def new_case_dir(services, kind, case):
    """An empty folder for one case."""
    case_dir = os.path.join(services.work, "cases", "%s-%d" % (kind, case))
    shutil.rmtree(case_dir, ignore_errors=True)
    os.makedirs(case_dir)
    return case_dir


def write_configs(case_dir, texts):
    """The case's configuration files (name: text), replayed as fast as the tickets allow."""
    for name, text in texts.items():
        text = text.replace("@NAVIGATION_PORT@", "0").replace("@REAL_TIME@", "false")
        with open(os.path.join(case_dir, name), "w", encoding="utf-8", errors="surrogateescape") as f:
            f.write(text)


def config_case(services, case):
    if over_budget(services):
        return "skipped", "config %d: not run, over the time budget" % case
    rng = case_rng(services.args.seed, "config", case)
    case_dir = new_case_dir(services, "config", case)
    texts = {"config.yaml": services.config_text, "system-config.yaml": services.system_config_text}
    notes = []
    for _ in range(rng.choices([1, 2, 3], [70, 20, 10])[0]):
        name = rng.choices(["config.yaml", "system-config.yaml"], [3, 1])[0]
        texts[name], note = mutate_yaml(rng, texts[name], name)
        notes.append(note)
    write_configs(case_dir, texts)
    # Recording on one case in four (and whenever the recorders' section is mutated).
    record = rng.random() < 0.25 or any(re.search(r"config.yaml: .*\brecord\b", note) for note in notes)
    return finish_case(services, "config", case, case_dir, notes, services.recording, record)


def recording_case(services, case):
    if over_budget(services):
        return "skipped", "recording %d: not run, over the time budget" % case
    rng = case_rng(services.args.seed, "recording", case)
    case_dir = new_case_dir(services, "recording", case)
    recording = os.path.join(case_dir, "recording")
    notes = mutate_recording(rng, services.recording, recording)
    write_configs(case_dir, {"config.yaml": services.config_text, "system-config.yaml": services.system_config_text})
    # Recording again on one case in four: the replayed damage reaches the recorders too.
    return finish_case(services, "recording", case, case_dir, notes, recording, rng.random() < 0.25)


def finish_case(services, kind, case, case_dir, notes, recording, record):
    verdict, detail = run_car(services, case_dir, recording, record, services.args.timeout)
    line = "%s %d: %s [%s]" % (kind, case, detail, "; ".join(notes)[:300])
    if verdict == "finding":
        if kind == "recording":
            # The mutated files of the recording, without the untouched videos.
            mutated = os.path.join(case_dir, "mutated-recording")
            os.makedirs(mutated)
            for rel in recording_files(recording):
                path = os.path.join(recording, rel)
                if not rel.endswith(".mkv") or os.stat(path).st_nlink == 1:
                    os.makedirs(os.path.dirname(os.path.join(mutated, rel)), exist_ok=True)
                    shutil.copy(path, os.path.join(mutated, rel))
        kept = keep_finding(services, kind, case, case_dir, notes, detail)
        log("FINDING " + line + " -> " + kept)
    elif not services.args.keep_cases:
        shutil.rmtree(case_dir, ignore_errors=True)
    return verdict, line


# ---- the display's requests ------------------------------------------------------------------

DISPLAY_REQUESTS = [
    ("GET", "/navigation", None), ("GET", "/data-sync", None), ("GET", "/photos", None),
    ("GET", "/raw-photos", None), ("GET", "/photo-hq/FL", None), ("GET", "/photo-hq/FC", None),
    ("GET", "/raw-photo-hq/FR", None), ("GET", "/photos-3d", None), ("GET", "/drivers", None),
    ("GET", "/drive-statistics", None), ("GET", "/go-to-garage", None),
    ("PUT", "/go-to-garage", {"go_to_garage": True}), ("PUT", "/go-to-garage", {"go_to_garage": False}),
    ("POST", "/unexpected-event", {"event_type": "accident"}), ("POST", "/report-started", None),
    ("POST", "/report-finished", None), ("POST", "/pause", None), ("POST", "/unpause", None),
    ("POST", "/skip-segment", None), ("POST", "/driver-sign-in", {"driverId": DRIVER_ID}),
    ("POST", "/driver-sign-out", None), ("OPTIONS", "/navigation", None),
]
METHODS = ["GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS", "CONNECT", "TRACE", "get", "FOO", "",
           "G\x00T", "A" * 5000, "POST POST", "\xff"]
VERSIONS = ["HTTP/1.0", "HTTP/2.0", "HTTP/0.9", "HTTP/9.9", "HTTP/1.1x", "", "http/1.1", "HTTP/1.1 extra"]


def deep(n):
    return "[" * n + "]" * n


def mutate_body(rng, body):
    text = json.dumps(body) if body is not None else ""
    op = rng.choices(["field", "deep", "huge", "bytes", "truncate", "empty", "utf8", "other"],
                     [40, 8, 6, 12, 10, 6, 6, 12])[0]
    if op == "field" and isinstance(body, dict):
        doc = json.loads(text)
        key = rng.choice(list(doc))
        doc[key] = rng.choice(JSON_EXTREMES + [deep(100), "\u0000", -2 ** 63, 2 ** 63 - 1, 1e400 if False else 1e308])
        return json.dumps(doc).encode(), "body %s replaced by %r" % (key, repr(doc[key])[:40])
    if op == "deep":
        n = rng.choice([63, 64, 65, 1000, 100000])
        key = next(iter(body)) if isinstance(body, dict) else "x"
        return ('{"%s": %s}' % (key, deep(n))).encode(), "body nested %d deep" % n
    if op == "huge":
        n = rng.choice([10 ** 5, 10 ** 6, 8 * 10 ** 6])
        key = next(iter(body)) if isinstance(body, dict) else "x"
        return ('{"%s": "%s"}' % (key, "a" * n)).encode(), "body with a %d-byte string" % n
    if op == "utf8":
        key = next(iter(body)) if isinstance(body, dict) else "x"
        return b'{"' + key.encode() + b'": "\xc3\x28\xff\xfe"}', "body with invalid UTF-8"
    if op == "empty":
        return b"", "body empty"
    if op == "other":
        other = rng.choice(['[]', '{}', 'null', '7', '"x"', 'true', '{"a":1}', 'NaN', '{"driverId": 7, "driverId": "x"}',
                            '{"go_to_garage": true}{"go_to_garage": false}', '{"event_type": "a"}'])
        return other.encode(), "body %s" % other
    data = text.encode() or b"{}"
    if op == "truncate":
        return truncate(rng, data, "body")
    return flip_bytes(rng, data, "body")


def make_request(rng):
    method, target, body = rng.choice(DISPLAY_REQUESTS)
    version = "HTTP/1.1"
    headers = [("Host", "127.0.0.1"), ("User-Agent", "display"), ("Accept", "*/*")]
    notes = ["%s %s" % (method, target)]
    raw_body = json.dumps(body).encode() if body is not None else b""
    if body is not None:
        headers.append(("Content-Type", "application/json"))
    length_header = True
    for _ in range(rng.choices([1, 2, 3], [60, 30, 10])[0]):
        op = rng.choices(["method", "target", "version", "header", "body", "length"], [10, 25, 8, 20, 27, 10])[0]
        if op == "method":
            method = rng.choice(METHODS)
            notes.append("method %r" % method[:20])
        elif op == "target":
            choice = rng.randrange(9)
            if choice == 0:
                data, note = flip_bytes(rng, target.encode(), "target")
                target = data.decode("latin-1")
            elif choice == 1:
                target = target + "/" + rng.choice(["FL", "..", "x", "%00", "%", "?a=1", "#f", ""])
            elif choice == 2:
                target = target + "a" * rng.choice([1000, 10000, 100000])
            elif choice == 3:
                target = rng.choice(["*", "", "/", "//", "http://127.0.0.1/navigation", "navigation", "/%2e%2e/",
                                     "/photo-hq/", "/photo-hq//FL", "/photo-hq/FL/", "/photo-hq/XX", "/photo-hq/RL",
                                     "/photo-hq/FL/FL", "/raw-photo-hq/", "/photo-hq/%46L", "/navigation?x=1"])
            elif choice == 4:
                target = "/" + "/".join(rng.choice(["a", "", "FL", "photo-hq"]) for _ in range(rng.choice([3, 100, 5000])))
            elif choice == 5:
                target = target.upper()
            elif choice == 6:
                target = target + "\x00"
            elif choice == 7:
                target = "/\u00e9\u4e2d"
            else:
                target = target.replace("/", "\\")
            notes.append("target %r" % target[:60])
        elif op == "version":
            version = rng.choice(VERSIONS)
            notes.append("version %r" % version)
        elif op == "header":
            choice = rng.randrange(8)
            if choice == 0:
                headers.append(("X-" + "a" * 10, "b" * rng.choice([1000, 10000, 100000])))
                notes.append("a long header")
            elif choice == 1:
                headers.extend(("X-%d" % i, "v") for i in range(rng.choice([100, 1000, 10000])))
                notes.append("many headers")
            elif choice == 2:
                headers.append(("Transfer-Encoding", "chunked"))
                length_header = False
                chunk = rng.choice(["%x\r\n" % len(raw_body), "ffffffffffffffff\r\n", "-1\r\n", "zz\r\n", "0\r\n",
                                    "%x;ext=1\r\n" % len(raw_body)])
                raw_body = chunk.encode() + raw_body + b"\r\n0\r\n\r\n"
                notes.append("chunked %r" % chunk)
            elif choice == 3:
                headers.append(("Expect", "100-continue"))
                notes.append("expect 100-continue")
            elif choice == 4:
                headers.append(("Connection", rng.choice(["close", "upgrade", "keep-alive, upgrade", ""])))
                notes.append("connection header")
            elif choice == 5:
                headers = [(k, v) for k, v in headers if k != "Host"]
                notes.append("no host")
            elif choice == 6:
                headers.append(("Content-Type", rng.choice(["text/plain", "", "application/json; charset=latin1",
                                                            "multipart/form-data; boundary="])))
                notes.append("content type")
            else:
                headers.append(("Bad Header\x01", "\r"))
                notes.append("a header with control bytes")
        elif op == "body":
            raw_body, note = mutate_body(rng, body)
            notes.append(note)
        else:
            length_header = False
            value = rng.choice(["-1", "abc", "18446744073709551616", "9223372036854775807", str(len(raw_body) + 10),
                                str(max(0, len(raw_body) - 1)), "0", "1, 2", ""])
            headers.append(("Content-Length", value))
            if rng.random() < 0.3:
                headers.append(("Content-Length", str(len(raw_body))))
            notes.append("content length %r" % value)
    if length_header and (raw_body or method in ("POST", "PUT")):
        headers.append(("Content-Length", str(len(raw_body))))
    head = "%s %s %s\r\n" % (method, target, version) + "".join("%s: %s\r\n" % h for h in headers) + "\r\n"
    data = head.encode("utf-8", "surrogateescape") + raw_body
    if rng.random() < 0.08:
        data, note = flip_bytes(rng, data, "request")
        notes.append(note)
    if rng.random() < 0.05:
        data = data + data
        notes.append("sent twice on one connection")
    return data, notes


def exchange(port, data, timeout):
    """Sends data, ends the sending side, reads to the end; the answer's first line or what happened."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            try:
                s.sendall(data)
                s.shutdown(socket.SHUT_WR)
            except OSError as e:
                return "send: %s" % e
            answer = b""
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                try:
                    chunk = s.recv(65536)
                except socket.timeout:
                    return "no answer within %ds (%r)" % (timeout, answer[:40])
                except OSError as e:
                    return "recv: %s (%r)" % (e, answer.split(b"\r\n")[0][:60])
                if not chunk:
                    break
                answer += chunk
            return answer.split(b"\r\n")[0].decode("latin-1")[:80] or "closed without an answer"
    except OSError as e:
        return "connect: %s" % e


def good_request(port, timeout=60):
    return exchange(port, b"GET /navigation HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", timeout)


def display_run(services, cases):
    """Every display case, one running car after another; (findings, fine lines)."""
    seed = services.args.seed
    base_dir = os.path.join(services.work, "base")
    recording = services.make_recording(base_dir, "display-recording", services.args.display_ticks, 500)
    results = []
    car = None
    car_number = 0
    case_dir = None
    requests_sent = []

    def start_car():
        nonlocal car, car_number, case_dir, port, requests_sent
        car_number += 1
        case_dir = os.path.join(services.work, "cases", "display-car-%d" % car_number)
        shutil.rmtree(case_dir, ignore_errors=True)
        os.makedirs(case_dir)
        port = free_port()
        for name, text in (("config.yaml", services.config_text), ("system-config.yaml", services.system_config_text)):
            with open(os.path.join(case_dir, name), "w") as f:
                f.write(text.replace("@NAVIGATION_PORT@", str(port)).replace("@REAL_TIME@", "true"))
        out = open(os.path.join(case_dir, "car.out"), "wb")
        car = subprocess.Popen(services.car_command(recording, False), cwd=case_dir, env=services.car_env(recording),
                               stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        requests_sent = []
        deadline = time.monotonic() + services.args.timeout
        while time.monotonic() < deadline and car.poll() is None:
            if good_request(port, 10).startswith("HTTP/1.1 200"):
                return True
            time.sleep(0.5)
        return False

    def end_car(reason):
        """Ends the car on SIGTERM; a finding when it does not end in order."""
        nonlocal car
        if car.poll() is None:
            car.send_signal(signal.SIGTERM)
            try:
                car.wait(timeout=120)
            except subprocess.TimeoutExpired:
                thread_stacks(car.pid, os.path.join(case_dir, "stacks-after-sigterm.txt"))
                os.killpg(car.pid, signal.SIGKILL)
                car.wait()
                return "finding", "did not end within 120 s of SIGTERM (%s)" % reason
        verdict, detail = classify(car.returncode, os.path.join(case_dir, "car.out"), reason)
        return verdict, detail

    def keep(case, detail):
        with open(os.path.join(case_dir, "requests.txt"), "w") as f:
            for n, notes, answer in requests_sent:
                f.write("case %d: %s -> %s\n" % (n, "; ".join(notes), answer))
        kept = keep_finding(services, "display", case, case_dir, requests_sent[-1][1] if requests_sent else [], detail)
        log("FINDING display %d: %s [%s] -> %s" % (case, detail, "; ".join(requests_sent[-1][1]) if requests_sent else "",
                                                  kept))

    port = 0
    for case in cases:
        if over_budget(services):
            results.append(("skipped", "display %d and after: not run, over the time budget" % case))
            break
        if car is None or car.poll() is not None:
            if car is not None:
                verdict, detail = end_car("the replay ended")
                if verdict == "finding":
                    keep(case - 1, detail)
                    results.append(("finding", "display car %d: %s" % (car_number, detail)))
                elif not services.args.keep_cases:
                    shutil.rmtree(case_dir, ignore_errors=True)
            if not start_car():
                verdict, detail = end_car("did not answer GET /navigation after its start")
                keep(case, "the car did not start serving: " + detail)
                results.append(("finding", "display car %d did not start: %s" % (car_number, detail)))
                car = None
                continue
        rng = case_rng(seed, "display", case)
        data, notes = make_request(rng)
        answer = exchange(port, data, 15)
        requests_sent.append((case, notes, answer))
        health = good_request(port)
        line = "display %d: %s [%s]" % (case, answer, "; ".join(notes)[:200])
        if car.poll() is not None:
            verdict, detail = end_car("ended during the request")
            keep(case, "the car ended during the request: " + detail)
            results.append(("finding", line + " -> the car ended: " + detail))
            car = None
            continue
        if not health.startswith("HTTP/1.1 200"):
            thread_stacks(car.pid, os.path.join(case_dir, "stacks.txt"))
            verdict, detail = end_car("GET /navigation after the request: %s" % health)
            keep(case, "GET /navigation after the request answered %r; then %s" % (health, detail))
            results.append(("finding", line + " -> then GET /navigation: " + health))
            car = None
            continue
        results.append(("fine", line))
        if len(requests_sent) >= services.args.requests_per_car:
            verdict, detail = end_car("SIGTERM after %d requests" % len(requests_sent))
            if verdict == "finding":
                keep(case, detail)
                results.append(("finding", "display car %d on SIGTERM: %s" % (car_number, detail)))
            else:
                results.append(("fine", "display car %d on SIGTERM: %s" % (car_number, detail)))
                if not services.args.keep_cases:
                    shutil.rmtree(case_dir, ignore_errors=True)
            car = None
    if car is not None:
        verdict, detail = end_car("SIGTERM at the end")
        if verdict == "finding":
            keep(cases[-1], detail)
        results.append((verdict, "display car %d on SIGTERM: %s" % (car_number, detail)))
        if verdict == "fine" and not services.args.keep_cases:
            shutil.rmtree(case_dir, ignore_errors=True)
    return results


# ---- the run --------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(TOP, "build/asan"), help="build folder (asan or release)")
    parser.add_argument("--seed", default="1")
    parser.add_argument("--cases", type=int, default=300, help="cases of each kind")
    parser.add_argument("--case", type=int, help="only this case of each kind (to reproduce a finding)")
    parser.add_argument("--first", type=int, default=0, help="number of the first case")
    parser.add_argument("--kinds", default="config,recording,display")
    parser.add_argument("--jobs", type=int, default=3, help="cars run at once (the display's car included)")
    parser.add_argument("--work", default=os.path.join(TOP, "build/fuzz"))
    parser.add_argument("--ticks", type=int, default=20, help="ticks of the replayed fixture recording")
    parser.add_argument("--display-ticks", type=int, default=120, help="ticks (500 ms) of the display car's recording")
    parser.add_argument("--requests-per-car", type=int, default=100)
    # Generous: on a machine loaded with other builds a sanitizer car's 20 ticks took from 40 s to over 5 minutes.
    parser.add_argument("--timeout", type=int, default=600,
                        help="time limit of one car, and of a display car's start, seconds")
    parser.add_argument("--budget", type=int, default=0,
                        help="seconds after which no further case starts (0: no limit); the rest are listed as not run")
    parser.add_argument("--keep-cases", action="store_true", help="keep the folders of fine cases too")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    args.work = os.path.abspath(args.work)
    kinds = args.kinds.split(",")
    cases = [args.case] if args.case is not None else list(range(args.first, args.first + args.cases))

    # SIGTERM stops the run as Ctrl-C does, with the cluster and the peers stopped.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    services = Services(args)
    services.started = time.monotonic()
    results = []
    lock = threading.Lock()
    started = time.monotonic()
    try:
        services.start()
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            futures = []
            if "display" in kinds:
                futures.append(pool.submit(display_run, services, cases))
            # The two kinds interleaved, so that a time budget cuts both alike.
            for case in cases:
                for kind, function in (("config", config_case), ("recording", recording_case)):
                    if kind in kinds:
                        futures.append(pool.submit(function, services, case))
            done = 0
            # Every outcome is written as it comes, so that a stopped run keeps what it found.
            progress = open(os.path.join(args.work, "progress-%s.txt" % args.seed), "w")
            for future in concurrent.futures.as_completed(futures):
                try:
                    result = future.result()
                except Exception as e:  # a fault of this script, not of the car: noted, the run goes on
                    result = ("error", "the fuzz itself failed on a case: %r" % e)
                with lock:
                    got = result if isinstance(result, list) else [result]
                    results.extend(got)
                    for verdict, line in got:
                        progress.write("%s %s\n" % (verdict, line))
                    progress.flush()
                    done += 1
                    if done % 25 == 0:
                        log("%d of %d jobs done" % (done, len(futures)))
    finally:
        services.stop()
    findings = [line for verdict, line in results if verdict in ("finding", "error")]
    skipped = [line for verdict, line in results if verdict == "skipped"]
    with open(os.path.join(args.work, "results-%s.txt" % args.seed), "w") as f:
        for verdict, line in sorted(results, key=lambda r: r[1]):
            f.write("%s %s\n" % (verdict, line))
    log("seed %s: %d results, %d findings, %d not run, %.0f s; results in %s" % (
        args.seed, len(results) - len(skipped), len(findings), len(skipped), time.monotonic() - started,
        os.path.join(args.work, "results-%s.txt" % args.seed)))
    for line in findings:
        print("FINDING " + line)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
