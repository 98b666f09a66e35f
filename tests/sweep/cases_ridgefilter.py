import numpy as np

MODULE = "quillnest.accel._ridgefilter"


def filtering():
    return dict(x=np.random.default_rng(1).normal(size=30), b=np.array([0.2, 0.3, 0.2]), a=np.array([1.0, -0.4, 0.1]))


def ridge():
    return dict(score=np.random.default_rng(3).normal(size=(6, 9)), smoothness=0.5, max_jump=2)


FUNCTIONS = {
    "iir_filter_1d": filtering,
    "ridge_path": ridge,
}
