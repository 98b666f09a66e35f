"""Side-by-side timing: each case runs ours and a peer on the same inputs in one
run and prints both times and the ratio (peer / ours; above 1 means we are faster).
Each time is the best of several rounds, and the rounds of the two sides are taken
in turn, so that a busy moment of the machine cannot decide a verdict alone."""
import time

IDLE = 0.3  # seconds before a side is timed after another: lets the other's threads (BLAS) go idle
GAP = 0.1  # seconds between the rounds of one callable timed alone, to spread them out in time
EXTRA_PASSES = 2  # more rounds of both sides before a case is reported below its target


class _Side:
    """One callable being timed: calibrated once to a round of `n` calls lasting at
    least `min_seconds` / 4, then timed round by round, keeping the best."""

    def __init__(self, fn, min_seconds, repeat):
        self.fn = fn
        time.sleep(IDLE)
        first = _timed(fn, 1)  # warms caches and lazy set-up; not counted unless a call takes seconds
        if first >= 2.0:
            # a call of seconds: three calls say as much as five rounds would
            self.n, self.best, self.rounds, self.per_pass = 1, first, 1, 3
        else:
            n = 1
            while True:
                dt = _timed(fn, n)
                if dt >= min_seconds / 4 or n > 1 << 20:
                    break
                n *= 4
            self.n, self.best, self.rounds, self.per_pass = n, dt / n, 1, repeat
        self.wanted = self.per_pass

    def round(self):
        self.best = min(self.best, _timed(self.fn, self.n) / self.n)
        self.rounds += 1


def _take_turns(sides):
    """The remaining rounds of every side, one side after the other in each turn, so a
    busy moment of the machine falls on a round of each side rather than on all
    the rounds of one."""
    while any(s.rounds < s.wanted for s in sides):
        for s in sides:
            if s.rounds < s.wanted:
                time.sleep(IDLE if len(sides) > 1 else GAP)
                s.round()


def best_times(fns, min_seconds=0.2, repeat=5):
    """Best per-call time of each callable over `repeat` rounds, the rounds of all
    callables taken in turn."""
    sides = [_Side(fn, min_seconds, repeat) for fn in fns]
    _take_turns(sides)
    return [s.best for s in sides]


def best_time(fn, min_seconds=0.2, repeat=5):
    """Best per-call time over `repeat` rounds, each at least `min_seconds` / 4 long."""
    return best_times([fn], min_seconds, repeat)[0]


def _timed(fn, n):
    t0 = time.perf_counter()
    for _ in range(n):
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
        """Times `ours` and `peer` (callables without arguments), their rounds taken in
        turn, and records a row. Each figure is the best round of its side; a ratio
        below `target` is confirmed by more rounds of both sides before it is reported."""
        sides = [_Side(ours, 0.2, 5), _Side(peer, 0.2, 5)]
        _take_turns(sides)
        for _ in range(EXTRA_PASSES if target is not None else 0):
            if sides[1].best / sides[0].best >= target:
                break
            for s in sides:
                s.wanted += s.per_pass
            _take_turns(sides)
        t_ours, t_peer = sides[0].best, sides[1].best
        ratio = t_peer / t_ours
        mark = "" if target is None else ("  ok" if ratio >= target else f"  BELOW {target}x")
        self.rows.append((name, t_ours, t_peer, peer_name, ratio, mark))
        print(f"{name:58s} {fmt(t_ours)} {fmt(t_peer)}  {ratio:7.1f}x  vs {peer_name}{mark}", flush=True)

    def note(self, text):
        print(f"  {text}", flush=True)


def header():
    print("ratio = peer time / our time (above 1: we are faster); ok = ratio at or above the case's target"
          " (else BELOW <target>x; no mark: the case has no target)", flush=True)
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
