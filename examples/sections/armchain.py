import numpy as np

from tour import section, show


def planar_two_link():
    """A planar arm with two revolute joints of lengths 1.0 and 0.5."""
    z = np.zeros(2)
    return dict(a=np.array([1.0, 0.5]), alpha=z, d=z, theta=z, joint_type=np.ones(2, dtype=np.int8), offset=z)


def tour():
    from quillnest.robotics import _armchain

    section("_armchain: rotations, transforms and one arm configuration",
            "a rotation of 45 degrees about z in three forms, a point moved and back, then the two-link arm")
    q = np.array([np.cos(np.pi / 8), 0.0, 0.0, np.sin(np.pi / 8)])  # 45 degrees about z
    R = _armchain.quaternion_to_matrix(q)
    show("rotation matrix from the quaternion (w, x, y, z) = (cos 22.5, 0, 0, sin 22.5 degrees):\n", R)
    show("back to a quaternion (w, x, y, z):", _armchain.matrix_to_quaternion(R))
    show("as roll, pitch, yaw in radians (pi/4 = 0.7854):", _armchain.matrix_to_euler(R))
    T = np.eye(4)
    T[:3, :3], T[:3, 3] = R, (1.0, 2.0, 0.0)
    show("the point (0.5, 0, 0) moved by T (that rotation, then a shift by (1, 2, 0)) and back by its inverse:",
         _armchain.transform_points(_armchain.invert_transform(T), _armchain.transform_points(T, [0.5, 0, 0])))
    chain = planar_two_link()
    end, frames = _armchain.forward_kinematics_dh(**chain, q=np.array([np.pi / 2, -np.pi / 2]))
    show("frame origins at q = (pi/2, -pi/2) (base, elbow, end):\n", frames[:, :3, 3])
    show("Jacobian there: rows vx, vy, vz, wx, wy, wz; one column per joint:\n",
         _armchain.geometric_jacobian_dh(**chain, q=np.array([np.pi / 2, -np.pi / 2])))
