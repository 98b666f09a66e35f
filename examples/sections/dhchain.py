import numpy as np

from tour import section, show


def planar_two_link():
    """A planar arm with two revolute joints of lengths 1.0 and 0.5."""
    z = np.zeros(2)
    return dict(a=np.array([1.0, 0.5]), alpha=z, d=z, theta=z, joint_type=np.ones(2, dtype=np.int8), offset=z)


def tour():
    from quillnest.robotics import _dhchain

    section("_dhchain: a planar two-link arm at three configurations",
            "link lengths 1.0 and 0.5 m; q = (0, 0), (pi/2, 0) and (pi/4, -pi/2), one row per configuration")
    chain = planar_two_link()
    q = np.array([[0.0, 0.0], [np.pi / 2, 0.0], [np.pi / 4, -np.pi / 2]])
    T = _dhchain.forward_kinematics_batch_dh(**chain, q=q)
    show("end positions (x, y, z):\n", T[:, :3, 3])
    show("points of the last configuration (base, elbow, end):\n",
         _dhchain.chain_positions_batch_dh(**chain, q=q)[2])
    show("Jacobian at q = (pi/2, 0): rows vx, vy, vz, wx, wy, wz; one column per joint:\n",
         _dhchain.geometric_jacobian_batch_dh(**chain, q=q)[1])
