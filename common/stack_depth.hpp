// The stack left to the calling thread, for the frames that call back into
// Python code (a caller's function, an argument's __index__ or __array__, a
// replaced `np`). The interpreter's recursion limits count calls, not bytes: a
// raised limit, or a cycle with no Python frame in it, can run a thread's stack
// out before they stop it. A frame that finds the stack nearly full raises
// RecursionError instead.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <climits>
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

// A thread's bounds are one word under a key of the module, not a thread_local:
// glibc allocates a dlopen-ed module's thread_local block at the thread's first
// use and ends the process when that fails, while a key's value needs no memory
// to read, and a failure to store it is an error code. The word is the stack's
// low end rounded down to 4 KiB, with the margin above that in 4 KiB units,
// rounded up, in its low bits: calls fail in [low, low + units * 4 KiB).
inline constexpr std::uintptr_t unit = 4096;
static_assert((margin_cap + unit) / unit < unit, "the margin's units fit below the low end's bits");

// Null: not probed yet. `unknown`: the thread's stack cannot be known; read as
// [0, 4 KiB), which holds no frame, so the thread is never tested.
inline constexpr std::uintptr_t not_probed = 0;
inline constexpr std::uintptr_t unknown = 1;

constexpr std::uintptr_t bounds_word(std::uintptr_t low, std::uintptr_t size) {
    const std::uintptr_t base = low & ~(unit - 1);
    return base | (low - base + margin(size) + unit - 1) / unit;
}

// The module's key, made when the module loads. Keys run out only past
// PTHREAD_KEYS_MAX in the process; then every thread goes untested (glibc
// reads a key past that bound as null, so the test never reaches a value of
// another library's key).
struct bounds_key {
    pthread_key_t key = PTHREAD_KEYS_MAX;
    bool made = false;
    bounds_key() noexcept {
        pthread_key_t k;
        if (pthread_key_create(&k, nullptr) == 0) {
            key = k;
            made = true;
        }
    }
};
inline const bounds_key thread_bounds;

// Failures of the probe that a later call may not meet: for want of memory
// (glibc's attribute query allocates; the main thread's reads /proc/self/maps
// through a FILE) or of file descriptors.
inline bool out_of_memory(int code) { return code == ENOMEM; }
inline bool out_of_descriptors(int code) { return code == EMFILE || code == ENFILE; }

// The calling thread's word, stored under the key when it can be; `not_probed`
// when the probe ran out of memory (nothing kept: the next call probes again).
// Out of file descriptors, the call goes untested this once.
[[gnu::noinline, gnu::cold]] inline std::uintptr_t probe() noexcept {
    if (!thread_bounds.made) return unknown;
    std::uintptr_t word = unknown;
#if defined(__GLIBC__)
    const int saved_errno = errno;
    errno = 0;
    pthread_attr_t attr;
    const int failure = pthread_getattr_np(pthread_self(), &attr);
    // The main thread's query says ENOENT when a line of /proc/self/maps could
    // not be read into memory; errno tells that apart from a stack not found.
    const int cause = errno;
    errno = saved_errno;
    if (failure != 0) {
        if (out_of_memory(failure) || out_of_memory(cause)) return not_probed;
        if (out_of_descriptors(failure) || out_of_descriptors(cause)) return unknown;
    } else {
        void* addr = nullptr;
        std::size_t size = 0;
        const bool ok = pthread_attr_getstack(&attr, &addr, &size) == 0;
        pthread_attr_destroy(&attr);
        if (ok && addr && size != 0) word = bounds_word(reinterpret_cast<std::uintptr_t>(addr), size);
    }
#endif
    // A key past the process's first 32 stores into a block allocated at the
    // thread's first store; without it the word serves this call only.
    pthread_setspecific(thread_bounds.key, reinterpret_cast<void*>(word));
    return word;
}

}  // namespace stack_detail

// What the test finds for the calling frame. A frame outside the thread's own
// stack (a coroutine library's) has room.
enum class stack_test : unsigned char { room, nearly_full, no_memory };

// A lookup of the thread's word and one compare, once the thread has been probed.
[[gnu::always_inline]] inline stack_test test_stack() {
    using namespace stack_detail;
    auto word = reinterpret_cast<std::uintptr_t>(pthread_getspecific(thread_bounds.key));
    if (word == not_probed) [[unlikely]] {
        word = probe();
        if (word == not_probed) return stack_test::no_memory;
    }
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    const std::uintptr_t low = word & ~(unit - 1);
    return here - low < (word & (unit - 1)) * unit ? stack_test::nearly_full : stack_test::room;
}

}  // namespace qn
