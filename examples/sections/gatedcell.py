import numpy as np

from tour import section, show


def tour():
    from quillnest.accel import _gatedcell

    section("_gatedcell: an LSTM of 3 units over two short sequences",
            "random weights; 2 sequences of 4 steps with 2 inputs each; forget-gate biases of 1")
    rng = np.random.default_rng(5)
    units, D = 3, 2
    X = rng.normal(size=(2, 4, D))
    W = 0.5 * rng.normal(size=(D, 4 * units))
    U = 0.5 * rng.normal(size=(units, 4 * units))
    b = np.zeros(4 * units)
    b[:units] = 1.0  # forget gates start open
    H, C, G = _gatedcell.lstm_forward(X, W, U, b, units)
    show("hidden states of sequence 0, one row per step:\n", H[0])
    show("forget gates at the last step, one row per sequence (near 1: the cell keeps its memory):\n",
         G[:, -1, :units])
