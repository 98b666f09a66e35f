import numpy as np

from tour import section, show


def tour():
    from quillnest.accel import _grammatrix

    section("_grammatrix: kernel matrices between three histograms and two references",
            "rows are the histograms (0.5, 0.3, 0.2), (0.1, 0.1, 0.8), (0, 0.5, 0.5); "
            "columns the references (0.4, 0.4, 0.2), (0, 0, 1)")
    X = np.array([[0.5, 0.3, 0.2], [0.1, 0.1, 0.8], [0.0, 0.5, 0.5]])
    Y = np.array([[0.4, 0.4, 0.2], [0.0, 0.0, 1.0]])
    show("RBF, gamma = 2:\n", _grammatrix.rbf_kernel(X, Y, 2.0))
    show("chi-squared, gamma = 1:\n", _grammatrix.chi2_kernel(X, Y, 1.0))
    show("Hellinger (Bhattacharyya coefficients, 1 for identical histograms):\n", _grammatrix.hellinger_kernel(X, Y))
