import numpy as np

MODULE = "quillnest.accel._splitsearch"


def node(targets):
    def factory():
        rng = np.random.default_rng(0)
        X = rng.normal(size=(12, 3))
        y = rng.integers(0, 3, size=12) if targets == "classes" else rng.normal(size=12)
        return dict(X=X, y=y, min_samples_leaf=1)
    return factory


FUNCTIONS = {
    "_best_split_classifier": node("classes"),
    "_best_split_regressor": node("values"),
}
