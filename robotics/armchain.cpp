// quillnest.robotics._armchain: rotation and transform conversions, forward
// kinematics and geometric Jacobians of one DH chain, on the interpreter-level frame.
#include "common/capi/numpy_api.hpp"
#include "common/capi/numpy_calls.hpp"

#include <cmath>

namespace {

using namespace qn::capi;

QN_ELEMENT_TYPE(DTYPE_t, double);
QN_ELEMENT_TYPE(ITYPE_t, std::int8_t);

// ---------------------------------------------------------------------------
// Conversions.

// Any array-like as a float64 (4, 4) array (the caller's own float64 array as
// is), bound to the caller's typed variable `m`.
ref as_transform(call& c, PyObject* T, array_var<DTYPE_t, 2>& m) {
    return c.internal("_as_transform", [&] {
        ref arr = asarray_f64(c, T);
        m.assign(arr.get());
        if (m.shape(0) != 4 || m.shape(1) != 4) raise_value_error("Expected a 4x4 transform");
        return arr;
    });
}

QN_PARAMS(quaternion_args, (q, object()));
QN_PARAMS(rotation_args, (R, object()));
QN_PARAMS(transform_args, (T, object()));
QN_PARAMS(points_args, (T, object()), (points, object()));

ref quaternion_to_matrix(call& c) {
    ref converted = asarray_f64(c, c.object(quaternion_args::q));
    // reshape(-1) of an exact one-dimensional ndarray is a view of the very elements,
    // which are only read here: they are read in place.
    const bool flat_already =
        PyArray_CheckExact(converted.get()) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(converted.get())) == 1;
    ref flat = flat_already ? ref::borrow(converted.get()) : flatten(converted.get());
    array_var<DTYPE_t, 1> q;
    q.assign(flat.get());
    if (q.shape(0) != 4) raise_value_error("Expected a 4-vector (w, x, y, z)");
    double w = q(0), x = q(1), y = q(2), z = q(3);
    const double norm2 = w * w + x * x + y * y + z * z;
    if (norm2 == 0.0) raise_value_error("Quaternion must be non-zero");
    ref out = new_f64(c, names::empty, {3, 3});
    array_var<DTYPE_t, 2, access::write> R;
    R.assign(out.get());
    require_extents(R, {3, 3});
    const double norm = std::sqrt(norm2);
    w /= norm, x /= norm, y /= norm, z /= norm;
    R.store(1.0 - 2.0 * (y * y + z * z), 0, 0);
    R.store(2.0 * (x * y - z * w), 0, 1);
    R.store(2.0 * (x * z + y * w), 0, 2);
    R.store(2.0 * (x * y + z * w), 1, 0);
    R.store(1.0 - 2.0 * (x * x + z * z), 1, 1);
    R.store(2.0 * (y * z - x * w), 1, 2);
    R.store(2.0 * (x * z - y * w), 2, 0);
    R.store(2.0 * (y * z + x * w), 2, 1);
    R.store(1.0 - 2.0 * (x * x + y * y), 2, 2);
    return out;
}

ref matrix_to_quaternion(call& c) {
    ref arr = asarray_f64(c, c.object(rotation_args::R));
    array_var<DTYPE_t, 2> R;
    R.assign(arr.get());
    if (R.shape(0) != 3 || R.shape(1) != 3) raise_value_error("Expected a 3x3 matrix");
    const double r00 = R(0, 0), r01 = R(0, 1), r02 = R(0, 2);
    const double r10 = R(1, 0), r11 = R(1, 1), r12 = R(1, 2);
    const double r20 = R(2, 0), r21 = R(2, 1), r22 = R(2, 2);
    const double tr = (r00 + r11) + r22;
    double w, x, y, z;
    // Strict comparisons: ties fall to the later branch; NaN takes the last one.
    if (tr > 0.0) {
        const double s = 2.0 * std::sqrt(tr + 1.0);
        w = 0.25 * s, x = (r21 - r12) / s, y = (r02 - r20) / s, z = (r10 - r01) / s;
    } else if (r00 > r11 && r00 > r22) {
        const double s = 2.0 * std::sqrt(((r00 + 1.0) - r11) - r22);
        w = (r21 - r12) / s, x = 0.25 * s, y = (r01 + r10) / s, z = (r02 + r20) / s;
    } else if (r11 > r22) {
        const double s = 2.0 * std::sqrt(((r11 + 1.0) - r00) - r22);
        w = (r02 - r20) / s, x = (r01 + r10) / s, y = 0.25 * s, z = (r12 + r21) / s;
    } else {
        const double s = 2.0 * std::sqrt(((r22 + 1.0) - r00) - r11);
        w = (r10 - r01) / s, x = (r02 + r20) / s, y = (r12 + r21) / s, z = 0.25 * s;
    }
    const double norm = std::sqrt(w * w + x * x + y * y + z * z);
    return array_f64(c, {w / norm, x / norm, y / norm, z / norm});
}

const interned k_arcsin("arcsin"), k_cos("cos"), k_arctan2("arctan2");

// An angle function of NumPy, called at Python level on Python floats.
double np_angle(call& c, const interned& fn, std::initializer_list<double> args, int line = __builtin_LINE()) {
    ref f = np_attr(c, fn, line);
    ref a0 = new_float(args.begin()[0], line);
    ref a1 = args.size() > 1 ? new_float(args.begin()[1], line) : ref();
    ref result = args.size() > 1 ? invoke(f.get(), {a0.get(), a1.get()}, line) : invoke(f.get(), {a0.get()}, line);
    const double v = PyFloat_AsDouble(result.get());
    if (v == -1.0 && PyErr_Occurred()) fail(line);
    return v;
}

ref matrix_to_euler(call& c) {
    ref arr = asarray_f64(c, c.object(rotation_args::R));
    array_var<DTYPE_t, 2> R;
    R.assign(arr.get());
    if (R.shape(0) != 3 || R.shape(1) != 3) raise_value_error("Expected a 3x3 matrix");
    const double r20 = R(2, 0);
    const double s = r20 > 1.0 ? -1.0 : (r20 < -1.0 ? 1.0 : -r20);
    const double pitch = np_angle(c, k_arcsin, {s});
    const double cy = np_angle(c, k_cos, {pitch});
    double roll, yaw;
    if (std::fabs(cy) > 1e-12) {
        roll = np_angle(c, k_arctan2, {R(2, 1), R(2, 2)});
        yaw = np_angle(c, k_arctan2, {R(1, 0), R(0, 0)});
    } else {
        // Gimbal lock: pitch at +-pi/2, yaw taken as 0.
        roll = np_angle(c, k_arctan2, {-R(1, 2), R(1, 1)});
        yaw = 0.0;
    }
    return array_f64(c, {roll, pitch, yaw});
}

ref invert_transform(call& c) {
    array_var<DTYPE_t, 2> T;
    ref arr = as_transform(c, c.object(transform_args::T), T);
    ref out = eye_f64(c, 4);
    array_var<DTYPE_t, 2, access::write> inv;
    inv.assign(out.get());
    require_extents(inv, {4, 4});
    // The transposed rotation and -R^T t; the bottom row stays the identity's.
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) inv.store(T(j, i), i, j);
    }
    for (int i = 0; i < 3; ++i) {
        inv.store(-(inv(i, 0) * T(0, 3) + inv(i, 1) * T(1, 3) + inv(i, 2) * T(2, 3)), i, 3);
    }
    return out;
}

ref transform_points(call& c) {
    using P = points_args;
    array_var<DTYPE_t, 2> T;
    ref arr = as_transform(c, c.object(P::T), T);
    ref pts = asarray_f64(c, c.object(P::points));
    const array_shape shape = ndarray_shape(pts.get());
    if (shape.ndim == 0 || shape.last != 3) raise_value_error("Points must have shape (..., 3)");
    ref minus_one = new_int(-1), three = new_int(3);
    ref flat_obj = method(pts.get(), names::reshape, {minus_one.get(), three.get()});
    array_var<DTYPE_t, 2> flat;
    flat.assign(flat_obj.get());
    const Py_ssize_t n = flat.shape(0);
    require_extents(flat, {n, 3});
    ref out = new_f64(c, names::empty, {n, 3});
    array_var<DTYPE_t, 2, access::write> o;
    o.assign(out.get());
    require_extents(o, {n, 3});
    for (Py_ssize_t k = 0; k < n; ++k) {
        const double px = flat(k, 0), py = flat(k, 1), pz = flat(k, 2);
        for (int r = 0; r < 3; ++r) o.store(T(r, 0) * px + T(r, 1) * py + T(r, 2) * pz + T(r, 3), k, r);
    }
    ref pts_shape = getattr(pts.get(), names::shape);
    return method(out.get(), names::reshape, {pts_shape.get()});
}

// ---------------------------------------------------------------------------
// DH chains: forward kinematics and geometric Jacobians.

// The parameters of the chain functions: the chain, q of one or two dimensions,
// base and tool; forward_kinematics_dh adds return_frames.
#define QN_CHAIN_PARAMS(Q_NDIM)                                                                              \
    (a, typed<DTYPE_t>(1)), (alpha, typed<DTYPE_t>(1)), (d, typed<DTYPE_t>(1)), (theta, typed<DTYPE_t>(1)),   \
        (joint_type, typed<ITYPE_t>(1)), (offset, typed<DTYPE_t>(1)), (q, typed<DTYPE_t>(Q_NDIM)),            \
        (base, object(none)), (tool, object(none))
QN_PARAMS(frames_args, QN_CHAIN_PARAMS(1), (return_frames, flag(true)));
QN_PARAMS(single_args, QN_CHAIN_PARAMS(1));
QN_PARAMS(batch_args, QN_CHAIN_PARAMS(2));
#undef QN_CHAIN_PARAMS

struct chain_view {
    strided<double, 1> a, alpha, d, theta, offset;
    strided<std::int8_t, 1> joint_type;
    Py_ssize_t n;  // the length of `a`
};

template <class P>
chain_view chain_of(const call& c) {
    chain_view ch;
    ch.a = c.array<DTYPE_t, 1>(P::a);
    ch.alpha = c.array<DTYPE_t, 1>(P::alpha);
    ch.d = c.array<DTYPE_t, 1>(P::d);
    ch.theta = c.array<DTYPE_t, 1>(P::theta);
    ch.joint_type = c.array<ITYPE_t, 1>(P::joint_type);
    ch.offset = c.array<DTYPE_t, 1>(P::offset);
    ch.n = ch.a.shape[0];
    return ch;
}

// Every array is read at indices 0..n-1 only, so all must hold n entries.
void require_chain_lengths(const chain_view& ch, int line = __builtin_LINE()) {
    const Py_ssize_t n = ch.n;
    if (ch.alpha.shape[0] != n || ch.d.shape[0] != n || ch.theta.shape[0] != n || ch.joint_type.shape[0] != n ||
        ch.offset.shape[0] != n) {
        raise_value_error("DH parameter arrays must have the same length", line);
    }
}

using mat_view = array_var<DTYPE_t, 2, access::write>;

// 4x4 row-major working matrices of the walk live in C locals; the arrays the
// functions return are written once the values are known.
struct mat4 {
    double m[16];
    double operator()(int i, int j) const { return m[4 * i + j]; }
};

template <class V>
mat4 load4(const V& v) {
    mat4 r;
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) r.m[4 * i + j] = v(i, j);
    }
    return r;
}

template <class V>
void store4(const mat4& from, const V& put) {
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) put(i, j, from.m[4 * i + j]);
    }
}

// Link transform Rz(theta) Tz(d) Tx(a) Rx(alpha), all sixteen entries; the joint
// value is added to the table value first and the offset last.
void link_transform(const chain_view& ch, Py_ssize_t i, double qi, mat4& A) {
    double th = ch.theta(i), delta = ch.d(i);
    if (ch.joint_type(i) == 0) {
        delta = (ch.d(i) + qi) + ch.offset(i);
    } else {
        th = (ch.theta(i) + qi) + ch.offset(i);
    }
    const double ct = std::cos(th), st = std::sin(th);
    const double al = ch.alpha(i), ca = std::cos(al), sa = std::sin(al);
    const double a = ch.a(i);
    double* m = A.m;
    m[0] = ct, m[1] = -st * ca, m[2] = st * sa, m[3] = a * ct;
    m[4] = st, m[5] = ct * ca, m[6] = -ct * sa, m[7] = a * st;
    m[8] = 0.0, m[9] = sa, m[10] = ca, m[11] = delta;
    m[12] = 0.0, m[13] = 0.0, m[14] = 0.0, m[15] = 1.0;
}

// out = A B, each entry summed over k = 0..3 in order; out is neither operand.
void matmul4(const mat4& A, const mat4& B, mat4& out) {
    for (int i = 0; i < 4; ++i) {
        const double a0 = A.m[4 * i], a1 = A.m[4 * i + 1], a2 = A.m[4 * i + 2], a3 = A.m[4 * i + 3];
        for (int j = 0; j < 4; ++j) out.m[4 * i + j] = a0 * B.m[j] + a1 * B.m[4 + j] + a2 * B.m[8 + j] + a3 * B.m[12 + j];
    }
}

// The running product T and its partner T_new: each product writes the partner,
// then the two exchange roles.
struct walk_state {
    mat4 bufs[2];
    mat4 A;
    int cur = 0;
    mat4& T() { return bufs[cur]; }
    void multiply(const mat4& B) {
        matmul4(bufs[cur], B, bufs[1 - cur]);
        cur = 1 - cur;
    }
    template <class QV>
    void link(const chain_view& ch, Py_ssize_t i, const QV& q_at) {
        link_transform(ch, i, q_at(i), A);
        multiply(A);
    }
};

// The base: the identity, or the caller's transform converted by NumPy; two
// dimensions required here, its 4x4 shape tested by the caller. Where NumPy's own
// eye would make the identity, nothing can see that array: none is made and
// base_arr stays empty, standing for the identity.
template <class P>
ref convert_base(call& c, array_var<DTYPE_t, 2>& base_arr) {
    if (c.is_none(P::base) && numpy_own(c, names::eye)) return ref();
    ref arr = c.is_none(P::base) ? eye_f64(c, 4) : asarray_f64(c, c.object(P::base));
    base_arr.assign(arr.get());
    return arr;
}

void require_base_shape(const array_var<DTYPE_t, 2>& base_arr, int line = __builtin_LINE()) {
    if (base_arr.empty()) return;
    if (base_arr.shape(0) != 4 || base_arr.shape(1) != 4) raise_value_error("Expected a 4x4 base transform", line);
}

mat4 base_values(const array_var<DTYPE_t, 2>& base_arr) {
    if (!base_arr.empty()) return load4(base_arr);
    mat4 identity{};
    for (int i = 0; i < 4; ++i) identity.m[5 * i] = 1.0;
    return identity;
}

// A working array that the walk never reads (it runs on C locals): made only where
// making it can be seen, through a `np` that is not NumPy's own.
ref unread_4x4(call& c, int line = __builtin_LINE()) {
    if (numpy_own(c, names::empty)) return ref();
    return new_f64(c, names::empty, {4, 4}, line);
}

// The optional tool, through _as_transform.
template <class P>
bool read_tool(call& c, mat4& tool) {
    if (c.is_none(P::tool)) return false;
    array_var<DTYPE_t, 2> tool_arr;
    ref arr = as_transform(c, c.object(P::tool), tool_arr);
    tool = load4(tool_arr);
    return true;
}

ref forward_kinematics_dh(call& c) {
    using P = frames_args;
    const chain_view ch = chain_of<P>(c);
    const strided<double, 1> q = c.array<DTYPE_t, 1>(P::q);
    const Py_ssize_t n = ch.n;
    array_var<DTYPE_t, 2> base_arr;
    ref base = convert_base<P>(c, base_arr);
    // The working arrays come from NumPy before the base's shape test; the products
    // run on C locals and the end transform is written to T_new.
    ref A = unread_4x4(c);
    ref T_new = new_f64(c, names::empty, {4, 4});
    require_base_shape(base_arr);
    // The private copy of the base is taken only once it is known to be 4x4.
    walk_state w;
    w.T() = base_values(base_arr);
    mat4 tool;
    const bool with_tool = read_tool<P>(c, tool);
    require_chain_lengths(ch);
    if (q.shape[0] != n) raise_value_error("q must have shape (n_joints,)");
    const bool return_frames = c.flag(P::return_frames);
    ref frames;
    array_var<DTYPE_t, 3, access::write> fv;
    auto put_frame = [&](Py_ssize_t k) { store4(w.T(), [&](int i, int j, double v) { fv.store(v, k, i, j); }); };
    if (return_frames) {
        frames = new_f64(c, names::empty, {checked_add(n, with_tool ? 2 : 1), 4, 4});
        fv.assign(frames.get());
        require_extents(fv, {n + (with_tool ? 2 : 1), 4, 4});
        put_frame(0);
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        w.link(ch, i, q);
        if (return_frames) put_frame(i + 1);
    }
    if (with_tool) {
        w.multiply(tool);
        if (return_frames) put_frame(n + 1);
    }
    // The end transform goes to a new array of the walk.
    mat_view end;
    end.assign(T_new.get());
    require_extents(end, {4, 4});
    store4(w.T(), [&](int i, int j, double v) { end.store(v, i, j); });
    if (!return_frames) return T_new;
    return own(PyTuple_Pack(2, T_new.get(), frames.get()));
}

// One row of a 2-D q as a 1-D accessor.
struct q_row {
    const strided<double, 2>& q;
    Py_ssize_t s;
    double operator()(Py_ssize_t i) const { return q(s, i); }
};

ref forward_kinematics_batch_dh(call& c) {
    using P = batch_args;
    const chain_view ch = chain_of<P>(c);
    const strided<double, 2> q = c.array<DTYPE_t, 2>(P::q);
    const Py_ssize_t n = ch.n, n_samples = q.shape[0];
    array_var<DTYPE_t, 2> base_arr;
    ref base = convert_base<P>(c, base_arr);
    ref output = new_f64(c, names::empty, {n_samples, 4, 4});
    require_base_shape(base_arr);
    mat4 tool;
    const bool with_tool = read_tool<P>(c, tool);
    if (q.shape[1] != n) raise_value_error("q must have shape (n_samples, n_joints)");
    require_chain_lengths(ch);
    if (n_samples == 0) return output;
    array_var<DTYPE_t, 3, access::write> out;
    out.assign(output.get());
    require_extents(out, {n_samples, 4, 4});
    const mat4 base_start = base_values(base_arr);
    walk_state w;
    for (Py_ssize_t s = 0; s < n_samples; ++s) {
        // Every sample starts from a fresh copy of the base values.
        w.cur = 0;
        w.T() = base_start;
        const q_row row{q, s};
        for (Py_ssize_t i = 0; i < n; ++i) w.link(ch, i, row);
        if (with_tool) w.multiply(tool);
        store4(w.T(), [&](int i, int j, double v) { out.store(v, s, i, j); });
    }
    return output;
}

// Walks one configuration recording the origin and z axis of the frame in front
// of every joint, then writes the Jacobian columns through `put(row, col, value)`.
template <class QV, class Put>
void jacobian_of(const chain_view& ch, const QV& q_at, walk_state& w, const mat4* tool, const mat_view& origins,
                 const mat_view& axes, Put&& put) {
    for (Py_ssize_t i = 0; i < ch.n; ++i) {
        const mat4& T = w.T();
        for (int r = 0; r < 3; ++r) {
            origins.store(T(r, 3), i, r);
            axes.store(T(r, 2), i, r);
        }
        w.link(ch, i, q_at);
    }
    if (tool) w.multiply(*tool);
    const double p0 = w.T()(0, 3), p1 = w.T()(1, 3), p2 = w.T()(2, 3);
    for (Py_ssize_t i = 0; i < ch.n; ++i) {
        const double o0 = origins(i, 0), o1 = origins(i, 1), o2 = origins(i, 2);
        const double z0 = axes(i, 0), z1 = axes(i, 1), z2 = axes(i, 2);
        if (ch.joint_type(i) != 0) {
            put(0, i, z1 * (p2 - o2) - z2 * (p1 - o1));
            put(1, i, z2 * (p0 - o0) - z0 * (p2 - o2));
            put(2, i, z0 * (p1 - o1) - z1 * (p0 - o0));
            put(3, i, z0);
            put(4, i, z1);
            put(5, i, z2);
        } else {
            put(0, i, z0);
            put(1, i, z1);
            put(2, i, z2);
            put(3, i, 0.0);
            put(4, i, 0.0);
            put(5, i, 0.0);
        }
    }
}

ref geometric_jacobian_dh(call& c) {
    using P = single_args;
    const chain_view ch = chain_of<P>(c);
    const strided<double, 1> q = c.array<DTYPE_t, 1>(P::q);
    const Py_ssize_t n = ch.n;
    array_var<DTYPE_t, 2> base_arr;
    ref base = convert_base<P>(c, base_arr);
    // As in forward_kinematics_dh: the working arrays come from NumPy, the walk runs on C locals.
    ref A = unread_4x4(c);
    ref T_new = unread_4x4(c);
    ref J = new_f64(c, names::zeros, {6, n});
    ref origins = new_f64(c, names::empty, {n, 3});
    ref axes = new_f64(c, names::empty, {n, 3});
    require_base_shape(base_arr);
    walk_state w;
    w.T() = base_values(base_arr);
    mat4 tool;
    const bool with_tool = read_tool<P>(c, tool);
    require_chain_lengths(ch);
    if (q.shape[0] != n) raise_value_error("q must have shape (n_joints,)");
    mat_view J_view, origins_view, axes_view;
    J_view.assign(J.get());
    origins_view.assign(origins.get());
    axes_view.assign(axes.get());
    require_extents(J_view, {6, n});
    require_extents(origins_view, {n, 3});
    require_extents(axes_view, {n, 3});
    jacobian_of(ch, q, w, with_tool ? &tool : nullptr, origins_view, axes_view,
                [&](int r, Py_ssize_t i, double v) { J_view.store(v, r, i); });
    return J;
}

ref geometric_jacobian_batch_dh(call& c) {
    using P = batch_args;
    const chain_view ch = chain_of<P>(c);
    const strided<double, 2> q = c.array<DTYPE_t, 2>(P::q);
    const Py_ssize_t n = ch.n, n_samples = q.shape[0];
    array_var<DTYPE_t, 2> base_arr;
    ref base = convert_base<P>(c, base_arr);
    ref output = new_f64(c, names::empty, {n_samples, 6, n});
    ref origins = new_f64(c, names::empty, {n, 3});
    ref axes = new_f64(c, names::empty, {n, 3});
    require_base_shape(base_arr);
    mat4 tool;
    const bool with_tool = read_tool<P>(c, tool);
    if (q.shape[1] != n) raise_value_error("q must have shape (n_samples, n_joints)");
    require_chain_lengths(ch);
    // A jointless chain's Jacobians are empty whatever the number of samples:
    // nothing to walk, however many rows q declares.
    if (n_samples == 0 || n == 0) return output;
    array_var<DTYPE_t, 3, access::write> out;
    out.assign(output.get());
    mat_view origins_view, axes_view;
    origins_view.assign(origins.get());
    axes_view.assign(axes.get());
    require_extents(out, {n_samples, 6, n});
    require_extents(origins_view, {n, 3});
    require_extents(axes_view, {n, 3});
    const mat4 base_start = base_values(base_arr);
    walk_state w;
    for (Py_ssize_t s = 0; s < n_samples; ++s) {
        w.cur = 0;
        w.T() = base_start;
        jacobian_of(ch, q_row{q, s}, w, with_tool ? &tool : nullptr, origins_view, axes_view,
                    [&](int r, Py_ssize_t i, double v) { out.store(v, s, r, i); });
    }
    return output;
}

const function functions[] = {
    function("quaternion_to_matrix", quaternion_to_matrix, quaternion_args::list()),
    function("matrix_to_quaternion", matrix_to_quaternion, rotation_args::list()),
    function("matrix_to_euler", matrix_to_euler, rotation_args::list()),
    function("invert_transform", invert_transform, transform_args::list()),
    function("transform_points", transform_points, points_args::list()),
    function("forward_kinematics_dh", forward_kinematics_dh, frames_args::list(),
             "Compute forward kinematics for packed DH parameters."),
    function("forward_kinematics_batch_dh", forward_kinematics_batch_dh, batch_args::list(),
             "Compute end-effector transforms for a batch of DH configurations."),
    function("geometric_jacobian_dh", geometric_jacobian_dh, single_args::list(),
             "Compute the geometric Jacobian for packed DH parameters."),
    function("geometric_jacobian_batch_dh", geometric_jacobian_batch_dh, batch_args::list(),
             "Compute geometric Jacobians for a batch of DH configurations."),
};

}  // namespace

QN_INTERPRETER_MODULE(_armchain, "quillnest.robotics", "Accelerated routines for the hot paths of robotics kinematics.",
                      functions)
