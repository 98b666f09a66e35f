import numpy as np

from tour import section


def tour():
    from quillnest.accel import _waveform

    section("_waveform: frame a tone, smooth it, watch a stream for a level change, follow a ridge")
    fs = 1000.0
    t = np.arange(400) / fs
    noisy = np.sin(2 * np.pi * 5 * t) + 0.3 * np.random.default_rng(0).normal(size=t.size)
    frames = _waveform.frame_signal(noisy, 100, 50, True)
    print("frames of 100 samples every 50:", frames.shape)
    # A two-pole low-pass (a[0] = 1): y[i] = 0.04 x[i] + 1.6 y[i-1] - 0.64 y[i-2]
    smooth = _waveform.iir_filter_1d(noisy, np.array([0.04]), np.array([1.0, -1.6, 0.64]))
    print("spread of sample-to-sample steps before / after the filter:", np.std(np.diff(noisy)).round(3),
          np.std(np.diff(smooth)).round(3))

    stream = np.concatenate([np.zeros(60), np.full(40, 2.0)]) + 0.2 * np.random.default_rng(1).normal(size=100)
    state = (np.empty(0), np.nan, 0.0, 0.0, 0)
    cooldown_left, found = 0, []
    for chunk in np.array_split(stream, 4):
        points, *state, cooldown_left = _waveform.online_cusum(chunk, *state, 3.0, 0.25, 20, cooldown_left, 10)
        found += points.tolist()
    print("first change detected at sample", found[0], "(the level moves at 60)")

    # A score map with one ridge that climbs a row every 4 steps, in noise.
    rng = np.random.default_rng(2)
    score = rng.normal(scale=0.5, size=(24, 40))
    rows = 3 + np.arange(40) // 4
    score[rows, np.arange(40)] += 2.0
    path = _waveform.ridge_path(score, 0.5, 2)
    print("ridge rows found:", path[:12], "... matches the planted ridge:", np.array_equal(path, rows))
