import numpy as np

from tour import section


def planar_two_link():
    """A planar arm with two revolute joints of lengths 1.0 and 0.5."""
    z = np.zeros(2)
    return dict(a=np.array([1.0, 0.5]), alpha=z, d=z, theta=z, joint_type=np.ones(2, dtype=np.int8), offset=z)


def tour():
    from quillnest.robotics import _armchain

    section("_armchain: rotations, transforms and one arm configuration")
    q = np.array([np.cos(np.pi / 8), 0.0, 0.0, np.sin(np.pi / 8)])  # 45 degrees about z
    R = _armchain.quaternion_to_matrix(q)
    print("rotation of 45 degrees about z:\n", R)
    print("back to a quaternion:", _armchain.matrix_to_quaternion(R))
    print("as roll, pitch, yaw:", _armchain.matrix_to_euler(R))
    T = np.eye(4)
    T[:3, :3], T[:3, 3] = R, (1.0, 2.0, 0.0)
    print("a point moved by T and back:", _armchain.transform_points(_armchain.invert_transform(T),
                                                                      _armchain.transform_points(T, [0.5, 0, 0])))
    chain = planar_two_link()
    end, frames = _armchain.forward_kinematics_dh(**chain, q=np.array([np.pi / 2, -np.pi / 2]))
    print("frame origins at q = (pi/2, -pi/2):\n", frames[:, :3, 3])
    print("Jacobian there:\n", _armchain.geometric_jacobian_dh(**chain, q=np.array([np.pi / 2, -np.pi / 2])))
