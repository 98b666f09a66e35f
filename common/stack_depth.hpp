// The stack left to the calling thread, for the frames that call back into
// Python code (a caller's function, an argument's __index__ or __array__, a
// replaced `np`). The interpreter's recursion limits count calls, not bytes: a
// raised limit, or a cycle with no Python frame in it, can run a thread's stack
// out before they stop it. A frame that finds the stack nearly full raises
// RecursionError instead.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace qn {

namespace stack_detail {

// The largest frame the build lets a function of ours have (-Wstack-usage, set
// in CMakeLists.txt; larger under the sanitizers, whose red zones enlarge frames).
#ifndef QUILLNEST_FRAME_LIMIT
#error "QUILLNEST_FRAME_LIMIT is set by CMakeLists.txt"
#endif
inline constexpr std::uintptr_t frame_limit = QUILLNEST_FRAME_LIMIT;

// What one call may take below the test: a frame of ours at the build's bound,
// NumPy's own frames below it (its matrix product and solve take 19-25 KB), and
// the interpreter between this call and the next one's test.
inline constexpr std::uintptr_t call_room = frame_limit + 32 * 1024 + 16 * 1024;

// Stack kept free below the deepest call: a quarter of the stack, raised to the
// room of one call, but at most half the stack (so that a thread too small for
// that room still makes plain calls) and at most 256 KiB.
inline constexpr std::uintptr_t margin_cap = 256 * 1024;
static_assert(call_room <= margin_cap, "the margin holds one call at the frame bound");

constexpr std::uintptr_t margin(std::uintptr_t size) {
    return std::min(margin_cap, std::max(size / 4, std::min(call_room, size / 2)));
}

// The calling thread's stack, found once per thread: calls fail below `limit`.
struct bounds {
    std::uintptr_t low = 0;
    std::uintptr_t limit = 0;
    bool found = false;
};
inline thread_local bounds thread_bounds;

[[gnu::noinline]] inline void find(bounds& b) {
    b.found = true;  // tried once; an unknown stack is never tested
#if defined(__GLIBC__)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* addr = nullptr;
    std::size_t size = 0;
    const bool ok = pthread_attr_getstack(&attr, &addr, &size) == 0;
    pthread_attr_destroy(&attr);
    if (!ok || !addr || size == 0) return;
    b.low = reinterpret_cast<std::uintptr_t>(addr);
    b.limit = b.low + margin(size);
#endif
}

}  // namespace stack_detail

// True when the calling thread is within the margin of the end of its stack. A
// frame outside the thread's own stack (a coroutine library's) is not tested.
[[gnu::always_inline]] inline bool stack_nearly_full() {
    stack_detail::bounds* b = &stack_detail::thread_bounds;
    asm("" : "+r"(b));  // one lookup of the thread-local address, not repeated after find()
    if (!b->found) [[unlikely]]
        stack_detail::find(*b);
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    return here >= b->low && here < b->limit;
}

}  // namespace qn
