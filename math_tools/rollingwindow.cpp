// quillnest.math_tools._rollingwindow: rolling means, autocorrelation,
// exponential smoothing and offline CUSUM change points of one float64 series,
// read in place through its stride.
#include "common/capi/frame.hpp"
#include "common/capi/numpy_calls.hpp"

namespace {

using namespace qn::capi;

QN_ELEMENT_TYPE(DTYPE_t, double);

const interned k_autocorrelation_1d("autocorrelation_1d");
const keywords kw_demean{"demean"};

void require_non_empty(Py_ssize_t n, int line = __builtin_LINE()) {
    if (n == 0) raise_value_error("x must be a non-empty 1D array", line);
}

// The running sum is carried from window to window, never summed afresh.
void running_means(const strided<double, 1>& x, const strided<double, 1>& o, Py_ssize_t window, Py_ssize_t count) {
    // Callers must ensure 1 <= window <= x's length and count = length - window + 1, so x(i +
    // window - 1) stays in range. Each step adds the value entering the window and subtracts the
    // one leaving it, so rounding error can build up along the series. Example with x = [1, 2, 3,
    // 4] and window 2: running starts at 3 and stores 1.5, then 3 + (3 - 1) = 5 stores 2.5, then 5
    // + (4 - 2) = 7 stores 3.5.
    const double w = static_cast<double>(window);
    double running = 0.0;
    for (Py_ssize_t i = 0; i < window; ++i) running += x(i);
    o.store(running / w, 0);
    for (Py_ssize_t i = 1; i < count; ++i) {
        running = running + (x(i + window - 1) - x(i - 1));
        o.store(running / w, i);
    }
}

QN_PARAMS(rolling_mean_args, (x, typed<DTYPE_t>(1)), (window, int32()));

ref rolling_mean_1d(call& c) {
    using A = rolling_mean_args;
    const strided<double, 1> x = c.array<DTYPE_t, 1>(A::x);
    const Py_ssize_t n = x.shape[0];
    const Py_ssize_t window = c.i32(A::window);
    require_non_empty(n);
    if (window < 1) raise_value_error("window must be at least 1");
    if (window > n) raise_value_error("window cannot exceed the series length");
    // Window <= n was checked above, so count is at least 1 and the first store in running_means
    // has a slot.
    const Py_ssize_t count = n - window + 1;
    array_var<DTYPE_t, 1, access::write> out;
    ref result = make_array(c, out, names::empty, {count}, dtype::f64);
    const strided<double, 1> o = out.view();
    running_means(x, o, window, count);
    return result;
}

QN_PARAMS(autocorrelation_args, (x, typed<DTYPE_t>(1)), (lag, int32()), (demean, flag(true)));

ref autocorrelation_1d(call& c) {
    using A = autocorrelation_args;
    const Py_ssize_t n = c.array<DTYPE_t, 1>(A::x).shape[0];
    const Py_ssize_t lag = c.i32(A::lag);
    require_non_empty(n);
    if (lag < 0) raise_value_error("lag must be non-negative");
    // Lag 0 returns 1.0 before any data is read, even for a constant series that would otherwise
    // hit the zero-denominator case below.
    if (lag == 0) return new_float(1.0);
    // With lag >= n, no pair of values overlaps, so the sum of products would be empty.
    if (lag >= n) return new_float(0.0);
    // A private copy: x itself is never changed.
    ref converted = asarray_f64(c, c.object(A::x));
    ref copied = method(converted.get(), names::copy, {});
    ref flat = flatten(copied.get());
    array_var<DTYPE_t, 1, access::write> values;
    values.assign(flat.get());
    // The flattened copy is checked to still hold exactly n values before the loops below index it
    // up to n - 1.
    require_extents(values, {n});
    const strided<double, 1> v = values.view();
    if (c.flag(A::demean)) {
        double sum = 0.0;
        for (Py_ssize_t i = 0; i < n; ++i) sum += v(i);
        const double mean = sum / static_cast<double>(n);
        for (Py_ssize_t i = 0; i < n; ++i) v.store(v(i) - mean, i);
    }
    double denom = 0.0;
    for (Py_ssize_t i = 0; i < n; ++i) denom += v(i) * v(i);
    // A series whose squares sum to zero returns 0.0 instead of dividing by zero. Example: [2, 2,
    // 2] demeaned becomes [0, 0, 0].
    if (denom == 0.0) return new_float(0.0);
    double num = 0.0;
    // Only n - lag products are summed, but the denominator covers all n values, so longer lags
    // are pulled towards zero.
    for (Py_ssize_t i = 0; i < n - lag; ++i) num += v(i) * v(i + lag);
    return new_float(num / denom);
}

QN_PARAMS(acf_args, (x, typed<DTYPE_t>(1)), (max_lag, int32()), (demean, flag(true)));

ref autocorrelation_function_1d(call& c) {
    using A = acf_args;
    const Py_ssize_t max_lag = c.i32(A::max_lag);
    if (max_lag < 0) raise_value_error("max_lag must be non-negative");
    const Py_ssize_t count = max_lag + 1;  // 64-bit: max_lag may be 2**31 - 1
    array_var<DTYPE_t, 1, access::write> out;
    ref result = make_array(c, out, names::empty, {count}, dtype::f64);
    const strided<double, 1> o = out.view();
    // The Python call below needs a bool object, so the parsed flag is turned back into Py_True or
    // Py_False.
    PyObject* demean = c.flag(A::demean) ? Py_True : Py_False;
    for (Py_ssize_t i = 0; i < count; ++i) {
        // Looked up by name at every lag: a replaced module attribute is used.
        ref fn = c.global(k_autocorrelation_1d);
        ref lag = new_int(i);
        ref r = invoke(fn.get(), {c.object(A::x), lag.get(), demean}, kw_demean);
        const double value = PyFloat_AsDouble(r.get());
        // PyFloat_AsDouble also returns -1.0 as an ordinary value, so an error is only signalled
        // when a Python exception is pending as well.
        if (value == -1.0 && PyErr_Occurred()) fail();
        o.store(value, i);
    }
    return result;
}

QN_PARAMS(smoothing_args, (x, typed<DTYPE_t>(1)), (alpha, float64()));

ref exponential_smoothing_1d(call& c) {
    using A = smoothing_args;
    const strided<double, 1> x = c.array<DTYPE_t, 1>(A::x);
    const Py_ssize_t n = x.shape[0];
    const double alpha = c.f64(A::alpha);
    require_non_empty(n);
    if (!(alpha > 0.0 && alpha <= 1.0)) raise_value_error("alpha must be in (0, 1]");
    array_var<DTYPE_t, 1, access::write> out;
    ref result = make_array(c, out, names::empty, {n}, dtype::f64);
    const strided<double, 1> o = out.view();
    // With alpha 1, keep is 0 and the output copies x. Example with alpha 0.5 and x = [0, 2, 4]:
    // outputs 0, then 0.5 * 2 + 0.5 * 0 = 1, then 0.5 * 4 + 0.5 * 1 = 2.5.
    const double keep = 1.0 - alpha;
    double prev = x(0);
    o.store(prev, 0);
    for (Py_ssize_t i = 1; i < n; ++i) {
        prev = alpha * x(i) + keep * prev;
        o.store(prev, i);
    }
    return result;
}

QN_PARAMS(cusum_args, (x, typed<DTYPE_t>(1)), (threshold, float64()), (drift, float64()), (direction_code, int32()));

ref cusum_change_points_1d(call& c) {
    using A = cusum_args;
    const strided<double, 1> x = c.array<DTYPE_t, 1>(A::x);
    const Py_ssize_t n = x.shape[0];
    const double threshold = c.f64(A::threshold);
    const double drift = c.f64(A::drift);
    const int direction = c.i32(A::direction_code);
    ref cps = own(PyList_New(0));
    require_non_empty(n);
    if (threshold <= 0) raise_value_error("threshold must be positive");
    double sum = 0.0;
    for (Py_ssize_t i = 0; i < n; ++i) sum += x(i);
    // Deviations are taken from the mean of the whole series, so every value must be read before
    // any change point can be found.
    const double mean = sum / static_cast<double>(n);
    auto append = [&](Py_ssize_t i) {
        ref index = new_int(i);
        check_status(PyList_Append(cps.get(), index.get()));
    };
    double pos = 0.0, neg = 0.0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const double u = x(i) - mean;
        // Direction code 1 tracks only upward shifts, 2 only downward ones, and any other value
        // tracks both. Example with mean 0, drift 0.5 and threshold 1 on values [1, 1, 1]: pos
        // becomes 0.5, then 1.0 (not above 1), then 1.5, so index 2 is appended and pos resets.
        if (direction == 1) {
            pos = pos + (u - drift);
            if (pos < 0) pos = 0.0;
            if (pos > threshold) {
                append(i);
                pos = 0.0;
            }
        } else if (direction == 2) {
            neg = neg + (u + drift);
            if (neg > 0) neg = 0.0;
            if (-neg > threshold) {
                append(i);
                neg = 0.0;
            }
        } else {
            pos = pos + (u - drift);
            if (pos < 0) pos = 0.0;
            neg = neg + (u + drift);
            if (neg > 0) neg = 0.0;
            // When either side crosses the threshold, one index is appended and both sums restart
            // from zero.
            if (pos > threshold || -neg > threshold) {
                append(i);
                pos = 0.0;
                neg = 0.0;
            }
        }
    }
    return cps;
}

// Each entry pairs a Python name with its routine and the parameter list declared by its QN_PARAMS
// line.
const function functions[] = {
    function("rolling_mean_1d", rolling_mean_1d, rolling_mean_args::list()),
    function("autocorrelation_1d", autocorrelation_1d, autocorrelation_args::list()),
    function("autocorrelation_function_1d", autocorrelation_function_1d, acf_args::list()),
    function("exponential_smoothing_1d", exponential_smoothing_1d, smoothing_args::list()),
    function("cusum_change_points_1d", cusum_change_points_1d, cusum_args::list()),
};

}  // namespace

QN_INTERPRETER_MODULE(_rollingwindow, "quillnest.math_tools", "Compiled routines for the hot paths of time-series code.",
                      functions)
