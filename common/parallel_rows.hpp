// Row-parallel scheduler of the batch modules: contiguous chunks on freshly
// started threads, joined before returning; the calling thread runs no rows.
#pragma once

#include <cstdint>
#if defined(__linux__)
#include <sched.h>
#endif
#include <exception>
#include <functional>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace qn {

struct schedule {
    double work_threshold;
    std::int64_t max_threads;
};

inline constexpr schedule chain_schedule{4096.0, 8};      // kinematics, dynamics, clearance
inline constexpr schedule kernel_schedule{1048576.0, 4};  // kernel matrices

// The platform's thread facility; tests replace it to count and fail starts.
struct thread_platform {
    unsigned (*hardware_threads)();
    std::thread (*start)(std::function<void()> body);
};

// The processors this process may run on (its affinity mask, which a container's
// cpuset narrows), else what the standard library reports; 0 when unknown.
inline unsigned system_hardware_threads() {
#if defined(__linux__)
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof mask, &mask) == 0) {
        const int count = CPU_COUNT(&mask);
        if (count > 0) return static_cast<unsigned>(count);
    }
#endif
    return std::thread::hardware_concurrency();
}
inline std::thread system_start(std::function<void()> body) { return std::thread(std::move(body)); }
inline constexpr thread_platform system_threads{&system_hardware_threads, &system_start};

// Raised when a worker could not be started; pybind11 reports it as RuntimeError.
struct thread_start_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

template <class RangeFn>
void parallel_rows(std::int64_t rows, std::int64_t cost_per_row, const RangeFn& range_fn,
                   const schedule& sched = chain_schedule, const thread_platform& platform = system_threads) {
    if (rows <= 0) return;
    const bool small = rows < 4 || cost_per_row < 1 ||
                       static_cast<double>(rows) * static_cast<double>(cost_per_row) < sched.work_threshold;
    if (small) {
        range_fn(std::int64_t{0}, rows);
        return;
    }
    std::int64_t threads = static_cast<std::int64_t>(platform.hardware_threads());
    if (threads < 1) threads = 1;
    if (threads > rows) threads = rows;
    if (threads <= 1) {
        range_fn(std::int64_t{0}, rows);
        return;
    }
    if (threads > sched.max_threads) threads = sched.max_threads;
    const std::int64_t chunk = (rows + threads - 1) / threads;

    std::vector<std::exception_ptr> failures(static_cast<std::size_t>(threads));
    std::vector<std::thread> started;
    started.reserve(static_cast<std::size_t>(threads));
    for (std::int64_t i = 0; i < threads; ++i) {
        const std::int64_t begin = i * chunk;
        const std::int64_t end = begin + chunk < rows ? begin + chunk : rows;
        if (begin >= end) continue;
        std::exception_ptr* slot = &failures[static_cast<std::size_t>(i)];
        try {
            started.push_back(platform.start([&range_fn, begin, end, slot]() noexcept {
                try {
                    range_fn(begin, end);
                } catch (...) {
                    *slot = std::current_exception();
                }
            }));
        } catch (...) {
            *slot = std::make_exception_ptr(thread_start_error("could not start a worker thread"));
            break;
        }
    }
    for (std::thread& t : started) t.join();
    for (const std::exception_ptr& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
}

}  // namespace qn
