import numpy as np

MODULE = "quillnest.accel._grammatrix"


def pair():
    rng = np.random.default_rng(0)
    return dict(X=rng.random((5, 3)), Y=rng.random((4, 3)))


def with_gamma():
    return dict(pair(), gamma=0.5)


def with_norms():
    p = pair()
    return dict(p, xn2=(p["X"] ** 2).sum(1), yn2=(p["Y"] ** 2).sum(1), gamma=0.5)


FUNCTIONS = {
    "rbf_kernel": with_gamma,
    "rbf_kernel_fast": with_norms,
    "laplacian_kernel": with_gamma,
    "chi2_kernel": with_gamma,
    "additive_chi2_kernel": pair,
    "hellinger_kernel": pair,
}
