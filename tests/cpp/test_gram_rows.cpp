// The kernel-matrix rows under the scheduler, with the platform's thread
// facility replaced: where threads start, how many, and that a threaded matrix
// has the bits of the serial one.
#include "accel/gram_kernels.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <vector>

namespace {

// The hardware thread count that the fake platform reports; each helper sets it before it calls
// run_rows.
unsigned g_hardware = 8;
std::atomic<int> g_starts{0};

unsigned fake_hardware() { return g_hardware; }
// Counts every thread start before handing the body to a real thread, so the tests can check how
// many workers the scheduler asked for.
std::thread counting_start(std::function<void()> body) {
    g_starts.fetch_add(1);
    return std::thread(std::move(body));
}
constexpr qn::thread_platform fake{&fake_hardware, &counting_start};

// Null data pointers and d of 1 are enough here, because the row function only adds up the row
// ranges it is given. If the ranges total n, every row was handed out once.
int starts_for(std::int64_t n, std::int64_t m, unsigned hardware) {
    g_hardware = hardware;
    g_starts = 0;
    std::atomic<std::int64_t> rows{0};
    const qn::gram::inputs in{nullptr, nullptr, n, m, 1, nullptr};
    qn::gram::run_rows(
        in, [&](qn::gram::row_scratch&, std::int64_t b, std::int64_t e) noexcept { rows.fetch_add(e - b); }, fake);
    EXPECT_EQ(rows.load(), n);
    return g_starts.load();
}

struct problem {
    std::int64_t n, m, d;
    std::vector<double> x, y, k;
    // x, y and k are sized from n, m and d, which works only because those members are declared
    // first and so are already set.
    problem(std::int64_t n_, std::int64_t m_, std::int64_t d_) : n(n_), m(m_), d(d_), x(n * d), y(m * d), k(n * m) {
        std::mt19937_64 gen(42);
        std::uniform_real_distribution<double> u(0.0, 2.0);
        for (double& v : x) v = u(gen);
        for (double& v : y) v = u(gen);
        x[5] = 0.0;  // a zero denominator in the chi-squared terms
        y[5] = 0.0;
    }
    qn::gram::inputs inputs() { return {x.data(), y.data(), n, m, d, k.data()}; }
};

template <class Terms>
std::vector<double> matrix(problem& p, const Terms& terms, unsigned hardware) {
    g_hardware = hardware;
    std::fill(p.k.begin(), p.k.end(), -1.0);
    const qn::gram::inputs in = p.inputs();
    qn::gram::run_rows(
        in,
        [&](qn::gram::row_scratch& scratch, std::int64_t b, std::int64_t e) noexcept {
            qn::gram::fill_rows(terms, in, scratch, b, e);
        },
        fake);
    return p.k;
}

}  // namespace

TEST(GramRows, ThresholdAndWorkerCap) {
    EXPECT_EQ(starts_for(1024, 1024, 8), 4);   // 2^20 cells: threaded, at most 4 workers
    EXPECT_EQ(starts_for(1000, 1000, 8), 0);   // below 2^20 cells: serial
    EXPECT_EQ(starts_for(3, 10000000, 8), 0);  // fewer than 4 rows: serial, however wide
    EXPECT_EQ(starts_for(1024, 1024, 2), 2);
    EXPECT_EQ(starts_for(1024, 1024, 1), 0);
    // Five rows over at most 4 workers gives chunks of ceil(5/4) = 2 rows: [0,2), [2,4) and [4,5).
    EXPECT_EQ(starts_for(5, 1 << 20, 64), 3);  // chunks of 2 rows: the fourth would be empty
}

TEST(GramRows, ThreadedMatrixHasTheSerialBits) {
    // 1024 × 1030 cells is above 2^20, so the threaded run reaches the 4-worker cap.
    problem p(1024, 1030, 3);
    std::vector<double> xn(p.n), yn(p.m);
    qn::gram::squared_norms(p.x.data(), p.n, p.d, xn.data());
    qn::gram::squared_norms(p.y.data(), p.m, p.d, yn.data());
    qn::gram::rbf_terms rbf;
    rbf.xn = xn.data();
    rbf.yn = yn.data();
    rbf.gamma = 0.3;
    auto same = [&](const auto& terms) {
        // matrix does not reset the start counter, so it is cleared here before each threaded run.
        g_starts = 0;
        const std::vector<double> threaded = matrix(p, terms, 8);
        EXPECT_EQ(g_starts.load(), 4);
        const std::vector<double> serial = matrix(p, terms, 1);
        // memcmp compares bit patterns rather than values, so even NaN or signed-zero cells must
        // match exactly.
        EXPECT_EQ(std::memcmp(threaded.data(), serial.data(), serial.size() * sizeof(double)), 0);
        for (double v : serial) EXPECT_NE(v, -1.0);
    };
    same(rbf);
    same(qn::gram::laplacian_terms{{}, 0.3});
    same(qn::gram::chi2_terms{{}, -0.15});
    same(qn::gram::additive_chi2_terms{});
    same(qn::gram::hellinger_terms{});
}
