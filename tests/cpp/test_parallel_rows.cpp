// The scheduler's decisions, with the platform's thread facility replaced, and
// what it does when memory or a thread start fails.
#include "common/parallel_rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

// Every allocation through operator new fails while this is set: what a
// process at its address-space limit sees.
static std::atomic<bool> g_refuse_allocations{false};

void* operator new(std::size_t size) {
    if (g_refuse_allocations.load()) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

unsigned g_hardware = 8;
int g_fail_start_at = -1;      // the start number that fails, -1 for none
bool g_refuse_after_failure = false;  // allocations fail from the failed start on
std::atomic<int> g_starts{0};

unsigned fake_hardware() { return g_hardware; }
std::thread fake_start(std::function<void()> body) {
    const int k = g_starts.fetch_add(1);
    if (k == g_fail_start_at) {
        std::system_error failure(std::make_error_code(std::errc::resource_unavailable_try_again));
        if (g_refuse_after_failure) g_refuse_allocations = true;
        throw failure;
    }
    return std::thread(std::move(body));
}
constexpr qn::thread_platform fake{&fake_hardware, &fake_start};

void reset(unsigned hardware, int fail_start_at = -1) {
    g_hardware = hardware;
    g_fail_start_at = fail_start_at;
    g_refuse_after_failure = false;
    g_starts = 0;
}

using ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;

struct recorder {
    std::mutex lock;
    ranges seen;
    void operator()(std::int64_t b, std::int64_t e) noexcept {
        std::lock_guard<std::mutex> g(lock);
        seen.emplace_back(b, e);
    }
};

ranges run(std::int64_t rows, std::int64_t cost, unsigned hw, int* starts = nullptr,
           const qn::schedule& sched = qn::chain_schedule) {
    reset(hw);
    recorder rec;
    qn::parallel_rows(rows, cost, qn::without_scratch,
                      [&rec](qn::no_scratch&, std::int64_t b, std::int64_t e) noexcept { rec(b, e); }, sched, fake);
    if (starts) *starts = g_starts.load();
    std::sort(rec.seen.begin(), rec.seen.end());
    return rec.seen;
}

}  // namespace

TEST(ParallelRows, NoRowsRunsNothing) {
    int starts = -1;
    EXPECT_TRUE(run(0, 1024, 8, &starts).empty());
    EXPECT_EQ(starts, 0);
}

TEST(ParallelRows, SmallJobsRunSerially) {
    int starts = -1;
    EXPECT_EQ(run(3, 1 << 20, 8, &starts), (ranges{{0, 3}}));
    EXPECT_EQ(starts, 0);
    EXPECT_EQ(run(100000, 0, 8, &starts), (ranges{{0, 100000}}));  // a chain without joints
    EXPECT_EQ(starts, 0);
    EXPECT_EQ(run(2047, 2, 8, &starts), (ranges{{0, 2047}}));
    EXPECT_EQ(starts, 0);
}

TEST(ParallelRows, ThresholdItselfIsThreaded) {
    int starts = -1;
    EXPECT_EQ(run(4, 1024, 8, &starts), (ranges{{0, 1}, {1, 2}, {2, 3}, {3, 4}}));
    EXPECT_EQ(starts, 4);
}

TEST(ParallelRows, RoundedChunksStartFewerThreads) {
    int starts = -1;
    EXPECT_EQ(run(9, 1024, 8, &starts), (ranges{{0, 2}, {2, 4}, {4, 6}, {6, 8}, {8, 9}}));
    EXPECT_EQ(starts, 5);
    auto r = run(17, 1024, 8, &starts);
    EXPECT_EQ(starts, 6);
    EXPECT_EQ(r.back(), (std::pair<std::int64_t, std::int64_t>{15, 17}));
    r = run(1000, 1024, 8, &starts);
    EXPECT_EQ(starts, 8);
    for (std::size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i].second - r[i].first, 125);
    r = run(2048, 2, 8, &starts);
    EXPECT_EQ(starts, 8);
    EXPECT_EQ(r.front(), (std::pair<std::int64_t, std::int64_t>{0, 256}));
}

TEST(ParallelRows, HardwareThreadsCapAndFloor) {
    int starts = -1;
    run(1000, 1024, 12, &starts);
    EXPECT_EQ(starts, 8);  // capped at max_threads
    EXPECT_EQ(run(1000, 1024, 1, &starts), (ranges{{0, 1000}}));
    EXPECT_EQ(starts, 0);
    EXPECT_EQ(run(1000, 1024, 0, &starts), (ranges{{0, 1000}}));
    EXPECT_EQ(starts, 0);
    run(1000, 1024, 2, &starts);
    EXPECT_EQ(starts, 2);
}

TEST(ParallelRows, KernelScheduleLimits) {
    int starts = -1;
    run(1023, 1024, 8, &starts, qn::kernel_schedule);  // below 1048576: serial
    EXPECT_EQ(starts, 0);
    run(1024, 1024, 8, &starts, qn::kernel_schedule);
    EXPECT_EQ(starts, 4);
}

// Each chunk gets scratch of its own, made on the calling thread before the
// first worker starts; workers only use it.
TEST(ParallelRows, ScratchIsMadeByTheCallerBeforeAnyStart) {
    reset(8);
    struct scratch {
        std::vector<double> values;
        std::thread::id made_on;
        int starts_before;
    };
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> made{0};
    std::mutex lock;
    std::vector<const scratch*> used;
    qn::parallel_rows(
        9, 1024,
        [&] {
            made.fetch_add(1);
            return scratch{std::vector<double>(16, 0.0), std::this_thread::get_id(), g_starts.load()};
        },
        [&](scratch& s, std::int64_t, std::int64_t) noexcept {
            std::lock_guard<std::mutex> g(lock);
            used.push_back(&s);
        },
        qn::chain_schedule, fake);
    EXPECT_EQ(made.load(), 5);  // one per non-empty chunk
    EXPECT_EQ(g_starts.load(), 5);
    ASSERT_EQ(used.size(), 5u);
    std::sort(used.begin(), used.end());
    EXPECT_EQ(std::unique(used.begin(), used.end()), used.end());
    for (const scratch* s : used) {
        EXPECT_EQ(s->made_on, caller);
        EXPECT_EQ(s->starts_before, 0);
    }
}

TEST(ParallelRows, ScratchFailureRaisesBeforeAnyThreadStarts) {
    reset(8);
    int made = 0;
    std::atomic<int> ran{0};
    auto make = [&made] {
        if (++made == 3) throw std::bad_alloc();
        return std::vector<double>(4, 0.0);
    };
    auto fn = [&ran](std::vector<double>&, std::int64_t, std::int64_t) noexcept { ran.fetch_add(1); };
    EXPECT_THROW(qn::parallel_rows(1000, 1024, make, fn, qn::chain_schedule, fake), std::bad_alloc);
    EXPECT_EQ(g_starts.load(), 0);
    EXPECT_EQ(ran.load(), 0);
    // Serially too: the scratch fails before the range runs.
    made = 0;
    ran = 0;
    auto make_none = [] () -> std::vector<double> { throw std::bad_alloc(); };
    EXPECT_THROW(qn::parallel_rows(3, 1, make_none, fn, qn::chain_schedule, fake), std::bad_alloc);
    EXPECT_EQ(ran.load(), 0);
}

TEST(ParallelRows, FailedStartIsRuntimeErrorAndStopsStarting) {
    reset(8, 3);
    std::atomic<int> ran{0};
    auto fn = [&ran](qn::no_scratch&, std::int64_t, std::int64_t) noexcept {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ran.fetch_add(1);
    };
    try {
        qn::parallel_rows(1000, 1024, qn::without_scratch, fn, qn::chain_schedule, fake);
        FAIL() << "expected a thread start failure";
    } catch (const qn::thread_start_error&) {
    }
    EXPECT_EQ(g_starts.load(), 4);  // three started, the fourth failed, none after
    EXPECT_EQ(ran.load(), 3);       // and all three were joined before the raise
}

// The failed start's own error cannot be made either: the started threads
// are joined all the same, and what leaves is an exception, not the end of
// the process.
TEST(ParallelRows, FailedStartWithNoMemoryLeftStillJoinsEveryThread) {
    reset(8, 2);
    g_refuse_after_failure = true;
    std::atomic<int> ran{0};
    auto fn = [&ran](qn::no_scratch&, std::int64_t, std::int64_t) noexcept {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ran.fetch_add(1);
    };
    bool raised = false;
    try {
        qn::parallel_rows(1000, 1024, qn::without_scratch, fn, qn::chain_schedule, fake);
    } catch (const std::exception&) {
        raised = true;
    }
    g_refuse_allocations = false;
    EXPECT_TRUE(raised);
    EXPECT_EQ(ran.load(), 2);
}
