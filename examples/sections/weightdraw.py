import numpy as np

from tour import section, show


def tour():
    from quillnest.estimation import _weightdraw

    section("_weightdraw: particles drawn in proportion to their weights",
            "normalize_weights returns a copy; systematic_resample divides the caller's array in place")
    weights = np.array([0.05, 0.6, -0.1, 0.3, 0.15])
    show("weights:", weights)
    show("normalize_weights, a new array (negatives set to 0, then divided by the sum):",
         _weightdraw.normalize_weights(weights))
    w = np.array([1.0, 12.0, 2.0, 6.0, 3.0])
    show("unnormalised weights w:", w)
    indices = _weightdraw.systematic_resample(w, np.random.default_rng(4))
    show("systematic_resample(w): the indices of 5 particles drawn:", indices)
    show("and w itself afterwards, divided by its sum (24) in place:", w)
