import numpy as np

MODULE = "quillnest.utils._labeltally"


def counts():
    return dict(y_true=np.array([0, 2, 1, 2, 0]), y_pred=np.array([0, 1, 1, 2, 2]), labels=np.array([2, 0, 1]))


FUNCTIONS = {
    "confusion_matrix_counts": counts,
}
