"""Systematic resampling against its searchsorted form, and weight normalisation
against the same clip-and-divide in NumPy."""
import numpy as np


class FixedDraw:
    """An rng whose draw is given, so both sides resample with the same offset."""

    def __init__(self, u):
        self.u = u

    def random(self):
        return self.u


def run(table):
    from quillnest.estimation import _weightdraw

    rng = np.random.default_rng(0)
    w = rng.random(1_000_000)
    u = 0.37

    def numpy_resample():
        v = w / np.add.accumulate(w)[-1]
        cum = np.add.accumulate(v)
        k = len(v)
        return np.minimum(np.searchsorted(cum[:-1], (u + np.arange(k)) * (1.0 / k), side="left"), k - 1)

    # systematic_resample divides w in place; once normalised, further calls leave it as it is
    assert np.array_equal(_weightdraw.systematic_resample(w, FixedDraw(u)), numpy_resample())
    table.case("systematic_resample, 10^6 weights", lambda: _weightdraw.systematic_resample(w, FixedDraw(u)),
               numpy_resample, "NumPy searchsorted", target=1.0)

    signed = rng.normal(size=1_000_000)

    def numpy_normalize():
        clipped = np.where(signed < 0, 0.0, signed)
        return clipped / np.add.accumulate(clipped)[-1]

    assert np.array_equal(_weightdraw.normalize_weights(signed), numpy_normalize())
    table.case("normalize_weights, 10^6 weights", lambda: _weightdraw.normalize_weights(signed), numpy_normalize,
               "NumPy clip and divide")
