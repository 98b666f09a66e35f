"""Kalman steps: each result equals the same NumPy expressions, in the same order, bit for bit."""
import numpy as np
import pytest

from quillnest.estimation import _gaussfilter as gf

MODULE = "quillnest.estimation._gaussfilter"


def f64(a):
    return np.asarray(a, dtype=np.float64)


def col(a):
    return f64(a).reshape(-1, 1)


def predict_oracle(x, P, F, Q, B=None, u=None):
    x_pred = f64(F) @ col(x)
    if u is not None:
        x_pred = x_pred + (f64(B) @ col(u))
    F = f64(F)
    return x_pred.ravel(), ((F @ f64(P)) @ F.T) + f64(Q)


def update_oracle(x, P, y, H, R):
    x, P, H, R = col(x), f64(P), f64(H), f64(R)
    S = ((H @ P) @ H.T) + R
    PHt = P @ H.T
    K = np.linalg.solve(S, PHt.T).T
    x_post = x + (K @ y)
    I = np.eye(P.shape[0], dtype=np.float64)
    return x_post.ravel(), (I - (K @ H)) @ P


@pytest.fixture
def system():
    rng = np.random.default_rng(7)
    n, m, k = 6, 3, 2
    A = rng.normal(size=(n, n))
    return dict(x=rng.normal(size=n), P=A @ A.T + np.eye(n), F=np.eye(n) + 0.1 * rng.normal(size=(n, n)),
                Q=0.01 * np.eye(n), B=rng.normal(size=(n, k)), u=rng.normal(size=k), z=rng.normal(size=m),
                H=rng.normal(size=(m, n)), R=0.5 * np.eye(m) + 0.01 * rng.normal(size=(m, m)))


def assert_same_bits(got, want):
    assert len(got) == len(want) == 2
    for g, w in zip(got, want):
        assert g.dtype == np.float64 and g.shape == w.shape
        np.testing.assert_array_equal(g, w)


@pytest.mark.parametrize("with_control", [False, True])
def test_predict_matches_numpy_bit_for_bit(system, with_control):
    s = system
    extra = dict(B=s["B"], u=s["u"]) if with_control else {}
    got = gf.kalman_predict(s["x"], s["P"], s["F"], s["Q"], **extra)
    assert_same_bits(got, predict_oracle(s["x"], s["P"], s["F"], s["Q"], **extra))
    assert got[0].ndim == 1 and got[1].ndim == 2


def test_updates_match_numpy_bit_for_bit(system):
    s = system
    y = col(s["z"]) - (f64(s["H"]) @ col(s["x"]))
    want = update_oracle(s["x"], s["P"], y, s["H"], s["R"])
    assert_same_bits(gf.kalman_update(s["x"], s["P"], s["z"], s["H"], s["R"]), want)
    # an innovation equal to the y that kalman_update forms gives the very same arrays
    assert_same_bits(gf.kalman_update_innovation(s["x"], s["P"], y.ravel(), s["H"], s["R"]), want)


@pytest.mark.parametrize("shape", [lambda v: list(v), lambda v: v, lambda v: v[:, None], lambda v: v[None, :]])
def test_state_in_any_shape_gives_the_same_result(system, shape):
    s = system
    want = gf.kalman_predict(s["x"], s["P"], s["F"], s["Q"])
    got = gf.kalman_predict(shape(s["x"]), s["P"], s["F"], s["Q"])
    assert_same_bits(got, want)


def test_inputs_are_left_unchanged_and_results_are_new(system):
    s = system
    P = np.eye(6, dtype=np.int64)
    before = {k: np.array(v, copy=True) for k, v in s.items()}
    xp, Pp = gf.kalman_predict(s["x"], P, s["F"], s["Q"], s["B"], s["u"])
    xu, Pu = gf.kalman_update(s["x"], s["P"], s["z"], s["H"], s["R"])
    assert P.dtype == np.int64 and (P == np.eye(6)).all()
    for k, v in s.items():
        np.testing.assert_array_equal(v, before[k])
    for result in (xp, Pp, xu, Pu):
        assert not any(np.shares_memory(result, v) for v in s.values())


def test_B_is_ignored_without_u_and_required_with_it(system):
    s = system
    want = gf.kalman_predict(s["x"], s["P"], s["F"], s["Q"])
    assert_same_bits(gf.kalman_predict(s["x"], s["P"], s["F"], s["Q"], B=object()), want)
    with pytest.raises(ValueError) as info:
        gf.kalman_predict(s["x"], s["P"], s["F"], s["Q"], u=s["u"])
    assert str(info.value) == "Control input provided but no control matrix B is available"
    assert info.traceback[-1].name == f"{MODULE}.kalman_predict"
    # the conversions and F·x come first: a bad Q is reported instead
    with pytest.raises(ValueError, match=r"expected 2, got 0"):
        gf.kalman_predict(s["x"], s["P"], s["F"], 0.1, u=s["u"])


@pytest.mark.parametrize("fn,args,message", [
    ("kalman_predict", lambda s: (s["x"], s["P"], s["F"], 0.1), "Buffer has wrong number of dimensions (expected 2, got 0)"),
    ("kalman_predict", lambda s: (s["x"], s["P"][0], s["F"], s["Q"]),
     "Buffer has wrong number of dimensions (expected 2, got 1)"),
    ("kalman_update", lambda s: (s["x"][:1], [[1.0]], [2.0], [[1.0]], [0.5]),
     "Buffer has wrong number of dimensions (expected 2, got 1)"),
    ("kalman_update_innovation", lambda s: (s["x"], s["P"], s["z"], s["H"][0], s["R"]),
     "Buffer has wrong number of dimensions (expected 2, got 1)"),
])
def test_named_arrays_must_be_two_dimensional(system, fn, args, message):
    with pytest.raises(ValueError) as info:
        getattr(gf, fn)(*args(system))
    assert str(info.value) == message
    assert info.traceback[-1].name == f"{MODULE}.{fn}"


def test_numpys_own_errors_pass_through(system):
    s = system
    with pytest.raises(np.linalg.LinAlgError):
        gf.kalman_update(s["x"], np.zeros((6, 6)), s["z"], s["H"], np.zeros((3, 3)))
    with pytest.raises(ValueError, match="matmul"):
        gf.kalman_predict(s["x"], s["P"], np.eye(5), s["Q"])
    with pytest.raises(ValueError, match="could not convert"):
        gf.kalman_update(s["x"], s["P"], ["a"], s["H"], s["R"])


def test_asymmetric_covariance_is_used_as_given():
    P = np.array([[2.0, 0.3], [0.1, 1.0]])
    F = np.array([[1.0, 0.5], [0.0, 1.0]])
    _, Pp = gf.kalman_predict([0.0, 0.0], P, F, np.zeros((2, 2)))
    np.testing.assert_array_equal(Pp, (F @ P) @ F.T)
    x, Pu = gf.kalman_update([0.0, 0.0], P, [1.0], [[1.0, 0.0]], [[1.0]])
    assert Pu[0, 1] != Pu[1, 0]


def test_np_is_looked_up_at_every_call(system, np_reads):
    s = system
    calls = np_reads(gf)
    gf.kalman_update(s["x"], s["P"], s["z"], s["H"], s["R"])
    assert calls[:2] == ["asarray", "float64"] and "linalg" in calls and "eye" in calls


def test_docstrings_and_signatures():
    assert gf.__doc__
    assert gf.kalman_predict.__doc__ == "Run the linear Kalman predict step."
    assert gf.kalman_update.__doc__ == "Run the linear Kalman update step."
    assert gf.kalman_update_innovation.__doc__ == "Run a Kalman update when the innovation vector is already computed."
    assert gf.kalman_predict.__defaults__ == (None, None)
    with pytest.raises(TypeError, match=r"kalman_update\(\) takes exactly 5 positional arguments \(4 given\)"):
        gf.kalman_update(1, 2, 3, 4)
