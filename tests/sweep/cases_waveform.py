import math

import numpy as np

MODULE = "quillnest.accel._waveform"

# pad_end is off in the good call: a frame_length of 2**31 - 1 with padding is a
# valid 16 GiB frame, which says nothing about robustness.


def framing():
    return dict(x=np.random.default_rng(0).normal(size=20), frame_length=4, hop_length=3, pad_end=False)


def filtering():
    return dict(x=np.random.default_rng(1).normal(size=30), b=np.array([0.2, 0.3, 0.2]), a=np.array([1.0, -0.4, 0.1]))


def cusum():
    return dict(x=np.random.default_rng(2).normal(size=40), baseline=np.array([0.1, -0.2]), mean=math.nan, pos=0.0,
                neg=0.0, sample_index=5, threshold=2.0, drift=0.25, baseline_window=4, cooldown_left=1, cooldown=3)


def ridge():
    return dict(score=np.random.default_rng(3).normal(size=(6, 9)), smoothness=0.5, max_jump=2)


FUNCTIONS = {
    "frame_signal": framing,
    "iir_filter_1d": filtering,
    "online_cusum": cusum,
    "ridge_path": ridge,
}
