import numpy as np

from tour import section, show


def tour():
    from quillnest.utils import _similarity

    section("_similarity: kernel matrices of three documents' word counts",
            "documents (2, 0, 1, 0), (1, 1, 0, 3), (4, 0, 2, 0) against themselves; document 2 is twice document 0")
    docs = np.array([[2, 0, 1, 0], [1, 1, 0, 3], [4, 0, 2, 0]])
    show("linear (dot products):\n", _similarity.linear_kernel(docs, docs))
    show("cosine (documents 0 and 2 point the same way):\n", _similarity.cosine_kernel(docs, docs))
    show("polynomial, gamma 0.1, coef0 1, degree 2:\n", _similarity.poly_kernel(docs, docs, 0.1, 1.0, 2))
    show("sigmoid, gamma 0.1, coef0 -1:\n", _similarity.sigmoid_kernel(docs, docs, 0.1, -1.0))
