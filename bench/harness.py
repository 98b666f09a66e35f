"""Side-by-side timing: each case runs ours and a peer on the same inputs in one
run and prints both times and the ratio (peer / ours; above 1 means we are faster)."""
import time


def best_time(fn, min_seconds=0.2, repeat=5):
    """Best per-call time over `repeat` rounds, each at least `min_seconds` long."""
    time.sleep(0.3)  # lets the threads of a previous peer (BLAS) go idle first
    t0 = time.perf_counter()
    fn()
    first = time.perf_counter() - t0
    if first >= 2.0:
        # a call of seconds: two more calls say as much as five rounds would
        return min(first, *(_timed(fn) for _ in range(2)))
    n = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(n):
            fn()
        dt = time.perf_counter() - t0
        if dt >= min_seconds / 4 or n > 1 << 20:
            break
        n *= 4
    best = dt / n
    for _ in range(repeat - 1):
        t0 = time.perf_counter()
        for _ in range(n):
            fn()
        best = min(best, (time.perf_counter() - t0) / n)
    return best


def _timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def fmt(seconds):
    if seconds < 1e-6:
        return f"{seconds * 1e9:8.1f} ns"
    if seconds < 1e-3:
        return f"{seconds * 1e6:8.1f} us"
    if seconds < 1:
        return f"{seconds * 1e3:8.2f} ms"
    return f"{seconds:8.2f} s "


class Table:
    def __init__(self):
        self.rows = []

    def case(self, name, ours, peer, peer_name, target=None):
        """Times `ours` and `peer` (callables without arguments) and records a row."""
        t_ours = best_time(ours)
        t_peer = best_time(peer)
        ratio = t_peer / t_ours
        mark = "" if target is None else ("  ok" if ratio >= target else f"  BELOW {target}x")
        self.rows.append((name, t_ours, t_peer, peer_name, ratio, mark))
        print(f"{name:58s} {fmt(t_ours)} {fmt(t_peer)}  {ratio:7.1f}x  vs {peer_name}{mark}", flush=True)

    def note(self, text):
        print(f"  {text}", flush=True)


def header():
    print(f"{'case':58s} {'ours':>11s} {'peer':>11s}  {'ratio':>8s}", flush=True)


def panda_dh():
    """A 7-joint arm with Franka Panda-like DH parameters, as a dict of chain arrays."""
    import numpy as np

    return dict(
        a=np.array([0, 0, 0, 0.0825, -0.0825, 0, 0.088]),
        alpha=np.array([0, -np.pi / 2, np.pi / 2, np.pi / 2, -np.pi / 2, np.pi / 2, np.pi / 2]),
        d=np.array([0.333, 0, 0.316, 0, 0.384, 0, 0]), theta=np.zeros(7),
        joint_type=np.ones(7, dtype=np.int8), offset=np.zeros(7),
    )
