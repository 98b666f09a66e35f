import numpy as np

MODULE = "quillnest.utils._similarity"


def samples():
    rng = np.random.default_rng(0)
    return dict(X=rng.normal(size=(5, 3)), Y=rng.normal(size=(4, 3)))


def poly():
    return dict(samples(), gamma=0.5, coef0=1.0, degree=3)


def sigmoid():
    return dict(samples(), gamma=0.5, coef0=1.0)


FUNCTIONS = {
    "linear_kernel": samples,
    "cosine_kernel": samples,
    "poly_kernel": poly,
    "sigmoid_kernel": sigmoid,
}
