#!/usr/bin/python3
# Times scipy's centroid linkage (Debian python3-scipy) on n unit-length 256-value vectors
# around 25 speaker directions, the data the WarmStart benchmark clusters. Prints one line
# per size: "<n> <best seconds of the repeats>".
#
#   taskset -c 2 /usr/bin/python3 bench/diarization-offline/scipy_centroid_linkage.py 1000 5000
import sys
import time

import numpy as np
from scipy.cluster.hierarchy import linkage


def speaker_like_vectors(n):
    rng = np.random.default_rng(5)
    directions = rng.standard_normal((25, 256))
    rows = directions[np.arange(n) % 25] + 0.8 * rng.standard_normal((n, 256))
    return rows / np.linalg.norm(rows, axis=1, keepdims=True)


for n in map(int, sys.argv[1:] or ["1000", "5000"]):
    x = speaker_like_vectors(n)
    repeats = 5 if n <= 2000 else 2
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        linkage(x, method="centroid")
        best = min(best, time.perf_counter() - start)
    print(n, f"{best:.4f}")
