import numpy as np

from tour import section, show


def tour():
    from quillnest.robotics import _sweptgap

    section("_sweptgap: clearance of two arm poses among a sphere, a box and a capsule",
            "each pose is 4 points joined by 3 links of 2 cm radius; obstacles 0 sphere, 1 box, 2 capsule; "
            "negative clearance is overlap")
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
    show("smallest clearance of each pose (m):",
         _sweptgap.chain_clearance_batch(points, types, dims, params, link_radius=0.02))
    show("free with 5 cm to spare:          ",
         _sweptgap.chain_collision_free_batch(points, types, dims, params, clearance=0.05, link_radius=0.02))
    best, hit, kind, index, obstacle = _sweptgap.chain_collision_summary_batch(points, types, dims, params,
                                                                               link_radius=0.02)
    for s in range(len(points)):
        element = {1: "point", 2: "segment"}.get(int(kind[s]), "none")
        print(f"pose {s}: closest {element} {index[s]} to obstacle {obstacle[s]}, clearance {best[s]:.4f}, "
              f"collision {bool(hit[s])}")
    (_, _, _, _, _, hit_count, truncated,
     hit_kind, hit_index, hit_obstacle, hit_clearance) = _sweptgap.chain_collision_details_batch(
        points, types, dims, params, link_radius=0.02, max_hits=4)
    print(f"every hit of pose 1, with room for 4 (max_hits=4): {hit_count[1]} found, truncated {bool(truncated[1])};")
    print("slots (kind 1 point or 2 segment, element index, obstacle, clearance); the unused ones keep their\n"
          "empty value (0, -1, -1, inf):",
          list(zip(hit_kind[1].tolist(), hit_index[1].tolist(), hit_obstacle[1].tolist(),
                   np.round(hit_clearance[1], 4).tolist())))
