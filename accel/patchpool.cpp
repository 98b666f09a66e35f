// quillnest.accel._patchpool: convolution patch packing and unpacking, max
// pooling forward and backward, over channels-last image batches (N, H, W, C),
// on the interpreter-level frame.
#include "accel/patch_kernels.hpp"
#include "common/capi/frame.hpp"
#include "common/capi/numpy_calls.hpp"

namespace {

using namespace qn::capi;
namespace kern = qn::patch;

// DTYPE_t is the float64 element of images, columns and gradients; ITYPE_t is the 64-bit element
// of the argmax arrays, which are made and converted with dtype::intp.
QN_ELEMENT_TYPE(DTYPE_t, double);
QN_ELEMENT_TYPE(ITYPE_t, std::int64_t);

// Hands a kernel only the data pointer and the four strides, not the shape, so every caller checks
// extents with require_extents or the plan before the kernel runs.
template <class T>
kern::grid4 grid_of(const strided<T, 4>& v) {
    return {v.data, {v.strides[0], v.strides[1], v.strides[2], v.strides[3]}};
}
// The two-dimensional form, used only for the float64 column matrix that patches are packed into
// or read from.
kern::grid2 grid_of(const strided<double, 2>& v) { return {v.data, {v.strides[0], v.strides[1]}}; }

// The default argument records the caller's line, so a failure in new_int is reported at the call
// site.
ref py_int(Py_ssize_t v, int line = __builtin_LINE()) { return new_int(v, line); }

// Window extents and strides below 1 have no grid (the grid size divides by the stride).
void require_positive(int value, const char* message, int line = __builtin_LINE()) {
    if (value < 1) raise_value_error(message, line);
}

// Extent + 2*pad in 64 bits; either may be negative (a negative pad crops), so
// not checked_add, which takes sizes only. MemoryError if it does not fit.
Py_ssize_t padded(Py_ssize_t extent, int pad, int line = __builtin_LINE()) {
    // Doubling pad in Py_ssize_t keeps 2*pad from overflowing int. For example, extent 5 with pad
    // 2 gives 9, and with pad -1 gives 3.
    return checked_offset(extent, 2 * static_cast<Py_ssize_t>(pad), line);
}

// Windows of `window` cells with step `stride` over `extent` cells; truncating
// division, as the callers have checked window <= extent.
Py_ssize_t grid_size(Py_ssize_t extent, Py_ssize_t window, Py_ssize_t stride) {
    // For example, extent 7, window 3 and stride 2 give (7-3)/2+1 = 3 windows, starting at 0, 2
    // and 4; a trailing cell that no window reaches is dropped.
    return (extent - window) / stride + 1;
}

// The patch geometry of an (N, Hp, Wp, C) padded batch: every window inside it,
// the matrix sizes in 64 bits.
struct patch_plan {
    // The window grid handed unchanged to pack and unpack_add.
    kern::windows g;
    // rows is N*OH*OW, one per window; width is kh*kw*C, one per cell of a window.
    Py_ssize_t rows, width;
};

// Both size checks run before grid_size, whose truncating division would otherwise report one
// window where none fits. For example, N=2, Hp=Wp=6, C=3, kh=kw=3 and stride=1 give OH=OW=4,
// rows=32 and width=27; checked_mul raises on overflow instead of wrapping.
patch_plan plan_patches(Py_ssize_t N, Py_ssize_t Hp, Py_ssize_t Wp, Py_ssize_t C, int kh, int kw, int stride,
                        int line = __builtin_LINE()) {
    if (kh > Hp) raise_value_error("kh must not exceed the padded height H + 2*pad", line);
    if (kw > Wp) raise_value_error("kw must not exceed the padded width W + 2*pad", line);
    patch_plan p;
    p.g = {N, grid_size(Hp, kh, stride), grid_size(Wp, kw, stride), C, kh, kw, stride};
    p.rows = checked_mul(checked_mul(N, p.g.oh, line), p.g.ow, line);
    p.width = checked_mul(checked_mul(kh, kw, line), C, line);
    return p;
}

// ---------------------------------------------------------------------------
// im2col(X, kh, kw, stride=1, pad=0) -> (cols, OH, OW)

QN_PARAMS(im2col_args, (X, typed<DTYPE_t>(4)), (kh, int32()), (kw, int32()), (stride, int32(1)), (pad, int32(0)));

// Plans the grid from the declared shape padded by pad, then packs each window of the padded batch
// into one row of a new matrix and returns that matrix with OH and OW.
ref im2col(call& c) {
    using P = im2col_args;
    const strided<double, 4> X = c.array<DTYPE_t, 4>(P::X);
    const int kh = c.i32(P::kh), kw = c.i32(P::kw), stride = c.i32(P::stride), pad = c.i32(P::pad);
    require_positive(kh, "kh must be at least 1");
    require_positive(kw, "kw must be at least 1");
    require_positive(stride, "stride must be at least 1");
    const Py_ssize_t N = X.shape[0], H = X.shape[1], W = X.shape[2], C = X.shape[3];
    const Py_ssize_t Hp = padded(H, pad), Wp = padded(W, pad);
    const patch_plan plan = plan_patches(N, Hp, Wp, C, kh, kw, stride);

    // Conversion to a contiguous float64 array sits in a lambda, so it is done only by the branch
    // that is taken.
    auto contiguous = [&] { return ascontiguousarray(c, c.object(P::X), dtype::f64); };
    ref X_pad = pad > 0 ? qn::capi::pad(c, contiguous, {{0, 0}, {pad, pad}, {pad, pad}, {0, 0}}) : contiguous();
    array_var<DTYPE_t, 4> X_pad_var;
    X_pad_var.assign(X_pad.get());
    array_var<DTYPE_t, 2> cols_var;
    // Made with empty rather than zeros; its contents come from kern::pack.
    ref cols = make_array(c, cols_var, names::empty, {plan.rows, plan.width}, dtype::f64);

    array_var<DTYPE_t, 4, access::write> x_view;
    x_view.assign(X_pad.get());
    // The padded array comes back as an arbitrary Python object, and the kernel indexes it by the
    // plan alone, so its extents are checked here.
    require_extents(x_view, {N, pad > 0 ? Hp : H, pad > 0 ? Wp : W, C});
    array_var<DTYPE_t, 2, access::write> cols_view;
    cols_view.assign(cols.get());
    require_extents(cols_view, {plan.rows, plan.width});
    kern::pack(grid_of(x_view.view()), grid_of(cols_view.view()), plan.g);

    ref oh = py_int(plan.g.oh), ow = py_int(plan.g.ow);
    // PyTuple_Pack takes its own references to the items, so cols, oh and ow release theirs on
    // return without freeing the tuple's contents.
    return own(PyTuple_Pack(3, cols.get(), oh.get(), ow.get()));
}

// ---------------------------------------------------------------------------
// col2im(cols, shape, kh, kw, stride=1, pad=0) -> dX (a view of the padded sum when pad > 0)

QN_PARAMS(col2im_args, (cols, typed<DTYPE_t>(2)), (shape, object()), (kh, int32()), (kw, int32()),
          (stride, int32(1)), (pad, int32(0)));

// Scatters the rows of cols back into their windows of a padded gradient image, the reverse of
// im2col, and returns it with the padding cut away.
ref col2im(call& c) {
    using P = col2im_args;
    const int kh = c.i32(P::kh), kw = c.i32(P::kw), stride = c.i32(P::stride), pad = c.i32(P::pad);
    require_positive(kh, "kh must be at least 1");
    require_positive(kw, "kw must be at least 1");
    require_positive(stride, "stride must be at least 1");
    PyObject* shape = c.object(P::shape);
    const Py_ssize_t N = shape_item(shape, 0), H = shape_item(shape, 1), W = shape_item(shape, 2),
                     C = shape_item(shape, 3);
    const Py_ssize_t Hp = padded(H, pad), Wp = padded(W, pad);

    array_var<DTYPE_t, 4> dX_pad_var;
    // Starts at zeros because unpack_add accumulates: a cell covered by several overlapping
    // windows receives the sum of their entries.
    ref dX_pad = make_array(c, dX_pad_var, names::zeros, {N, Hp, Wp, C}, dtype::f64);
    array_var<DTYPE_t, 4, access::write> dx_view;
    dx_view.assign(dX_pad.get());
    require_extents(dx_view, {N, Hp, Wp, C});
    array_var<DTYPE_t, 2, access::write> cols_view;
    cols_view.assign(c.object(P::cols));

    const patch_plan plan = plan_patches(N, Hp, Wp, C, kh, kw, stride);
    // Only the leading block is read; it must be there.
    if (plan.rows > 0 && plan.width > 0 && (cols_view.shape(0) < plan.rows || cols_view.shape(1) < plan.width)) {
        // The size test is skipped when the plan is empty, as with N=0, since then no entry of
        // cols is read.
        raise_value_error("cols must have at least N*OH*OW rows and kh*kw*C columns");
    }
    kern::unpack_add(grid_of(dx_view.view()), grid_of(cols_view.view()), plan.g);

    // For example, H=4 and pad=1 give Hp=6, and the slice 1:-1 keeps the middle 4 rows. The result
    // is a view of dX_pad, not a copy.
    if (pad > 0) return slice_view(dX_pad.get(), {{}, {pad, -pad}, {pad, -pad}, {}});
    return dX_pad;
}

// ---------------------------------------------------------------------------
// maxpool_forward(X, k, stride) -> (out, argmax)

QN_PARAMS(maxpool_forward_args, (X, typed<DTYPE_t>(4)), (k, int32()), (stride, int32()));

// Applies k×k max pooling with no padding, and returns the maxima together with the position of
// each one inside its window, which maxpool_backward uses.
ref maxpool_forward(call& c) {
    using P = maxpool_forward_args;
    const strided<double, 4> X = c.array<DTYPE_t, 4>(P::X);
    const int k = c.i32(P::k), stride = c.i32(P::stride);
    require_positive(k, "k must be at least 1");
    require_positive(stride, "stride must be at least 1");
    const Py_ssize_t N = X.shape[0], H = X.shape[1], W = X.shape[2], C = X.shape[3];
    if (k > H || k > W) raise_value_error("k must not exceed the image height and width");
    // For example, H=W=4 with k=2 and stride=2 gives a 2×2 output grid for each image and channel.
    const kern::pool_grid g{N, grid_size(H, k, stride), grid_size(W, k, stride), C, k, stride};

    array_var<DTYPE_t, 4> out_var;
    ref out = make_array(c, out_var, names::empty, {N, g.oh, g.ow, C}, dtype::f64);
    array_var<ITYPE_t, 4> argmax_var;
    ref argmax = make_array(c, argmax_var, names::empty, {N, g.oh, g.ow, C}, dtype::intp);

    ref X_c = ascontiguousarray(c, c.object(P::X), dtype::f64);
    array_var<DTYPE_t, 4, access::write> x_view;
    x_view.assign(X_c.get());
    require_extents(x_view, {N, H, W, C});
    array_var<DTYPE_t, 4, access::write> out_view;
    out_view.assign(out.get());
    array_var<ITYPE_t, 4, access::write> argmax_view;
    argmax_view.assign(argmax.get());
    kern::pool_forward(grid_of(x_view.view()), grid_of(out_view.view()), grid_of(argmax_view.view()), g);

    return own(PyTuple_Pack(2, out.get(), argmax.get()));
}

// ---------------------------------------------------------------------------
// maxpool_backward(grad, argmax, shape, k, stride) -> dX

QN_PARAMS(maxpool_backward_args, (grad, typed<DTYPE_t>(4)), (argmax, typed<ITYPE_t>(4)), (shape, object()),
          (k, int32()), (stride, int32()));

// Routes each pooled gradient back to the input cell chosen by argmax, adding into a zeroed dX of
// the given shape; the output grid is taken from grad's height and width.
ref maxpool_backward(call& c) {
    using P = maxpool_backward_args;
    const strided<double, 4> grad = c.array<DTYPE_t, 4>(P::grad);
    const strided<std::int64_t, 4> argmax = c.array<ITYPE_t, 4>(P::argmax);
    const int k = c.i32(P::k), stride = c.i32(P::stride);
    require_positive(k, "k must be at least 1");
    require_positive(stride, "stride must be at least 1");
    PyObject* shape = c.object(P::shape);
    const Py_ssize_t N = shape_item(shape, 0), H = shape_item(shape, 1), W = shape_item(shape, 2),
                     C = shape_item(shape, 3);
    // The grid's OH and OW come from grad rather than from shape, so the checks below make argmax
    // cover that grid.
    const kern::pool_grid g{N, grad.shape[1], grad.shape[2], C, k, stride};

    array_var<DTYPE_t, 4> dX_var;
    ref dX = make_array(c, dX_var, names::zeros, {N, H, W, C}, dtype::f64);

    ref grad_c = ascontiguousarray(c, c.object(P::grad), dtype::f64);
    array_var<DTYPE_t, 4, access::write> grad_view;
    grad_view.assign(grad_c.get());
    // The converted copy must keep the shape of the typed view read above, since the grid and the
    // checks below rely on that shape.
    require_extents(grad_view, {grad.shape[0], grad.shape[1], grad.shape[2], grad.shape[3]});
    ref argmax_c = ascontiguousarray(c, c.object(P::argmax), dtype::intp);
    array_var<ITYPE_t, 4, access::write> argmax_view;
    argmax_view.assign(argmax_c.get());
    require_extents(argmax_view, {argmax.shape[0], argmax.shape[1], argmax.shape[2], argmax.shape[3]});
    array_var<DTYPE_t, 4, access::write> dx_view;
    dx_view.assign(dX.get());
    require_extents(dx_view, {N, H, W, C});

    // The grid comes from grad; shape, grad and argmax must agree on every cell that is read.
    if (grad.shape[0] < N || grad.shape[3] < C) {
        raise_value_error("grad must have at least shape[0] images and shape[3] channels");
    }
    if (argmax.shape[0] < N || argmax.shape[1] < g.oh || argmax.shape[2] < g.ow || argmax.shape[3] < C) {
        raise_value_error("argmax must cover (shape[0], grad.shape[1], grad.shape[2], shape[3])");
    }
    // The kernel reports a bad argmax entry as a fault, and the fault is turned into an exception
    // here; dX is not returned in that case.
    const kern::routing_fault fault = kern::pool_backward(grid_of(grad_view.view()), grid_of(argmax_view.view()),
                                                          grid_of(dx_view.view()), H, W, g);
    if (fault.kind == kern::routing_fault::index_range) raise_value_error("argmax entries must lie in 0 .. k*k - 1");
    if (fault.kind == kern::routing_fault::outside) {
        raise_value_error("argmax routes a gradient outside the image of the given shape");
    }
    return dX;
}

// The four entry points, each paired with its parameter list; the module registers them under
// these names.
const function functions[] = {
    function("im2col", im2col, im2col_args::list()),
    function("col2im", col2im, col2im_args::list()),
    function("maxpool_forward", maxpool_forward, maxpool_forward_args::list()),
    function("maxpool_backward", maxpool_backward, maxpool_backward_args::list()),
};

}  // namespace

// Builds the _patchpool module in the quillnest.accel package from the functions table.
QN_INTERPRETER_MODULE(_patchpool, "quillnest.accel", "Accelerated routines for convolution and max pooling.",
                      functions)
