import numpy as np

MODULE = "quillnest.accel._gatedcell"


def _rng():
    return np.random.default_rng(0)


def rnn():
    r = _rng()
    return dict(X=r.normal(size=(2, 3, 4)), W_xh=r.normal(size=(4, 5)), W_hh=r.normal(size=(5, 5)),
                b=r.normal(size=5))


def lstm():
    r = _rng()
    return dict(X=r.normal(size=(2, 3, 4)), W=r.normal(size=(4, 12)), U=r.normal(size=(3, 12)), b=r.normal(size=12),
                units=3)


def gru():
    r = _rng()
    return dict(X=r.normal(size=(2, 3, 4)), W_zr=r.normal(size=(4, 6)), W_h=r.normal(size=(4, 3)),
                U_zr=r.normal(size=(3, 6)), U_h=r.normal(size=(3, 3)), b_zr=r.normal(size=6), b_h=r.normal(size=3),
                units=3)


FUNCTIONS = {"simple_rnn_forward": rnn, "lstm_forward": lstm, "gru_forward": gru}
