import numpy as np

from quillnest.robotics import _sweptgap

N_CHAINS, N_POINTS, N_OBSTACLES, BOX_SAMPLES = 10_000, 8, 200, 25
ROW_BLOCK = 500  # rows per NumPy block, to keep its temporaries small


def scene(seed=3):
    """Arm-like chains from near the origin among 200 obstacles, a third of each kind."""
    rng = np.random.default_rng(seed)
    steps = rng.normal(size=(N_CHAINS, N_POINTS - 1, 3))
    steps *= 0.25 / np.linalg.norm(steps, axis=2, keepdims=True)
    start = rng.uniform(-0.2, 0.2, size=(N_CHAINS, 1, 3))
    points = np.concatenate([start, start + np.cumsum(steps, axis=1)], axis=1)
    types = np.arange(N_OBSTACLES) % 3
    params = np.zeros((N_OBSTACLES, 7))
    centre = rng.uniform(-2.0, 2.0, size=(N_OBSTACLES, 3))
    size = rng.uniform(0.05, 0.25, size=(N_OBSTACLES, 3))
    for j in range(N_OBSTACLES):
        if types[j] == 0:
            params[j, :4] = [*centre[j], size[j, 0]]
        elif types[j] == 1:
            params[j, :6] = [*(centre[j] - size[j]), *(centre[j] + size[j])]
        else:
            axis = rng.normal(size=3)
            axis *= size[j, 1] * 2 / np.linalg.norm(axis)
            params[j, :7] = [*(centre[j] - axis), *(centre[j] + axis), size[j, 2] * 0.5]
    return points, types.astype(np.int8), np.full(N_OBSTACLES, 3, np.int8), params


def _clamp01(x):
    return np.clip(np.nan_to_num(x, nan=0.0), 0.0, 1.0)


def _norm(parts):
    return np.sqrt(sum(x * x for x in parts))


def _dot(x, y):
    return sum(a * b for a, b in zip(x, y))


def numpy_element_minima(points, types, params, box_samples=BOX_SAMPLES):
    """Smallest raw clearance of each (chain, obstacle) pair, (S, n_obstacles), over
    points and segments, vectorised over chains, elements and obstacles. Each
    coordinate is its own array (chain, element, obstacle), so every operation
    runs over long contiguous arrays rather than reducing axes of length 3."""
    S = points.shape[0]
    out = np.empty((S, len(types)))
    sph, box, cap = (np.flatnonzero(types == k) for k in range(3))
    c, r = params[sph, :3].T, params[sph, 3]
    lo, hi = params[box, :3].T, params[box, 3:6].T
    a, b, rc = params[cap, :3].T, params[cap, 3:6].T, params[cap, 6]
    v = b - a
    L = _dot(v, v)
    E = L
    eps = 1e-12

    def box_value(q):
        # m_k = max(lo_k - q_k, q_k - hi_k): inside when every m_k <= 0, where the
        # value is max_k m_k (minus the distance to the nearest face).
        m = [np.maximum(lo[k] - q[k], q[k] - hi[k]) for k in range(3)]
        deepest = np.maximum(np.maximum(m[0], m[1]), m[2])
        outer = _norm([np.maximum(m[k], 0.0) for k in range(3)])
        return np.where(deepest <= 0, deepest, outer)

    for s0 in range(0, S, ROW_BLOCK):
        block = points[s0:s0 + ROW_BLOCK]
        p = [block[:, :, k, None] for k in range(3)]            # (s, P, 1)
        p0 = [block[:, :-1, k, None] for k in range(3)]         # (s, P-1, 1)
        u = [block[:, 1:, k, None] - block[:, :-1, k, None] for k in range(3)]
        A = _dot(u, u)
        rows = out[s0:s0 + ROW_BLOCK]

        # Spheres.
        dp = _norm([p[k] - c[k] for k in range(3)]) - r
        d = [c[k] - p0[k] for k in range(3)]
        t = _clamp01(_dot(d, u) / np.where(A == 0, 1, A))
        ds = _norm([d[k] - t * u[k] for k in range(3)]) - r
        rows[:, sph] = np.minimum(dp.min(axis=1), ds.min(axis=1))

        # Boxes: the points, then each sample of every segment.
        best = box_value(p).min(axis=1)
        for i in range(box_samples):
            ti = i / (box_samples - 1)
            best = np.minimum(best, box_value([p0[k] + ti * u[k] for k in range(3)]).min(axis=1))
        rows[:, box] = best

        # Capsules: point to axis, then closest points of segment and axis.
        w = [p[k] - a[k] for k in range(3)]
        tt = _clamp01(_dot(w, v) / np.where(L == 0, 1, L))
        cp = _norm([w[k] - tt * v[k] for k in range(3)]) - rc
        w0 = [p0[k] - a[k] for k in range(3)]
        F, C, B = _dot(v, w0), _dot(u, w0), _dot(u, v)
        Asafe, Esafe = np.where(A <= eps, 1, A), np.where(E <= eps, 1, E)
        den = A * E - B * B
        s_gen = np.where(den > eps, _clamp01((B * F - C * E) / np.where(den > eps, den, 1)), 0.0)
        tn = (B * s_gen + F) / Esafe
        s_gen = np.where(tn < 0, _clamp01(-C / Asafe), np.where(tn > 1, _clamp01((B - C) / Asafe), s_gen))
        t_gen = np.clip(tn, 0, 1)
        s_ = np.where(A <= eps, 0.0, np.where(E <= eps, _clamp01(-C / Asafe), s_gen))
        t_ = np.where(A <= eps, np.where(E <= eps, 0.0, _clamp01(F / Esafe)), np.where(E <= eps, 0.0, t_gen))
        cs = _norm([w0[k] + s_ * u[k] - t_ * v[k] for k in range(3)]) - rc
        rows[:, cap] = np.minimum(cp.min(axis=1), cs.min(axis=1))
    return out


def numpy_clearance(points, types, params):
    return numpy_element_minima(points, types, params).min(axis=1)


def pass_over_share(points, types, params, minima):
    """Share of (chain, obstacle) pairs that the chain-bound test passes over: an
    obstacle is passed over when its gap to the chain's bounding box is positive
    and no smaller than the best clearance of the obstacles before it (obstacles
    passed over never lower that best, so it is the running minimum)."""
    lower, upper = np.empty((len(types), 3)), np.empty((len(types), 3))
    for j, kind in enumerate(types):
        if kind == 0:
            lower[j], upper[j] = params[j, :3] - params[j, 3], params[j, :3] + params[j, 3]
        elif kind == 1:
            lower[j], upper[j] = params[j, :3], params[j, 3:6]
        else:
            lower[j] = np.minimum(params[j, :3], params[j, 3:6]) - params[j, 6]
            upper[j] = np.maximum(params[j, :3], params[j, 3:6]) + params[j, 6]
    lo, hi = points.min(axis=1)[:, None, :], points.max(axis=1)[:, None, :]
    per_axis = np.where(hi < lower, lower - hi, np.where(upper < lo, lo - upper, 0.0))
    gap = np.sqrt(np.sum(per_axis ** 2, axis=2))
    best_before = np.minimum.accumulate(np.concatenate([np.full((len(points), 1), np.inf), minima[:, :-1]], 1), 1)
    return np.mean((gap > 0) & (gap >= best_before))


def run(table):
    points, types, dims, params = scene()
    ours = _sweptgap.chain_clearance_batch(points, types, dims, params)
    minima = numpy_element_minima(points, types, params)
    assert np.allclose(ours, minima.min(axis=1), rtol=0, atol=1e-12)
    summary = _sweptgap.chain_collision_summary_batch(points, types, dims, params)
    assert np.array_equal(summary[1], minima.min(axis=1) <= 0)
    table.note(f"scene: {N_CHAINS} chains x {N_POINTS} points, {N_OBSTACLES} obstacles; "
               f"{np.mean(summary[1]):.1%} of chains collide; the chain-bound test passes over "
               f"{pass_over_share(points, types, params, minima):.1%} of (chain, obstacle) pairs")
    name = f"{N_CHAINS}x{N_POINTS} pts, {N_OBSTACLES} obstacles"
    table.case(f"_sweptgap.chain_clearance_batch {name}",
               lambda: _sweptgap.chain_clearance_batch(points, types, dims, params),
               lambda: numpy_clearance(points, types, params), "NumPy vectorised", target=20)
    table.case(f"_sweptgap.chain_collision_free_batch {name}",
               lambda: _sweptgap.chain_collision_free_batch(points, types, dims, params),
               lambda: numpy_clearance(points, types, params) > 0, "NumPy vectorised", target=20)
    table.case(f"_sweptgap.chain_collision_details_batch {name}",
               lambda: _sweptgap.chain_collision_details_batch(points, types, dims, params, max_hits=8),
               lambda: numpy_clearance(points, types, params), "NumPy vectorised (clearance)", target=20)
