import numpy as np

MODULE = "quillnest.accel._patchpool"

# Shape, stride and pad values reach the geometry checks from every side here;
# in-range but hostile argmax entries (negative, past k*k, routed outside dX) are
# swept in tests/accel/test_patchpool.py, since the malformations below turn an
# integer array into floats.


def patches():
    return dict(X=np.random.default_rng(0).normal(size=(2, 5, 6, 3)), kh=3, kw=2, stride=2, pad=1)


def unpatches():
    # (2, 5, 6, 3) with a 3 x 2 kernel, stride 2, pad 1: a 3 x 4 grid, 24 rows of 18
    return dict(cols=np.random.default_rng(1).normal(size=(24, 18)), shape=(2, 5, 6, 3), kh=3, kw=2, stride=2, pad=1)


def pooling():
    return dict(X=np.random.default_rng(2).normal(size=(2, 6, 7, 3)), k=2, stride=2)


def unpooling():
    rng = np.random.default_rng(3)
    # a non-square grid, so a transposed argmax no longer covers it
    return dict(grad=rng.normal(size=(2, 3, 2, 3)), argmax=rng.integers(0, 4, size=(2, 3, 2, 3)).astype(np.int64),
                shape=(2, 6, 5, 3), k=2, stride=2)


FUNCTIONS = {
    "im2col": patches,
    "col2im": unpatches,
    "maxpool_forward": pooling,
    "maxpool_backward": unpooling,
}
