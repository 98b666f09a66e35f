import numpy as np

from tour import section, show


def tour():
    from quillnest.accel import _patchpool

    section("_patchpool: a 3x3 edge filter as one matrix product, then 2x2 max pooling",
            "one 6x6 image of two channels: 0 a vertical edge (columns 3-5 are 1), 1 a ramp row + column")
    # one 6x6 image with two channels: a vertical edge, and a diagonal ramp
    image = np.zeros((1, 6, 6, 2))
    image[0, :, 3:, 0] = 1.0
    image[0, :, :, 1] = np.add.outer(np.arange(6.0), np.arange(6.0))
    cols, OH, OW = _patchpool.im2col(image, 3, 3, stride=1, pad=1)
    print(f"patch matrix {cols.shape}: {OH}x{OW} windows (padding 1) of 3x3 pixels x 2 channels")
    sobel_x = np.array([[-1.0, 0.0, 1.0], [-2.0, 0.0, 2.0], [-1.0, 0.0, 1.0]])
    weights = np.zeros((3, 3, 2))
    weights[:, :, 0] = sobel_x  # look at channel 0 only
    response = (cols @ weights.ravel()).reshape(OH, OW)
    show("horizontal Sobel gradient of channel 0; the -3 and -4 of the last column are the image's edge\n"
         "against the zero padding:\n", response)
    counts = _patchpool.col2im(np.ones_like(cols), image.shape, 3, 3, stride=1, pad=1)
    show("col2im of all ones: the number of windows covering each pixel:\n", counts[0, :, :, 0])
    pooled, argmax = _patchpool.maxpool_forward(image, 2, 2)
    show("2x2 max of the ramp channel:\n", pooled[0, :, :, 1])
    show("where in each window the maximum sits (row-major index 0..3; 3 is bottom right):\n", argmax[0, :, :, 1])
    routed = _patchpool.maxpool_backward(np.ones_like(pooled), argmax, image.shape, 2, 2)
    show("a gradient of ones routed back to the maxima:\n", routed[0, :, :, 1])
