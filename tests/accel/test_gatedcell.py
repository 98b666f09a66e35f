"""Recurrent forward passes against the recurrences written out step by step in NumPy."""
import numpy as np
import pytest

from quillnest.accel import _gatedcell as gc

MODULE = "quillnest.accel._gatedcell"


def sigmoid(x):
    with np.errstate(over="ignore"):
        return np.where(x >= 0, 1.0 / (np.exp(-np.abs(x)) + 1.0), np.exp(-np.abs(x)) / (np.exp(-np.abs(x)) + 1.0))


def rnn_oracle(X, W_xh, W_hh, b):
    N, T, _ = X.shape
    U = W_hh.shape[0]
    h = np.zeros((N, U))
    H = np.zeros((N, T, U))
    for t in range(T):
        h = np.tanh(b[:U] + X[:, t] @ W_xh[:, :U] + h @ W_hh[:U, :U])
        H[:, t] = h
    return H


def lstm_oracle(X, W, U, b, units):
    N, T, _ = X.shape
    G4 = 4 * units
    h = np.zeros((N, units))
    c = np.zeros((N, units))
    H, C, G = np.zeros((N, T, units)), np.zeros((N, T, units)), np.zeros((N, T, G4))
    for t in range(T):
        a = b[:G4] + X[:, t] @ W[:, :G4] + h @ U[:units, :G4]
        f, i, g, o = (sigmoid(a[:, :units]), sigmoid(a[:, units:2 * units]), np.tanh(a[:, 2 * units:3 * units]),
                      sigmoid(a[:, 3 * units:]))
        c = f * c + i * g
        h = o * np.tanh(c)
        H[:, t], C[:, t], G[:, t] = h, c, np.concatenate([f, i, g, o], axis=1)
    return H, C, G


def gru_oracle(X, W_zr, W_h, U_zr, U_h, b_zr, b_h, units):
    N, T, _ = X.shape
    h = np.zeros((N, units))
    H, G = np.zeros((N, T, units)), np.zeros((N, T, 3 * units))
    for t in range(T):
        a = b_zr[:2 * units] + X[:, t] @ W_zr[:, :2 * units] + h @ U_zr[:units, :2 * units]
        z, r = sigmoid(a[:, :units]), sigmoid(a[:, units:2 * units])
        h_tilde = np.tanh(b_h[:units] + X[:, t] @ W_h[:, :units] + (r * h) @ U_h[:units, :units])
        h = (1 - z) * h + z * h_tilde
        H[:, t], G[:, t] = h, np.concatenate([z, r, h_tilde], axis=1)
    return H, G


def layer(kind, N=3, T=5, D=4, units=6, seed=0, scale=0.5):
    r = np.random.default_rng(seed)
    X = r.normal(size=(N, T, D))
    if kind == "rnn":
        return dict(X=X, W_xh=scale * r.normal(size=(D, units)), W_hh=scale * r.normal(size=(units, units)),
                    b=r.normal(size=units))
    if kind == "lstm":
        return dict(X=X, W=scale * r.normal(size=(D, 4 * units)), U=scale * r.normal(size=(units, 4 * units)),
                    b=r.normal(size=4 * units), units=units)
    return dict(X=X, W_zr=scale * r.normal(size=(D, 2 * units)), W_h=scale * r.normal(size=(D, units)),
                U_zr=scale * r.normal(size=(units, 2 * units)), U_h=scale * r.normal(size=(units, units)),
                b_zr=r.normal(size=2 * units), b_h=r.normal(size=units), units=units)


FUNCS = {"rnn": (gc.simple_rnn_forward, rnn_oracle), "lstm": (gc.lstm_forward, lstm_oracle),
         "gru": (gc.gru_forward, gru_oracle)}


def check(kind, args, rtol=1e-12):
    fn, oracle = FUNCS[kind]
    got, want = fn(**args), oracle(**args)
    if kind == "rnn":
        got, want = (got,), (want,)
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert g.dtype == np.float64 and g.flags.c_contiguous and g.shape == w.shape
        np.testing.assert_allclose(g, w, rtol=rtol, atol=1e-14)
    return got


@pytest.mark.parametrize("kind", ["rnn", "lstm", "gru"])
@pytest.mark.parametrize("N,T,D,units", [(3, 5, 4, 6), (1, 1, 1, 1), (2, 7, 0, 3), (4, 3, 33, 17)])
def test_matches_step_by_step_numpy(kind, N, T, D, units):
    check(kind, layer(kind, N, T, D, units))


@pytest.mark.parametrize("kind", ["rnn", "lstm", "gru"])
def test_strided_read_only_and_larger_inputs(kind):
    args = layer(kind, 3, 6, 4, 5, seed=2)
    wide = {}
    for k, v in args.items():
        if isinstance(v, np.ndarray) and k != "X":
            # larger weights: the extra rows and columns are never read
            # (the rows of W_hh are the hidden size itself: only its columns can grow)
            grow = (0, 2) if k == "W_hh" else (2,) * v.ndim
            big = np.full(tuple(s + g for s, g in zip(v.shape, grow)), np.nan)
            big[tuple(slice(0, s) for s in v.shape)] = v
            v = big
            v.flags.writeable = False
        wide[k] = v
    X = np.repeat(args["X"], 2, axis=1)[:, ::2]
    X.flags.writeable = False
    wide["X"] = X
    fn, _ = FUNCS[kind]
    got = fn(**wide)
    want = fn(**args)
    for g, w in zip(got if kind != "rnn" else (got,), want if kind != "rnn" else (want,)):
        np.testing.assert_array_equal(g, w)
    # transposed (Fortran-ordered) weights read through their strides
    tr = {k: (np.asfortranarray(v) if isinstance(v, np.ndarray) and v.ndim == 2 else v) for k, v in args.items()}
    for g, w in zip(fn(**tr) if kind != "rnn" else (fn(**tr),), want if kind != "rnn" else (want,)):
        np.testing.assert_array_equal(g, w)


def test_gates_saturate_without_overflow():
    units = 2
    X = np.zeros((1, 1, 1))
    b = np.array([1000.0, -1000.0, 1000.0, -1000.0, 0.5, 0.5, 1000.0, np.nan])
    H, C, G = gc.lstm_forward(X, np.zeros((1, 8)), np.zeros((2, 8)), b, units)
    np.testing.assert_array_equal(G[0, 0, :4], [1.0, 0.0, 1.0, 0.0])  # f block, i block
    assert G[0, 0, 6] == 1.0 and np.isnan(G[0, 0, 7])
    assert np.isfinite(C[0, 0, 0]) and np.isnan(H[0, 0, 1])


def test_nan_in_one_sequence_leaves_the_others():
    for kind in ("rnn", "lstm", "gru"):
        args = layer(kind, 3, 6, 4, 5, seed=4)
        clean = FUNCS[kind][0](**args)
        args["X"] = args["X"].copy()
        args["X"][1, 2, 0] = np.nan
        dirty = FUNCS[kind][0](**args)
        H0, H1 = (clean, dirty) if kind == "rnn" else (clean[0], dirty[0])
        assert np.isnan(H1[1, 2:]).all() and not np.isnan(H1[1, :2]).any()
        np.testing.assert_array_equal(H1[[0, 2]], H0[[0, 2]])


def test_first_step_closed_forms():
    args = layer("rnn", 2, 1, 3, 4)
    H = gc.simple_rnn_forward(**args)
    np.testing.assert_allclose(H[:, 0], np.tanh(args["b"] + args["X"][:, 0] @ args["W_xh"]), rtol=1e-14)
    args = layer("lstm", 2, 1, 3, 4)
    H, C, G = gc.lstm_forward(**args)
    np.testing.assert_allclose(C[:, 0], G[:, 0, 4:8] * G[:, 0, 8:12], rtol=1e-14)
    assert ((G[..., :8] >= 0) & (G[..., :8] <= 1)).all() and (np.abs(G[..., 8:12]) <= 1).all()


@pytest.mark.parametrize("N,T", [(0, 3), (3, 0)])
def test_empty_batches_and_steps(N, T):
    args = layer("lstm", N, T, 2, 3)
    H, C, G = gc.lstm_forward(**args)
    assert H.shape == (N, T, 3) and G.shape == (N, T, 12)
    assert gc.simple_rnn_forward(np.ones((2, 3, 1)), np.ones((1, 0)), np.ones((0, 0)), np.ones(0)).shape == (2, 3, 0)


def test_torch_where_it_installs():
    torch = pytest.importorskip("torch")
    args = layer("lstm", 3, 5, 4, 6)
    u = 6
    lstm = torch.nn.LSTM(4, u, batch_first=True, dtype=torch.float64)
    swap = np.concatenate([np.arange(u, 2 * u), np.arange(0, u), np.arange(2 * u, 4 * u)])  # i, f, g, o
    with torch.no_grad():
        lstm.weight_ih_l0.copy_(torch.from_numpy(args["W"][:, swap].T.copy()))
        lstm.weight_hh_l0.copy_(torch.from_numpy(args["U"][:, swap].T.copy()))
        lstm.bias_ih_l0.copy_(torch.from_numpy(args["b"][swap].copy()))
        lstm.bias_hh_l0.zero_()
        out, _ = lstm(torch.from_numpy(args["X"]))
    np.testing.assert_allclose(gc.lstm_forward(**args)[0], out.numpy(), rtol=1e-10, atol=1e-12)


@pytest.mark.parametrize("fn,units", [("lstm_forward", 0), ("lstm_forward", -1), ("gru_forward", 0), ("gru_forward", -5)])
def test_units_must_be_positive(fn, units, np_reads):
    args = layer("lstm" if fn == "lstm_forward" else "gru")
    args["units"] = units
    read = np_reads(gc)
    with pytest.raises(ValueError) as info:
        getattr(gc, fn)(**args)
    assert str(info.value) == "units must be positive"
    assert info.traceback[-1].name == f"{MODULE}.{fn}"
    assert read == []  # refused before any array is made


def test_units_is_converted_before_any_array():
    args = layer("lstm", units=2)
    args["units"] = 2.7
    assert gc.lstm_forward(**args)[0].shape[-1] == 2
    with pytest.raises(OverflowError):
        gc.lstm_forward(None, None, None, None, 2**31)
    with pytest.raises(TypeError, match="Argument 'X' has incorrect type"):
        gc.gru_forward(None, None, None, None, None, None, None, 3)


@pytest.mark.parametrize("kind,key,shape,message", [
    ("rnn", "W_xh", (3, 6), "W_xh must have at least D rows and U columns"),
    ("rnn", "W_xh", (4, 5), "W_xh must have at least D rows and U columns"),
    ("rnn", "W_hh", (6, 5), "W_hh must have at least as many columns as rows"),
    ("rnn", "b", (5,), "b must have at least U entries"),
    ("lstm", "W", (4, 23), "W must have at least D rows and 4*units columns"),
    ("lstm", "U", (5, 24), "U must have at least units rows and 4*units columns"),
    ("lstm", "b", (23,), "b must have at least 4*units entries"),
    ("gru", "W_zr", (3, 12), "W_zr must have at least D rows and 2*units columns"),
    ("gru", "W_h", (4, 5), "W_h must have at least D rows and units columns"),
    ("gru", "U_zr", (6, 11), "U_zr must have at least units rows and 2*units columns"),
    ("gru", "U_h", (5, 6), "U_h must have at least units rows and columns"),
    ("gru", "b_zr", (11,), "b_zr must have at least 2*units entries"),
    ("gru", "b_h", (5,), "b_h must have at least units entries"),
])
def test_weights_smaller_than_the_layer_are_refused(kind, key, shape, message):
    args = layer(kind, 2, 3, 4, 6)
    args[key] = np.ones(shape)
    with pytest.raises(ValueError) as info:
        FUNCS[kind][0](**args)
    assert str(info.value) == message


def test_results_come_from_np_zeros_in_order(np_reads):
    calls = np_reads(gc)
    gc.lstm_forward(**layer("lstm"))
    assert calls == ["zeros", "float64"] * 7


def test_module_surface():
    assert gc.__doc__
    assert gc.simple_rnn_forward.__doc__ is None
    assert gc.lstm_forward.__doc__ == "Run the project's f/i/g/o LSTM recurrence."
    assert gc.gru_forward.__doc__ == "Run the project's z/r/h GRU recurrence."
    assert all(getattr(gc, f).__defaults__ is None for f in ("simple_rnn_forward", "lstm_forward", "gru_forward"))
    with pytest.raises(TypeError, match=r"lstm_forward\(\) takes exactly 5 positional arguments \(4 given\)"):
        gc.lstm_forward(1, 2, 3, 4)
    with pytest.raises(ValueError, match="Buffer dtype mismatch, expected 'DTYPE_t' but got 'float'"):
        gc.simple_rnn_forward(np.ones((1, 1, 1), np.float32), np.ones((1, 1)), np.ones((1, 1)), np.ones(1))
