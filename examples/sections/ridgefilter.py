import numpy as np

from tour import section


def tour():
    from quillnest.accel import _ridgefilter

    section("_ridgefilter: the same filter and ridge on strided views, with keywords")
    x = np.random.default_rng(3).normal(size=(2, 12))
    # A first-order smoother on every other sample of row 0, read in place.
    y = _ridgefilter.iir_filter_1d(x=x[0, ::2], b=np.array([0.5]), a=np.array([1.0, -0.5]))
    print("smoothed view:", y)
    score = np.zeros((5, 6))
    score[[0, 1, 2, 2, 3, 4], np.arange(6)] = 1.0
    print("ridge of the transposed map:", _ridgefilter.ridge_path(score.T.copy().T, smoothness=0.1))
    print("with max_jump=0 it stays in the best row:", _ridgefilter.ridge_path(score, 0.1, max_jump=0))
