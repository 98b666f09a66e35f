import numpy as np

from quillnest.utils import _pairmeasure


def run(table):
    try:
        from scipy.spatial import distance
    except ImportError:
        table.note("SciPy not installed: _pairmeasure comparisons skipped")
        return
    rng = np.random.default_rng(0)
    a, b = rng.normal(size=64), rng.normal(size=64)
    assert abs(_pairmeasure.euclidean_distance(a, b) - distance.euclidean(a, b)) <= 1e-14
    table.case("_pairmeasure.euclidean_distance 64-vectors", lambda: _pairmeasure.euclidean_distance(a, b),
               lambda: distance.euclidean(a, b), "scipy euclidean", target=5)
    assert _pairmeasure.hamming_distance(a, b) == distance.hamming(a, b)
    table.case("_pairmeasure.hamming_distance 64 float64", lambda: _pairmeasure.hamming_distance(a, b),
               lambda: distance.hamming(a, b), "scipy hamming")
    labels_a = rng.integers(0, 4, size=64)
    labels_b = rng.integers(0, 4, size=64)
    assert _pairmeasure.hamming_distance(labels_a, labels_b) == distance.hamming(labels_a, labels_b)
    table.case("_pairmeasure.hamming_distance 64 int64", lambda: _pairmeasure.hamming_distance(labels_a, labels_b),
               lambda: distance.hamming(labels_a, labels_b), "scipy hamming")
    words_a = [str(v) for v in labels_a]
    words_b = [str(v) for v in labels_b]
    table.case("_pairmeasure.hamming_distance 64 strings (per element)",
               lambda: _pairmeasure.hamming_distance(words_a, words_b),
               lambda: distance.hamming(words_a, words_b), "scipy hamming")
