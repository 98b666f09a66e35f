import numpy as np

from tour import section, show


def tour():
    from quillnest.accel import _waveform

    section("_waveform: frame a tone, smooth it, watch a stream for a level change, follow a ridge",
            "a 5 Hz tone sampled at 1 kHz for 0.4 s with noise; a stream read in 4 chunks; a noisy score map")
    fs = 1000.0
    t = np.arange(400) / fs
    noisy = np.sin(2 * np.pi * 5 * t) + 0.3 * np.random.default_rng(0).normal(size=t.size)
    frames = _waveform.frame_signal(noisy, 100, 50, True)
    print(f"frames of 100 samples every 50: {frames.shape} (the 400 samples fill 7 frames exactly; "
          "pad_end would add zeros otherwise)")
    # A two-pole low-pass (a[0] = 1): y[i] = 0.04 x[i] + 1.6 y[i-1] - 0.64 y[i-2]
    smooth = _waveform.iir_filter_1d(noisy, np.array([0.04]), np.array([1.0, -1.6, 0.64]))
    print(f"spread of sample-to-sample steps before / after a two-pole low-pass: {np.std(np.diff(noisy)):.3f} / "
          f"{np.std(np.diff(smooth)):.3f}")

    stream = np.concatenate([np.zeros(60), np.full(40, 2.0)]) + 0.2 * np.random.default_rng(1).normal(size=100)
    state = (np.empty(0), np.nan, 0.0, 0.0, 0)
    cooldown_left, found = 0, []
    for chunk in np.array_split(stream, 4):
        points, *state, cooldown_left = _waveform.online_cusum(chunk, *state, 3.0, 0.25, 20, cooldown_left, 10)
        found += points.tolist()
    print("online CUSUM, its state carried from chunk to chunk: first change detected at sample", found[0],
          "(the level moves from 0 to 2 at 60)")

    # A score map with one ridge that climbs a row every 4 steps, in noise.
    rng = np.random.default_rng(2)
    score = rng.normal(scale=0.5, size=(24, 40))
    rows = 3 + np.arange(40) // 4
    score[rows, np.arange(40)] += 2.0
    path = _waveform.ridge_path(score, 0.5, 2)
    show("ridge through a 24 x 40 score map (a row per column) with a planted ridge that climbs a row every "
         "4 columns:\n", path[:12], "... matches the planted ridge:", np.array_equal(path, rows))
