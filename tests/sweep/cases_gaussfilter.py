import numpy as np

MODULE = "quillnest.estimation._gaussfilter"


def predict():
    return dict(x=np.array([1.0, 2.0]), P=np.eye(2), F=np.array([[1.0, 0.1], [0.0, 1.0]]), Q=0.01 * np.eye(2),
                B=np.array([[0.0], [0.1]]), u=np.array([1.0]))


def update():
    return dict(x=np.array([1.0, 2.0]), P=np.eye(2), z=np.array([1.5]), H=np.array([[1.0, 0.0]]),
                R=np.array([[0.5]]))


def update_innovation():
    return dict(x=np.array([1.0, 2.0]), P=np.eye(2), innovation=np.array([0.5]), H=np.array([[1.0, 0.0]]),
                R=np.array([[0.5]]))


FUNCTIONS = {"kalman_predict": predict, "kalman_update": update, "kalman_update_innovation": update_innovation}
