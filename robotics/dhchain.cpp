// quillnest.robotics._dhchain: forward kinematics, chain positions and geometric
// Jacobians of one DH chain over a batch of configurations.
#include "common/batch.hpp"
#include "common/parallel_rows.hpp"
#include "robotics/dh_chain.hpp"

#include <vector>

namespace {

// Walks the rows in pairs through chain_transform_rows<2>, so the two chains of products
// interleave, and walks a leftover odd row alone; each sample's 4x4 end transform goes to out + 16
// s. For begin = 3 and end = 8, the pairs are (3, 4) and (5, 6), then row 7 runs alone.
QN_ROW_KERNEL void forward_kinematics_rows(const qn::dh::chain& links, const double* q, const qn::Transform& base,
                                           const qn::Transform* tool, double* out, ssize begin, ssize end) noexcept {
    const ssize n = links.n_joints;
    ssize s = begin;
    for (; s + 1 < end; s += 2) {
        const double* q_rows[2] = {q + s * n, q + (s + 1) * n};
        double* ends[2] = {out + 16 * s, out + 16 * (s + 1)};
        qn::dh::chain_transform_rows<2>(links, q_rows, base, tool, ends);
    }
    if (s < end) qn::dh::chain_transform(links, q + s * n, base, tool, out + 16 * s);
}

// Jacobians of rows [begin, end); origins and z_axes are the chunk's scratch (2 rows of n x 3 each).
QN_ROW_KERNEL void jacobian_rows(const qn::dh::chain& links, const double* q, const qn::Transform& base,
                                 const qn::Transform* tool, double* origins, double* z_axes, double* out, ssize begin,
                                 ssize end) noexcept {
    const ssize n = links.n_joints;
    double end_transforms[2][16];
    double* ends[2] = {end_transforms[0], end_transforms[1]};
    // The scratch holds two rows of n x 3, so slot 1 begins 3 n values after slot 0. Every pair
    // overwrites what the pair before it recorded.
    double* o[2] = {origins, origins + 3 * n};
    double* z[2] = {z_axes, z_axes + 3 * n};
    auto columns = [&](ssize s, int r) {
        // The end point p is the translation column (entries 3, 7, 11) of the end transform, which
        // already includes the tool when one is given. The Jacobian therefore refers to the tool
        // point.
        const double p[3] = {end_transforms[r][3], end_transforms[r][7], end_transforms[r][11]};
        // Each sample's 6 x n Jacobian starts at out + 6 n s. Its columns come from the frames
        // recorded before each joint acts.
        qn::dh::jacobian_columns(links, o[r], z[r], p, out + 6 * n * s);
    };
    ssize s = begin;
    for (; s + 1 < end; s += 2) {
        const double* q_rows[2] = {q + s * n, q + (s + 1) * n};
        qn::dh::chain_transform_rows<2>(links, q_rows, base, tool, ends, o, z);
        columns(s, 0);
        columns(s + 1, 1);
    }
    if (s < end) {
        qn::dh::chain_transform(links, q + s * n, base, tool, ends[0], o[0], z[0]);
        columns(s, 0);
    }
}

// Chain points of rows [begin, end), n_points per row, written straight into out.
QN_ROW_KERNEL void positions_rows(const qn::dh::chain& links, const double* q, const qn::Transform& base,
                                  const qn::Transform* tool, ssize n_points, double* out, ssize begin,
                                  ssize end) noexcept {
    const ssize n = links.n_joints;
    // The walk always writes an end transform, so these two are kept only to receive it. The
    // points themselves go straight into out.
    double end_transforms[2][16];
    double* ends[2] = {end_transforms[0], end_transforms[1]};
    ssize s = begin;
    for (; s + 1 < end; s += 2) {
        const double* q_rows[2] = {q + s * n, q + (s + 1) * n};
        double* points[2] = {out + 3 * n_points * s, out + 3 * n_points * (s + 1)};
        qn::dh::chain_transform_rows<2>(links, q_rows, base, tool, ends, nullptr, nullptr, points);
    }
    // chain_transform takes its outputs as single pointers. A null pointer leaves the frame
    // origins and z axes unrecorded.
    if (s < end) qn::dh::chain_transform(links, q + s * n, base, tool, ends[0], nullptr, nullptr, out + 3 * n_points * s);
}

// What every function reads first, in this order: the chain and the batch,
// the base, then the optional tool. Reading a transform other than None may run
// its __array__, so the arrays are checked again after it.
struct dh_call {
    qn::dh::batch in;
    qn::Transform base;
    qn::optional_transform tool;
};

// The chain and q are checked before the base and tool are read. Any error in the arrays is
// therefore reported first.
dh_call read_call(const qn::dh::chain_args& args, py::handle base, py::handle tool) {
    const qn::dh::batch in = qn::dh::validate_inputs(args);
    const qn::Transform base_t = qn::read_transform(base, "base");
    // Only a transform other than None can run Python code while it is read. The arrays are
    // checked again only in that case.
    if (!base.is_none()) qn::dh::require_unchanged(args);
    const qn::optional_transform tool_t = qn::read_optional_transform(tool, "tool");
    if (tool_t.given) qn::dh::require_unchanged(args);
    return {in, base_t, tool_t};
}

// The link angles tabulated once, then the rows spread with the lock released,
// each chunk in the scratch make_scratch() gives it.
template <class MakeScratch, class RangeFn>
void over_rows(dh_call& c, const MakeScratch& make_scratch, const RangeFn& range_fn) {
    // The chain's sin_alpha and cos_alpha point into this table. The table must outlive the
    // parallel run, and it is freed when over_rows returns.
    std::vector<double> alpha_table;
    qn::dh::tabulate_alpha(c.in.links, alpha_table);
    // The table is filled while the lock is still held. The lock stays released until the end of
    // this scope, so it covers every chunk of parallel_rows.
    qn::release_gil nogil;
    qn::parallel_rows(c.in.n_samples, c.in.links.n_joints, make_scratch, range_fn);
}

// The frames recorded by the walks of two rows, n_joints x 3 each.
struct jacobian_scratch {
    // Each buffer holds 6 n values, which is room for the two rows that jacobian_rows walks
    // together.
    qn::chunk_buffer<double> origins, z_axes;
};

py::array_t<double> forward_kinematics_batch_dh(const f64_in& a, const f64_in& alpha, const f64_in& d,
                                                const f64_in& theta, const i8_in& joint_type, const f64_in& offset,
                                                const f64_in& q, py::object base, py::object tool) {
    dh_call c = read_call({a, alpha, d, theta, joint_type, offset, q}, base, tool);
    // The result is allocated before any row runs. Each row of the kernel fills exactly its 16
    // values.
    auto result = qn::new_array<double>({c.in.n_samples, 4, 4});
    double* out = qn::mutable_data(result);
    over_rows(c, qn::without_scratch, [&](qn::no_scratch&, ssize begin, ssize end) noexcept {
        forward_kinematics_rows(c.in.links, c.in.q, c.base, c.tool.get(), out, begin, end);
    });
    return result;
}

py::array_t<double> geometric_jacobian_batch_dh(const f64_in& a, const f64_in& alpha, const f64_in& d,
                                                const f64_in& theta, const i8_in& joint_type, const f64_in& offset,
                                                const f64_in& q, py::object base, py::object tool) {
    dh_call c = read_call({a, alpha, d, theta, joint_type, offset, q}, base, tool);
    const ssize n = c.in.links.n_joints;
    // The shape is (n_samples, 6, n_joints). Each sample's Jacobian is 6 rows of n values,
    // row-major.
    auto result = qn::new_array<double>({c.in.n_samples, 6, n});
    double* out = qn::mutable_data(result);
    // With no joints the result has no elements, so no scratch is made and no row is walked.
    if (n == 0) return result;  // nothing to write, however many samples q claims
    const auto make_scratch = [n] {
        return jacobian_scratch{qn::chunk_buffer<double>(6 * n), qn::chunk_buffer<double>(6 * n)};
    };
    over_rows(c, make_scratch, [&](jacobian_scratch& s, ssize begin, ssize end) noexcept {
        jacobian_rows(c.in.links, c.in.q, c.base, c.tool.get(), s.origins.data(), s.z_axes.data(), out, begin, end);
    });
    return result;
}

py::array_t<double> chain_positions_batch_dh(const f64_in& a, const f64_in& alpha, const f64_in& d, const f64_in& theta,
                                             const i8_in& joint_type, const f64_in& offset, const f64_in& q,
                                             py::object base, py::object tool) {
    dh_call c = read_call({a, alpha, d, theta, joint_type, offset, q}, base, tool);
    // There is one point per joint frame, plus the end frame, plus the tool point when a tool is
    // given. For example, 6 joints with a tool give 8 points per sample.
    const ssize n_points = c.in.links.n_joints + 1 + (c.tool.given ? 1 : 0);
    auto result = qn::new_array<double>({c.in.n_samples, n_points, 3});
    double* out = qn::mutable_data(result);
    over_rows(c, qn::without_scratch, [&](qn::no_scratch&, ssize begin, ssize end) noexcept {
        // Each row writes exactly its n_points points.
        positions_rows(c.in.links, c.in.q, c.base, c.tool.get(), n_points, out, begin, end);
    });
    return result;
}

}  // namespace

// All three functions share the same argument list and the same read_call, differing only in the
// kernel they run.
PYBIND11_MODULE(_dhchain, m) {
    qn::look_up_numpy_api();
    m.doc() = "Accelerated batched Denavit-Hartenberg kinematics: forward kinematics, chain positions and geometric "
              "Jacobians over many configurations.";
// The base and tool default to None, which read_transform and read_optional_transform accept.
#define QN_DH_ARGS "a"_a, "alpha"_a, "d"_a, "theta"_a, "joint_type"_a, "offset"_a, "q"_a, "base"_a = py::none(), \
                   "tool"_a = py::none()
    m.def("forward_kinematics_batch_dh", &forward_kinematics_batch_dh, QN_DH_ARGS);
    m.def("geometric_jacobian_batch_dh", &geometric_jacobian_batch_dh, QN_DH_ARGS);
    m.def("chain_positions_batch_dh", &chain_positions_batch_dh, QN_DH_ARGS);
#undef QN_DH_ARGS
}
