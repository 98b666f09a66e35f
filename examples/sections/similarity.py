import numpy as np

from tour import section


def tour():
    from quillnest.utils import _similarity

    section("_similarity: kernel matrices of three documents' word counts")
    docs = np.array([[2, 0, 1, 0], [1, 1, 0, 3], [4, 0, 2, 0]])
    print("linear:\n", _similarity.linear_kernel(docs, docs))
    print("cosine (documents 0 and 2 point the same way):\n", _similarity.cosine_kernel(docs, docs))
    print("polynomial, gamma 0.1, coef0 1, degree 2:\n", _similarity.poly_kernel(docs, docs, 0.1, 1.0, 2))
    print("sigmoid, gamma 0.1, coef0 -1:\n", _similarity.sigmoid_kernel(docs, docs, 0.1, -1.0))
