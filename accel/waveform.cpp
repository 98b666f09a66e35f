// quillnest.accel._waveform: signal framing, IIR filtering, resumable online
// CUSUM change detection and ridge paths through score matrices.
#include "common/batch.hpp"
#include "accel/signal_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace sig = qn::signal;

namespace {

struct signal_view {
    const double* data;
    ssize length;
};

// The module's own vector check: one dimension, at least one value, every value
// finite. (qn::require_vector checks the dimension only.)
signal_view require_nonempty_vector(const qn::view<double>& v, const char* name) {
    if (v.ndim != 1 || v.length() == 0) qn::invalid(std::string(name) + " must be a non-empty 1D array");
    qn::require_finite(v.data, v.length(), name);
    return {v.data, v.length()};
}

// ---------------------------------------------------------------------------
// frame_signal(x, frame_length, hop_length, pad_end)

void cut_frames(const double* x, ssize n, ssize frame_length, ssize hop, ssize n_frames, double* out) {
    for (ssize f = 0; f < n_frames; ++f) {
        const ssize start = f * hop;
        const ssize inside = start < n ? std::min(frame_length, n - start) : 0;
        double* row = out + f * frame_length;
        if (inside > 0) std::memcpy(row, x + start, static_cast<std::size_t>(inside) * sizeof(double));
        // All-zero bytes are 0.0.
        if (inside < frame_length)
            std::memset(row + inside, 0, static_cast<std::size_t>(frame_length - inside) * sizeof(double));
    }
}

// Every sample of x is checked, even those that no frame takes: the whole
// signal is scanned once before the result exists.
py::array_t<double> frame_signal(const f64_in& x, std::int32_t frame_length, std::int32_t hop_length, flag_in pad_end) {
    const signal_view s = require_nonempty_vector(qn::take(x, "x"), "x");
    if (frame_length < 1 || hop_length < 1) qn::invalid("frame_length and hop_length must be at least 1");
    const ssize n = s.length, L = frame_length, H = hop_length;
    ssize n_frames = 0;
    if (!pad_end) {
        if (n < L) return qn::new_array<double>({0, L});
        n_frames = (n - L) / H + 1;
    } else if (n < L) {
        n_frames = 1;
    } else {
        // The fewest frames whose last one reaches the last sample.
        const ssize r = (n - L) % H;
        const ssize span = (n - L) + (r != 0 ? H - r : 0);
        n_frames = span / H + 1;
    }
    auto result = qn::new_array<double>({n_frames, L});
    double* out = qn::mutable_data(result);
    {
        qn::release_gil nogil;
        cut_frames(s.data, n, L, H, n_frames, out);
    }
    return result;
}

// ---------------------------------------------------------------------------
// iir_filter_1d(x, b, a)

QN_FMA_KERNEL QN_FLATTEN void filter_signal(const double* x, ssize n, const double* b, ssize nb, const double* a,
                                            ssize na, double* y) noexcept {
    sig::iir_filter(sig::contiguous<const double>{x}, n, sig::contiguous<const double>{b}, nb,
                    sig::contiguous<const double>{a}, na, sig::contiguous<double>{y});
}

// x is read twice, once by its check and once by the filter; the filter waits
// on its own recurrence, not on memory, so the extra pass costs little.
py::array_t<double> iir_filter_1d(const f64_in& x, const f64_in& b, const f64_in& a) {
    const qn::view<double> xv = qn::take(x, "x"), bv = qn::take(b, "b"), av = qn::take(a, "a");
    const signal_view xs = require_nonempty_vector(xv, "x");
    const signal_view bs = require_nonempty_vector(bv, "b");
    const signal_view as = require_nonempty_vector(av, "a");
    if (as.data[0] == 0.0) qn::invalid("a[0] must be non-zero");
    auto result = qn::new_array<double>({xs.length});
    double* y = qn::mutable_data(result);
    {
        qn::release_gil nogil;
        filter_signal(xs.data, xs.length, bs.data, bs.length, as.data, as.length, y);
    }
    return result;
}

// ---------------------------------------------------------------------------
// online_cusum(x, baseline, mean, pos, neg, sample_index, threshold, drift,
//              baseline_window, cooldown_left, cooldown)

template <class T>
py::array_t<T> array_from(const std::vector<T>& values) {
    auto out = qn::new_array<T>({static_cast<ssize>(values.size())});
    if (!values.empty()) std::memcpy(qn::mutable_data(out), values.data(), values.size() * sizeof(T));
    return out;
}

py::tuple online_cusum(const f64_in& x, const f64_in& baseline, double mean, double pos, double neg,
                       std::int64_t sample_index, double threshold, double drift, std::int32_t baseline_window,
                       std::int32_t cooldown_left, std::int32_t cooldown) {
    const qn::view<double> xv = qn::take(x, "x"), bv = qn::take(baseline, "baseline");
    const signal_view xs = require_nonempty_vector(xv, "x");
    qn::require_vector(bv, "baseline");
    qn::require_finite(bv.data, bv.length(), "baseline");
    if (!(threshold > 0.0) || !std::isfinite(threshold)) qn::invalid("threshold must be positive and finite");
    if (!std::isfinite(drift)) qn::invalid("drift must be finite");
    if (baseline_window < 1) qn::invalid("baseline_window must be at least 1");
    if (cooldown_left < 0 || cooldown < 0) qn::invalid("cooldown values must be non-negative");
    // The returned sample_index must still be a number of this stream.
    if (sample_index > std::numeric_limits<std::int64_t>::max() - xs.length)
        qn::invalid("sample_index is too large for this chunk");

    // The state is worked on in locals and new buffers only: a failure (MemoryError)
    // leaves the caller's state untouched, so the chunk can be fed again.
    const ssize held = bv.length();
    ssize gathered = 0;  // samples of this chunk that go to the baseline
    if (std::isnan(mean)) gathered = std::min(xs.length, std::max<ssize>(baseline_window - held, 1));
    std::vector<double> gathered_baseline;
    gathered_baseline.reserve(static_cast<std::size_t>(qn::checked_add(held, gathered)));
    gathered_baseline.assign(bv.data, bv.data + held);
    std::vector<std::int64_t> change_points;

    std::int64_t index = sample_index;
    for (ssize i = 0; i < xs.length; ++i) {
        const double v = xs.data[i];
        const std::int64_t number = index++;
        if (std::isnan(mean)) {
            gathered_baseline.push_back(v);
            if (static_cast<ssize>(gathered_baseline.size()) >= baseline_window) {
                double sum = 0.0;
                for (double b : gathered_baseline) sum = sum + b;
                mean = sum / static_cast<double>(gathered_baseline.size());
            }
            continue;
        }
        const double d = v - mean;
        // IEEE maxNum / minNum: a NaN statistic becomes 0.0 instead of staying.
        pos = std::fmax((d + pos) - drift, 0.0);
        neg = std::fmin((d + neg) + drift, 0.0);
        if (cooldown_left > 0) {
            --cooldown_left;
            continue;
        }
        if (pos >= threshold || -neg >= threshold) {
            change_points.push_back(number);
            pos = 0.0;
            neg = 0.0;
            cooldown_left = cooldown;
        }
    }

    auto points = array_from(change_points);
    auto next_baseline = array_from(gathered_baseline);
    return py::make_tuple(points, next_baseline, mean, pos, neg, index, cooldown_left);
}

// ---------------------------------------------------------------------------
// ridge_path(score, smoothness, max_jump)

py::array_t<std::int64_t> ridge_path(const f64_in& score, double smoothness, std::int32_t max_jump) {
    const qn::view<double> sv = qn::take(score, "score");
    if (sv.ndim != 2 || sv.extent(0) == 0 || sv.extent(1) == 0) qn::invalid("score must be a non-empty 2D array");
    qn::require_finite(sv.data, sv.size, "score");
    if (!(smoothness >= 0.0) || !std::isfinite(smoothness)) qn::invalid("smoothness must be non-negative and finite");
    if (max_jump < -1) qn::invalid("max_jump must be non-negative or -1");
    const ssize F = sv.extent(0), T = sv.extent(1);

    // Work tables are private: D keeps only the column in hand and the one
    // before it; the back-pointers are kept column by column.
    std::vector<double> dynamic(static_cast<std::size_t>(qn::checked_elements({2, F}, sizeof(double))),
                                -std::numeric_limits<double>::infinity());
    std::vector<std::int64_t> back(static_cast<std::size_t>(qn::checked_elements({F, T}, sizeof(std::int64_t))));
    std::vector<double> previous(static_cast<std::size_t>(F)), best(static_cast<std::size_t>(F));
    std::vector<std::int64_t> from(static_cast<std::size_t>(F));
    auto result = qn::new_array<std::int64_t>({T});
    std::int64_t* path = qn::mutable_data(result);
    {
        qn::release_gil nogil;
        sig::ridge_path(sig::row_major<const double>{sv.data, T}, F, T, smoothness, max_jump,
                        sig::column_pair<double>{dynamic.data(), F}, sig::column_major<std::int64_t>{back.data(), F},
                        sig::contiguous<std::int64_t>{path}, sig::ridge_scratch{previous.data(), best.data(), from.data()});
    }
    return result;
}

}  // namespace

PYBIND11_MODULE(_waveform, m) {
    qn::look_up_numpy_api();
    m.doc() = "Compiled, accelerated signal-processing kernels: framing, IIR filtering, online CUSUM change "
              "detection and ridge paths.";
    m.def("frame_signal", &frame_signal);
    m.def("iir_filter_1d", &iir_filter_1d);
    m.def("online_cusum", &online_cusum);
    m.def("ridge_path", &ridge_path);
}
