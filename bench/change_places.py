#!/usr/bin/env python3
"""Changes 1 % of a file in place, in 100 places spread over it, each at a random spot of its
hundredth: the patch benchmarks' case (a).

  change_places.py FILE SEED     SEED picks the spots, so a run can be repeated exactly
"""
import os
import random
import sys

path, seed = sys.argv[1], int(sys.argv[2])
size = os.path.getsize(path)
piece, stretch = size // 100 // 100, size // 100
rng = random.Random(seed)
with open(path, "r+b") as f:
    for i in range(100):
        f.seek(i * stretch + rng.randrange(stretch - piece))
        f.write(os.urandom(piece))
