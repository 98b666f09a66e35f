import numpy as np

from quillnest.utils import _labeltally


def run(table):
    rng = np.random.default_rng(0)
    n, labels = 1_000_000, np.array([40, 10, 30, 20, 50])
    y_true = rng.choice(labels, size=n)
    y_pred = np.where(rng.random(n) < 0.7, y_true, rng.choice(labels, size=n))
    ours = _labeltally.confusion_matrix_counts(y_true, y_pred, labels)

    # the floor: labels already coded as their positions, counted by one bincount
    m = len(labels)
    position = np.zeros(labels.max() + 1, dtype=np.intp)
    position[labels] = np.arange(m)
    rows, cols = position[y_true], position[y_pred]

    def bincount():
        return np.bincount(rows * m + cols, minlength=m * m).reshape(m, m)

    assert np.array_equal(ours, bincount())
    try:
        from sklearn.metrics import confusion_matrix
    except ImportError:
        table.note("scikit-learn not installed: confusion_matrix comparison skipped")
    else:
        assert np.array_equal(ours, confusion_matrix(y_true, y_pred, labels=labels))
        table.case("_labeltally.confusion_matrix_counts 10^6 int64, 5 labels",
                   lambda: _labeltally.confusion_matrix_counts(y_true, y_pred, labels),
                   lambda: confusion_matrix(y_true, y_pred, labels=labels), "sklearn confusion_matrix(labels=)",
                   target=3)
    table.case("_labeltally.confusion_matrix_counts 10^6 int64 (floor)",
               lambda: _labeltally.confusion_matrix_counts(y_true, y_pred, labels), bincount,
               "np.bincount of index-coded labels")
    table.note("the floor case counts labels already coded as positions; ratio near 1 means at the floor")
