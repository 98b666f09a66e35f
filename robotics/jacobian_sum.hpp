// Jacobian-sum dynamics: the joint-space mass matrix M(q) and gravity forces G(q)
// summed link by link from each link's centre-of-mass Jacobian, one row at a
// time; the row loops run four rows at once (jacobian_sum_lanes.hpp), lane by
// lane as here, and add the Coriolis forces C(q, qd) qd.
//
// The first part knows nothing about how a chain is described: it takes the
// recorded link frames, the joint origins and axes of the Jacobian columns and
// their kinds. The second part describes a DH chain with link masses.
// Nothing here touches a Python object; the only failure is std::bad_alloc, in
// making a chunk's scratch, which the caller does before the rows run.
#pragma once

#include "common/batch.hpp"
#include "robotics/dh_chain.hpp"

#include <cstdint>
#include <new>
#include <vector>

namespace qn::dyn {

// Kinds of the Jacobian columns: column i is prismatic when code[i] equals
// prismatic_code, revolute otherwise (a DH chain: joint_type with code 0).
struct column_kinds {
    const std::int8_t* code;
    std::int8_t prismatic_code;
    bool revolute(ssize i) const { return code[i] != prismatic_code; }
};

// Mass properties of one link, in the axes of the link's own frame.
struct link_mass {
    double mass;
    const double* center_of_mass;  // 3 values
    const double* inertia;         // 3x3 about the centre of mass, row-major
};

// The Jacobian-sum terms of one link over the columns [0, n_active) that move it
// (robotics/jacobian_sum_lanes.hpp computes them, several samples at a time):
//   M += m Jv^T Jv + Jw^T Iw Jw   (both triangles, with Iw's symmetric part)
//   G -= m Jv^T g
// and M is made exactly symmetric at the end, also when an inertia tensor is not.

// ---------------------------------------------------------------------------
// DH chains: every joint is both a link and a column; link k's frame is the DH
// frame after joint k, column i uses the frame before joint i.

struct dh_model {
    dh::chain links;
    const double* masses;          // n
    const double* center_of_mass;  // n x 3
    const double* inertias;        // n x 3 x 3
    Transform base;
};

}  // namespace qn::dyn
