// quillnest.accel._gatedcell: forward passes of simple recurrent, LSTM and GRU
// layers over a batch of sequences, inputs read in place through their strides.
//
// Each unit's pre-activation is one accumulator: its bias, then the input terms
// in ascending feature order, then the recurrent terms in ascending unit order.
// The loops run across units (columns) innermost, so that order is kept per
// column while contiguous weight rows vectorise.
#include "common/capi/frame.hpp"
#include "common/capi/numpy_calls.hpp"

#include <cmath>
#include <immintrin.h>
#include <cstring>
#include <vector>

namespace {

using namespace qn::capi;

QN_ELEMENT_TYPE(DTYPE_t, double);


// The logistic function without overflow: sigma(+inf) = 1, sigma(-inf) = 0, NaN stays NaN.
inline double sigmoid(double x) {
    if (x >= 0.0) {
        const double e = std::exp(-x);
        return 1.0 / (e + 1.0);
    }
    const double e = std::exp(x);
    return e / (e + 1.0);
}

// A weight matrix read in place: element (row, col) at data + row*row_stride + col*col_stride.
struct weights {
    const char* data;
    Py_ssize_t row_stride, col_stride;
    __attribute__((always_inline)) double at(Py_ssize_t row, Py_ssize_t col) const noexcept {
        double v;
        std::memcpy(&v, data + row * row_stride + col * col_stride, sizeof v);
        return v;
    }
};

inline weights weights_of(const strided<double, 2>& m) { return {m.data, m.strides[0], m.strides[1]}; }

// Rows of the current step: the input X[n, t, :] and the recurrent state h[n, :],
// both private and contiguous, h scaled per unit by `scale` when given (the GRU's
// reset gate).
struct step_inputs {
    const double* x;
    Py_ssize_t D;
    const double* h;
    const double* scale;
    Py_ssize_t hidden;
};

constexpr Py_ssize_t kRows = 8;   // sequences per block: each weight row is loaded once for all of them
constexpr Py_ssize_t kCols = 8;   // columns per block, kept in registers

// (Helpers taking or returning them are inlined into the per-target kernels, so
// the vector calling convention of the baseline target never applies.)
#pragma GCC diagnostic ignored "-Wpsabi"
typedef double lanes4 __attribute__((vector_size(32)));

// The kernel twice: for any processor, and for AVX2 with fused multiply-add.
namespace plain {
#define QN_MADD(acc, x, w) ((acc) + (x) * (w))
#include "accel/recurrent_block.inc"
#undef QN_MADD
}  // namespace plain

#pragma GCC push_options
#pragma GCC target("avx2,fma")
namespace fused {
#define QN_MADD(acc, x, w) _mm256_fmadd_pd(_mm256_set1_pd(x), (w), (acc))
#include "accel/recurrent_block.inc"
#undef QN_MADD
}  // namespace fused
#pragma GCC pop_options

const bool fused_kernels = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");

// Pre-activations of every sequence of one step, `cols` columns each, into acc (N x cols).
void preactivations(double* acc, Py_ssize_t N, Py_ssize_t cols, const double* bias, const step_inputs& in,
                    const weights& w_in, const weights& w_rec) {
    if (fused_kernels) return fused::preactivations(acc, N, cols, bias, in, w_in, w_rec);
    plain::preactivations(acc, N, cols, bias, in, w_in, w_rec);
}

// X[:, t, :] gathered once per step into contiguous rows (every column block reads them).
void gather_step(const strided<double, 3>& X, Py_ssize_t t, Py_ssize_t N, Py_ssize_t D, double* rows) {
    for (Py_ssize_t n = 0; n < N; ++n)
        for (Py_ssize_t d = 0; d < D; ++d) rows[n * D + d] = X(n, t, d);
}

// The leading `count` entries of a bias vector, copied once per call.
std::vector<double> leading(const strided<double, 1>& b, Py_ssize_t count) {
    std::vector<double> out(static_cast<std::size_t>(count));
    for (Py_ssize_t j = 0; j < count; ++j) out[static_cast<std::size_t>(j)] = b(j);
    return out;
}

// Activations over a run of pre-activations, in place. On processors with AVX2
// the C library's vector exponential and tanh (glibc's libmvec, within a few ulp
// of the scalar functions) take four lanes at a time; per element they cost about
// as much as the rest of a small layer's step together.
extern "C" {
__m256d _ZGVdN4v_exp(__m256d);
__m256d _ZGVdN4v_tanh(__m256d);
__m512d _ZGVeN8v_tanh(__m512d);
}

__attribute__((target("avx2"))) void tanh_lanes(double* v, Py_ssize_t count) {
    Py_ssize_t i = 0;
    for (; i + 4 <= count; i += 4) _mm256_storeu_pd(v + i, _ZGVdN4v_tanh(_mm256_loadu_pd(v + i)));
    for (; i < count; ++i) v[i] = std::tanh(v[i]);
}

// Eight lanes where AVX-512 is present: tanh alone is most of a small layer's step.
__attribute__((target("avx512f"))) Py_ssize_t tanh_lanes8(double* v, Py_ssize_t count) {
    Py_ssize_t i = 0;
    for (; i + 8 <= count; i += 8) _mm512_storeu_pd(v + i, _ZGVeN8v_tanh(_mm512_loadu_pd(v + i)));
    return i;
}

__attribute__((target("avx2"))) void sigmoid_lanes(double* v, Py_ssize_t count) {
    const __m256d one = _mm256_set1_pd(1.0), zero = _mm256_setzero_pd();
    const __m256d sign = _mm256_set1_pd(-0.0);
    Py_ssize_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m256d x = _mm256_loadu_pd(v + i);
        // exp(-x) for x >= 0 and exp(x) otherwise are both exp(-|x|)
        const __m256d e = _ZGVdN4v_exp(_mm256_or_pd(x, sign));
        const __m256d denom = _mm256_add_pd(e, one);
        const __m256d nonneg = _mm256_cmp_pd(x, zero, _CMP_GE_OQ);
        _mm256_storeu_pd(v + i, _mm256_blendv_pd(_mm256_div_pd(e, denom), _mm256_div_pd(one, denom), nonneg));
    }
    for (; i < count; ++i) v[i] = sigmoid(v[i]);
}

const bool vector_math = __builtin_cpu_supports("avx2");
const bool wide_vector_math = vector_math && __builtin_cpu_supports("avx512f");

void tanh_run(double* v, Py_ssize_t count) {
    if (wide_vector_math) {
        const Py_ssize_t done = tanh_lanes8(v, count);
        return tanh_lanes(v + done, count - done);
    }
    if (vector_math) return tanh_lanes(v, count);
    for (Py_ssize_t i = 0; i < count; ++i) v[i] = std::tanh(v[i]);
}

void sigmoid_run(double* v, Py_ssize_t count) {
    if (vector_math) return sigmoid_lanes(v, count);
    for (Py_ssize_t i = 0; i < count; ++i) v[i] = sigmoid(v[i]);
}

// The working states: np.zeros makes them (and their extents are checked), but
// the recurrence runs on private zeroed rows of the same size, so an unaligned or
// strided array from a replaced np changes nothing. They are discarded at the end.
std::vector<double> zero_rows(Py_ssize_t rows, Py_ssize_t cols) {
    return std::vector<double>(static_cast<std::size_t>(checked_mul(rows, cols)), 0.0);
}

void require_at_least(bool ok, const char* message, int line = __builtin_LINE()) {
    if (!ok) raise_value_error(message, line);
}

using out3 = array_var<DTYPE_t, 3, access::write>;
using state2 = array_var<DTYPE_t, 2, access::write>;

QN_PARAMS(rnn_args, (X, typed<DTYPE_t>(3)), (W_xh, typed<DTYPE_t>(2)), (W_hh, typed<DTYPE_t>(2)),
          (b, typed<DTYPE_t>(1)));

ref simple_rnn_forward(call& c) {
    using A = rnn_args;
    const strided<double, 3> X = c.array<DTYPE_t, 3>(A::X);
    const strided<double, 2> W_xh = c.array<DTYPE_t, 2>(A::W_xh);
    const strided<double, 2> W_hh = c.array<DTYPE_t, 2>(A::W_hh);
    const strided<double, 1> b = c.array<DTYPE_t, 1>(A::b);
    const Py_ssize_t N = X.shape[0], T = X.shape[1], D = X.shape[2], U = W_hh.shape[0];
    // Smaller weights would be read past their ends.
    require_at_least(W_xh.shape[0] >= D && W_xh.shape[1] >= U, "W_xh must have at least D rows and U columns");
    require_at_least(W_hh.shape[1] >= U, "W_hh must have at least as many columns as rows");
    require_at_least(b.shape[0] >= U, "b must have at least U entries");
    out3 H;
    state2 hp, hn;
    ref H_obj = make_array(c, H, names::zeros, {N, T, U}, dtype::f64);
    ref hp_obj = make_array(c, hp, names::zeros, {N, U}, dtype::f64);
    ref hn_obj = make_array(c, hn, names::zeros, {N, U}, dtype::f64);
    if (N == 0 || T == 0 || U == 0) return H_obj;
    std::vector<double> h_prev_rows = zero_rows(N, U), h_next_rows = zero_rows(N, U);
    double* h_prev = h_prev_rows.data();
    double* h_next = h_next_rows.data();
    const strided<double, 3> Hv = H.view();
    std::vector<double> acc(static_cast<std::size_t>(checked_mul(N, U)));
    std::vector<double> x_rows(static_cast<std::size_t>(checked_mul(N, D)));
    const std::vector<double> bias = leading(b, U);
    const weights w_in = weights_of(W_xh), w_rec = weights_of(W_hh);
    for (Py_ssize_t t = 0; t < T; ++t) {
        gather_step(X, t, N, D, x_rows.data());
        preactivations(acc.data(), N, U, bias.data(), {x_rows.data(), D, h_prev, nullptr, U}, w_in, w_rec);
        tanh_run(acc.data(), N * U);
        for (Py_ssize_t n = 0; n < N; ++n) {
            for (Py_ssize_t u = 0; u < U; ++u) {
                const double h = acc[n * U + u];
                h_next[n * U + u] = h;
                Hv.store(h, n, t, u);
            }
        }
        std::memcpy(h_prev, h_next, sizeof(double) * static_cast<std::size_t>(N * U));
    }
    return H_obj;
}

QN_PARAMS(lstm_args, (X, typed<DTYPE_t>(3)), (W, typed<DTYPE_t>(2)), (U, typed<DTYPE_t>(2)), (b, typed<DTYPE_t>(1)),
          (units, int32()));

ref lstm_forward(call& c) {
    using A = lstm_args;
    const strided<double, 3> X = c.array<DTYPE_t, 3>(A::X);
    const strided<double, 2> W = c.array<DTYPE_t, 2>(A::W);
    const strided<double, 2> Uw = c.array<DTYPE_t, 2>(A::U);
    const strided<double, 1> b = c.array<DTYPE_t, 1>(A::b);
    const Py_ssize_t units = c.i32(A::units);
    if (units <= 0) raise_value_error("units must be positive");
    const Py_ssize_t N = X.shape[0], T = X.shape[1], D = X.shape[2];
    const Py_ssize_t G = checked_mul(4, units);
    require_at_least(W.shape[0] >= D && W.shape[1] >= G, "W must have at least D rows and 4*units columns");
    require_at_least(Uw.shape[0] >= units && Uw.shape[1] >= G, "U must have at least units rows and 4*units columns");
    require_at_least(b.shape[0] >= G, "b must have at least 4*units entries");
    out3 H, C, Gv;
    state2 hp, hn, cp, cn;
    ref H_obj = make_array(c, H, names::zeros, {N, T, units}, dtype::f64);
    ref C_obj = make_array(c, C, names::zeros, {N, T, units}, dtype::f64);
    ref G_obj = make_array(c, Gv, names::zeros, {N, T, G}, dtype::f64);
    ref hp_obj = make_array(c, hp, names::zeros, {N, units}, dtype::f64);
    ref hn_obj = make_array(c, hn, names::zeros, {N, units}, dtype::f64);
    ref cp_obj = make_array(c, cp, names::zeros, {N, units}, dtype::f64);
    ref cn_obj = make_array(c, cn, names::zeros, {N, units}, dtype::f64);
    if (N > 0 && T > 0) {
        std::vector<double> h_prev_rows = zero_rows(N, units), h_next_rows = zero_rows(N, units);
        std::vector<double> c_prev_rows = zero_rows(N, units), c_next_rows = zero_rows(N, units);
        double* h_prev = h_prev_rows.data();
        double* h_next = h_next_rows.data();
        double* c_prev = c_prev_rows.data();
        double* c_next = c_next_rows.data();
        const strided<double, 3> Hs = H.view(), Cs = C.view(), Gs = Gv.view();
        std::vector<double> acc(static_cast<std::size_t>(checked_mul(N, G)));
        std::vector<double> x_rows(static_cast<std::size_t>(checked_mul(N, D)));
        const std::vector<double> bias = leading(b, G);
        const weights w_in = weights_of(W), w_rec = weights_of(Uw);
        for (Py_ssize_t t = 0; t < T; ++t) {
            gather_step(X, t, N, D, x_rows.data());
            preactivations(acc.data(), N, G, bias.data(), {x_rows.data(), D, h_prev, nullptr, units}, w_in, w_rec);
            for (Py_ssize_t n = 0; n < N; ++n) {
                double* a = acc.data() + n * G;
                sigmoid_run(a, 2 * units);              // f, i
                tanh_run(a + 2 * units, units);         // g
                sigmoid_run(a + 3 * units, units);      // o
                double* cell = c_next + n * units;
                double* h = h_next + n * units;
                for (Py_ssize_t k = 0; k < units; ++k) {
                    cell[k] = a[k] * c_prev[n * units + k] + a[units + k] * a[2 * units + k];
                    h[k] = cell[k];
                }
                tanh_run(h, units);
                for (Py_ssize_t k = 0; k < units; ++k) {
                    h[k] = a[3 * units + k] * h[k];
                    Cs.store(cell[k], n, t, k);
                    Hs.store(h[k], n, t, k);
                    Gs.store(a[k], n, t, k);
                    Gs.store(a[units + k], n, t, units + k);
                    Gs.store(a[2 * units + k], n, t, 2 * units + k);
                    Gs.store(a[3 * units + k], n, t, 3 * units + k);
                }
            }
            const std::size_t bytes = sizeof(double) * static_cast<std::size_t>(N * units);
            std::memcpy(h_prev, h_next, bytes);
            std::memcpy(c_prev, c_next, bytes);
        }
    }
    return own(PyTuple_Pack(3, H_obj.get(), C_obj.get(), G_obj.get()));
}

QN_PARAMS(gru_args, (X, typed<DTYPE_t>(3)), (W_zr, typed<DTYPE_t>(2)), (W_h, typed<DTYPE_t>(2)),
          (U_zr, typed<DTYPE_t>(2)), (U_h, typed<DTYPE_t>(2)), (b_zr, typed<DTYPE_t>(1)), (b_h, typed<DTYPE_t>(1)),
          (units, int32()));

ref gru_forward(call& c) {
    using A = gru_args;
    const strided<double, 3> X = c.array<DTYPE_t, 3>(A::X);
    const strided<double, 2> W_zr = c.array<DTYPE_t, 2>(A::W_zr);
    const strided<double, 2> W_h = c.array<DTYPE_t, 2>(A::W_h);
    const strided<double, 2> U_zr = c.array<DTYPE_t, 2>(A::U_zr);
    const strided<double, 2> U_h = c.array<DTYPE_t, 2>(A::U_h);
    const strided<double, 1> b_zr = c.array<DTYPE_t, 1>(A::b_zr);
    const strided<double, 1> b_h = c.array<DTYPE_t, 1>(A::b_h);
    const Py_ssize_t units = c.i32(A::units);
    if (units <= 0) raise_value_error("units must be positive");
    const Py_ssize_t N = X.shape[0], T = X.shape[1], D = X.shape[2];
    const Py_ssize_t two = checked_mul(2, units), three = checked_mul(3, units);
    require_at_least(W_zr.shape[0] >= D && W_zr.shape[1] >= two, "W_zr must have at least D rows and 2*units columns");
    require_at_least(W_h.shape[0] >= D && W_h.shape[1] >= units, "W_h must have at least D rows and units columns");
    require_at_least(U_zr.shape[0] >= units && U_zr.shape[1] >= two,
                     "U_zr must have at least units rows and 2*units columns");
    require_at_least(U_h.shape[0] >= units && U_h.shape[1] >= units, "U_h must have at least units rows and columns");
    require_at_least(b_zr.shape[0] >= two, "b_zr must have at least 2*units entries");
    require_at_least(b_h.shape[0] >= units, "b_h must have at least units entries");
    out3 H, Gv;
    state2 hp, hn;
    ref H_obj = make_array(c, H, names::zeros, {N, T, units}, dtype::f64);
    ref G_obj = make_array(c, Gv, names::zeros, {N, T, three}, dtype::f64);
    ref hp_obj = make_array(c, hp, names::zeros, {N, units}, dtype::f64);
    ref hn_obj = make_array(c, hn, names::zeros, {N, units}, dtype::f64);
    if (N > 0 && T > 0) {
        std::vector<double> h_prev_rows = zero_rows(N, units), h_next_rows = zero_rows(N, units);
        double* h_prev = h_prev_rows.data();
        double* h_next = h_next_rows.data();
        const strided<double, 3> Hs = H.view(), Gs = Gv.view();
        const Py_ssize_t cells = checked_mul(N, units);
        std::vector<double> gates(static_cast<std::size_t>(checked_mul(N, two)));
        std::vector<double> x_rows(static_cast<std::size_t>(checked_mul(N, D)));
        std::vector<double> reset(static_cast<std::size_t>(cells)), cand(static_cast<std::size_t>(cells));
        const std::vector<double> bias_zr = leading(b_zr, two), bias_h = leading(b_h, units);
        const weights w_zr = weights_of(W_zr), u_zr = weights_of(U_zr), w_h = weights_of(W_h), u_h = weights_of(U_h);
        for (Py_ssize_t t = 0; t < T; ++t) {
            gather_step(X, t, N, D, x_rows.data());
            preactivations(gates.data(), N, two, bias_zr.data(), {x_rows.data(), D, h_prev, nullptr, units}, w_zr, u_zr);
            for (Py_ssize_t n = 0; n < N; ++n) {
                double* a = gates.data() + n * two;
                sigmoid_run(a, two);  // z, r
                for (Py_ssize_t u = 0; u < units; ++u) {
                    reset[n * units + u] = a[units + u];
                    Gs.store(a[u], n, t, u);
                    Gs.store(a[units + u], n, t, units + u);
                }
            }
            // The reset gate scales the previous state before it meets U_h.
            preactivations(cand.data(), N, units, bias_h.data(), {x_rows.data(), D, h_prev, reset.data(), units}, w_h, u_h);
            tanh_run(cand.data(), cells);
            for (Py_ssize_t n = 0; n < N; ++n) {
                for (Py_ssize_t u = 0; u < units; ++u) {
                    const double h_tilde = cand[n * units + u];
                    const double z = gates[n * two + u];
                    const double h = (1.0 - z) * h_prev[n * units + u] + z * h_tilde;
                    h_next[n * units + u] = h;
                    Gs.store(h_tilde, n, t, two + u);
                    Hs.store(h, n, t, u);
                }
            }
            std::memcpy(h_prev, h_next, sizeof(double) * static_cast<std::size_t>(N * units));
        }
    }
    return own(PyTuple_Pack(2, H_obj.get(), G_obj.get()));
}

const function functions[] = {
    function("simple_rnn_forward", simple_rnn_forward, rnn_args::list()),
    function("lstm_forward", lstm_forward, lstm_args::list(), "Run the project's f/i/g/o LSTM recurrence."),
    function("gru_forward", gru_forward, gru_args::list(), "Run the project's z/r/h GRU recurrence."),
};

}  // namespace

QN_INTERPRETER_MODULE(_gatedcell, "quillnest.accel", "Forward kernels for recurrent neural-network layers.", functions)
