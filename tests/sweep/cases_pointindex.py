import numpy as np

MODULE = "quillnest.accel._pointindex"


def points():
    return dict(X=np.random.default_rng(0).normal(size=(30, 3)))


def query():
    return dict(Q=np.random.default_rng(1).normal(size=(5, 3)), k=4)


FUNCTIONS = {
    "PointIndex": points,
    "PointIndex.query": query,
}
