import numpy as np

MODULE = "quillnest.estimation._weightdraw"

# an rng without a random() method fails with the interpreter's own error
EXTRA_ERRORS = ("AttributeError",)

FUNCTIONS = {
    "systematic_resample": lambda: dict(weights=np.array([0.1, 0.4, 0.2, 0.3]), rng=np.random.default_rng(0)),
    "normalize_weights": lambda: dict(weights=np.array([0.1, -0.4, 0.2, 0.3])),
}
