import numpy as np

from tour import section, show


def tour():
    from quillnest.accel import _pairmatrix

    section("_pairmatrix: distance matrices between three cities and two depots (km)",
            "cities (0, 0), (3, 4), (6, 0) are the rows; depots (0, 4), (6, 4) the columns")
    cities = np.array([[0.0, 0.0], [3.0, 4.0], [6.0, 0.0]])
    depots = np.array([[0.0, 4.0], [6.0, 4.0]])
    show("Euclidean:\n", _pairmatrix.pairwise_distances(cities, depots))
    show("Manhattan:\n", _pairmatrix.pairwise_manhattan_distances(cities, depots))
    show("cosine (1 - cos of the angle; the city at the origin, a zero vector, gets 1):\n",
         _pairmatrix.pairwise_cosine_distances(cities, depots))
    show("Mahalanobis with inverse covariance diag(4, 1), east-west counting double:\n",
         _pairmatrix.pairwise_mahalanobis_distances(cities, depots, np.diag([4.0, 1.0])))
    votes = np.array([[1.0, 0.0, 1.0, 1.0], [0.0, 0.0, 1.0, 0.0]])
    show("two ballots of four yes/no answers against themselves, Hamming:\n",
         _pairmatrix.pairwise_hamming_distances(votes, votes))
    show("and Jaccard (the share of differing answers among those where either said yes):\n",
         _pairmatrix.pairwise_jaccard_distances(votes, votes))
