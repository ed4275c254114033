#!/usr/bin/env python3
"""How closely an update kept to its speed limit, from the progress events of `brelixctl --json
update` (phase "download": `done` bytes of `total`, a few a second).

  limit_rates.py run EVENTS COMMAND...
      Runs COMMAND, stamps each event of the phases "download" and "done" (the update's last,
      sent once every file is installed) as its line arrives, in seconds from the start, and
      writes "SECONDS<TAB>DONE<TAB>TOTAL" lines to EVENTS. Prints the command's CPU
      time (user + system, from wait4, to the microsecond) and wall time in seconds, "CPU WALL";
      exits with the command's status, or 1 when it printed an error.
  limit_rates.py windows LIMIT WIDTH < EVENTS
      The run goes from the first event to the first that shows every byte (the download
      ticker stops with the transfers, so that is mostly the "done" event). Every window of WIDTH seconds inside it
      counts, wherever it starts; between two events the bytes are taken as arriving evenly.
      Prints "FASTEST SLOWEST WORST_AT RUN_RATIO RUN_SECONDS BYTES": the fastest and slowest
      window's rate over LIMIT (bytes per second), where the window farther off the limit starts
      (seconds into the run), the whole run's rate over LIMIT, its length and its bytes. A run
      shorter than WIDTH is one window, the run itself.
"""
import json
import os
import subprocess
import sys
import time


def run(events_path, command):
    start = time.monotonic()
    failed = False
    with open(events_path, "w") as events:
        child = subprocess.Popen(command, stdout=subprocess.PIPE)
        for line in iter(child.stdout.readline, b""):
            now = time.monotonic()
            try:
                message = json.loads(line)
            except ValueError:
                continue
            if "error" in message:
                print(f"{command[0]}: {message['error']}", file=sys.stderr)
                failed = True
            payload = message.get("payload") if message.get("event") == "progress" else None
            if payload and payload.get("phase") in ("download", "done"):
                # The network's bytes, what the limit holds (`done` also counts bytes as their
                # writing thread takes them, later and in blocks); `done` from a build without them.
                received = payload.get("fetched", payload["done"])
                events.write(f"{now - start:.6f}\t{received}\t{payload['total']}\n")
        _, status, usage = os.wait4(child.pid, 0)
        child.returncode = os.waitstatus_to_exitcode(status)  # already reaped: Popen must not wait
    wall = time.monotonic() - start
    print(f"{usage.ru_utime + usage.ru_stime:.6f} {wall:.3f}")
    return child.returncode or int(failed)


def load(lines):
    """The run's events as (seconds, done), from the first to the first that shows every byte."""
    events = []
    for line in lines:
        if not line.strip():
            continue
        seconds, done, total = line.split("\t")
        events.append((float(seconds), int(done)))
        if int(done) >= int(total):
            return events
    raise ValueError("no event shows every byte: the update did not finish")


def windows(events, limit, width):
    """(fastest, slowest, worst_at): the WIDTH-second windows' rates over LIMIT, and where the one
    farther off the limit starts, in seconds from the run's start."""
    start, end = events[0][0], events[-1][0]
    if end - start <= width:
        ratio = (events[-1][1] - events[0][1]) / max(end - start, 1e-9) / limit
        return ratio, ratio, 0.0

    def done_at(t):  # bytes by time t, evenly between two events
        lo, hi = 0, len(events) - 1
        while hi - lo > 1:
            mid = (lo + hi) // 2
            if events[mid][0] <= t:
                lo = mid
            else:
                hi = mid
        (t0, d0), (t1, d1) = events[lo], events[hi]
        return d0 if t1 <= t0 else d0 + (d1 - d0) * min(max((t - t0) / (t1 - t0), 0.0), 1.0)

    # The bytes of a window are piecewise linear in where it starts, bending only where one of
    # its ends meets an event: those starts hold its extremes.
    starts = {t for t, _ in events if t + width <= end} | {t - width for t, _ in events if t - width >= start}
    rates = [((done_at(a + width) - done_at(a)) / width / limit, a) for a in sorted(starts)]
    fastest, slowest = max(rates), min(rates)
    worst = fastest if fastest[0] - 1 >= 1 - slowest[0] else slowest
    return fastest[0], slowest[0], worst[1] - start


def main(argv):
    if len(argv) >= 4 and argv[1] == "run":
        return run(argv[2], argv[3:])
    if len(argv) == 4 and argv[1] == "windows":
        limit, width = float(argv[2]), float(argv[3])
        try:
            events = load(sys.stdin)
        except ValueError as problem:
            print(problem, file=sys.stderr)
            return 1
        fastest, slowest, worst_at = windows(events, limit, width)
        seconds = events[-1][0] - events[0][0]
        received = events[-1][1] - events[0][1]
        print(f"{fastest:.5f} {slowest:.5f} {worst_at:.2f} {received / seconds / limit:.5f} {seconds:.3f} {received}")
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
