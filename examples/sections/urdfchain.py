import numpy as np

from tour import section, show


def arm_with_flange():
    """Shoulder (revolute about z), elbow (revolute about y), a slide along x, and a fixed flange."""
    return dict(
        origin_xyz=np.array([[0, 0, 0.3], [0, 0, 0.2], [0.4, 0, 0], [0.1, 0, 0]]),
        origin_rpy=np.array([[0, 0, 0], [0, 0, 0], [0, 0, 0], [0, np.pi / 2, 0]]),
        axis=np.array([[0, 0, 1], [0, 1, 0], [1, 0, 0], [0, 0, 0]], float),
        joint_type=np.array([1, 1, 2, 0], np.int8),  # 1 revolute, 2 prismatic, 0 fixed
    )


def tour():
    from quillnest.robotics import _urdfchain

    section("_urdfchain: a joint-origin arm (revolute, revolute, prismatic, fixed flange)",
            "q = (0, 0, 0) and (pi/2, -pi/4, 0.1 m); kinematics, then dynamics at the second configuration")
    chain = arm_with_flange()
    q = np.array([[0.0, 0.0, 0.0], [np.pi / 2, -np.pi / 4, 0.1]])
    T = _urdfchain.forward_kinematics_batch_urdf(**chain, q=q)
    print("flange poses (position, then approach axis), one line per configuration:")
    for s in range(len(q)):
        show("  ", T[s, :3, 3], T[s, :3, 2])
    show("frame origins of the second configuration (base, then each joint's frame, fixed flange last):\n",
         _urdfchain.chain_positions_batch_urdf(**chain, q=q)[1])
    show("Jacobian there: rows vx, vy, vz, wx, wy, wz; one column per moving joint:\n",
         _urdfchain.geometric_jacobian_batch_urdf(**chain, q=q)[1])
    masses = dict(masses=np.array([2.0, 1.5, 0.8, 0.3]), center_of_mass=np.array([[0, 0, 0.1], [0.2, 0, 0],
                                                                                  [0.05, 0, 0], [0, 0, 0.02]]),
                  inertias=np.broadcast_to(np.eye(3) * 0.01, (4, 3, 3)))
    gravity = np.array([0, 0, -9.81])
    qd = np.array([[0.0, 0.0, 0.0], [0.5, -0.3, 0.2]])
    M, G, C = _urdfchain.spatial_dynamics_batch_urdf(**chain, **masses, q=q, qd=qd, gravity=gravity,
                                                     compute_coriolis=True)
    qdd = np.array([[0.0, 0.0, 0.0], [1.0, 0.0, -0.5]])
    tau = _urdfchain.inverse_dynamics_batch_urdf(**chain, **masses, q=q, qd=qd, qdd=qdd, gravity=gravity)
    show("mass matrix there:\n", M[1])
    show("holding forces G:", G[1], " Coriolis C at qd = (0.5, -0.3, 0.2):", C[1])
    show("inverse dynamics at qdd = (1, 0, -0.5), by Newton-Euler:", tau[1], " and as M qdd + C + G:",
         M[1] @ qdd[1] + C[1] + G[1])
