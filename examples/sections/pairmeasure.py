import numpy as np

from tour import section


def tour():
    from quillnest.utils import _pairmeasure

    section("_pairmeasure: distances between two measurement vectors",
            "a = (1, 0, 2, 4) and b = (0, 0, 3, 1), b given as a 2x2 array read in row-major order")
    a = np.array([1.0, 0.0, 2.0, 4.0])
    b = np.array([[0.0, 0.0], [3.0, 1.0]])  # flattened in row-major order
    for name in ("euclidean_distance", "manhattan_distance", "chebyshev_distance", "cosine_distance",
                 "canberra_distance", "bray_curtis_distance", "hamming_distance", "jaccard_distance"):
        print(f"{name:22s} {getattr(_pairmeasure, name)(a, b):.6f}")
    print(f"{'minkowski p=3':22s} {_pairmeasure.minkowski_distance(a, b, 3.0):.6f}")
    print(f"{'minkowski p=inf':22s} {_pairmeasure.minkowski_distance(a, b, np.inf):.6f}")
    VI = np.diag([1.0, 4.0, 0.25, 1.0])  # inverse variances of the four features
    print(f"{'mahalanobis':22s} {_pairmeasure.mahalanobis_distance(a, b, VI):.6f}  (inverse variances 1, 4, 0.25, 1)")
    print(f"hamming of the labels (cat, dog, emu) and (cat, cow, emu): "
          f"{_pairmeasure.hamming_distance(['cat', 'dog', 'emu'], ['cat', 'cow', 'emu']):.6f}")
