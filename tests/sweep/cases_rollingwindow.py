import numpy as np

MODULE = "quillnest.math_tools._rollingwindow"

SERIES = np.array([3.0, 1.0, 4.0, 1.0, 5.0, 9.0, 2.0, 6.0])

FUNCTIONS = {
    "rolling_mean_1d": lambda: dict(x=SERIES.copy(), window=3),
    "autocorrelation_1d": lambda: dict(x=SERIES.copy(), lag=2, demean=True),
    "autocorrelation_function_1d": lambda: dict(x=SERIES.copy(), max_lag=4, demean=True),
    "exponential_smoothing_1d": lambda: dict(x=SERIES.copy(), alpha=0.3),
    "cusum_change_points_1d": lambda: dict(x=SERIES.copy(), threshold=2.0, drift=0.1, direction_code=3),
}
# max_lag = 2**31 - 1 would make 2**31 calls of autocorrelation_1d: it runs, slowly
SKIP = ("max32", "big")
