import numpy as np
import pytest

from quillnest.robotics import _sweptgap as sg
from test_dhchain import GROWS_IN_PLACE

SPHERE, BOX, CAPSULE = 0, 1, 2
NONE, POINT, SEGMENT = 0, 1, 2
OUTPUTS = ["minimum_clearance", "collision", "closest_kind", "closest_index", "closest_obstacle_index", "hit_count",
           "hit_truncated", "hit_kind", "hit_index", "hit_obstacle_index", "hit_clearance"]
OUTPUT_DTYPES = [np.float64, bool, np.int8, np.int64, np.int64, np.int64, bool, np.int8, np.int64, np.int64,
                 np.float64]


def sphere(c, r, m=3):
    return SPHERE, m, [*c, 0, 0, 0][:3] + [r, 0, 0, 0]


def box(lo, hi, m=3):
    return BOX, m, [*lo, 0, 0, 0][:3] + [*hi, 0, 0, 0][:3] + [0]


def capsule(a, b, r, m=3):
    return CAPSULE, m, [*a, 0, 0, 0][:3] + [*b, 0, 0, 0][:3] + [r]


def scene(*obstacles):
    """Obstacle arrays (types, dims, params) from sphere/box/capsule records."""
    if not obstacles:
        return np.zeros(0, np.int8), np.zeros(0, np.int8), np.zeros((0, 7))
    types, dims, params = zip(*obstacles)
    return np.array(types, np.int8), np.array(dims, np.int8), np.array(params, float)


# ---------------------------------------------------------------------------
# Closed-form oracles, written independently of the module's formulas.

def norm(x):
    return np.sqrt(np.sum(x * x, axis=-1))


def point_segment_distance(p, a, b):
    v = b - a
    L = np.sum(v * v, axis=-1)
    with np.errstate(all="ignore"):
        t = np.clip(np.sum((p - a) * v, axis=-1) / L, 0, 1)
    t = np.where(L == 0, 0.0, t)
    return norm(p - (a + t[..., None] * v))


def segment_segment_distance(p0, p1, a, b):
    """Smallest of the four end-to-segment distances and, when it lies inside both
    segments, the distance at the interior critical point."""
    ends = np.minimum.reduce([point_segment_distance(p0, a, b), point_segment_distance(p1, a, b),
                              point_segment_distance(a, p0, p1), point_segment_distance(b, p0, p1)])
    u, v, w = p1 - p0, b - a, p0 - a
    A, B, E = np.sum(u * u, -1), np.sum(u * v, -1), np.sum(v * v, -1)
    C, F = np.sum(u * w, -1), np.sum(v * w, -1)
    den = A * E - B * B
    with np.errstate(all="ignore"):
        s, t = (B * F - C * E) / den, (A * F - B * C) / den
    inner = (den > 1e-9 * A * E) & (s >= 0) & (s <= 1) & (t >= 0) & (t <= 1)
    closest = norm(w + np.nan_to_num(s)[..., None] * u - np.nan_to_num(t)[..., None] * v)
    return np.where(inner, np.minimum(ends, closest), ends)


def point_box_value(p, lo, hi):
    inside = np.all((lo <= p) & (p <= hi), axis=-1)
    depth = np.min(np.minimum(p - lo, hi - p), axis=-1)
    outside = norm(np.maximum(np.maximum(lo - p, p - hi), 0.0))
    return np.where(inside, -depth, outside)


def oracle_point(p, kind, m, row):
    p = p[..., :m]
    if kind == SPHERE:
        return norm(p - row[:m]) - row[3]
    if kind == BOX:
        return point_box_value(p, row[:m], row[3:3 + m])
    return point_segment_distance(p, row[:m], row[3:3 + m]) - row[6]


def oracle_segment(p0, p1, kind, m, row, box_samples=25):
    p0, p1 = p0[..., :m], p1[..., :m]
    if kind == SPHERE:
        return point_segment_distance(row[:m], p0, p1) - row[3]
    if kind == CAPSULE:
        return segment_segment_distance(p0, p1, row[:m], row[3:3 + m]) - row[6]
    t = np.linspace(0.0, 1.0, box_samples)[:, None, None]
    q = p0 + t * (p1 - p0)
    return point_box_value(q, row[:m], row[3:3 + m]).min(axis=0)


RNG_OBSTACLES = {
    "sphere": sphere([0.2, -0.1, 0.3], 0.7),
    "box": box([-0.5, -0.3, -0.4], [0.6, 0.5, 0.2]),
    "flat box": box([-0.5, 0.1, -0.4], [0.6, 0.1, 0.2]),
    "capsule": capsule([-0.4, 0.1, 0.0], [0.5, -0.2, 0.6], 0.3),
    "degenerate capsule": capsule([0.1, 0.2, 0.3], [0.1, 0.2, 0.3], 0.4),
    "cylinder (sphere, m=2)": sphere([0.2, -0.1, 9.0], 0.7, m=2),
    "prism (box, m=2)": box([-0.5, -0.3, 9.0], [0.6, 0.5, 9.0], m=2),
    "slab (sphere, m=1)": sphere([0.2, 9.0, 9.0], 0.3, m=1),
    "capsule m=2": capsule([-0.4, 0.1, 5.0], [0.5, -0.2, -5.0], 0.3, m=2),
}


@pytest.mark.parametrize("name", RNG_OBSTACLES)
def test_point_and_segment_values_match_closed_forms(name):
    kind, m, row = RNG_OBSTACLES[name]
    types, dims, params = scene(RNG_OBSTACLES[name])
    rng = np.random.default_rng(7)
    pts = rng.uniform(-1.2, 1.2, size=(4000, 2, 3))
    pts[:200, 1] = pts[:200, 0]  # degenerate segments
    pts[200:300, 1] = pts[200:300, 0] + 1e-7  # nearly degenerate ones
    # A one-point chain is its point; a two-point chain's minimum is its segment,
    # which contains both ends.
    got_points = sg.chain_clearance_batch(pts[:, :1], types, dims, params)
    np.testing.assert_allclose(got_points, oracle_point(pts[:, 0], kind, m, np.array(row)), rtol=0, atol=1e-12)
    got_segments = sg.chain_clearance_batch(pts, types, dims, params)
    np.testing.assert_allclose(got_segments, oracle_segment(pts[:, 0], pts[:, 1], kind, m, np.array(row)),
                               rtol=0, atol=1e-9)


def test_box_inside_on_face_and_outside():
    types, dims, params = scene(box([0, 0, 0], [2, 4, 6]))
    pts = np.array([[1.0, 1.0, 1.0],    # inside: nearest faces x=0, y=0, z=0 at 1
                    [1.0, 3.5, 3.0],    # inside: nearest face y=4 at 0.5
                    [2.0, 2.0, 3.0],    # on a face
                    [0.0, 0.0, 0.0],    # on a corner
                    [3.0, 2.0, 3.0],    # beside a face
                    [3.0, 6.0, 9.0]])   # beyond a corner
    got = sg.chain_clearance_batch(pts[:, None], types, dims, params)
    np.testing.assert_array_equal(got, [-1.0, -0.5, 0.0, 0.0, 1.0, np.sqrt(1 + 4 + 9)])
    assert np.signbit(got[2]) and np.signbit(got[3])


def test_inverted_box_contains_nothing():
    types, dims, params = scene(box([1, 0, 0], [0, 1, 1]))
    got = sg.chain_clearance_batch([[[0.5, 0.5, 0.5]]], types, dims, params)
    assert got[0] == pytest.approx(0.5)


def test_box_between_two_samples_is_not_seen():
    types, dims, params = scene(box([0.4, -0.1, -0.1], [0.6, 0.1, 0.1]))
    chain = [[[0, 0, 0], [1, 0, 0]]]
    assert sg.chain_clearance_batch(chain, types, dims, params, box_samples=2)[0] == pytest.approx(0.4)
    assert sg.chain_clearance_batch(chain, types, dims, params, box_samples=3)[0] == pytest.approx(-0.1)


def test_parallel_segment_and_capsule():
    types, dims, params = scene(capsule([0, 1, 0], [2, 1, 0], 0.25))
    got = sg.chain_clearance_batch([[[1, 0, 0], [3, 0, 0]], [[3, 0.5, 0], [5, 0.5, 0]]], types, dims, params)
    np.testing.assert_allclose(got, [0.75, np.hypot(1, 0.5) - 0.25], rtol=0, atol=1e-15)


# ---------------------------------------------------------------------------
# Brute-force scan: every element of every obstacle, no pass-over. The element
# values repeat the module's arithmetic step for step, so the comparisons are
# exact; the formulas themselves are checked against closed forms above.

def _dot(x, y):
    s = x[..., 0] * y[..., 0]
    for k in range(1, x.shape[-1]):
        s = s + x[..., k] * y[..., k]
    return s


def _clamp(x):
    x = np.where(x > 1, 1.0, x)
    return np.where(x >= 0, x, 0.0)


def _box_points(q, lo, hi):
    inside = np.all((lo <= q) & (q <= hi), axis=-1)
    depth = np.min(np.minimum(q - lo, hi - q), axis=-1)
    e = np.maximum(lo - q, q - hi)
    e = np.where(e < 0, 0.0, e)
    return np.where(inside, -depth, np.sqrt(_dot(e, e)))


def element_values(points, kind, m, row, box_samples):
    """(S, 2P-1) raw values of one obstacle: points, then segments."""
    p = points[..., :m]
    p0, p1 = p[:, :-1], p[:, 1:]
    u = p1 - p0
    a, b = row[:m], row[3:3 + m]
    eps = 1e-12
    with np.errstate(all="ignore"):
        if kind == SPHERE:
            d = p - a
            pv = np.sqrt(_dot(d, d)) - row[3]
            d = a - p0
            A = _dot(u, u)
            t = _clamp(_dot(d, u) / A)[..., None]
            r = d - t * u
            sv = np.where(A == 0, np.sqrt(_dot(d, d)), np.sqrt(_dot(r, r))) - row[3]
        elif kind == BOX:
            pv = _box_points(p, a, b)
            sv = np.full(u.shape[:-1], np.inf)
            for i in range(box_samples):
                value = _box_points(p0 + (i / (box_samples - 1)) * u, a, b)
                sv = np.where(value < sv, value, sv)
        else:
            v = b - a
            w = p - a
            L = _dot(v, v)
            t = _clamp(_dot(w, v) / L)[..., None] if L != 0 else 0.0
            r = w - t * v if L != 0 else w
            pv = np.sqrt(_dot(r, r)) - row[6]
            w = p0 - a
            A, E, F, C, B = _dot(u, u), _dot(v, v), _dot(v, w), _dot(u, w), _dot(u, v)
            den = A * E - B * B
            s4 = np.where(den > eps, _clamp((B * F - C * E) / den), 0.0)
            tn = (B * s4 + F) / E
            t4 = np.where(tn < 0, 0.0, np.where(tn > 1, 1.0, tn))
            s4 = np.where(tn < 0, _clamp(-C / A), np.where(tn > 1, _clamp((B - C) / A), s4))
            small_a, small_e = A <= eps, E <= eps
            s = np.where(small_a, 0.0, np.where(small_e, _clamp(-C / A), s4))
            t = np.where(small_a, np.where(small_e, 0.0, _clamp(F / E)), np.where(small_e, 0.0, t4))
            r = w + s[..., None] * u - t[..., None] * v
            sv = np.sqrt(_dot(r, r)) - row[6]
    return np.concatenate([pv, sv], axis=1)


def brute_force(points, types, dims, params, link_radius, box_samples, max_hits, clearance=0.0):
    S, P = points.shape[:2]
    n_el = 2 * P - 1
    raw = np.stack([element_values(points, types[j], dims[j], params[j], box_samples) for j in range(len(types))],
                   axis=1).reshape(S, -1)                          # scan order: obstacle, points, segments
    value = raw - link_radius
    ok = np.where(np.isnan(value), np.inf, value)
    best = ok.min(axis=1)
    first = np.argmin(ok, axis=1)
    found = best < np.inf
    element = first % n_el
    kind = np.where(found, np.where(element < P, POINT, SEGMENT), NONE)
    index = np.where(found, np.where(element < P, element, element - P), -1)
    obstacle = np.where(found, first // n_el, -1)
    raw_best = np.where(np.isnan(raw), np.inf, raw).min(axis=1)
    out = dict(clearance=np.where(raw_best == np.inf, np.inf, raw_best - link_radius),
               free=~np.any(value < clearance, axis=1),
               summary=(best, best <= 0, kind, index, obstacle))
    hit = value <= 0
    count = hit.sum(axis=1)
    hk, hi_, ho, hc = (np.full((S, max_hits), fill) for fill in (NONE, -1, -1, np.inf))
    for s in range(S):
        where = np.flatnonzero(hit[s])[:max_hits]
        e = where % n_el
        n = len(where)
        hk[s, :n] = np.where(e < P, POINT, SEGMENT)
        hi_[s, :n] = np.where(e < P, e, e - P)
        ho[s, :n] = where // n_el
        hc[s, :n] = value[s, where]
    out["details"] = (best, count > 0, kind, index, obstacle, count, count > max_hits, hk, hi_, ho, hc)
    return out


def random_scene(rng, n_obstacles, D=3, odd=False, spread=3.0):
    """Mixed obstacles in [-spread, spread]^D, a few of them of lower dimension
    count than D; with `odd`, some negative radii and some boxes with a lower
    corner above the upper one."""
    types = rng.integers(0, 3, n_obstacles).astype(np.int8)
    dims = np.where(rng.random(n_obstacles) < 0.03, rng.integers(1, D + 1, n_obstacles), D).astype(np.int8)
    params = np.zeros((n_obstacles, 9))
    centre = rng.uniform(-spread, spread, (n_obstacles, 3))
    half = rng.uniform(0.05, 0.4, (n_obstacles, 3))
    params[:, :3] = centre - half * (types == BOX)[:, None]
    params[:, 3:6] = centre + half * (types != SPHERE)[:, None]
    params[types == CAPSULE, :3] -= half[types == CAPSULE]
    params[types == SPHERE, 3] = half[types == SPHERE, 0]
    params[:, 6] = rng.uniform(0.02, 0.2, n_obstacles)
    params[:, 7:] = 1e300  # ignored columns
    if odd:
        flip = rng.random(n_obstacles) < 0.1
        params[flip & (types == SPHERE), 3] *= -1
        params[flip & (types == CAPSULE), 6] *= -1
        swap = flip & (types == BOX)
        params[swap, 0], params[swap, 3] = params[swap, 3].copy(), params[swap, 0].copy()
    return types, dims, params


def random_chains(rng, S, P, D=3, step=0.35, spread=2.0):
    start = rng.uniform(-spread, spread, (S, 1, D))
    return np.concatenate([start, start + np.cumsum(rng.normal(0, step, (S, P - 1, D)), axis=1)], axis=1)


def assert_same(got, want):
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert g.dtype == np.asarray(w).dtype or g.dtype.kind == np.asarray(w).dtype.kind
        np.testing.assert_array_equal(g, w)


@pytest.mark.parametrize("seed,D,P,n_obstacles,link_radius,odd,spread", [
    (1, 3, 8, 300, 0.0, False, 5.0),
    (2, 3, 6, 250, 0.05, True, 4.5),
    (3, 2, 5, 300, 0.1, True, 15.0),
    (4, 1, 4, 200, 0.0, True, 150.0),
    (5, 3, 1, 300, 0.02, False, 3.0),
])
def test_pass_over_matches_brute_force_scan(seed, D, P, n_obstacles, link_radius, odd, spread):
    rng = np.random.default_rng(seed)
    types, dims, params = random_scene(rng, n_obstacles, D, odd, spread)
    points = random_chains(rng, 150, P, D, spread=spread * 2 / 3)
    H, box_samples = 5, 9
    want = brute_force(points, types, dims, params, link_radius, box_samples, H, clearance=0.1)
    assert 0.1 < np.mean(want["summary"][1]) < 0.9  # both colliding and free chains
    args = (points, types, dims, params)
    np.testing.assert_array_equal(sg.chain_clearance_batch(*args, link_radius, box_samples), want["clearance"])
    np.testing.assert_array_equal(sg.chain_collision_free_batch(*args, 0.1, link_radius, box_samples), want["free"])
    assert_same(sg.chain_collision_summary_batch(*args, link_radius, box_samples), want["summary"])
    assert_same(sg.chain_collision_details_batch(*args, link_radius, box_samples, H), want["details"])


def test_clearance_equals_minimum_over_single_obstacle_calls():
    rng = np.random.default_rng(11)
    types, dims, params = random_scene(rng, 300, odd=True)
    points = random_chains(rng, 64, 7)
    whole = sg.chain_clearance_batch(points, types, dims, params, box_samples=7)
    each = [sg.chain_clearance_batch(points, types[j:j + 1], dims[j:j + 1], params[j:j + 1], box_samples=7)
            for j in range(len(types))]
    np.testing.assert_array_equal(whole, np.min(each, axis=0))


def test_negative_radius_obstacle_is_never_passed_over():
    # The sphere of radius -0.5 has bounds that lie beyond it (lower above upper),
    # so its bound gap (2.12) exceeds its true clearance (sqrt(2) + 0.5).
    chain = [[[0.0, 0.0, 0.0]]]
    types, dims, params = scene(sphere([2.0, 0.0, 0.0], 0.0), sphere([1.0, 1.0, 0.0], -0.5, m=2))
    want = np.sqrt(2) + 0.5
    assert sg.chain_clearance_batch(chain, types, dims, params)[0] == pytest.approx(want)
    best, _, kind, index, obstacle = sg.chain_collision_summary_batch(chain, types, dims, params)
    assert (best[0], kind[0], index[0], obstacle[0]) == (pytest.approx(want), POINT, 0, 1)
    assert not sg.chain_collision_free_batch(chain, types, dims, params, clearance=2.0)[0]
    types, dims, params = scene(sphere([2.0, 0.0, 0.0], 0.0), capsule([1, 1, 0], [1, 1, 0], -0.5))
    assert sg.chain_clearance_batch(chain, types, dims, params)[0] == pytest.approx(want)


def test_rounding_of_the_bound_never_passes_over_a_nearer_obstacle():
    # The bound of obstacle 1, (c - r) - p, rounds one ulp above its value
    # |p - c| - r; obstacle 0's value lies exactly on that bound.
    p, c, r, c0 = 29.437902314850017, 31.476365093553152, 0.4986049678946055, 27.898044504041486
    types, dims, params = scene(sphere([c0], 0.0, m=1), sphere([c], r, m=1))
    chain = [[[p]]]
    value, bound = abs(p - c) - r, (c - r) - p
    assert value < bound == abs(p - c0)
    assert sg.chain_clearance_batch(chain, types, dims, params)[0] == value
    assert sg.chain_collision_summary_batch(chain, types, dims, params)[4][0] == 1
    assert not sg.chain_collision_free_batch(chain, types, dims, params, clearance=bound)[0]


def test_tiny_coordinates_never_pass_over_a_nearer_obstacle():
    # Squares of 1e-160 are subnormal and lose digits: obstacle 1's value lands
    # below its bound |c - r| (itself a root of a subnormal square) by far more
    # than any relative slack, and obstacle 0's value lies between the two.
    c1, r1 = 2.910885061964363e-160, 9.193429982058006e-161
    c0, r0 = -4e-160, 2.008422940264161e-160
    value, other = np.sqrt(c1 * c1) - r1, np.sqrt(c0 * c0) - r0
    bound = np.sqrt((c1 - r1) * (c1 - r1))
    assert value < other < bound
    types, dims, params = scene(sphere([c0], r0, m=1), sphere([c1], r1, m=1))
    chain = [[[0.0]]]
    assert sg.chain_clearance_batch(chain, types, dims, params)[0] == value
    assert sg.chain_collision_summary_batch(chain, types, dims, params)[4][0] == 1
    assert sg.chain_collision_details_batch(chain, types, dims, params)[4][0] == 1
    assert not sg.chain_collision_free_batch(chain, types, dims, params, clearance=other)[0]


# ---------------------------------------------------------------------------
# Scan order, ties, touches and hit lists.

def test_touch_is_a_hit_but_collision_free_is_strict():
    types, dims, params = scene(sphere([0, 0, 0], 1.0))
    chain = [[[1.0, 0, 0], [2.0, 0, 0]]]
    assert sg.chain_clearance_batch(chain, types, dims, params)[0] == 0.0
    assert sg.chain_collision_free_batch(chain, types, dims, params)[0]
    assert not sg.chain_collision_free_batch(chain, types, dims, params, clearance=1e-12)[0]
    assert sg.chain_collision_summary_batch(chain, types, dims, params)[1][0]
    d = sg.chain_collision_details_batch(chain, types, dims, params, max_hits=4)
    assert d[5][0] == 2 and list(d[7][0]) == [POINT, SEGMENT, NONE, NONE]  # point 0 and segment 0 touch
    # The thickness counts: a link radius turns a near miss into a collision.
    assert not sg.chain_collision_free_batch([[[1.5, 0, 0]]], types, dims, params, link_radius=0.6)[0]
    assert sg.chain_collision_free_batch([[[1.5, 0, 0]]], types, dims, params, link_radius=0.25, clearance=0.25)[0]


def test_ties_keep_the_first_in_scan_order():
    # Two identical spheres: obstacle 0 wins; within it point 0 beats segment 0,
    # whose closest point is that same point.
    types, dims, params = scene(sphere([0, 0, 0], 1.0), sphere([0, 0, 0], 1.0))
    chain = [[[2.0, 0, 0], [3.0, 0, 0]]]
    best, collided, kind, index, obstacle = sg.chain_collision_summary_batch(chain, types, dims, params)
    assert (best[0], collided[0], kind[0], index[0], obstacle[0]) == (1.0, False, POINT, 0, 0)


def test_hits_in_scan_order_and_truncation():
    types, dims, params = scene(box([-1, -1, -1], [1, 1, 1]), sphere([0, 0, 0], 5.0))
    chain = np.array([[[0, 0, 0], [0.5, 0, 0], [3, 0, 0]]], float)
    d = sg.chain_collision_details_batch(chain, types, dims, params, max_hits=4)
    # Box: points 0, 1, segments 0, 1 (segment 1 starts inside); sphere: all five.
    assert d[5][0] == 9 and d[6][0]
    assert list(d[7][0]) == [POINT, POINT, SEGMENT, SEGMENT]
    assert list(d[8][0]) == [0, 1, 0, 1] and list(d[9][0]) == [0, 0, 0, 0]
    np.testing.assert_allclose(d[10][0], [-1.0, -0.5, -1.0, -0.5])
    assert (d[0][0], d[2][0], d[3][0], d[4][0]) == (-5.0, POINT, 0, 1)
    zero = sg.chain_collision_details_batch(chain, types, dims, params)
    assert zero[7].shape == (1, 0) and zero[5][0] == 9 and zero[6][0]
    none = sg.chain_collision_details_batch(chain + 10, types, dims, params)
    assert none[5][0] == 0 and not none[6][0] and not none[1][0]


@pytest.mark.parametrize("S,P,n_obstacles", [(0, 3, 2), (3, 0, 2), (3, 1, 0), (2, 4, 0)])
def test_empty_batches_rows_and_scenes(S, P, n_obstacles):
    types, dims, params = scene(*[sphere([0, 0, 0], 1.0)] * n_obstacles)
    points = np.zeros((S, P, 3))
    assert sg.chain_clearance_batch(points, types, dims, params).tolist() == [np.inf] * S
    assert sg.chain_collision_free_batch(points, types, dims, params).tolist() == [True] * S
    summary = sg.chain_collision_summary_batch(points, types, dims, params)
    assert_same(summary, (np.full(S, np.inf), np.zeros(S, bool), np.zeros(S, np.int8), np.full(S, -1),
                          np.full(S, -1)))
    d = sg.chain_collision_details_batch(points, types, dims, params, max_hits=2)
    assert_same(d, summary + (np.zeros(S, np.int64), np.zeros(S, bool), np.zeros((S, 2), np.int8),
                              np.full((S, 2), -1), np.full((S, 2), -1), np.full((S, 2), np.inf)))
    if P == 1 and n_obstacles:
        assert d[2].tolist() == [POINT] * S


def test_one_point_chain_has_no_segments():
    types, dims, params = scene(sphere([0, 0, 0], 1.0))
    d = sg.chain_collision_details_batch([[[0.5, 0, 0]]], types, dims, params, max_hits=3)
    assert d[5][0] == 1 and d[7][0].tolist() == [POINT, NONE, NONE]


@pytest.mark.parametrize("column", [0, 3])
def test_non_finite_obstacle_values_never_count(column):
    # NaN in either corner of a box gives NaN values, never a minimum or a hit.
    params = np.array([[-1, -1, -1, 1, 1, 1, 0.0]])
    params[0, column] = np.nan
    types, dims = np.array([BOX], np.int8), np.array([3], np.int8)
    chain = [[[0.0, 0, 0], [2.0, 0, 0]]]
    assert sg.chain_clearance_batch(chain, types, dims, params)[0] == np.inf
    assert sg.chain_collision_free_batch(chain, types, dims, params)[0]
    d = sg.chain_collision_details_batch(chain, types, dims, params, max_hits=1)
    assert (d[0][0], d[1][0], d[2][0], d[5][0]) == (np.inf, False, NONE, 0)


def test_infinite_sphere_swallows_everything():
    types, dims, params = scene(sphere([0, 0, 0], 1.0), sphere([50, 0, 0], np.inf))
    assert sg.chain_clearance_batch([[[3.0, 0, 0]]], types, dims, params)[0] == -np.inf


# ---------------------------------------------------------------------------
# Threads.

def test_threaded_batch_equals_row_by_row_calls():
    rng = np.random.default_rng(5)
    types, dims, params = random_scene(rng, 60, odd=True)
    points = random_chains(rng, 300, 6)  # 300 rows x 660 >= 4096: threaded
    calls = [
        lambda p: sg.chain_clearance_batch(p, types, dims, params, 0.03, 11),
        lambda p: sg.chain_collision_free_batch(p, types, dims, params, 0.1, 0.03, 11),
        lambda p: sg.chain_collision_summary_batch(p, types, dims, params, 0.03, 11),
        lambda p: sg.chain_collision_details_batch(p, types, dims, params, 0.03, 11, 3),
    ]
    for call in calls:
        whole = call(points)
        rows = [call(points[s:s + 1]) for s in range(len(points))]
        if isinstance(whole, tuple):
            for i, part in enumerate(whole):
                np.testing.assert_array_equal(part, np.concatenate([r[i] for r in rows]))
        else:
            np.testing.assert_array_equal(whole, np.concatenate(rows))


# ---------------------------------------------------------------------------
# Checks and messages.

def good_args():
    types, dims, params = scene(sphere([0, 0, 0], 1.0), box([1, 1, 1], [2, 2, 2], m=2))
    return dict(points=np.zeros((2, 3, 3)), obstacle_types=types, obstacle_dims=dims, obstacle_params=params)


FUNCS = ["chain_clearance_batch", "chain_collision_free_batch", "chain_collision_summary_batch",
         "chain_collision_details_batch"]
SCENE_ERRORS = [
    (dict(points=np.zeros((2, 3))), "points must have shape (n_samples, n_points, 1..3)"),
    (dict(points=np.zeros((2, 3, 4))), "points must have shape (n_samples, n_points, 1..3)"),
    (dict(points=np.zeros((2, 3, 0))), "points must have shape (n_samples, n_points, 1..3)"),
    (dict(points=None), "points must have shape (n_samples, n_points, 1..3)"),
    (dict(obstacle_dims=np.array([3], np.int8)), "obstacle types and dimensions must be matching 1D arrays"),
    (dict(obstacle_types=np.zeros((2, 1), np.int8)), "obstacle types and dimensions must be matching 1D arrays"),
    (dict(obstacle_params=np.zeros((2, 6))), "obstacle parameters must have shape (n_obstacles, 7)"),
    (dict(obstacle_params=np.zeros((3, 7))), "obstacle parameters must have shape (n_obstacles, 7)"),
    (dict(obstacle_params=np.zeros(14)), "obstacle parameters must have shape (n_obstacles, 7)"),
    (dict(box_samples=1), "box_samples must be at least 2"),
    (dict(obstacle_types=np.array([0, -1], np.int8)), "obstacle type must be 0, 1, or 2"),
    (dict(obstacle_types=np.array([3, 0], np.int8)), "obstacle type must be 0, 1, or 2"),
    (dict(obstacle_dims=np.array([3, 0], np.int8)), "obstacle dimensions must fit inside points"),
    (dict(points=np.zeros((2, 3, 2)), obstacle_dims=np.array([3, 2], np.int8)),
     "obstacle dimensions must fit inside points"),
    # Obstacle 0's dimension count is checked before obstacle 1's code.
    (dict(obstacle_types=np.array([0, 7], np.int8), obstacle_dims=np.array([4, 3], np.int8)),
     "obstacle dimensions must fit inside points"),
    # Shape checks come first; a non-finite chain is refused after every other check.
    (dict(points=np.full((2, 3, 3), np.nan), box_samples=0), "box_samples must be at least 2"),
    (dict(points=np.full((2, 3, 3), np.nan), obstacle_types=np.array([0, 5], np.int8)),
     "obstacle type must be 0, 1, or 2"),
    (dict(points=np.full((2, 3, 3), np.nan)), "points must contain only finite values"),
    (dict(points=np.array([[[0, 0, 0], [0, 0, np.inf]]])), "points must contain only finite values"),
]


@pytest.mark.parametrize("fname", FUNCS)
@pytest.mark.parametrize("change,message", SCENE_ERRORS)
def test_scene_checks(fname, change, message):
    with pytest.raises(ValueError) as info:
        getattr(sg, fname)(**{**good_args(), **change})
    assert str(info.value) == message


RADIUS = "link_radius must be a non-negative finite value"
BOTH = "clearance and link_radius must be non-negative finite values"


@pytest.mark.parametrize("fname,change,message", [
    ("chain_clearance_batch", dict(link_radius=-1e-300), RADIUS),
    ("chain_clearance_batch", dict(link_radius=np.nan), RADIUS),
    ("chain_collision_summary_batch", dict(link_radius=np.inf), RADIUS),
    ("chain_collision_details_batch", dict(link_radius=-1.0, max_hits=-1), RADIUS),
    ("chain_collision_details_batch", dict(max_hits=-1), "max_hits must be non-negative"),
    ("chain_collision_details_batch", dict(max_hits=-1, box_samples=1), "box_samples must be at least 2"),
    ("chain_collision_free_batch", dict(clearance=np.inf), BOTH),
    ("chain_collision_free_batch", dict(clearance=-0.5), BOTH),
    ("chain_collision_free_batch", dict(link_radius=np.nan), BOTH),
    ("chain_collision_free_batch", dict(clearance=np.nan, obstacle_types=np.array([9, 9], np.int8)), BOTH),
])
def test_scalar_checks(fname, change, message):
    with pytest.raises(ValueError) as info:
        getattr(sg, fname)(**{**good_args(), **change})
    assert str(info.value) == message


def test_negative_zero_radius_and_clearance_pass_and_inputs_convert():
    args = good_args()
    assert sg.chain_clearance_batch(**args, link_radius=-0.0).shape == (2,)
    assert sg.chain_collision_free_batch(**args, clearance=-0.0, link_radius=-0.0).shape == (2,)
    listed = {k: v.tolist() for k, v in args.items()}
    listed["obstacle_params"] = np.asfortranarray(np.hstack([args["obstacle_params"], np.ones((2, 3))]))
    np.testing.assert_array_equal(sg.chain_clearance_batch(**listed), sg.chain_clearance_batch(**args))


# ---------------------------------------------------------------------------
# Caller-provided outputs of the details function.

def provided(S, H):
    return {name: np.full((S, H) if name.startswith("hit_") and name not in ("hit_count", "hit_truncated") else S,
                          7, dtype) for name, dtype in zip(OUTPUTS, OUTPUT_DTYPES)}


def test_outputs_are_filled_in_place():
    args = good_args()
    outs = provided(2, 3)
    result = sg.chain_collision_details_batch(**args, max_hits=3, **outs)
    fresh = sg.chain_collision_details_batch(**args, max_hits=3)
    for name, got, want in zip(OUTPUTS, result, fresh):
        assert got is outs[name]
        np.testing.assert_array_equal(got, want)


def test_converted_output_is_returned_and_the_callers_left_alone():
    args = good_args()
    given = np.full(2, 7, np.float32)
    result = sg.chain_collision_details_batch(**args, minimum_clearance=given)
    assert result[0] is not given and result[0].dtype == np.float64
    np.testing.assert_array_equal(given, [7, 7])
    assert sg.chain_collision_details_batch(**args, hit_count=np.zeros(2, np.int32))[5].dtype == np.int64


@pytest.mark.parametrize("name,value,message", [
    ("collision", np.zeros(2, np.int8), "collision must be a contiguous array with the expected dtype"),
    ("minimum_clearance", np.zeros(2, complex), "minimum_clearance must be a contiguous array with the expected dtype"),
    ("closest_kind", np.zeros(2, np.int64), "closest_kind must be a contiguous array with the expected dtype"),
    ("hit_kind", np.zeros(2, np.int8), "hit_kind has the wrong number of dimensions"),
    ("hit_index", np.zeros((2, 4), np.int64), "hit_index has the wrong shape"),
    ("hit_count", np.zeros(3, np.int64), "hit_count has the wrong shape"),
])
def test_output_checks(name, value, message):
    with pytest.raises(ValueError) as info:
        sg.chain_collision_details_batch(**good_args(), max_hits=3, **{name: value})
    assert str(info.value) == message


def test_read_only_output_is_refused_and_left_unchanged():
    ro = np.full(2, 5.0)
    ro.flags.writeable = False
    with pytest.raises(ValueError, match="minimum_clearance"):
        sg.chain_collision_details_batch(**good_args(), minimum_clearance=ro)
    assert ro.tolist() == [5.0, 5.0]


def test_overlapping_outputs_are_refused():
    args = good_args()
    shared = np.zeros(2, np.int64)
    with pytest.raises(ValueError) as info:
        sg.chain_collision_details_batch(**args, closest_index=shared, closest_obstacle_index=shared)
    assert str(info.value) == "closest_obstacle_index must not overlap an input or another output"
    buf = np.zeros(2 * 2 * 3, np.int64)
    with pytest.raises(ValueError, match="^hit_obstacle_index must not overlap"):
        sg.chain_collision_details_batch(**args, max_hits=3, hit_index=buf[:6].reshape(2, 3),
                                         hit_obstacle_index=buf[5:11].reshape(2, 3))
    # An output over an input's memory: the chain points themselves.
    points = np.zeros((2, 1, 1))
    one_d = dict(args, points=points, obstacle_dims=np.array([1, 1], np.int8))
    with pytest.raises(ValueError, match="^minimum_clearance must not overlap"):
        sg.chain_collision_details_batch(**one_d, minimum_clearance=points.reshape(2))
    assert points.tolist() == [[[0.0]], [[0.0]]]
    # Empty outputs share no memory.
    empty = np.zeros((2, 0), np.int64)
    sg.chain_collision_details_batch(**args, hit_index=empty, hit_obstacle_index=empty)


@pytest.mark.parametrize("max_hits", [2**60, 2**62])
def test_outputs_whose_strides_cannot_be_represented_are_refused(max_hits):
    # no sample, so nothing to hold, but a (0, 2**60) float64 row stride is 2**63 bytes
    with pytest.raises(MemoryError):
        sg.chain_collision_details_batch(np.empty((0, 2, 3)), np.array([0], np.int8), np.array([3], np.int8),
                                                np.zeros((1, 7)), max_hits=max_hits)
    with pytest.raises(MemoryError):
        sg.chain_collision_details_batch(np.empty((0, 2, 3)), np.array([0], np.int8), np.array([3], np.int8),
                                                np.zeros((1, 7)), max_hits=max_hits, hit_clearance=np.empty((0, 0)))


def test_an_array_changed_by_a_later_outputs_conversion_is_refused(child):
    # Outputs convert inside the call, one after another: the inputs and every
    # output resolved before are checked again after each.
    proc = child(GROWS_IN_PLACE + f"""
from quillnest.robotics import _sweptgap as sg
OUTPUTS, DTYPES = {OUTPUTS!r}, {[np.dtype(t).name for t in OUTPUT_DTYPES]!r}
def args():
    given = dict(points=np.random.default_rng(2).normal(size=(3, 4, 3)), obstacle_types=np.array([0, 1], np.int8),
                 obstacle_dims=np.array([3, 3], np.int8),
                 obstacle_params=np.array([[0, 0, 0, .5, 0, 0, 0], [.2, .2, .2, .9, .9, .9, 0]]), max_hits=2)
    for name, dtype in zip(OUTPUTS, DTYPES):
        given[name] = np.zeros((3, 2) if name.startswith("hit_") and name not in ("hit_count", "hit_truncated")
                               else 3, dtype)
    return given
for hook, victim in (("minimum_clearance", "points"), ("hit_clearance", "obstacle_params"),
                     ("collision", "minimum_clearance"), ("hit_count", "closest_index"),
                     ("hit_clearance", "hit_kind"), ("hit_truncated", "collision")):
    given = args()
    given[hook] = Grows(given[hook], given[victim])
    print(outcome(lambda: sg.chain_collision_details_batch(**given)))
""")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [f"RuntimeError: {v} was changed during the call" for v in (
        "points", "obstacle_params", "minimum_clearance", "closest_index", "hit_kind", "collision")]
