import numpy as np

from tour import section, show


def tour():
    from quillnest.robotics import _dhchain, _jointsolve

    section("_jointsolve: a planar two-link arm reaching three points",
            "damped least squares from one start; each answer seeds the next target; one row per target")
    z = np.zeros(2)
    chain = dict(a=np.array([1.0, 0.5]), alpha=z, d=z, theta=z, joint_type=np.ones(2, dtype=np.int8), offset=z)
    targets = np.array([[1.2, 0.6, 0.0], [0.8, 0.9, 0.0], [0.3, 1.1, 0.0]])
    # Elbow-up start; each answer then seeds the next target.
    q = _jointsolve.inverse_kinematics_position_batch_dh(**chain, targets=targets, seeds=[0.0, 1.0])
    show("joint values (radians), starting from (0, 1):\n", q)
    reached = _dhchain.forward_kinematics_batch_dh(**chain, q=q)[:, :3, 3]
    show("positions they reach:\n", reached)
    print(f"largest distance from a target, any coordinate: {np.abs(reached - targets).max():.1e} m")
    limits = np.array([[-0.2, 0.2], [0.0, 1.0]])
    q = _jointsolve.inverse_kinematics_position_batch_dh(**chain, targets=targets, joint_limits=limits)
    show("the same with joint 0 held to [-0.2, 0.2] and joint 1 to [0, 1]: the first target lies within\n"
         "reach, the other two do not, and their answers stop with both joints at a limit:\n", q)
