import numpy as np

from tour import section, show


def tour():
    from quillnest.accel import _seqpatch

    section("_seqpatch: a moving average as a one-dimensional convolution",
            "one sequence of 10 steps and 2 channels, sin(t/2) and 1 at every third step; one row per channel")
    t = np.arange(10.0)
    signal = np.stack([np.sin(t / 2.0), (t % 3 == 0).astype(float)], axis=-1)[None]  # (1, 10, 2)
    cols, OT = _seqpatch.im2col1d(signal, 3, stride=1, pad=1)
    print(f"patch matrix {cols.shape}: {OT} windows (padding 1) of 3 steps x 2 channels")
    weights = np.zeros((3, 2, 2))
    weights[:, 0, 0] = weights[:, 1, 1] = 1.0 / 3.0  # each channel averaged on its own
    smoothed = (cols @ weights.reshape(6, 2)).reshape(1, OT, 2)
    show("signal:\n", signal[0].T)
    show("3-step average (the padding counts as zeros at both ends):\n", smoothed[0].T)
    counts = _seqpatch.col2im1d(np.ones_like(cols), signal.shape, 3, stride=1, pad=1)
    show("col2im1d of all ones: the number of windows covering each step:", counts[0, :, 0])
