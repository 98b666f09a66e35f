// The stack test's probe when an allocation inside it fails. glibc's query of a
// thread's stack allocates (the main thread's reads /proc/self/maps through a
// FILE, every thread's takes its CPU set); each of those allocations is made to
// fail in turn, and the probe must then report no memory and keep nothing, or
// find the stack as a clean probe does, never take the stack for unknown.
#include "common/stack_depth.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_realloc(void* p, std::size_t size);

namespace {
// The calling thread's allocation to refuse, counted from 0; -1: none.
thread_local int t_refuse_at = -1;

bool refuse_this_allocation() {
    if (t_refuse_at < 0) return false;
    return t_refuse_at-- == 0;
}
}  // namespace

extern "C" void* malloc(std::size_t size) noexcept {
    if (refuse_this_allocation()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}

extern "C" void* realloc(void* p, std::size_t size) noexcept {
    if (refuse_this_allocation()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_realloc(p, size);
}

namespace {

using qn::stack_test;

std::uintptr_t stored_word() {
    return reinterpret_cast<std::uintptr_t>(pthread_getspecific(qn::stack_detail::thread_bounds.key));
}

void forget_bounds() { ASSERT_EQ(pthread_setspecific(qn::stack_detail::thread_bounds.key, nullptr), 0); }

struct refused_probe {
    stack_test found;
    std::uintptr_t kept;
};

// The probe with the k-th allocation refused, for k = 0, 1, ... until the probe
// makes fewer allocations than k, then a clean call; all in the calling thread.
std::vector<refused_probe> probe_with_each_allocation_refused(std::uintptr_t& clean) {
    forget_bounds();
    EXPECT_EQ(qn::test_stack(), stack_test::room);
    clean = stored_word();
    std::vector<refused_probe> seen;
    for (int k = 0; k < 64; ++k) {
        forget_bounds();
        t_refuse_at = k;
        const stack_test found = qn::test_stack();
        const bool refused = t_refuse_at < 0;
        t_refuse_at = -1;
        if (!refused) break;
        seen.push_back({found, stored_word()});
        // Memory back: the next call probes again and keeps what a clean probe keeps.
        EXPECT_EQ(qn::test_stack(), stack_test::room);
        EXPECT_EQ(stored_word(), clean) << "after refusing allocation " << k;
    }
    return seen;
}

void expect_never_unknown(const std::vector<refused_probe>& seen, std::uintptr_t clean) {
    ASSERT_NE(clean, qn::stack_detail::not_probed);
    ASSERT_NE(clean, qn::stack_detail::unknown) << "a clean probe finds the stack";
    ASSERT_FALSE(seen.empty()) << "the probe allocates";
    bool no_memory = false;
    for (std::size_t k = 0; k < seen.size(); ++k) {
        const refused_probe& p = seen[k];
        if (p.found == stack_test::no_memory) {
            EXPECT_EQ(p.kept, qn::stack_detail::not_probed) << "allocation " << k << ": a failure is not kept";
            no_memory = true;
        } else {
            EXPECT_EQ(p.found, stack_test::room) << "allocation " << k;
            EXPECT_EQ(p.kept, clean) << "allocation " << k << ": glibc did without it, and found the stack";
        }
    }
    EXPECT_TRUE(no_memory);
}

TEST(StackProbe, MainThreadRefusedAllocationsAreNotKept) {
    std::uintptr_t clean = 0;
    const auto seen = probe_with_each_allocation_refused(clean);
    expect_never_unknown(seen, clean);
}

TEST(StackProbe, NewThreadRefusedAllocationsAreNotKept) {
    std::uintptr_t clean = 0;
    std::vector<refused_probe> seen;
    std::thread([&] { seen = probe_with_each_allocation_refused(clean); }).join();
    expect_never_unknown(seen, clean);
}

// Out of file descriptors, the main thread's query cannot open /proc/self/maps:
// the call goes on untested, and the next one probes again.
TEST(StackProbe, MainThreadWithoutDescriptorsProbesAgain) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    forget_bounds();
    rlimit none = saved;
    none.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    const stack_test found = qn::test_stack();
    const std::uintptr_t kept = stored_word();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(found, stack_test::room);
    EXPECT_EQ(kept, qn::stack_detail::not_probed);
    EXPECT_EQ(qn::test_stack(), stack_test::room);
    EXPECT_NE(stored_word(), qn::stack_detail::not_probed);
    EXPECT_NE(stored_word(), qn::stack_detail::unknown);
}

}  // namespace
