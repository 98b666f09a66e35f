// quillnest.robotics._armchain: rotation and transform conversions, forward
// kinematics and geometric Jacobians of one DH chain, on the interpreter-level frame.
#include "common/capi/frame.hpp"

#include <cmath>

namespace {

using namespace qn::capi;
using namespace qn::capi::params;

QN_ELEMENT_TYPE(DTYPE_t, double);
QN_ELEMENT_TYPE(ITYPE_t, std::int8_t);

// ---------------------------------------------------------------------------
// Conversions.

// Any array-like as a float64 (4, 4) array (the caller's own float64 array as is).
ref as_transform(call& c, PyObject* T) {
    return c.internal("_as_transform", [&] {
        ref arr = asarray_f64(c, T);
        array_var<DTYPE_t, 2> m;
        m.assign(arr.get());
        if (m.shape(0) != 4 || m.shape(1) != 4) raise_value_error("Expected a 4x4 transform");
        return arr;
    });
}

ref quaternion_to_matrix(call& c) {
    ref converted = asarray_f64(c, c.object(0));
    ref minus_one = new_int(-1);
    ref flat = method(converted.get(), names::reshape, {minus_one.get()});
    array_var<DTYPE_t, 1> q;
    q.assign(flat.get());
    if (q.shape(0) != 4) raise_value_error("Expected a 4-vector (w, x, y, z)");
    double w = q(0), x = q(1), y = q(2), z = q(3);
    const double norm2 = w * w + x * x + y * y + z * z;
    if (norm2 == 0.0) raise_value_error("Quaternion must be non-zero");
    ref out = new_f64(c, names::empty, {3, 3});
    array_var<DTYPE_t, 2, access::write> R;
    R.assign(out.get());
    const double norm = std::sqrt(norm2);
    w /= norm, x /= norm, y /= norm, z /= norm;
    R.at(0, 0) = 1.0 - 2.0 * (y * y + z * z);
    R.at(0, 1) = 2.0 * (x * y - z * w);
    R.at(0, 2) = 2.0 * (x * z + y * w);
    R.at(1, 0) = 2.0 * (x * y + z * w);
    R.at(1, 1) = 1.0 - 2.0 * (x * x + z * z);
    R.at(1, 2) = 2.0 * (y * z - x * w);
    R.at(2, 0) = 2.0 * (x * z - y * w);
    R.at(2, 1) = 2.0 * (y * z + x * w);
    R.at(2, 2) = 1.0 - 2.0 * (x * x + y * y);
    return out;
}

ref invert_transform(call& c) {
    ref arr = as_transform(c, c.object(0));
    array_var<DTYPE_t, 2> T;
    T.assign(arr.get());
    ref out = eye_f64(c, 4);
    array_var<DTYPE_t, 2, access::write> inv;
    inv.assign(out.get());
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) inv.at(i, j) = T(j, i);
    }
    for (int i = 0; i < 3; ++i) {
        inv.at(i, 3) = -(inv(i, 0) * T(0, 3) + inv(i, 1) * T(1, 3) + inv(i, 2) * T(2, 3));
    }
    return out;
}

const function functions[] = {
    function("quaternion_to_matrix", quaternion_to_matrix, {object("q")}),
    function("invert_transform", invert_transform, {object("T")}),
};

}  // namespace

QN_INTERPRETER_MODULE(_armchain, "quillnest.robotics", "Accelerated routines for the hot paths of robotics kinematics.",
                      functions)
