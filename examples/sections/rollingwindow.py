import numpy as np

from tour import section, show


def tour():
    from quillnest.math_tools import _rollingwindow

    section("_rollingwindow: a noisy series whose level rises at step 80",
            "100 steps: level 0 then 2, noise of 0.3")
    rng = np.random.default_rng(2)
    x = np.concatenate([rng.normal(0.0, 0.3, 80), rng.normal(2.0, 0.3, 20)])
    show("rolling mean of x[i:i+10] for i = 0, 10, ..., 90:", _rollingwindow.rolling_mean_1d(x, 10)[::10])
    show("exponential smoothing (alpha 0.2), last 3 steps:", _rollingwindow.exponential_smoothing_1d(x, 0.2)[-3:])
    show("autocorrelation, lags 0-3:", _rollingwindow.autocorrelation_function_1d(x, 3))
    # upward only: the statistic restarts after each detection, so a lasting shift keeps firing
    print("upward change points (threshold 3, drift 0.5); the statistic restarts after each one, so the lasting "
          "rise keeps firing:", _rollingwindow.cusum_change_points_1d(x, 3.0, 0.5, 1))
