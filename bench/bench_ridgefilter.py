"""The interpreter-level filter and ridge path, read through strides, against the
same peers as their batch twins in bench_waveform.py."""
import numpy as np

from bench_waveform import F, N_SAMPLES, T, ridge_numpy
from quillnest.accel import _ridgefilter


def run(table):
    rng = np.random.default_rng(0)
    try:
        from scipy import signal
    except ImportError:
        table.note("scipy not installed: iir_filter_1d is not compared")
    else:
        x = rng.normal(size=N_SAMPLES)
        b, a = signal.butter(4, 0.1)  # order 4, a[0] = 1
        assert np.allclose(_ridgefilter.iir_filter_1d(x, b, a), signal.lfilter(b, a, x), rtol=1e-9, atol=1e-12)
        table.case("_ridgefilter.iir_filter_1d n=1e7 order 4", lambda: _ridgefilter.iir_filter_1d(x, b, a),
                   lambda: signal.lfilter(b, a, x), "scipy.signal.lfilter")
        # Every second sample of a larger signal, read in place through its stride.
        wide = rng.normal(size=2 * N_SAMPLES)[::2]
        table.case("_ridgefilter.iir_filter_1d strided n=1e7 order 4", lambda: _ridgefilter.iir_filter_1d(wide, b, a),
                   lambda: signal.lfilter(b, a, wide), "scipy.signal.lfilter")

    score = rng.normal(size=(F, T))
    for max_jump in (3, -1):
        assert np.array_equal(_ridgefilter.ridge_path(score, 0.5, max_jump), ridge_numpy(score, 0.5, max_jump))
        table.case(f"_ridgefilter.ridge_path F={F} T={T} max_jump={max_jump}",
                   lambda: _ridgefilter.ridge_path(score, 0.5, max_jump), lambda: ridge_numpy(score, 0.5, max_jump),
                   "NumPy DP over rows")
