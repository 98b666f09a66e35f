// quillnest.accel._seqpatch: one-dimensional convolution patch packing and
// unpacking over channels-last sequence batches (N, T, C), on the
// interpreter-level frame. A sequence is an image one row high, so the image
// kernels do the work.
#include "accel/patch_kernels.hpp"
#include "common/capi/frame.hpp"
#include "common/capi/numpy_calls.hpp"

namespace {

using namespace qn::capi;
namespace kern = qn::patch;

QN_ELEMENT_TYPE(DTYPE_t, double);

// (N, T, C) as (N, 1, T, C): the row axis has extent 1, its stride is never used.
kern::grid4 grid_of(const strided<double, 3>& v) { return {v.data, {v.strides[0], 0, v.strides[1], v.strides[2]}}; }
kern::grid2 grid_of(const strided<double, 2>& v) { return {v.data, {v.strides[0], v.strides[1]}}; }

// Window size and stride: the window count divides by the stride; a window of
// zero steps is allowed and packs to no columns.
void require_window(int kernel_size, int stride, int line = __builtin_LINE()) {
    if (kernel_size < 0) raise_value_error("kernel_size must be non-negative", line);
    if (stride < 1) raise_value_error("stride must be at least 1", line);
}

// T + 2*pad in 64 bits; a negative pad crops. MemoryError if it does not fit.
Py_ssize_t padded(Py_ssize_t extent, int pad, int line = __builtin_LINE()) {
    return checked_offset(extent, 2 * static_cast<Py_ssize_t>(pad), line);
}

// The windows over an (N, Tp, C) padded batch, every one inside it, and the
// patch matrix sizes in 64 bits.
struct patch_plan {
    kern::windows g;
    Py_ssize_t ot, rows, width;
};

patch_plan plan_patches(Py_ssize_t N, Py_ssize_t Tp, Py_ssize_t C, int kernel_size, int stride,
                        int line = __builtin_LINE()) {
    if (kernel_size > Tp) raise_value_error("kernel_size must not exceed the padded length T + 2*pad", line);
    patch_plan p;
    p.ot = (Tp - kernel_size) / stride + 1;
    p.g = {N, 1, p.ot, C, 1, kernel_size, stride};
    p.rows = checked_mul(N, p.ot, line);
    p.width = checked_mul(kernel_size, C, line);
    return p;
}

// ---------------------------------------------------------------------------
// im2col1d(X, kernel_size, stride=1, pad=0) -> (cols, OT)

QN_PARAMS(im2col1d_args, (X, typed<DTYPE_t>(3)), (kernel_size, int32()), (stride, int32(1)), (pad, int32(0)));

ref im2col1d(call& c) {
    using P = im2col1d_args;
    const strided<double, 3> X = c.array<DTYPE_t, 3>(P::X);
    const int kernel_size = c.i32(P::kernel_size), stride = c.i32(P::stride), pad = c.i32(P::pad);
    require_window(kernel_size, stride);
    const Py_ssize_t N = X.shape[0], T = X.shape[1], C = X.shape[2];
    const Py_ssize_t Tp = padded(T, pad);
    const patch_plan plan = plan_patches(N, Tp, C, kernel_size, stride);

    auto contiguous = [&] { return ascontiguousarray(c, c.object(P::X), dtype::f64); };
    ref X_pad = pad > 0 ? qn::capi::pad(c, contiguous, {{0, 0}, {pad, pad}, {0, 0}}) : contiguous();
    array_var<DTYPE_t, 3> X_pad_var;
    X_pad_var.assign(X_pad.get());
    array_var<DTYPE_t, 2> cols_var;
    ref cols = make_array(c, cols_var, names::empty, {plan.rows, plan.width}, dtype::f64);

    array_var<DTYPE_t, 3, access::write> x_view;
    x_view.assign(X_pad.get());
    require_extents(x_view, {N, pad > 0 ? Tp : T, C});
    array_var<DTYPE_t, 2, access::write> cols_view;
    cols_view.assign(cols.get());
    require_extents(cols_view, {plan.rows, plan.width});
    kern::pack(grid_of(x_view.view()), grid_of(cols_view.view()), plan.g);

    ref ot = new_int(plan.ot);
    return own(PyTuple_Pack(2, cols.get(), ot.get()));
}

// ---------------------------------------------------------------------------
// col2im1d(cols, shape, kernel_size, stride=1, pad=0) -> dX (a view of the padded sum when pad > 0)

QN_PARAMS(col2im1d_args, (cols, typed<DTYPE_t>(2)), (shape, object()), (kernel_size, int32()), (stride, int32(1)),
          (pad, int32(0)));

ref col2im1d(call& c) {
    using P = col2im1d_args;
    const int kernel_size = c.i32(P::kernel_size), stride = c.i32(P::stride), pad = c.i32(P::pad);
    require_window(kernel_size, stride);
    PyObject* shape = c.object(P::shape);
    const Py_ssize_t N = shape_item(shape, 0), T = shape_item(shape, 1), C = shape_item(shape, 2);
    const Py_ssize_t Tp = padded(T, pad);

    array_var<DTYPE_t, 3> dX_pad_var;
    ref dX_pad = make_array(c, dX_pad_var, names::zeros, {N, Tp, C}, dtype::f64);
    array_var<DTYPE_t, 3, access::write> dx_view;
    dx_view.assign(dX_pad.get());
    require_extents(dx_view, {N, Tp, C});
    array_var<DTYPE_t, 2, access::write> cols_view;
    cols_view.assign(c.object(P::cols));

    const patch_plan plan = plan_patches(N, Tp, C, kernel_size, stride);
    // Only the leading block is read; it must be there (an empty block reads nothing).
    if (plan.rows > 0 && plan.width > 0 && (cols_view.shape(0) < plan.rows || cols_view.shape(1) < plan.width)) {
        raise_value_error("cols must have at least N*OT rows and kernel_size*C columns");
    }
    kern::unpack_add(grid_of(dx_view.view()), grid_of(cols_view.view()), plan.g);

    if (pad > 0) return slice_view(dX_pad.get(), {{}, {pad, -pad}, {}});
    return dX_pad;
}

const function functions[] = {
    function("im2col1d", im2col1d, im2col1d_args::list()),
    function("col2im1d", col2im1d, col2im1d_args::list()),
};

}  // namespace

QN_INTERPRETER_MODULE(_seqpatch, "quillnest.accel",
                      "Kernels for one-dimensional convolution packing and unpacking.", functions)
