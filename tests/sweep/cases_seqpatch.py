import numpy as np

MODULE = "quillnest.accel._seqpatch"


def patches():
    return dict(X=np.random.default_rng(0).normal(size=(2, 7, 3)), kernel_size=3, stride=2, pad=1)


def unpatches():
    # (2, 7, 3) with kernel_size 3, stride 2, pad 1: 4 windows, 8 rows of 9
    return dict(cols=np.random.default_rng(1).normal(size=(8, 9)), shape=(2, 7, 3), kernel_size=3, stride=2, pad=1)


FUNCTIONS = {
    "im2col1d": patches,
    "col2im1d": unpatches,
}
