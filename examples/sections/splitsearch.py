import numpy as np

from tour import section


def tour():
    from quillnest.accel import _splitsearch

    section("_splitsearch: the best first split of a small two-feature data set",
            "200 samples: feature 0 uniform on [0, 10], feature 1 on [-1, 1]; at least 5 samples per side")
    rng = np.random.default_rng(7)
    X = np.column_stack([rng.uniform(0, 10, 200), rng.uniform(-1, 1, 200)])
    species = (X[:, 0] > 6.2).astype(np.int64) + (X[:, 0] > 8.5)     # three classes along feature 0
    feat, thr, score = _splitsearch._best_split_classifier(X, species, 5)
    print(f"classes cut at feature 0 = 6.2 and 8.5: split on feature {feat} <= {thr:.3f}, "
          f"weighted Gini of the children {score:.4f}")
    growth = 3.0 * np.tanh(X[:, 1] * 4) + rng.normal(scale=0.3, size=200)
    feat, thr, score = _splitsearch._best_split_regressor(X, growth, 5)
    print(f"target 3 tanh(4 x1) plus noise: split on feature {feat} <= {thr:.3f}, weighted variance of the "
          f"children {score:.4f} (node variance {growth.var():.4f})")
    print("a node of one class is not split (feature, threshold, score):",
          _splitsearch._best_split_classifier(X, np.zeros(200, np.int64), 5))
