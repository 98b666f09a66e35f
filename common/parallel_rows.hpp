// Row-parallel scheduler of the batch modules: contiguous chunks on freshly
// started threads, joined before returning; the calling thread runs no rows.
//
// A worker allocates nothing and throws nothing. Under memory pressure a
// fresh thread's first allocation or first exception needs per-thread storage
// that the C library may fail to provide, and then it aborts the process. So
// each chunk's scratch is made by the calling thread before any worker starts
// (a failure there is MemoryError before a thread exists), range functions are
// noexcept, and a failed start is raised only once every started thread has
// been joined, since destroying a joinable std::thread ends the process.
#pragma once

#include <cstdint>
#include <cstring>
#if defined(__linux__)
#include <sched.h>
#endif
#include <functional>
#include <new>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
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

// The chunks rows are cut into: `count` non-empty chunks of `rows_each` rows,
// the last possibly shorter. One chunk runs serially on the calling thread.
struct row_chunks {
    std::int64_t count;
    std::int64_t rows_each;
};

inline row_chunks plan_rows(std::int64_t rows, std::int64_t cost_per_row, const schedule& sched,
                            const thread_platform& platform) {
    const bool small = rows < 4 || cost_per_row < 1 ||
                       static_cast<double>(rows) * static_cast<double>(cost_per_row) < sched.work_threshold;
    if (small) return {1, rows};
    std::int64_t threads = static_cast<std::int64_t>(platform.hardware_threads());
    if (threads < 1) threads = 1;
    if (threads > rows) threads = rows;
    if (threads <= 1) return {1, rows};
    if (threads > sched.max_threads) threads = sched.max_threads;
    // Rounded up, so fewer chunks than threads may be non-empty.
    const std::int64_t each = (rows + threads - 1) / threads;
    return {(rows + each - 1) / each, each};
}

// Zeroed memory for scratch a worker writes: `bytes` rounded up to whole cache
// lines, starting on a line, in a heap block of its own. The calling thread
// makes every chunk's scratch one after another, so plain heap blocks of two
// chunks could share a line and their workers would contend for it on every
// row. Plain operator new with a line to spare, aligned by hand: the aligned
// operator new costs several times as much, and a chunk makes many blocks.
struct line_block {
    static constexpr std::size_t line = 64;
    void* raw = nullptr;
    void* data = nullptr;

    line_block() = default;
    explicit line_block(std::size_t bytes) {
        if (bytes == 0) return;
        if (bytes > SIZE_MAX - 2 * line) throw std::bad_alloc();
        const std::size_t whole = (bytes + line - 1) / line * line;
        raw = ::operator new(whole + line);
        const auto at = (reinterpret_cast<std::uintptr_t>(raw) + line - 1) & ~std::uintptr_t{line - 1};
        data = reinterpret_cast<void*>(at);
        std::memset(data, 0, whole);
    }
    line_block(line_block&& other) noexcept : raw(other.raw), data(other.data) {
        other.raw = other.data = nullptr;
    }
    line_block(const line_block&) = delete;
    line_block& operator=(const line_block&) = delete;
    line_block& operator=(line_block&& other) noexcept {
        std::swap(raw, other.raw);
        std::swap(data, other.data);
        return *this;
    }
    ~line_block() { ::operator delete(raw); }
};

// `count` zeroed values of a plain type in a line block.
template <class T>
class chunk_buffer {
    static_assert(std::is_trivially_copyable<T>::value && std::is_trivially_destructible<T>::value,
                  "plain values only");

public:
    chunk_buffer() = default;
    explicit chunk_buffer(std::int64_t count)
        : block_(count <= 0 ? 0 : checked_bytes(static_cast<std::uint64_t>(count))), size_(count <= 0 ? 0 : count) {}

    T* data() noexcept { return static_cast<T*>(block_.data); }
    const T* data() const noexcept { return static_cast<const T*>(block_.data); }
    std::int64_t size() const noexcept { return size_; }

private:
    static std::size_t checked_bytes(std::uint64_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        return static_cast<std::size_t>(n) * sizeof(T);
    }
    line_block block_;
    std::int64_t size_ = 0;
};

// For range functions that need no scratch.
struct no_scratch {};
inline no_scratch without_scratch() { return {}; }

// Runs range_fn(scratch, begin, end) over [0, rows): serially on the calling
// thread, or one chunk per worker. make_scratch() is called on the calling
// thread once per chunk before any worker starts; its failure leaves at once.
template <class MakeScratch, class RangeFn>
void parallel_rows(std::int64_t rows, std::int64_t cost_per_row, const MakeScratch& make_scratch,
                   const RangeFn& range_fn, const schedule& sched = chain_schedule,
                   const thread_platform& platform = system_threads) {
    using scratch_t = std::decay_t<decltype(make_scratch())>;
    static_assert(noexcept(range_fn(std::declval<scratch_t&>(), std::int64_t{}, std::int64_t{})),
                  "a range function runs on a worker thread: it must be noexcept and report by value");
    if (rows <= 0) return;
    const row_chunks plan = plan_rows(rows, cost_per_row, sched, platform);
    if (plan.count == 1) {
        scratch_t own = make_scratch();
        range_fn(own, std::int64_t{0}, rows);
        return;
    }
    std::vector<scratch_t> scratch;
    scratch.reserve(static_cast<std::size_t>(plan.count));
    for (std::int64_t i = 0; i < plan.count; ++i) scratch.push_back(make_scratch());

    std::vector<std::thread> started;
    started.reserve(static_cast<std::size_t>(plan.count));
    bool start_failed = false;
    for (std::int64_t i = 0; i < plan.count; ++i) {
        const std::int64_t begin = i * plan.rows_each;
        const std::int64_t end = begin + plan.rows_each < rows ? begin + plan.rows_each : rows;
        scratch_t* own = &scratch[static_cast<std::size_t>(i)];
        try {
            started.push_back(
                platform.start([&range_fn, own, begin, end]() noexcept { range_fn(*own, begin, end); }));
        } catch (...) {
            // Nothing that may throw runs until every started thread is joined.
            start_failed = true;
            break;
        }
    }
    for (std::thread& t : started) t.join();
    if (start_failed) throw thread_start_error("could not start a worker thread");
}

}  // namespace qn
