"""Plain-Python oracles of the filter and the ridge path, shared by the tests of
_waveform and _ridgefilter."""
import math

import numpy as np


def difference_equation(x, b, a):
    """y[i] = sum b[k] x[i-k] - sum_{k>=1} a[k] y[i-k], from rest, a[0] not used."""
    y = []
    for i in range(len(x)):
        acc = 0.0
        for k in range(min(len(b), i + 1)):
            acc += b[k] * x[i - k]
        for k in range(1, min(len(a), i + 1)):
            acc -= a[k] * y[i - k]
        y.append(acc)
    return np.array(y)


def ridge_oracle(score, smoothness, max_jump, start=-math.inf):
    """The dynamic programme, any negative max_jump unrestricted, no checks;
    each window's search starts from `start` (-np.inf)."""
    F, T = score.shape
    D = np.full((F, T), -np.inf)
    B = np.zeros((F, T), dtype=np.int64)
    D[:, 0] = score[:, 0]
    for t in range(1, T):
        for j in range(F):
            lo, hi = (0, F) if max_jump < 0 else (max(0, j - max_jump), min(F, j + max_jump + 1))
            best, arg = start, lo
            for k in range(lo, hi):
                d = float(k - j)
                cand = D[k, t - 1] - (d * smoothness) * d
                if cand > best:
                    best, arg = cand, k
            B[j, t] = arg
            D[j, t] = best + score[j, t]
    e = 0
    for j in range(1, F):
        if D[j, T - 1] > D[e, T - 1]:
            e = j
    path = [e]
    for t in range(T - 1, 0, -1):
        path.append(B[path[-1], t])
    return np.array(path[::-1])
