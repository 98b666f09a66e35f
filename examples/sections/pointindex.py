import numpy as np

from tour import section, show


def tour():
    from quillnest.accel._pointindex import PointIndex

    section("_pointindex: nearest neighbours in a small cloud of 3-D points",
            "12 random points; the queries are the origin, point 4 itself and (1, 1, 1); one row per query")
    rng = np.random.default_rng(7)
    cloud = np.round(rng.uniform(-1, 1, size=(12, 3)), 2)
    index = PointIndex(cloud)
    queries = np.array([[0.0, 0.0, 0.0], cloud[4], [1.0, 1.0, 1.0]])
    rows, squared = index.query(queries, 3)
    show("cloud, rows 0 to 11:\n", cloud)
    show("queries:\n", queries)
    show("the rows of the 3 nearest points, nearest first:\n", rows)
    show("their squared distances:\n", squared)
    print(f"point 4 queried on itself is its own nearest, at distance {squared[1, 0]:g}")
