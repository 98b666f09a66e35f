import numpy as np

from tour import section


def tour():
    from quillnest.utils import _labeltally

    section("_labeltally: a confusion matrix in the caller's label order")
    y_true = ["cat", "dog", "bird", "dog", "cat", "bird", "dog"]
    y_pred = ["cat", "cat", "bird", "dog", "cat", "dog", "dog"]
    labels = ["dog", "cat", "bird"]
    cm = _labeltally.confusion_matrix_counts(y_true, y_pred, labels)
    print("rows are true labels, columns predicted, both in the order", labels)
    print(cm)
    print("accuracy:", np.trace(cm) / cm.sum())
    try:
        _labeltally.confusion_matrix_counts(y_true, y_pred, ["dog", "cat"])
    except KeyError as exc:
        print("a label outside the list is refused:", repr(exc))
