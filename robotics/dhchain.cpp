// quillnest.robotics._dhchain: forward kinematics, chain positions and geometric
// Jacobians of one DH chain over a batch of configurations.
#include "common/batch.hpp"
#include "common/parallel_rows.hpp"
#include "robotics/dh_chain.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using qn::f64_in;
using qn::i8_in;
using qn::ssize;

namespace {

struct tool_arg {
    qn::Transform tool;
    bool given;
};

tool_arg read_tool(py::handle tool) {
    const bool given = !tool.is_none();
    return {qn::read_transform(tool, "tool"), given};
}

py::array_t<double> forward_kinematics_batch_dh(f64_in a, f64_in alpha, f64_in d, f64_in theta, i8_in joint_type,
                                                f64_in offset, f64_in q, py::object base, py::object tool) {
    qn::dh::batch in = qn::dh::validate_inputs({a, alpha, d, theta, joint_type, offset, q});
    const qn::Transform base_t = qn::read_transform(base, "base");
    const tool_arg t = read_tool(tool);
    auto result = qn::new_array<double>({in.n_samples, 4, 4});
    double* out = qn::mutable_data(result);
    std::vector<double> alpha_table;
    {
        qn::release_gil nogil;
        qn::dh::tabulate_alpha(in.links, alpha_table);
        qn::parallel_rows(in.n_samples, in.links.n_joints, [&](ssize begin, ssize end) {
            for (ssize s = begin; s < end; ++s) {
                qn::dh::chain_transform(in.links, in.q + s * in.links.n_joints, base_t, t.given ? &t.tool : nullptr,
                                        out + 16 * s);
            }
        });
    }
    return result;
}

py::array_t<double> geometric_jacobian_batch_dh(f64_in a, f64_in alpha, f64_in d, f64_in theta, i8_in joint_type,
                                                f64_in offset, f64_in q, py::object base, py::object tool) {
    qn::dh::batch in = qn::dh::validate_inputs({a, alpha, d, theta, joint_type, offset, q});
    const qn::Transform base_t = qn::read_transform(base, "base");
    const tool_arg t = read_tool(tool);
    const ssize n = in.links.n_joints;
    auto result = qn::new_array<double>({in.n_samples, 6, n});
    double* out = qn::mutable_data(result);
    if (n == 0) return result;  // nothing to write, however many samples q claims
    std::vector<double> alpha_table;
    {
        qn::release_gil nogil;
        qn::dh::tabulate_alpha(in.links, alpha_table);
        qn::parallel_rows(in.n_samples, n, [&](ssize begin, ssize end) {
            // Scratch once per chunk: the frames recorded by one walk.
            std::vector<double> origins(static_cast<std::size_t>(3 * n), 0.0), z_axes(origins);
            double end_transform[16];
            for (ssize s = begin; s < end; ++s) {
                qn::dh::chain_transform(in.links, in.q + s * n, base_t, t.given ? &t.tool : nullptr, end_transform,
                                        origins.data(), z_axes.data());
                const double p[3] = {end_transform[3], end_transform[7], end_transform[11]};
                qn::dh::jacobian_columns(in.links, origins.data(), z_axes.data(), p, out + 6 * n * s);
            }
        });
    }
    return result;
}

py::array_t<double> chain_positions_batch_dh(f64_in a, f64_in alpha, f64_in d, f64_in theta, i8_in joint_type,
                                             f64_in offset, f64_in q, py::object base, py::object tool) {
    qn::dh::batch in = qn::dh::validate_inputs({a, alpha, d, theta, joint_type, offset, q});
    const qn::Transform base_t = qn::read_transform(base, "base");
    const tool_arg t = read_tool(tool);
    const ssize n = in.links.n_joints;
    const ssize n_points = n + 1 + (t.given ? 1 : 0);
    auto result = qn::new_array<double>({in.n_samples, n_points, 3});
    double* out = qn::mutable_data(result);
    std::vector<double> alpha_table;
    {
        qn::release_gil nogil;
        qn::dh::tabulate_alpha(in.links, alpha_table);
        qn::parallel_rows(in.n_samples, n, [&](ssize begin, ssize end) {
            double end_transform[16];
            for (ssize s = begin; s < end; ++s) {
                // Writes exactly n_points points into this sample's entry.
                qn::dh::chain_transform(in.links, in.q + s * n, base_t, t.given ? &t.tool : nullptr, end_transform,
                                        nullptr, nullptr, out + 3 * n_points * s);
            }
        });
    }
    return result;
}

}  // namespace

PYBIND11_MODULE(_dhchain, m) {
    m.doc() = "Accelerated batched Denavit-Hartenberg kinematics: forward kinematics, chain positions and geometric "
              "Jacobians over many configurations.";
#define QN_DH_ARGS "a"_a, "alpha"_a, "d"_a, "theta"_a, "joint_type"_a, "offset"_a, "q"_a, "base"_a = py::none(), \
                   "tool"_a = py::none()
    m.def("forward_kinematics_batch_dh", &forward_kinematics_batch_dh, QN_DH_ARGS);
    m.def("geometric_jacobian_batch_dh", &geometric_jacobian_batch_dh, QN_DH_ARGS);
    m.def("chain_positions_batch_dh", &chain_positions_batch_dh, QN_DH_ARGS);
#undef QN_DH_ARGS
}
