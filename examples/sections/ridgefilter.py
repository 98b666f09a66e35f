import numpy as np

from tour import section, show


def tour():
    from quillnest.accel import _ridgefilter

    section("_ridgefilter: the same filter and ridge on strided views, with keywords",
            "the arrays are read in place through their strides: no copy is made first")
    x = np.random.default_rng(3).normal(size=(2, 12))
    # A first-order smoother on every other sample of row 0, read in place.
    y = _ridgefilter.iir_filter_1d(x=x[0, ::2], b=np.array([0.5]), a=np.array([1.0, -0.5]))
    show("every other sample of a random row, x[0, ::2]:", x[0, ::2])
    show("smoothed by y[i] = 0.5 x[i] + 0.5 y[i-1]:     ", y)
    score = np.zeros((5, 6))
    score[[0, 1, 2, 2, 3, 4], np.arange(6)] = 1.0
    show("ridge (a row per column) of a 5 x 6 map whose 1s lie in rows 0, 1, 2, 2, 3, 4, stored column by "
         "column:", _ridgefilter.ridge_path(score.T.copy().T, smoothness=0.1))
    show("with max_jump=0 the path cannot change row and stays in row 2, the row with most 1s:",
         _ridgefilter.ridge_path(score, 0.1, max_jump=0))
