import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

from quillnest.accel import _waveform

N_SAMPLES = 10**7
F, T = 256, 2000


def ridge_numpy(score, smoothness, max_jump):
    """The ridge dynamic programme, one time step at a time, vectorised over rows:
    a dense (F, F) candidate table when every row may follow every row, a band of
    2 * max_jump + 1 shifted columns otherwise (ties to the lowest row by argmax)."""
    n_f, n_t = score.shape
    rows = np.arange(n_f)
    back = np.zeros((n_f, n_t), dtype=np.int64)
    total = score[:, 0].copy()
    if max_jump < 0 or max_jump >= n_f - 1:
        d = (rows[None, :] - rows[:, None]).astype(float)  # d[j, k] = k - j
        penalty = (d * smoothness) * d
        for t in range(1, n_t):
            cand = total[None, :] - penalty
            k = np.argmax(cand, axis=1)
            back[:, t] = k
            total = cand[rows, k] + score[:, t]
    else:
        offsets = np.arange(-max_jump, max_jump + 1)
        penalty = ((offsets * smoothness) * offsets)[:, None]
        source = rows[None, :] + offsets[:, None]  # k = j + offset
        inside = (source >= 0) & (source < n_f)
        source = np.clip(source, 0, n_f - 1)
        for t in range(1, n_t):
            cand = np.where(inside, total[source] - penalty, -np.inf)
            o = np.argmax(cand, axis=0)
            back[:, t] = source[o, rows]
            total = cand[o, rows] + score[:, t]
    path = np.empty(n_t, dtype=np.int64)
    path[-1] = np.argmax(total)
    for t in range(n_t - 1, 0, -1):
        path[t - 1] = back[path[t], t]
    return path


def run(table):
    rng = np.random.default_rng(0)
    try:
        from scipy import signal
    except ImportError:
        signal = None
        table.note("scipy not installed: iir_filter_1d comparisons skipped")
    if signal is not None:
        x = rng.normal(size=N_SAMPLES)
        b, a = signal.butter(4, 0.1)  # order 4, a[0] = 1
        want = signal.lfilter(b, a, x)
        assert np.allclose(_waveform.iir_filter_1d(x, b, a), want, rtol=1e-9, atol=1e-12)
        table.case("_waveform.iir_filter_1d n=1e7 order 4", lambda: _waveform.iir_filter_1d(x, b, a),
                   lambda: signal.lfilter(b, a, x), "scipy.signal.lfilter", target=1)

    # Speech-style framing (25 ms frames every 10 ms at 16 kHz) of 1 s, and of 60 s,
    # whose 19 MB result is bound by writing fresh pages on both sides (reported).
    for seconds, target in ((1, 1.5), (60, None)):
        speech = rng.normal(size=16000 * seconds)
        assert np.array_equal(_waveform.frame_signal(speech, 400, 160, False),
                              sliding_window_view(speech, 400)[::160].copy())
        table.case(f"_waveform.frame_signal {seconds} s at 16 kHz, L=400 H=160",
                   lambda: _waveform.frame_signal(speech, 400, 160, False),
                   lambda: sliding_window_view(speech, 400)[::160].copy(), "sliding_window_view copy", target=target)

    score = rng.normal(size=(F, T))
    for max_jump in (3, -1):
        want = ridge_numpy(score, 0.5, max_jump)
        assert np.array_equal(_waveform.ridge_path(score, 0.5, max_jump), want)
        table.case(f"_waveform.ridge_path F={F} T={T} max_jump={max_jump}",
                   lambda: _waveform.ridge_path(score, 0.5, max_jump), lambda: ridge_numpy(score, 0.5, max_jump),
                   "NumPy DP over rows")
