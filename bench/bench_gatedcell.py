"""Recurrent forward passes against the same recurrences in NumPy (one matrix
product per step), small layers where per-step overhead dominates and a large
one with BLAS on one thread."""
import numpy as np


def sigmoid(x):
    e = np.exp(-np.abs(x))
    return np.where(x >= 0, 1.0 / (e + 1.0), e / (e + 1.0))


def numpy_rnn(X, W_xh, W_hh, b):
    N, T, _ = X.shape
    h = np.zeros((N, W_hh.shape[0]))
    H = np.zeros((N, T, W_hh.shape[0]))
    for t in range(T):
        h = np.tanh(b + X[:, t] @ W_xh + h @ W_hh)
        H[:, t] = h
    return H


def numpy_lstm(X, W, U, b, units):
    N, T, _ = X.shape
    h = np.zeros((N, units))
    c = np.zeros((N, units))
    H, C, G = np.zeros((N, T, units)), np.zeros((N, T, units)), np.zeros((N, T, 4 * units))
    for t in range(T):
        a = b + X[:, t] @ W + h @ U
        f, i, o = sigmoid(a[:, :units]), sigmoid(a[:, units:2 * units]), sigmoid(a[:, 3 * units:])
        g = np.tanh(a[:, 2 * units:3 * units])
        c = f * c + i * g
        h = o * np.tanh(c)
        H[:, t], C[:, t] = h, c
        G[:, t, :units], G[:, t, units:2 * units], G[:, t, 2 * units:3 * units], G[:, t, 3 * units:] = f, i, g, o
    return H, C, G


def numpy_gru(X, W_zr, W_h, U_zr, U_h, b_zr, b_h, units):
    N, T, _ = X.shape
    h = np.zeros((N, units))
    H, G = np.zeros((N, T, units)), np.zeros((N, T, 3 * units))
    for t in range(T):
        a = b_zr + X[:, t] @ W_zr + h @ U_zr
        z, r = sigmoid(a[:, :units]), sigmoid(a[:, units:])
        h_tilde = np.tanh(b_h + X[:, t] @ W_h + (r * h) @ U_h)
        h = (1 - z) * h + z * h_tilde
        H[:, t], G[:, t, :units], G[:, t, units:2 * units], G[:, t, 2 * units:] = h, z, r, h_tilde
    return H, G


def layers(N, T, D, u, seed=0):
    r = np.random.default_rng(seed)
    X = r.normal(size=(N, T, D))
    s = 1 / np.sqrt(D + u)
    return (dict(X=X, W_xh=s * r.normal(size=(D, u)), W_hh=s * r.normal(size=(u, u)), b=r.normal(size=u)),
            dict(X=X, W=s * r.normal(size=(D, 4 * u)), U=s * r.normal(size=(u, 4 * u)), b=r.normal(size=4 * u),
                 units=u),
            dict(X=X, W_zr=s * r.normal(size=(D, 2 * u)), W_h=s * r.normal(size=(D, u)),
                 U_zr=s * r.normal(size=(u, 2 * u)), U_h=s * r.normal(size=(u, u)), b_zr=r.normal(size=2 * u),
                 b_h=r.normal(size=u), units=u))


def run(table):
    from quillnest.accel import _gatedcell as gc

    rnn, lstm, gru = layers(8, 1000, 32, 32)
    tag = "batch 8, 1000 steps, 32 in, 32 units"
    table.case(f"simple_rnn_forward, {tag}", lambda: gc.simple_rnn_forward(**rnn), lambda: numpy_rnn(**rnn),
               "NumPy step loop", target=3.0)
    table.case(f"lstm_forward, {tag}", lambda: gc.lstm_forward(**lstm), lambda: numpy_lstm(**lstm),
               "NumPy step loop", target=3.0)
    table.case(f"gru_forward, {tag}", lambda: gc.gru_forward(**gru), lambda: numpy_gru(**gru),
               "NumPy step loop", target=3.0)
    rnn, lstm, gru = layers(64, 100, 128, 128)
    tag = "batch 64, 100 steps, 128 in, 128 units"
    try:
        from threadpoolctl import threadpool_limits
    except ImportError:
        threadpool_limits = None
        table.note("threadpoolctl not installed: the large-layer NumPy loops use BLAS's default threads")
    import contextlib
    limit = threadpool_limits(limits=1, user_api="blas") if threadpool_limits else contextlib.nullcontext()
    with limit:
        table.case(f"simple_rnn_forward, {tag}", lambda: gc.simple_rnn_forward(**rnn), lambda: numpy_rnn(**rnn),
                   "NumPy step loop, BLAS 1 thread")
        table.case(f"lstm_forward, {tag}", lambda: gc.lstm_forward(**lstm), lambda: numpy_lstm(**lstm),
                   "NumPy step loop, BLAS 1 thread")
        table.case(f"gru_forward, {tag}", lambda: gc.gru_forward(**gru), lambda: numpy_gru(**gru),
                   "NumPy step loop, BLAS 1 thread")
    try:
        import torch
    except ImportError:
        table.note("PyTorch not installed: torch.nn.LSTM is not compared")
    else:
        m = torch.nn.LSTM(128, 128, batch_first=True, dtype=torch.float64)
        x = torch.from_numpy(lstm["X"])
        with torch.no_grad():
            table.case(f"lstm_forward vs torch.nn.LSTM, {tag}", lambda: gc.lstm_forward(**lstm), lambda: m(x),
                       "PyTorch CPU")
