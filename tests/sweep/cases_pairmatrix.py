import numpy as np

MODULE = "quillnest.accel._pairmatrix"


def samples():
    rng = np.random.default_rng(0)
    return dict(X=rng.normal(size=(5, 3)), Y=rng.normal(size=(4, 3)))


def mahalanobis():
    root = np.random.default_rng(1).normal(size=(3, 3))
    return dict(samples(), VI=root @ root.T + np.eye(3))


FUNCTIONS = {
    "pairwise_squared_euclidean": samples,
    "pairwise_distances": samples,
    "pairwise_manhattan_distances": samples,
    "pairwise_cosine_distances": samples,
    "pairwise_hamming_distances": samples,
    "pairwise_jaccard_distances": samples,
    "pairwise_mahalanobis_distances": mahalanobis,
}
