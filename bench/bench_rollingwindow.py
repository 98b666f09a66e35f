"""Rolling-window statistics against bottleneck, pandas and plain NumPy/Python versions."""
import numpy as np


def run(table):
    from quillnest.math_tools import _rollingwindow as rw

    rng = np.random.default_rng(0)
    x = rng.normal(size=10_000_000)
    w = 100

    def cumsum_mean():
        c = np.cumsum(np.concatenate(([0.0], x)))
        return (c[w:] - c[:-w]) / w

    table.case("rolling_mean_1d, 10^7 samples, window 100", lambda: rw.rolling_mean_1d(x, w), cumsum_mean,
               "NumPy cumsum", target=3.0)
    try:
        import bottleneck as bn
    except ImportError:
        table.note("bottleneck not installed: move_mean is not compared")
    else:
        table.case("rolling_mean_1d vs bottleneck.move_mean", lambda: rw.rolling_mean_1d(x, w),
                   lambda: bn.move_mean(x, w)[w - 1:], "bottleneck", target=1.0)

    y = rng.normal(size=10_000)

    def numpy_acf():
        v = y - y.mean()
        d = np.dot(v, v)
        return np.array([1.0] + [np.dot(v[:-k], v[k:]) / d for k in range(1, 101)])

    table.case("autocorrelation_function_1d to lag 100, n=10^4", lambda: rw.autocorrelation_function_1d(y, 100),
               numpy_acf, "NumPy np.dot loop")
    try:
        import pandas as pd
    except ImportError:
        table.note("pandas not installed: ewm is not compared")
    else:
        s = pd.Series(x)
        table.case("exponential_smoothing_1d, 10^7 samples", lambda: rw.exponential_smoothing_1d(x, 0.1),
                   lambda: s.ewm(alpha=0.1, adjust=False).mean(), "pandas ewm(adjust=False)")

    z = rng.normal(size=100_000)

    def python_cusum():
        mean = sum(z.tolist()) / len(z)
        pos = neg = 0.0
        cps = []
        for i, v in enumerate(z.tolist()):
            u = v - mean
            pos = max(pos + (u - 0.5), 0.0)
            neg = min(neg + (u + 0.5), 0.0)
            if pos > 4.0 or -neg > 4.0:
                cps.append(i)
                pos = neg = 0.0
        return cps

    table.case("cusum_change_points_1d, 10^5 samples", lambda: rw.cusum_change_points_1d(z, 4.0, 0.5, 3),
               python_cusum, "a plain Python loop")
