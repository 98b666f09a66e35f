import numpy as np

from tour import section


def tour():
    from quillnest.utils import _labeltally

    section("_labeltally: a confusion matrix in the caller's label order",
            "seven animals, true and predicted; labels may be any hashable values, here strings")
    y_true = ["cat", "dog", "bird", "dog", "cat", "bird", "dog"]
    y_pred = ["cat", "cat", "bird", "dog", "cat", "dog", "dog"]
    labels = ["dog", "cat", "bird"]
    cm = _labeltally.confusion_matrix_counts(y_true, y_pred, labels)
    print("counts; rows are true labels, columns predicted, both in the order", labels)
    print(cm)
    print(f"accuracy (the diagonal over the total): {np.trace(cm) / cm.sum():.4f}")
    try:
        _labeltally.confusion_matrix_counts(y_true, y_pred, ["dog", "cat"])
    except KeyError as exc:
        print(f"a label outside the list raises KeyError with that label: {str(exc.args[0])!r}")
