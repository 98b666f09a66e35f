// Patch packing, unpacking and max pooling over channels-last batches, free of
// Python: raw pointers, extents and byte strides. _patchpool calls them on images
// (N, H, W, C); _seqpatch on sequences (N, T, C), seen as images one row high.
//
// Callers guarantee that every index the loops form lies inside the arrays
// (windows inside the padded batch, the patch block inside `cols`); pooling's
// backward pass checks the caller's in-window indices itself, entry by entry.
#pragma once

#include "common/clones.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qn::patch {

using index = std::int64_t;

// A four-dimensional strided array: byte strides, any sign, any alignment.
struct grid4 {
    char* data;
    index stride[4];
};

// A two-dimensional strided array (the patch matrix).
struct grid2 {
    char* data;
    index stride[2];
};

// Window geometry shared by packing and unpacking.
struct windows {
    index n, oh, ow, c;       // images, grid rows, grid columns, channels
    index kh, kw, step;       // window extent and stride
};

inline bool aligned_to(const void* p, std::size_t a) { return reinterpret_cast<std::uintptr_t>(p) % a == 0; }

// True when one window row (kw pixels of C channels) is kw*C consecutive doubles
// in the image and one patch row is consecutive doubles: the copy is then a run.
inline bool packed_rows(const grid4& x, const grid2& cols, const windows& g) {
    const index e = static_cast<index>(sizeof(double));
    return x.stride[3] == e && x.stride[2] == g.c * e && cols.stride[1] == e;
}

// A run of doubles copied in line: runs are short (kw*C), where a call to
// memcpy costs as much as the copy.
QN_ROW_KERNEL inline void copy_run(char* dst, const char* src, index count) noexcept {
    for (index t = 0; t < count; ++t) std::memcpy(dst + 8 * t, src + 8 * t, 8);
}

// cols[row, (i*kw + j)*C + c] = x[n, oh*step + i, ow*step + j, c], row = (n*OH + oh)*OW + ow.
inline void pack(const grid4& x, const grid2& cols, const windows& g) {
    if (g.n <= 0 || g.oh <= 0 || g.ow <= 0 || g.c <= 0 || g.kh <= 0 || g.kw <= 0) return;
    const index e = static_cast<index>(sizeof(double));
    const bool runs = packed_rows(x, cols, g);
    const std::size_t run_bytes = static_cast<std::size_t>(g.kw * g.c * e);
    index row = 0;
    for (index n = 0; n < g.n; ++n) {
        for (index oh = 0; oh < g.oh; ++oh) {
            for (index ow = 0; ow < g.ow; ++ow, ++row) {
                char* dst = cols.data + row * cols.stride[0];
                const char* corner =
                    x.data + n * x.stride[0] + oh * g.step * x.stride[1] + ow * g.step * x.stride[2];
                for (index i = 0; i < g.kh; ++i) {
                    const char* src = corner + i * x.stride[1];
                    if (runs) {
                        copy_run(dst, src, g.kw * g.c);
                        dst += run_bytes;
                        continue;
                    }
                    for (index j = 0; j < g.kw; ++j) {
                        for (index c = 0; c < g.c; ++c) {
                            std::memcpy(dst, src + j * x.stride[2] + c * x.stride[3], sizeof(double));
                            dst += cols.stride[1];
                        }
                    }
                }
            }
        }
    }
}

// dst[t] += src[t] over a run; each element one addition, so any vector width
// gives the same bits.
QN_ROW_KERNEL inline void add_run(double* dst, const double* src, index count) noexcept {
    for (index t = 0; t < count; ++t) dst[t] += src[t];
}

// x[n, oh*step + i, ow*step + j, c] += cols[row, (i*kw + j)*C + c], in the loop
// order of pack: a pixel that several windows cover receives their values in
// ascending (oh, ow) order, starting from what x holds.
inline void unpack_add(const grid4& x, const grid2& cols, const windows& g) {
    if (g.n <= 0 || g.oh <= 0 || g.ow <= 0 || g.c <= 0 || g.kh <= 0 || g.kw <= 0) return;
    const index e = static_cast<index>(sizeof(double));
    const bool runs = packed_rows(x, cols, g) && aligned_to(x.data, alignof(double)) &&
                      aligned_to(cols.data, alignof(double)) && x.stride[0] % e == 0 && x.stride[1] % e == 0 &&
                      cols.stride[0] % e == 0;
    const index run = g.kw * g.c;
    index row = 0;
    for (index n = 0; n < g.n; ++n) {
        for (index oh = 0; oh < g.oh; ++oh) {
            for (index ow = 0; ow < g.ow; ++ow, ++row) {
                const char* src = cols.data + row * cols.stride[0];
                char* corner = x.data + n * x.stride[0] + oh * g.step * x.stride[1] + ow * g.step * x.stride[2];
                for (index i = 0; i < g.kh; ++i) {
                    char* dst = corner + i * x.stride[1];
                    if (runs) {
                        add_run(reinterpret_cast<double*>(dst), reinterpret_cast<const double*>(src), run);
                        src += run * e;
                        continue;
                    }
                    for (index j = 0; j < g.kw; ++j) {
                        for (index c = 0; c < g.c; ++c) {
                            char* p = dst + j * x.stride[2] + c * x.stride[3];
                            double acc, v;
                            std::memcpy(&acc, p, sizeof acc);
                            std::memcpy(&v, src, sizeof v);
                            acc += v;
                            std::memcpy(p, &acc, sizeof acc);
                            src += cols.stride[1];
                        }
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Max pooling.

struct pool_grid {
    index n, oh, ow, c;  // images, grid rows, grid columns, channels
    index k, step;       // square window and stride
};

// One window position against the running best of a pixel's C channels: the
// strict IEEE comparison, so a NaN never replaces and is never replaced.
QN_ROW_KERNEL inline void pool_step(const double* v, double* best, std::int64_t* best_idx, index c,
                                      std::int64_t idx) noexcept {
    for (index t = 0; t < c; ++t) {
        const double b = best[t];
        const bool greater = v[t] > b;
        best[t] = greater ? v[t] : b;
        best_idx[t] = greater ? idx : best_idx[t];
    }
}

// out[n, oh, ow, c] = max over the k*k window at (oh*step, ow*step), argmax the
// row-major in-window index of the first maximum; position 0 is taken as it is.
inline void pool_forward(const grid4& x, const grid4& out, const grid4& arg, const pool_grid& g) {
    if (g.n <= 0 || g.oh <= 0 || g.ow <= 0 || g.c <= 0) return;
    const index e = 8;
    const bool runs = x.stride[3] == e && out.stride[3] == e && arg.stride[3] == e &&
                      aligned_to(x.data, alignof(double)) && aligned_to(out.data, alignof(double)) &&
                      aligned_to(arg.data, alignof(std::int64_t)) && x.stride[0] % e == 0 &&
                      x.stride[1] % e == 0 && x.stride[2] % e == 0 && out.stride[0] % e == 0 &&
                      out.stride[1] % e == 0 && out.stride[2] % e == 0 && arg.stride[0] % e == 0 &&
                      arg.stride[1] % e == 0 && arg.stride[2] % e == 0;
    for (index n = 0; n < g.n; ++n) {
        for (index oh = 0; oh < g.oh; ++oh) {
            for (index ow = 0; ow < g.ow; ++ow) {
                const char* corner =
                    x.data + n * x.stride[0] + oh * g.step * x.stride[1] + ow * g.step * x.stride[2];
                char* o = out.data + n * out.stride[0] + oh * out.stride[1] + ow * out.stride[2];
                char* a = arg.data + n * arg.stride[0] + oh * arg.stride[1] + ow * arg.stride[2];
                if (runs) {
                    double* best = reinterpret_cast<double*>(o);
                    std::int64_t* best_idx = reinterpret_cast<std::int64_t*>(a);
                    std::memcpy(best, corner, static_cast<std::size_t>(g.c) * sizeof(double));
                    for (index t = 0; t < g.c; ++t) best_idx[t] = 0;
                    for (index bi = 0; bi < g.k; ++bi) {
                        for (index bj = 0; bj < g.k; ++bj) {
                            if (bi == 0 && bj == 0) continue;
                            const double* v =
                                reinterpret_cast<const double*>(corner + bi * x.stride[1] + bj * x.stride[2]);
                            pool_step(v, best, best_idx, g.c, bi * g.k + bj);
                        }
                    }
                    continue;
                }
                for (index c = 0; c < g.c; ++c) {
                    double best;
                    std::int64_t best_idx = 0;
                    std::memcpy(&best, corner + c * x.stride[3], sizeof best);
                    for (index bi = 0; bi < g.k; ++bi) {
                        for (index bj = 0; bj < g.k; ++bj) {
                            double v;
                            std::memcpy(&v, corner + bi * x.stride[1] + bj * x.stride[2] + c * x.stride[3], sizeof v);
                            if (v > best) {
                                best = v;
                                best_idx = bi * g.k + bj;
                            }
                        }
                    }
                    std::memcpy(o + c * out.stride[3], &best, sizeof best);
                    std::memcpy(a + c * arg.stride[3], &best_idx, sizeof best_idx);
                }
            }
        }
    }
}

// The first entry that pool_backward refused, in loop order.
struct routing_fault {
    enum kind_t { none, index_range, outside } kind = none;
};

// dx[n, oh*step + idx / k, ow*step + idx % k, c] += grad[n, oh, ow, c], idx =
// arg[n, oh, ow, c], in (n, oh, ow, c) order. Every idx is the caller's: one
// outside 0 .. k*k - 1, or a pixel outside dx's H x W, stops the pass (dx is
// then partly written) and is reported.
inline routing_fault pool_backward(const grid4& grad, const grid4& arg, const grid4& dx, index h, index w,
                                   const pool_grid& g) {
    routing_fault fault;
    if (g.n <= 0 || g.oh <= 0 || g.ow <= 0 || g.c <= 0) return fault;
    const index window = g.k * g.k;
    // The last grid row and column whose window corner lies inside dx; later ones
    // route every entry outside, and their corners are never formed (no overflow).
    const index last_row = h > 0 ? (h - 1) / g.step : -1;
    const index last_col = w > 0 ? (w - 1) / g.step : -1;
    for (index n = 0; n < g.n; ++n) {
        for (index oh = 0; oh < g.oh; ++oh) {
            for (index ow = 0; ow < g.ow; ++ow) {
                const char* gp = grad.data + n * grad.stride[0] + oh * grad.stride[1] + ow * grad.stride[2];
                const char* ap = arg.data + n * arg.stride[0] + oh * arg.stride[1] + ow * arg.stride[2];
                const bool corner_inside = oh <= last_row && ow <= last_col;
                for (index c = 0; c < g.c; ++c) {
                    std::int64_t idx;
                    std::memcpy(&idx, ap + c * arg.stride[3], sizeof idx);
                    if (idx < 0 || idx >= window) {
                        fault.kind = routing_fault::index_range;
                        return fault;
                    }
                    if (!corner_inside) {
                        fault.kind = routing_fault::outside;
                        return fault;
                    }
                    const index r = oh * g.step + idx / g.k;
                    const index q = ow * g.step + idx % g.k;
                    if (r >= h || q >= w) {
                        fault.kind = routing_fault::outside;
                        return fault;
                    }
                    char* p = dx.data + n * dx.stride[0] + r * dx.stride[1] + q * dx.stride[2] + c * dx.stride[3];
                    double acc, v;
                    std::memcpy(&acc, p, sizeof acc);
                    std::memcpy(&v, gp + c * grad.stride[3], sizeof v);
                    acc += v;
                    std::memcpy(p, &acc, sizeof acc);
                }
            }
        }
    }
    return fault;
}

}  // namespace qn::patch
