"""Systematic resampling and weight normalisation against plain NumPy versions."""
import numpy as np
import pytest

from quillnest.estimation import _weightdraw as wd

MODULE = "quillnest.estimation._weightdraw"


class Fixed:
    """An rng whose draw is given."""

    def __init__(self, u):
        self.u = u

    def random(self):
        return self.u


def resample_oracle(w, u):
    n = len(w)
    w = w / np.add.accumulate(w)[-1]  # the total summed in ascending index order
    cum = np.add.accumulate(w)
    targets = (1.0 / n) * (u + np.arange(n))
    return np.minimum(np.searchsorted(cum[:-1], targets, side="left"), n - 1)


@pytest.mark.parametrize("weights,u,expected", [
    ([1, 1, 1, 1], 0.5, [0, 1, 2, 3]),
    ([1, 1, 1, 1], 0.0, [0, 0, 1, 2]),   # a running sum equal to its target does not advance
    ([0, 0, 1], 0.5, [2, 2, 2]),
    ([0, 0, 1], 0.0, [0, 2, 2]),
    ([1, 0, 0], 0.5, [0, 0, 0]),
    ([3.0], 0.7, [0]),
    ([1, 1, 1], 50.0, [2, 2, 2]),        # the draw is not range-checked
    ([1, 1, 1], -1.0, [0, 0, 0]),
])
def test_resample_closed_cases(weights, u, expected):
    w = np.array(weights, dtype=np.float64)
    got = wd.systematic_resample(w, Fixed(u))
    assert got.dtype == np.intp and got.tolist() == expected
    np.testing.assert_array_equal(w, np.array(weights, float) / sum(weights))


@pytest.mark.parametrize("seed", range(5))
def test_resample_matches_searchsorted(seed):
    rng = np.random.default_rng(seed)
    w = rng.random(1000) ** 3
    u = rng.random()
    before = w.copy()
    want = resample_oracle(w.copy(), u)
    got = wd.systematic_resample(w, Fixed(u))
    np.testing.assert_array_equal(got, want)
    # the caller's weights hold the division by the total summed in index order
    np.testing.assert_array_equal(w, before / np.add.accumulate(before)[-1])
    assert (np.diff(got) >= 0).all()


def test_strided_weights_are_normalised_in_place():
    base = np.arange(1.0, 9.0)
    view = base[::2]
    wd.systematic_resample(view, Fixed(0.5))
    np.testing.assert_array_equal(base[1::2], [2.0, 4.0, 6.0, 8.0])
    np.testing.assert_array_equal(base[::2], np.array([1.0, 3.0, 5.0, 7.0]) / 16.0)


def sweep_loop(w, u):
    """The forward-only sweep, written plainly; valid for falling running sums too."""
    n = len(w)
    cum = np.add.accumulate(w / sum(w))
    out, j = [], 0
    for i in range(n):
        t = (1.0 / n) * (u + i)
        while j < n - 1 and cum[j] < t:
            j += 1
        out.append(j)
    return out


@pytest.mark.parametrize("weights,u", [([2.0, -1.0, 1.0], 0.5), ([0.5, -1.0, 1.0, 2.0], 0.1), ([1.0, 2.0, -0.5], 0.9)])
def test_negative_weights_are_kept_by_resample(weights, u):
    w = np.array(weights)
    got = wd.systematic_resample(w, Fixed(u))
    np.testing.assert_array_equal(w, np.array(weights) / sum(weights))
    assert got.tolist() == sweep_loop(np.array(weights), u)


@pytest.mark.parametrize("weights,message", [
    ([], "weights cannot be empty"),
    ([0.0, 0.0], "weights must sum to a positive value"),
    ([1.0, -2.0], "weights must sum to a positive value"),
    # a NaN or infinite sum would overwrite every weight with NaN and return zeros
    ([1.0, np.nan], "weights must sum to a positive value"),
    ([1.0, np.inf], "weights must sum to a positive value"),
    ([1e308, 1e308], "weights must sum to a positive value"),
])
def test_resample_refusals_leave_the_weights_unchanged(weights, message):
    w = np.array(weights, dtype=np.float64)
    before = w.copy()
    with pytest.raises(ValueError) as info:
        wd.systematic_resample(w, Fixed(0.5))
    assert str(info.value) == message
    assert info.traceback[-1].name == f"{MODULE}.systematic_resample"
    np.testing.assert_array_equal(w, before)


def test_read_only_weights_fail_with_numpys_error():
    w = np.ones(3)
    w.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        wd.systematic_resample(w)
    np.testing.assert_array_equal(wd.normalize_weights(w), np.full(3, 1 / 3))


def test_default_rng_and_seeded_generators():
    w = np.ones(10)
    got = wd.systematic_resample(w.copy())
    assert got.shape == (10,) and got.min() >= 0 and got.max() <= 9
    a = wd.systematic_resample(np.ones(10), np.random.default_rng(3))
    b = wd.systematic_resample(np.ones(10), np.random.default_rng(3))
    np.testing.assert_array_equal(a, b)


def test_a_failing_rng_comes_after_the_division():
    w = np.array([1.0, 3.0])
    with pytest.raises(AttributeError):
        wd.systematic_resample(w, object())
    np.testing.assert_array_equal(w, [0.25, 0.75])
    with pytest.raises(ValueError):
        wd.systematic_resample(np.ones(2), Fixed("not a number"))
    # float() accepts what the built-in conversion accepts, strings included
    assert wd.systematic_resample(np.ones(2), Fixed("0.5")).tolist() == [0, 1]


@pytest.mark.parametrize("weights", [[1.0, 2.0, 3.0], [-1.0, 2.0, 0.5, -0.0], np.arange(1.0, 50.0)[::3]])
def test_normalize_matches_numpy_and_never_writes(weights):
    w = np.asarray(weights, dtype=np.float64)
    before = w.copy()
    clipped = np.where(w < 0, 0.0, w)
    want = clipped / np.add.accumulate(clipped)[-1]
    got = wd.normalize_weights(w)
    np.testing.assert_array_equal(got, want)
    assert got.flags.c_contiguous and not np.shares_memory(got, w)
    np.testing.assert_array_equal(w, before)


def test_normalize_edges():
    assert np.isnan(wd.normalize_weights(np.array([1.0, np.nan]))).all()
    assert np.signbit(wd.normalize_weights(np.array([-0.0, 1.0]))[0])
    for bad, message in (([], "weights cannot be empty"), ([-1.0, -2.0], "weights must sum to a positive value")):
        with pytest.raises(ValueError) as info:
            wd.normalize_weights(np.array(bad, dtype=np.float64))
        assert str(info.value) == message


@pytest.mark.parametrize("fn", ["systematic_resample", "normalize_weights"])
@pytest.mark.parametrize("bad,error,message", [
    (None, TypeError, "Argument 'weights' has incorrect type (expected numpy.ndarray, got NoneType)"),
    (np.ones((2, 2)), ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (np.ones(3, dtype=np.int64), ValueError, "Buffer dtype mismatch, expected 'DTYPE_t' but got 'long'"),
])
def test_frame_checks_of_weights(fn, bad, error, message):
    with pytest.raises(error) as info:
        getattr(wd, fn)(bad)
    assert str(info.value) == message


def test_module_surface():
    assert wd.__doc__
    assert wd.systematic_resample.__doc__ is None and wd.normalize_weights.__doc__ is None
    assert wd.systematic_resample.__defaults__ == (None,)
