import numpy as np

from tour import section


def tour():
    from quillnest.accel import _pairmatrix

    section("_pairmatrix: distance matrices between three cities and two depots (km)")
    cities = np.array([[0.0, 0.0], [3.0, 4.0], [6.0, 0.0]])
    depots = np.array([[0.0, 4.0], [6.0, 4.0]])
    print("Euclidean:\n", _pairmatrix.pairwise_distances(cities, depots))
    print("Manhattan:\n", _pairmatrix.pairwise_manhattan_distances(cities, depots))
    print("cosine:\n", _pairmatrix.pairwise_cosine_distances(cities, depots))
    print("Mahalanobis, east-west counting double:\n",
          _pairmatrix.pairwise_mahalanobis_distances(cities, depots, np.diag([4.0, 1.0])))
    votes = np.array([[1.0, 0.0, 1.0, 1.0], [0.0, 0.0, 1.0, 0.0]])
    print("Hamming and Jaccard of two ballots against themselves:\n",
          _pairmatrix.pairwise_hamming_distances(votes, votes), "\n",
          _pairmatrix.pairwise_jaccard_distances(votes, votes))
