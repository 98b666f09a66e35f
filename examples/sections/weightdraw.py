import numpy as np

from tour import section


def tour():
    from quillnest.estimation import _weightdraw

    section("_weightdraw: particles drawn in proportion to their weights")
    weights = np.array([0.05, 0.6, -0.1, 0.3, 0.15])
    print("normalised (negatives clipped):", _weightdraw.normalize_weights(weights))
    w = np.abs(weights)
    indices = _weightdraw.systematic_resample(w, np.random.default_rng(4))
    print("resampled indices:", indices, " weights now:", w)
