import numpy as np

MODULE = "quillnest.robotics._sweptgap"

# 40 chains: a malformed max_hits of 2**31 asks for hit arrays far larger than any
# machine, so the call fails on allocation instead of filling them.
N_SAMPLES, N_POINTS, MAX_HITS = 40, 3, 4


def scene():
    """Chains inside a large sphere, a capsule beside them and a box far away, so
    that a huge box_samples only meets a box the pass-over leaves out."""
    rng = np.random.default_rng(0)
    params = np.zeros((3, 8))
    params[0, :4] = [0.0, 0.0, 0.0, 3.0]
    params[1, :6] = [20.0, 20.0, 20.0, 21.0, 21.0, 21.0]
    params[2, :7] = [0.5, 0.0, 0.0, 0.5, 1.0, 0.0, 0.2]
    return dict(
        points=rng.uniform(-1, 1, size=(N_SAMPLES, N_POINTS, 3)),
        obstacle_types=np.array([0, 1, 2], dtype=np.int8),
        obstacle_dims=np.array([3, 3, 2], dtype=np.int8),
        obstacle_params=params,
    )


def clearance():
    return dict(**scene(), link_radius=0.05, box_samples=25)


def collision_free():
    return dict(**scene(), clearance=0.1, link_radius=0.05, box_samples=25)


def details():
    S, H = N_SAMPLES, MAX_HITS
    return dict(
        **scene(), link_radius=0.05, box_samples=25, max_hits=H,
        minimum_clearance=np.empty(S), collision=np.empty(S, bool), closest_kind=np.empty(S, np.int8),
        closest_index=np.empty(S, np.int64), closest_obstacle_index=np.empty(S, np.int64),
        hit_count=np.empty(S, np.int64), hit_truncated=np.empty(S, bool), hit_kind=np.empty((S, H), np.int8),
        hit_index=np.empty((S, H), np.int64), hit_obstacle_index=np.empty((S, H), np.int64),
        hit_clearance=np.empty((S, H)),
    )


FUNCTIONS = {
    "chain_clearance_batch": clearance,
    "chain_collision_free_batch": collision_free,
    "chain_collision_summary_batch": clearance,
    "chain_collision_details_batch": details,
}
