import numpy as np

from quillnest.accel import _splitsearch


def node(seed=0, n=100_000, m=20, n_classes=5):
    rng = np.random.default_rng(seed)
    X32 = rng.normal(size=(n, m)).astype(np.float32)
    X = X32.astype(np.float64)          # the same values for both sides
    classes = (np.digitize(X[:, 3] + 0.5 * rng.normal(size=n), [-1.0, -0.3, 0.3, 1.0])).astype(np.int64)
    assert len(np.unique(classes)) == n_classes
    targets = np.sin(X[:, 7]) + 0.3 * rng.normal(size=n)
    return X, X32, classes, targets


def children_impurity(tree, n):
    t = tree.tree_
    return (t.n_node_samples[1] * t.impurity[1] + t.n_node_samples[2] * t.impurity[2]) / n


def run(table):
    try:
        from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor
    except ImportError:
        table.note("scikit-learn not installed: _splitsearch cases skipped")
        return
    X, X32, classes, targets = node()
    n = X.shape[0]
    for name, fn, model, y in (("classifier", _splitsearch._best_split_classifier, DecisionTreeClassifier, classes),
                               ("regressor", _splitsearch._best_split_regressor, DecisionTreeRegressor, targets)):
        ours = fn(X, y, 1)
        peer = model(max_depth=1, random_state=0).fit(X32, y)
        # both find the same best split (scikit-learn sees float32 values; they are the same numbers)
        assert abs(ours[2] - children_impurity(peer, n)) <= 1e-9 * max(1.0, abs(ours[2])), (ours, peer)
        table.case(f"_splitsearch._best_split_{name} 100000x20" + (", 5 classes" if name == "classifier" else ""),
                   lambda: fn(X, y, 1), lambda: model(max_depth=1).fit(X32, y),
                   f"sklearn {model.__name__}(max_depth=1).fit float32", target=1.5)
