#!/usr/bin/env python3
"""bench/limit_rates.py on runs whose windows are known, and against a dense scan of every start."""
import os
import random
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import limit_rates  # noqa: E402

here = os.path.dirname(os.path.abspath(__file__))


def lines(events, total):
    return [f"{t}\t{d}\t{total}\n" for t, d in events]


class Windows(unittest.TestCase):
    def test_known_runs(self):
        steady = [(t * 0.25, t * 250) for t in range(121)]  # 1,000 bytes a second for 30 s
        # 2,000 a second for the first 2 s, then 1,000: the first window holds all of the excess.
        burst = [(0, 0), (2, 4000)] + [(t, 4000 + (t - 2) * 1000) for t in range(3, 31)]
        # The last 500 bytes are in by 29.5 s, seen at 30 s: the run ends there, and the slowest
        # window holds that half second at half the rate, while the fastest does not.
        tail = [(t, t * 1000) for t in range(30)] + [(30, 29500)]
        for name, events, expected in [
            ("steady", steady, (1.0, 1.0, None)),  # every window alike: none is the worst
            ("burst", burst, (1.2, 1.0, 0.0)),
            ("tail", tail, (1.0, 0.95, 20.0)),
        ]:
            with self.subTest(name):
                run = limit_rates.load(lines(events, events[-1][1]))
                got = limit_rates.windows(run, 1000, 10)
                for value, want in zip(got, expected):
                    if want is not None:
                        self.assertAlmostEqual(value, want, places=6)

    def test_run_ends_at_first_event_with_every_byte(self):
        events = [(0, 0), (1, 500), (2, 1000), (3, 1000), (9, 1000)]
        self.assertEqual(limit_rates.load(lines(events, 1000)), events[:3])
        # Shorter than a window: the run itself is the one window.
        self.assertEqual(limit_rates.windows(events[:3], 1000, 10), (0.5, 0.5, 0.0))

    def test_unfinished_run_is_an_error(self):
        with self.assertRaises(ValueError):
            limit_rates.load(lines([(0, 0), (1, 500)], 1000))
        result = subprocess.run([sys.executable, os.path.join(here, "limit_rates.py"), "windows", "1000", "10"],
                                input="0\t0\t1000\n1\t500\t1000\n", capture_output=True, text=True)
        self.assertEqual(result.returncode, 1)
        self.assertIn("did not finish", result.stderr)

    def test_extremes_match_a_dense_scan(self):
        generator = random.Random(7)
        for case in range(20):
            t, d, events = 0.0, 0, [(0.0, 0)]
            while t < 25:
                t += generator.uniform(0.05, 0.6)
                d += int(generator.uniform(0, 2) * 1000 * (t - events[-1][0]))
                events.append((t, d))
            fastest, slowest, _ = limit_rates.windows(events, 1000, 10)
            scan = []
            for step in range(int((t - 10) * 1000) + 1):
                a = step / 1000
                scan.append((dense_done(events, a + 10) - dense_done(events, a)) / 10 / 1000)
            with self.subTest(case=case):
                self.assertGreaterEqual(fastest, max(scan) - 1e-9)
                self.assertLessEqual(slowest, min(scan) + 1e-9)
                self.assertAlmostEqual(fastest, max(scan), delta=0.002)
                self.assertAlmostEqual(slowest, min(scan), delta=0.002)


def dense_done(events, t):
    for (t0, d0), (t1, d1) in zip(events, events[1:]):
        if t0 <= t <= t1:
            return d0 + (d1 - d0) * (t - t0) / (t1 - t0)
    return events[-1][1]


class Run(unittest.TestCase):
    def test_stamps_download_and_done_events_and_reports_errors(self):
        import tempfile
        with tempfile.TemporaryDirectory() as folder:
            events = os.path.join(folder, "events")
            script = ('import time\n'
                      'print(\'{"event":"progress","payload":{"phase":"prepare","done":0,"total":9}}\', flush=True)\n'
                      'print(\'{"event":"progress","payload":{"phase":"download","done":0,"total":9}}\', flush=True)\n'
                      'time.sleep(0.3)\n'
                      'print(\'{"event":"progress","payload":{"phase":"download","done":9,"total":9}}\', flush=True)\n'
                      'print(\'{"event":"progress","payload":{"phase":"done","done":9,"total":9}}\', flush=True)\n'
                      'print(\'{"error":"disk: full"}\')\n')
            result = subprocess.run([sys.executable, os.path.join(here, "limit_rates.py"), "run", events,
                                     sys.executable, "-c", script], capture_output=True, text=True)
            self.assertEqual(result.returncode, 1)
            self.assertIn("disk: full", result.stderr)
            cpu, wall = map(float, result.stdout.split())
            self.assertGreater(cpu, 0)
            self.assertGreaterEqual(wall, 0.3)
            with open(events) as stamped:
                rows = [line.split("\t") for line in stamped]
            self.assertEqual([(r[1], r[2].strip()) for r in rows], [("0", "9"), ("9", "9"), ("9", "9")])
            self.assertGreaterEqual(float(rows[1][0]) - float(rows[0][0]), 0.29)


if __name__ == "__main__":
    unittest.main()
