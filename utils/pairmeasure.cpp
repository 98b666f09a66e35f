// quillnest.utils._pairmeasure: one distance between two vectors given as
// array-likes, returned as a Python float. Both inputs are flattened in row-major
// order, so only their element counts must agree.
#include "common/capi/frame.hpp"
#include "common/capi/numpy_api.hpp"
#include "common/capi/numpy_calls.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

using namespace qn::capi;

QN_ELEMENT_TYPE(DTYPE_t, double);

QN_PARAMS(pair_args, (a, object()), (b, object()));
QN_PARAMS(minkowski_args, (a, object()), (b, object()), (p, float64(2.0)));
QN_PARAMS(mahalanobis_args, (a, object()), (b, object()), (VI, object(none)));

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// IEEE maxNum: a denominator below 1e-12, or NaN, becomes 1e-12.
inline double floored(double x) { return std::fmax(x, 1e-12); }

void require_same_count(Py_ssize_t na, Py_ssize_t nb, int line = __builtin_LINE()) {
    if (na != nb) raise_value_error("a and b must have the same shape", line);
}

// np.asarray(x, dtype=np.float64).reshape(-1) of both inputs, a converted
// completely before b is touched; read in place through their strides.
class flat_pair {
public:
    flat_pair(const call& c, PyObject* a, PyObject* b, int line = __builtin_LINE()) {
        a_obj_ = asarray_flat_f64(c, a, line);
        A_.assign(a_obj_.get(), line);
        b_obj_ = asarray_flat_f64(c, b, line);
        B_.assign(b_obj_.get(), line);
    }
    Py_ssize_t size() const noexcept { return A_.shape(0); }
    void require_same_count(int line = __builtin_LINE()) const { ::require_same_count(A_.shape(0), B_.shape(0), line); }

    // step(A[i], B[i]) for i ascending.
    template <class Step>
    void each(Step&& step) const {
        const strided<double, 1> A = A_.view(), B = B_.view();
        const Py_ssize_t n = A.shape[0];
        for (Py_ssize_t i = 0; i < n; ++i) step(A(i), B(i));
    }
    strided<double, 1> a() const noexcept { return A_.view(); }
    strided<double, 1> b() const noexcept { return B_.view(); }

private:
    ref a_obj_, b_obj_;
    array_var<DTYPE_t, 1> A_, B_;
};

// ---------------------------------------------------------------------------
// The float distances: one pass in index order, every step rounded to float64.

ref euclidean_distance(call& c) {
    using P = pair_args;
    flat_pair v(c, c.object(P::a), c.object(P::b));
    v.require_same_count();
    double acc = 0.0;
    v.each([&](double x, double y) {
        const double t = x - y;
        acc += t * t;
    });
    return new_float(std::sqrt(acc));
}

ref manhattan_distance(call& c) {
    using P = pair_args;
    flat_pair v(c, c.object(P::a), c.object(P::b));
    v.require_same_count();
    double acc = 0.0;
    v.each([&](double x, double y) { acc += std::fabs(x - y); });
    return new_float(acc);
}

ref minkowski_distance(call& c) {
    using P = minkowski_args;
    const double p = c.f64(P::p);
    flat_pair v(c, c.object(P::a), c.object(P::b));
    if (p <= 0.0) raise_value_error("p must be positive");
    v.require_same_count();
    if (p == inf) {
        // The limit of the p-norm: the largest difference; a NaN difference makes it NaN.
        double best = 0.0;
        bool undefined = false;
        v.each([&](double x, double y) {
            const double t = std::fabs(x - y);
            if (t != t) undefined = true;
            else if (t > best) best = t;
        });
        return new_float(undefined ? nan : best);
    }
    double acc = 0.0;
    v.each([&](double x, double y) { acc += std::pow(std::fabs(x - y), p); });
    return new_float(std::pow(acc, 1.0 / p));
}

ref chebyshev_distance(call& c) {
    using P = pair_args;
    flat_pair v(c, c.object(P::a), c.object(P::b));
    v.require_same_count();
    double best = 0.0;
    v.each([&](double x, double y) {
        const double t = std::fabs(x - y);
        if (t > best) best = t;  // a NaN difference never compares greater
    });
    return new_float(best);
}

ref cosine_distance(call& c) {
    using P = pair_args;
    flat_pair v(c, c.object(P::a), c.object(P::b));
    v.require_same_count();
    double dot = 0.0, an2 = 0.0, bn2 = 0.0;
    v.each([&](double x, double y) {
        dot += x * y;
        an2 += x * x;
        bn2 += y * y;
    });
    return new_float(1.0 - dot / floored(std::sqrt(an2) * std::sqrt(bn2)));
}

ref canberra_distance(call& c) {
    using P = pair_args;
    flat_pair v(c, c.object(P::a), c.object(P::b));
    v.require_same_count();
    double acc = 0.0;
    v.each([&](double x, double y) { acc += std::fabs(x - y) / floored(std::fabs(x) + std::fabs(y)); });
    return new_float(acc);
}

ref bray_curtis_distance(call& c) {
    using P = pair_args;
    flat_pair v(c, c.object(P::a), c.object(P::b));
    v.require_same_count();
    double num = 0.0, den = 0.0;
    v.each([&](double x, double y) {
        num += std::fabs(x - y);
        den += std::fabs(x + y);
    });
    return new_float(num / floored(den));
}

// ---------------------------------------------------------------------------
// Hamming and Jaccard compare elements as the arrays give them.

// An array variable without element type: the element count of an ndarray.
Py_ssize_t element_count(PyObject* arr, int line = __builtin_LINE()) {
    return ndarray_shape(arr, line).size;
}

// A flat exact ndarray of n elements whose own indexing gives plain NumPy
// scalars: its elements can be compared where they lie, with the same outcome.
PyArrayObject* plain_flat(PyObject* obj, Py_ssize_t n) {
    if (!PyArray_CheckExact(obj)) return nullptr;
    auto* a = reinterpret_cast<PyArrayObject*>(obj);
    if (PyArray_NDIM(a) != 1 || PyArray_DIM(a, 0) != n || !PyArray_ISNOTSWAPPED(a)) return nullptr;
    return a;
}

// A bool element as NumPy's scalar reads it: any nonzero byte is True, so the
// bytes 1 and 2 (a uint8 array viewed as bool) hold equal elements.
struct truth_byte {
    unsigned char byte;
    bool operator!=(const truth_byte& o) const noexcept { return (byte != 0) != (o.byte != 0); }
};

template <class T>
double count_unequal(PyArrayObject* a, PyArrayObject* b, Py_ssize_t n) {
    const char* pa = PyArray_BYTES(a);
    const char* pb = PyArray_BYTES(b);
    const Py_ssize_t sa = PyArray_STRIDE(a, 0), sb = PyArray_STRIDE(b, 0);
    double mismatches = 0.0;
    for (Py_ssize_t j = 0; j < n; ++j) {
        T x, y;
        std::memcpy(&x, pa + j * sa, sizeof x);
        std::memcpy(&y, pb + j * sb, sizeof y);
        if (x != y) mismatches += 1.0;  // IEEE: NaN is unequal to everything
    }
    return mismatches;
}

// Mismatches of two flat arrays of one NumPy numeric type compared in place, or
// -1 when the element type needs the interpreter's comparison.
double unequal_in_place(PyObject* a_flat, PyObject* b_flat, Py_ssize_t n) {
    PyArrayObject* a = plain_flat(a_flat, n);
    PyArrayObject* b = plain_flat(b_flat, n);
    if (!a || !b || PyArray_TYPE(a) != PyArray_TYPE(b)) return -1.0;
    switch (PyArray_TYPE(a)) {
        case NPY_DOUBLE: return count_unequal<double>(a, b, n);
        case NPY_FLOAT: return count_unequal<float>(a, b, n);
        case NPY_LONG: return count_unequal<long>(a, b, n);
        case NPY_LONGLONG: return count_unequal<long long>(a, b, n);
        case NPY_INT: return count_unequal<int>(a, b, n);
        case NPY_BOOL: return count_unequal<truth_byte>(a, b, n);
        default: return -1.0;
    }
}

ref hamming_distance(call& c) {
    using P = pair_args;
    ref AA = asarray(c, c.object(P::a));
    const Py_ssize_t n = element_count(AA.get());
    ref BB = asarray(c, c.object(P::b));
    const Py_ssize_t nb = element_count(BB.get());
    ref AA_flat = flatten(AA.get());
    element_count(AA_flat.get());
    ref BB_flat = flatten(BB.get());
    element_count(BB_flat.get());
    require_same_count(n, nb);
    double acc = unequal_in_place(AA_flat.get(), BB_flat.get(), n);
    if (acc < 0.0) {
        acc = 0.0;
        for (Py_ssize_t j = 0; j < n; ++j) {
            ref x = own(PySequence_GetItem(AA_flat.get(), j));
            ref y = own(PySequence_GetItem(BB_flat.get(), j));
            ref unequal = own(PyObject_RichCompare(x.get(), y.get(), Py_NE));
            if (truth(unequal.get())) acc += 1.0;
        }
    }
    return new_float(acc / static_cast<double>(n));
}

// True where a flat bool array of n elements holds a nonzero byte; read in
// place when it is a plain bool array, else element by element by truth value.
class truth_pattern {
public:
    truth_pattern(PyObject* flat, Py_ssize_t n) : flat_(flat) {
        PyArrayObject* a = plain_flat(flat, n);
        if (a && PyArray_TYPE(a) == NPY_BOOL) {
            bytes_ = PyArray_BYTES(a);
            stride_ = PyArray_STRIDE(a, 0);
        }
    }
    bool in_place() const noexcept { return bytes_ != nullptr; }
    // Item by item from here on.
    void by_items() noexcept { bytes_ = nullptr; }
    bool operator[](Py_ssize_t j) const {
        if (bytes_) return bytes_[j * stride_] != 0;
        ref item = own(PySequence_GetItem(flat_, j));
        return truth(item.get());
    }

private:
    PyObject* flat_;
    const char* bytes_ = nullptr;
    Py_ssize_t stride_ = 0;
};

ref jaccard_distance(call& c) {
    using P = pair_args;
    ref a_arr = asarray(c, c.object(P::a));
    ref AA = method(a_arr.get(), names::astype, {reinterpret_cast<PyObject*>(&PyBool_Type)});
    const Py_ssize_t n = element_count(AA.get());
    ref b_arr = asarray(c, c.object(P::b));
    ref BB = method(b_arr.get(), names::astype, {reinterpret_cast<PyObject*>(&PyBool_Type)});
    const Py_ssize_t nb = element_count(BB.get());
    ref AA_flat = flatten(AA.get());
    element_count(AA_flat.get());
    ref BB_flat = flatten(BB.get());
    element_count(BB_flat.get());
    require_same_count(n, nb);
    truth_pattern x(AA_flat.get(), n), y(BB_flat.get(), n);
    // The other's item access may run Python code that frees or reshapes the
    // memory one of them would read in place: in place only when both are.
    if (!x.in_place() || !y.in_place()) {
        x.by_items();
        y.by_items();
    }
    double inter = 0.0, uni = 0.0;
    for (Py_ssize_t j = 0; j < n; ++j) {
        const bool tx = x[j];
        const bool ty = y[j];
        if (tx && ty) inter += 1.0;
        if (tx || ty) uni += 1.0;
    }
    return new_float((uni - inter) / floored(uni));
}

// ---------------------------------------------------------------------------
// Mahalanobis: sqrt(diff . (VI diff)), row by row of VI, no clamp.

ref mahalanobis_distance(call& c) {
    using P = mahalanobis_args;
    flat_pair v(c, c.object(P::a), c.object(P::b));
    const Py_ssize_t d = v.size();
    array_var<DTYPE_t, 1, access::write> diff;
    ref diff_arr = make_array(c, diff, names::empty, {d}, dtype::f64);
    array_var<DTYPE_t, 1, access::write> tmp;
    ref tmp_arr = make_array(c, tmp, names::empty, {d}, dtype::f64);
    v.require_same_count();
    const strided<double, 1> A = v.a(), B = v.b(), dv = diff.view(), tv = tmp.view();
    if (c.is_none(P::VI)) {
        // The identity without building it: the Euclidean sum, except that an
        // infinite difference meets the identity's zeros (0 * inf is NaN) once
        // there is more than one feature.
        double acc = 0.0;
        bool infinite = false;
        for (Py_ssize_t i = 0; i < d; ++i) {
            const double t = A(i) - B(i);
            dv.store(t, i);
            infinite = infinite || std::isinf(t);
            acc += t * t;
        }
        return new_float(infinite && d >= 2 ? nan : std::sqrt(acc));
    }
    ref VI_arr = asarray_f64(c, c.object(P::VI));
    array_var<DTYPE_t, 2> VI_mat;
    VI_mat.assign(VI_arr.get());
    if (VI_mat.shape(0) != VI_mat.shape(1)) raise_value_error("VI must be a square matrix");
    if (VI_mat.shape(0) != d) raise_value_error("VI must match the number of features");
    const strided<double, 2> M = VI_mat.view();
    for (Py_ssize_t i = 0; i < d; ++i) dv.store(A(i) - B(i), i);
    for (Py_ssize_t i = 0; i < d; ++i) {
        double row = 0.0;
        for (Py_ssize_t j = 0; j < d; ++j) row += M(i, j) * dv(j);
        tv.store(row, i);
    }
    double acc = 0.0;
    for (Py_ssize_t i = 0; i < d; ++i) acc += dv(i) * tv(i);
    return new_float(std::sqrt(acc));
}

const function functions[] = {
    function("euclidean_distance", euclidean_distance, pair_args::list()),
    function("manhattan_distance", manhattan_distance, pair_args::list()),
    function("minkowski_distance", minkowski_distance, minkowski_args::list()),
    function("chebyshev_distance", chebyshev_distance, pair_args::list()),
    function("cosine_distance", cosine_distance, pair_args::list()),
    function("hamming_distance", hamming_distance, pair_args::list()),
    function("jaccard_distance", jaccard_distance, pair_args::list()),
    function("mahalanobis_distance", mahalanobis_distance, mahalanobis_args::list()),
    function("canberra_distance", canberra_distance, pair_args::list()),
    function("bray_curtis_distance", bray_curtis_distance, pair_args::list()),
};

}  // namespace

QN_INTERPRETER_MODULE(_pairmeasure, "quillnest.utils",
                      "Fast routines for the hot paths of scalar and vector distance computations.", functions)
