import numpy as np

from tour import section, show


def planar_two_link():
    """A planar arm of two revolute links (1.0 m, 2 kg and 0.5 m, 1.5 kg), mass at mid-length."""
    z = np.zeros(2)
    inertias = np.zeros((2, 3, 3))
    inertias[:, 2, 2] = [2.0 * 1.0**2 / 12, 1.5 * 0.5**2 / 12]  # slender rods about their centre
    return dict(a=np.array([1.0, 0.5]), alpha=z, d=z, theta=z, joint_type=np.ones(2, dtype=np.int8), offset=z,
                masses=np.array([2.0, 1.5]), center_of_mass=np.array([[-0.5, 0.0, 0.0], [-0.25, 0.0, 0.0]]),
                inertias=inertias)


def tour():
    from quillnest.robotics import _rigidbody

    section("_rigidbody: mass matrix and gravity of a planar two-link arm",
            "links of 1.0 m, 2 kg and 0.5 m, 1.5 kg; gravity 9.81 m/s^2 along -y; q = (0, 0) and (pi/4, pi/2)")
    arm = planar_two_link()
    q = np.array([[0.0, 0.0], [np.pi / 4, np.pi / 2]])
    gravity = np.array([0.0, -9.81, 0.0])
    M, G = _rigidbody.mass_and_gravity_batch_dh(**arm, q=q, gravity=gravity)
    show("mass matrix (kg m^2), arm stretched out:\n", M[0])
    show("mass matrix, elbow bent 90 degrees:\n", M[1])
    show("torques (N m) holding the arm against gravity, one row per configuration:\n", G)
    qd = np.array([[1.0, 0.0], [1.0, 0.0]])
    show("Coriolis and centrifugal torques (N m) at qd = (1, 0) rad/s; none on the stretched arm:\n",
         _rigidbody.coriolis_forces_batch_dh(**arm, q=q, qd=qd))
