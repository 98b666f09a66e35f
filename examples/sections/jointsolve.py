import numpy as np

from tour import section


def tour():
    from quillnest.robotics import _dhchain, _jointsolve

    section("_jointsolve: a planar two-link arm reaching three points")
    z = np.zeros(2)
    chain = dict(a=np.array([1.0, 0.5]), alpha=z, d=z, theta=z, joint_type=np.ones(2, dtype=np.int8), offset=z)
    targets = np.array([[1.2, 0.6, 0.0], [0.8, 0.9, 0.0], [0.3, 1.1, 0.0]])
    # Elbow-up start; each answer then seeds the next target.
    q = _jointsolve.inverse_kinematics_position_batch_dh(**chain, targets=targets, seeds=[0.0, 1.0])
    print("joint values:\n", q)
    reached = _dhchain.forward_kinematics_batch_dh(**chain, q=q)[:, :3, 3]
    print("reached positions:\n", reached)
    print("largest error:", np.abs(reached - targets).max())
    limits = np.array([[-0.2, 0.2], [0.0, 1.0]])
    q = _jointsolve.inverse_kinematics_position_batch_dh(**chain, targets=targets, joint_limits=limits)
    print("with joint limits (the targets lie partly outside them):\n", q)
