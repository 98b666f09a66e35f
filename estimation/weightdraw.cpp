// quillnest.estimation._weightdraw: systematic resampling and weight
// normalisation for particle filters, one strided loop per pass.
#include "common/capi/frame.hpp"
#include "common/capi/numpy_calls.hpp"

#include <cmath>

namespace {

using namespace qn::capi;

QN_ELEMENT_TYPE(DTYPE_t, double);
QN_ELEMENT_TYPE(ITYPE_t, std::int64_t);

// The method name called on the generator: rng.random() supplies the offset.
const interned k_random("random");

// weights must be a one-dimensional float64 array, and rng defaults to None.
QN_PARAMS(resample_args, (weights, typed<DTYPE_t>(1)), (rng, object(none)));

ref systematic_resample(call& c) {
    using A = resample_args;
    const Py_ssize_t n = c.array<DTYPE_t, 1>(A::weights).shape[0];
    // A view of the caller's weights, taken writable: they are normalised in place.
    array_var<DTYPE_t, 1, access::write> norm;
    ref norm_obj = asarray_flat_f64(c, c.object(A::weights));
    norm.assign(norm_obj.get());
    // The flat view must have the n elements that the typed argument reported.
    require_extents(norm, {n});
    array_var<ITYPE_t, 1, access::write> indices;
    ref result = make_array(c, indices, names::empty, {n}, dtype::intp);
    array_var<DTYPE_t, 1, access::write> cumulative;
    ref cumulative_obj = make_array(c, cumulative, names::empty, {n}, dtype::f64);
    // Checked after the allocations, which accept a length of zero.
    if (n == 0) raise_value_error("weights cannot be empty");
    const strided<double, 1> w = norm.view();
    double total = 0.0;
    for (Py_ssize_t i = 0; i < n; ++i) total += w(i);
    // A NaN or infinite total would overwrite every weight with NaN and report
    // success: refused like a non-positive one, before anything is divided.
    if (!(total > 0.0) || !std::isfinite(total)) raise_value_error("weights must sum to a positive value");
    for (Py_ssize_t i = 0; i < n; ++i) w.store(w(i) / total, i);
    ref rng;
    // Without rng, an unseeded numpy.random.default_rng() is made on each call. Any object with a
    // random() method may be passed instead.
    if (c.is_none(A::rng)) {
        ref make = np_path(c, {&names::random, &names::default_rng});
        rng = invoke(make.get(), {});
    } else {
        rng = ref::borrow(c.object(A::rng));
    }
    ref draw = method(rng.get(), k_random, {});
    ref as_float = own(PyNumber_Float(draw.get()));  // float(draw)
    // offset is a single draw, and with NumPy's generator it lies in [0, 1).
    const double offset = PyFloat_AS_DOUBLE(as_float.get());
    const strided<double, 1> cum = cumulative.view();
    // Running sums of the normalised weights, added in order from index 0.
    double running = w(0);
    cum.store(running, 0);
    for (Py_ssize_t k = 1; k < n; ++k) {
        running = running + w(k);
        cum.store(running, k);
    }
    // Thresholds are (offset + i)/n. With weights [0.1, 0.2, 0.3, 0.4] and offset 0.5 they are
    // 0.125, 0.375, 0.625 and 0.875, against sums 0.1, 0.3, 0.6 and 1.0, giving indices [1, 2, 3,
    // 3].
    const double step = 1.0 / static_cast<double>(n);
    const strided<std::int64_t, 1> out = indices.view();
    Py_ssize_t j = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        // j only moves forward, so the pass is linear in n. It stops at n - 1, so a last sum
        // rounded below a threshold still yields a valid index.
        const double threshold = step * (offset + static_cast<double>(i));
        while (j < n - 1 && cum(j) < threshold) ++j;
        out.store(j, i);
    }
    return result;
}

QN_PARAMS(normalize_args, (weights, typed<DTYPE_t>(1)));

ref normalize_weights(call& c) {
    using A = normalize_args;
    const Py_ssize_t n = c.array<DTYPE_t, 1>(A::weights).shape[0];
    ref flat = asarray_flat_f64(c, c.object(A::weights));
    // A copy, so the caller's weights are left as they were.
    ref result = method(flat.get(), names::copy, {});
    array_var<DTYPE_t, 1, access::write> out;
    out.assign(result.get());
    require_extents(out, {n});
    if (n == 0) raise_value_error("weights cannot be empty");
    const strided<double, 1> v = out.view();
    double total = 0.0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        double x = v(i);
        // Negative weights are set to zero in the copy before they are summed, so [-1, 1, 3] gives
        // [0, 0.25, 0.75].
        if (x < 0) {
            x = 0.0;
            v.store(x, i);
        }
        total = total + x;
    }
    if (total <= 0) raise_value_error("weights must sum to a positive value");
    for (Py_ssize_t i = 0; i < n; ++i) v.store(v(i) / total, i);
    return result;
}

// The two entry points with their argument lists.
const function functions[] = {
    function("systematic_resample", systematic_resample, resample_args::list()),
    function("normalize_weights", normalize_weights, normalize_args::list()),
};

}  // namespace

QN_INTERPRETER_MODULE(_weightdraw, "quillnest.estimation", "Compiled routines for the hot paths of particle filters.",
                      functions)
