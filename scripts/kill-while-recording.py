#!/usr/bin/env python3
"""Killed while recording: runs `tarn-reliability record` (8 virtual sensors recording into one file)
and SIGKILLs it at a random moment, again and again on the same file. After every kill and restart:

  - PRAGMA integrity_check answers ok;
  - every value whose commit finished before the kill (the recorder prints each value after its commit)
    is in the file, exactly once, with the value printed;
  - no (serial, hash, channel, time) holds two values;
  - the recording the kill left open was ended by the next start at its last stored value (or at its
    start when it holds none), and that start said so.

Usage: kill-while-recording.py [--kills 50] [--bin build/bench/tarn-reliability] [--seed N] [--keep DIR]
Prints one line per kill and a summary; exit status 0 when every check held.
"""
import argparse
import os
import random
import signal
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import time


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


class Recorder:
    """One run of the recorder; its output lines are collected on a thread."""

    def __init__(self, binary, db, sensors, scale):
        self.proc = subprocess.Popen(
            [binary, "record", "--db", db, "--sensors", str(sensors), "--scale", str(scale)],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        self.lines = []
        self.err = []
        self.lock = threading.Lock()
        self.readers = [
            threading.Thread(target=self._read, args=(self.proc.stdout, self.lines), daemon=True),
            threading.Thread(target=self._read, args=(self.proc.stderr, self.err), daemon=True),
        ]
        for t in self.readers:
            t.start()

    def _read(self, stream, into):
        for line in stream:
            with self.lock:
                into.append(line.rstrip("\n"))

    def snapshot(self):
        with self.lock:
            return list(self.lines)

    def wait_for(self, pred, timeout):
        end = time.time() + timeout
        while time.time() < end:
            if pred(self.snapshot()):
                return True
            if self.proc.poll() is not None:
                return pred(self.snapshot())
            time.sleep(0.02)
        return False

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)  # by its own pid
        self.proc.wait()
        for t in self.readers:
            t.join(5)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.kill()
        for t in self.readers:
            t.join(5)
        return self.proc.returncode


def parse(lines):
    """(opened line fields, recording id, list of values)."""
    opened, rec, values = None, None, []
    for line in lines:
        parts = line.split()
        if not parts:
            continue
        if parts[0] == "opened":
            opened = parts[1:]
        elif parts[0] == "recording":
            rec = int(parts[1])
        elif parts[0] == "value" and len(parts) == 6:
            values.append((int(parts[1]), parts[2], int(parts[3]), int(parts[4]), float(parts[5])))
    return opened, rec, values


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kills", type=int, default=50)
    ap.add_argument("--bin", default=os.path.join(os.path.dirname(__file__), "..", "build", "bench", "tarn-reliability"))
    ap.add_argument("--sensors", type=int, default=8)
    ap.add_argument("--scale", type=float, default=0.05)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--keep", default=None, help="folder to keep the database in (default: a temporary one)")
    args = ap.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    work = args.keep or tempfile.mkdtemp(prefix="tarn-kill-")
    os.makedirs(work, exist_ok=True)
    db = os.path.join(work, "norvik-tarnviewer-1.db")
    print(f"kill while recording: {args.kills} kills, {args.sensors} sensors, scale {args.scale}, seed {seed}, file {db}")

    failures = []
    committed = {}  # (serial, hash, channel, ms) -> value, every value printed before its run was killed
    runs = []  # (recording id, killed)
    total_values = 0
    skipped_readings = [0]
    started = time.time()

    def fail(msg):
        failures.append(msg)
        print("  FAIL " + msg)

    def check_file(after_kill):
        con = sqlite3.connect(db, timeout=10)
        try:
            ok = con.execute("PRAGMA integrity_check").fetchone()[0]
            if ok != "ok":
                fail(f"kill {after_kill}: integrity_check: {ok}")
            dup = con.execute(
                "SELECT serial, hash, channel, time_ms, count(*) FROM time_series "
                "GROUP BY serial, hash, channel, time_ms HAVING count(*) > 1 LIMIT 5").fetchall()
            if dup:
                fail(f"kill {after_kill}: values stored twice: {dup}")
            stored = {}
            for s, h, c, t, v in con.execute("SELECT serial, hash, channel, time_ms, value FROM time_series"):
                stored[(s, h, c, t)] = v
            missing = [k for k in committed if k not in stored]
            wrong = [k for k, v in committed.items() if k in stored and f32(stored[k]) != f32(v)]
            if missing:
                fail(f"kill {after_kill}: {len(missing)} committed values missing, e.g. {missing[:3]}")
            if wrong:
                fail(f"kill {after_kill}: {len(wrong)} values differ, e.g. {wrong[:3]}")
            return con
        except Exception:
            con.close()
            raise

    for k in range(1, args.kills + 1):
        r = Recorder(args.bin, db, args.sensors, args.scale)
        if not r.wait_for(lambda ls: any(l.startswith("recording ") for l in ls), 60):
            r.kill()
            fail(f"run {k}: no recording started; stderr: {r.err[-5:]}")
            break
        opened, rec, _ = parse(r.snapshot())
        # The run before was killed: this start must have ended its recording at its last value.
        if runs:
            prev_id = runs[-1]
            closed = [] if not opened or opened[0] == "-" else [int(x) for x in opened[0].split(",")]
            if prev_id not in closed:
                fail(f"run {k}: recording {prev_id} left open by the kill not reported ended at start ({opened})")
            con = sqlite3.connect(db, timeout=10)
            row = con.execute(
                "SELECT start_time_ms, end_time_ms, (SELECT max(time_ms) FROM time_series WHERE recording_id = ?) "
                "FROM recording WHERE id = ?", (prev_id, prev_id)).fetchone()
            con.close()
            if row is None or row[1] is None:
                fail(f"run {k}: recording {prev_id} still open")
            else:
                want = max(row[0], row[2]) if row[2] is not None else row[0]
                if row[1] != want:
                    fail(f"run {k}: recording {prev_id} ended at {row[1]}, its last value is at {want}")
            if not any("was left open; ended it at" in e for e in r.err):
                # stderr is read on a thread; give it a moment
                time.sleep(0.2)
                if not any("was left open; ended it at" in e for e in r.err):
                    fail(f"run {k}: the start did not log the recording it ended")
        runs.append(rec)
        # Record for a random while (some kills land while sensors are still being connected).
        time.sleep(rng.uniform(0.2, 3.0))
        r.kill()
        _, _, values = parse(r.snapshot())
        for s, h, c, t, v in values:
            committed[(s, h, c, t)] = v
        total_values += len(values)
        # Storage must never fail here. (A reading the virtual sensor answers late under the scaled clock
        # on a loaded machine is logged and skipped by the loop; it never reaches storage.)
        errors = [e for e in r.err if e.startswith("ERROR") and "reading current data failed" not in e]
        if errors:
            fail(f"run {k}: error lines: {errors[:3]}")
        skipped_readings[0] += sum("reading current data failed" in e for e in r.err)
        con = check_file(k)
        con.close()
        print(f"kill {k:3d}: recording {rec}, {len(values)} values committed before the kill, {len(committed)} in all")

    # A last, orderly run: ends the last killed recording at start and closes the file.
    r = Recorder(args.bin, db, args.sensors, args.scale)
    r.wait_for(lambda ls: any(l.startswith("recording ") for l in ls), 60)
    time.sleep(0.5)
    rc = r.stop()
    if rc != 0:
        fail(f"orderly end exited with {rc}: {r.err[-5:]}")
    _, _, values = parse(r.snapshot())
    for s, h, c, t, v in values:
        committed[(s, h, c, t)] = v
    con = check_file("final")
    open_left = con.execute("SELECT count(*) FROM recording WHERE end_time_ms IS NULL").fetchone()[0]
    if open_left:
        fail(f"{open_left} recordings still open after an orderly end")
    n_recordings = con.execute("SELECT count(*) FROM recording").fetchone()[0]
    con.close()
    elapsed = time.time() - started
    print(f"summary: {args.kills} kills, {n_recordings} recordings, {len(committed)} committed values checked, "
          f"{len(failures)} failures, {elapsed:.0f} s ({skipped_readings[0]} readings skipped by the loops)")
    if not args.keep and not failures:
        import shutil
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
