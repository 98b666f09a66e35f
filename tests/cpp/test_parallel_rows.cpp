// The scheduler's decisions, with the platform's thread facility replaced.
#include "common/parallel_rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace {

unsigned g_hardware = 8;
int g_fail_start_at = -1;  // the start number that fails, -1 for none
std::atomic<int> g_starts{0};

unsigned fake_hardware() { return g_hardware; }
std::thread fake_start(std::function<void()> body) {
    const int k = g_starts.fetch_add(1);
    if (k == g_fail_start_at) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
}
constexpr qn::thread_platform fake{&fake_hardware, &fake_start};

struct recorder {
    std::mutex lock;
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    void operator()(std::int64_t b, std::int64_t e) {
        std::lock_guard<std::mutex> g(lock);
        ranges.emplace_back(b, e);
    }
};

std::vector<std::pair<std::int64_t, std::int64_t>> run(std::int64_t rows, std::int64_t cost, unsigned hw,
                                                        int* starts = nullptr) {
    g_hardware = hw;
    g_fail_start_at = -1;
    g_starts = 0;
    recorder rec;
    auto fn = [&rec](std::int64_t b, std::int64_t e) { rec(b, e); };
    qn::parallel_rows(rows, cost, fn, qn::chain_schedule, fake);
    if (starts) *starts = g_starts.load();
    std::sort(rec.ranges.begin(), rec.ranges.end());
    return rec.ranges;
}

using ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;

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
    g_hardware = 8;
    g_fail_start_at = -1;
    g_starts = 0;
    recorder rec;
    auto fn = [&rec](std::int64_t b, std::int64_t e) { rec(b, e); };
    qn::parallel_rows(1023, 1024, fn, qn::kernel_schedule, fake);  // below 1048576: serial
    EXPECT_EQ(g_starts.load(), 0);
    qn::parallel_rows(1024, 1024, fn, qn::kernel_schedule, fake);
    EXPECT_EQ(g_starts.load(), 4);
}

TEST(ParallelRows, LowestFailingChunkIsRaisedAfterAllJoins) {
    g_hardware = 8;
    g_fail_start_at = -1;
    g_starts = 0;
    std::atomic<int> finished{0};
    auto fn = [&finished](std::int64_t b, std::int64_t) {
        if (b == 250 || b == 500) {
            if (b == 250) throw std::bad_alloc();
            throw std::runtime_error("later chunk");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        finished.fetch_add(1);
    };
    EXPECT_THROW(qn::parallel_rows(1000, 1024, fn, qn::chain_schedule, fake), std::bad_alloc);
    EXPECT_EQ(finished.load(), 6);  // every other chunk ran to the end before the raise
}

TEST(ParallelRows, FailedStartIsRuntimeErrorAndStopsStarting) {
    g_hardware = 8;
    g_fail_start_at = 3;
    g_starts = 0;
    std::atomic<int> ran{0};
    auto fn = [&ran](std::int64_t, std::int64_t) { ran.fetch_add(1); };
    try {
        qn::parallel_rows(1000, 1024, fn, qn::chain_schedule, fake);
        FAIL() << "expected a thread start failure";
    } catch (const qn::thread_start_error&) {
    }
    EXPECT_EQ(g_starts.load(), 4);  // three started, the fourth failed, none after
    EXPECT_EQ(ran.load(), 3);
}

TEST(ParallelRows, EarlierWorkerFailureWinsOverLaterStartFailure) {
    g_hardware = 8;
    g_fail_start_at = 5;
    g_starts = 0;
    auto fn = [](std::int64_t b, std::int64_t) {
        if (b == 125) throw std::bad_alloc();
    };
    EXPECT_THROW(qn::parallel_rows(1000, 1024, fn, qn::chain_schedule, fake), std::bad_alloc);
}
