#!/usr/bin/env python3
# Writes the seed corpus of fuzz_kernels: byte 0 is the order n (mod 65),
# then the tolerance, the n x n matrix (column by column) and y, as
# little-endian doubles.
import math
import os
import random
import struct

here = os.path.dirname(os.path.abspath(__file__))


def seed(name, n, tol, matrix, y):
    data = bytes([n]) + struct.pack("<d", tol)
    data += b"".join(struct.pack("<d", v) for v in matrix)
    data += b"".join(struct.pack("<d", v) for v in y)
    with open(os.path.join(here, "corpus", name), "wb") as f:
        f.write(data)


def spd(n, rng):
    a = [[rng.uniform(-1, 1) for _ in range(n)] for _ in range(n)]
    return [sum(a[i][k] * a[j][k] for k in range(n)) + (n if i == j else 0)
            for j in range(n) for i in range(n)]


rng = random.Random(20261221)
seed("empty", 0, 1e-9, [], [])
seed("one-positive", 1, 1e-9, [4.0], [2.0])
seed("one-zero", 1, 1e-9, [0.0], [3.0])
seed("one-nan", 1, 1e-9, [math.nan], [1.0])
seed("spd-3", 3, 1e-9, spd(3, rng), [1.0, -2.0, 0.5])
dup = spd(3, rng)
m4 = [dup[0], dup[1], dup[2], dup[0],
      dup[3], dup[4], dup[5], dup[3],
      dup[6], dup[7], dup[8], dup[6],
      dup[0], dup[1], dup[2], dup[0]]
seed("duplicate-column-4", 4, 1e-9, m4, [1.0, 1.0, 1.0, 1.0])
seed("negative-pivot-2", 2, 1e-9, [1.0, 2.0, 2.0, 1.0], [1.0, 1.0])
seed("specials-3", 3, math.inf,
      [math.inf, -0.0, 5e-324, -0.0, -math.inf, math.nan, 5e-324, math.nan, 1e308],
      [math.nan, -math.inf, 5e-324])
seed("spd-64", 64, 1e-12, spd(64, rng), [rng.uniform(-1, 1) for _ in range(64)])
