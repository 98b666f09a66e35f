import numpy as np

from tour import section


def tour():
    from quillnest.math_tools import _rollingwindow

    section("_rollingwindow: a noisy series with a level shift, smoothed and split at its change")
    rng = np.random.default_rng(2)
    x = np.concatenate([rng.normal(0.0, 0.3, 50), rng.normal(2.0, 0.3, 50)])
    print("rolling mean (window 10), every 10th:", _rollingwindow.rolling_mean_1d(x, 10)[::10])
    print("exponential smoothing (alpha 0.2), last 3:", _rollingwindow.exponential_smoothing_1d(x, 0.2)[-3:])
    print("autocorrelation, lags 0-3:", _rollingwindow.autocorrelation_function_1d(x, 3))
    print("change points (threshold 5, drift 0.5):", _rollingwindow.cusum_change_points_1d(x, 5.0, 0.5, 3))
