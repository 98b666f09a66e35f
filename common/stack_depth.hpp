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

// Stack kept free below the deepest call: one level of a recursion (a frame, its
// body, NumPy and the interpreter between two calls) fits well inside it.
inline constexpr std::uintptr_t margin = 256 * 1024;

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
    b.limit = b.low + std::min<std::uintptr_t>(margin, size / 4);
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
