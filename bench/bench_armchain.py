import numpy as np

from harness import best_time, fmt, panda_dh
from quillnest.robotics import _armchain


def panda_like():
    return tuple(panda_dh().values())


def numpy_fk(a, alpha, d, theta, joint_type, offset, q):
    """One configuration, the link transforms built and multiplied with NumPy."""
    T = np.eye(4)
    for i in range(len(a)):
        if joint_type[i] != 0:
            th, dd = theta[i] + q[i] + offset[i], d[i]
        else:
            th, dd = theta[i], d[i] + q[i] + offset[i]
        ct, st, ca, sa = np.cos(th), np.sin(th), np.cos(alpha[i]), np.sin(alpha[i])
        A = np.array([[ct, -st * ca, st * sa, a[i] * ct],
                      [st, ct * ca, -ct * sa, a[i] * st],
                      [0.0, sa, ca, dd],
                      [0.0, 0.0, 0.0, 1.0]])
        T = T @ A
    return T


def run(table):
    from scipy.spatial.transform import Rotation

    chain = panda_like()
    q = np.random.default_rng(1).uniform(-2, 2, size=7)
    assert np.allclose(_armchain.forward_kinematics_dh(*chain, q, return_frames=False), numpy_fk(*chain, q))
    table.case("_armchain.forward_kinematics_dh 7 joints",
               lambda: _armchain.forward_kinematics_dh(*chain, q, return_frames=False),
               lambda: numpy_fk(*chain, q), "NumPy 4x4 products", target=30)
    # The limit of one call: the same call on a jointless chain (argument matching, seven
    # typed arrays, the result array); the rest is the walk (fourteen sines and cosines,
    # seven 4x4 products).
    joint_type = chain[4]
    none = np.empty(0)
    ours = best_time(lambda: _armchain.forward_kinematics_dh(*chain, q, return_frames=False))
    empty_chain = best_time(lambda: _armchain.forward_kinematics_dh(
        none, none, none, none, joint_type[:0], none, none, return_frames=False))
    table.note(f"forward_kinematics_dh {fmt(ours).strip()}: a jointless call costs {fmt(empty_chain).strip()}, "
               f"the walk of seven joints the remaining {fmt(max(ours - empty_chain, 0.0)).strip()}")

    quat = np.array([0.9, 0.1, -0.3, 0.2])
    quat_xyzw = np.roll(quat, -1)  # SciPy takes (x, y, z, w)
    assert np.allclose(_armchain.quaternion_to_matrix(quat), Rotation.from_quat(quat_xyzw).as_matrix())
    table.case("_armchain.quaternion_to_matrix one quaternion", lambda: _armchain.quaternion_to_matrix(quat),
               lambda: Rotation.from_quat(quat_xyzw).as_matrix(), "SciPy Rotation", target=30)
    ours = best_time(lambda: _armchain.quaternion_to_matrix(quat))
    floor = best_time(lambda: np.asarray(quat, dtype=np.float64).reshape(-1))
    table.note(f"quaternion_to_matrix {fmt(ours).strip()}: its conversion alone, np.asarray(q).reshape(-1) "
               f"from Python, costs {fmt(floor).strip()}")

    T = np.eye(4)
    T[:3, :3] = Rotation.from_quat(quat_xyzw).as_matrix()
    T[:3, 3] = [0.3, -0.2, 0.5]
    assert np.allclose(_armchain.invert_transform(T), np.linalg.inv(T))
    table.case("_armchain.invert_transform one 4x4", lambda: _armchain.invert_transform(T),
               lambda: np.linalg.inv(T), "np.linalg.inv", target=3)
