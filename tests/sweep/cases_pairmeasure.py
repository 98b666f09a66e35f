import numpy as np

MODULE = "quillnest.utils._pairmeasure"

# Flattening a huge zero-stride view needs no copy, so every function would walk
# its 2**56 elements for hours; that says nothing about robustness.
SKIP = {"huge view"}


def vectors():
    rng = np.random.default_rng(0)
    return dict(a=rng.normal(size=5), b=rng.normal(size=5))


def minkowski():
    return dict(vectors(), p=3.0)


def mahalanobis():
    rng = np.random.default_rng(1)
    root = rng.normal(size=(5, 5))
    return dict(vectors(), VI=root @ root.T + np.eye(5))


FUNCTIONS = {
    "euclidean_distance": vectors,
    "manhattan_distance": vectors,
    "minkowski_distance": minkowski,
    "chebyshev_distance": vectors,
    "cosine_distance": vectors,
    "hamming_distance": vectors,
    "jaccard_distance": vectors,
    "mahalanobis_distance": mahalanobis,
    "canberra_distance": vectors,
    "bray_curtis_distance": vectors,
}
