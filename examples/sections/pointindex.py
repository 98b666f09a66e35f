import numpy as np

from tour import section


def tour():
    from quillnest.accel._pointindex import PointIndex

    section("_pointindex: nearest neighbours in a small cloud of 3-D points")
    rng = np.random.default_rng(7)
    cloud = np.round(rng.uniform(-1, 1, size=(12, 3)), 2)
    index = PointIndex(cloud)
    queries = np.array([[0.0, 0.0, 0.0], cloud[4], [1.0, 1.0, 1.0]])
    rows, squared = index.query(queries, 3)
    print("cloud:\n", cloud)
    print("queries:\n", queries)
    print("3 nearest rows of each query:\n", rows)
    print("their squared distances:\n", squared)
    print("row 4 queried on itself is its own nearest, at distance", squared[1, 0])
