import numpy as np

from tour import section


def tour():
    from quillnest.robotics import _sweptgap

    section("_sweptgap: clearance of two arm poses among a sphere, a box and a capsule")
    types = np.array([0, 1, 2], dtype=np.int8)  # sphere, box, capsule
    dims = np.array([3, 3, 3], dtype=np.int8)
    params = np.array([
        [0.6, 0.0, 0.5, 0.15, 0, 0, 0],           # sphere: centre, radius
        [-0.4, -0.4, 0.0, 0.4, 0.4, 0.1, 0],      # box: lower and upper corner (a table top)
        [0.0, 0.5, 0.0, 0.0, 0.5, 1.0, 0.05],     # capsule: axis ends, radius (a pole)
    ])
    points = np.array([
        [[0, 0, 0.2], [0, 0, 0.5], [0.3, 0, 0.8], [0.6, 0, 0.8]],    # reaching over the sphere
        [[0, 0, 0.2], [0, 0, 0.5], [0.3, 0, 0.5], [0.55, 0, 0.5]],   # reaching into it
    ])
    print("clearance with 2 cm links:", _sweptgap.chain_clearance_batch(points, types, dims, params, link_radius=0.02))
    print("free with 5 cm to spare:  ",
          _sweptgap.chain_collision_free_batch(points, types, dims, params, clearance=0.05, link_radius=0.02))
    best, hit, kind, index, obstacle = _sweptgap.chain_collision_summary_batch(points, types, dims, params,
                                                                               link_radius=0.02)
    for s in range(len(points)):
        element = {1: "point", 2: "segment"}.get(int(kind[s]), "none")
        print(f"pose {s}: closest {element} {index[s]} to obstacle {obstacle[s]}, clearance {best[s]:.4f}, "
              f"collision {bool(hit[s])}")
    details = _sweptgap.chain_collision_details_batch(points, types, dims, params, link_radius=0.02, max_hits=4)
    print("hits of pose 1 (kind, index, obstacle, value):",
          list(zip(details[7][1].tolist(), details[8][1].tolist(), details[9][1].tolist(),
                   np.round(details[10][1], 4).tolist())))
