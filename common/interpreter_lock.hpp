// The interpreter lock released around a batch call's numeric work, and taken
// back after it; and the rule for any call into CPython that may take it back.
//
// CPython 3.13 ends a thread that asks for the lock while another thread
// finalizes the interpreter (a daemon thread still in a call when the script
// ends): it calls pthread_exit, whose forced unwind would run our destructors
// without the lock (Py_DECREF on a thread state that is gone) or meet a
// noexcept frame, where the C++ runtime aborts the process. Such a thread stops
// in the frame that made the call, holding nothing, and waits for the process
// to end, as later CPython versions do themselves. The call's arrays and the
// workers' scratch stay on its stack, so workers still running until then read
// live memory. Only CPython knows which thread finalizes (that thread may make
// a call from a __del__ and must get the lock back), so it alone decides.
#pragma once

#include <Python.h>

#include <type_traits>

#include <unistd.h>

namespace qn {

// Inlined, and not a noreturn call: a sanitizer build resets the stack's shadow
// before such a call, and that step fails on the frames the unwind left behind.
[[gnu::always_inline]] inline void wait_for_process_exit() noexcept {
    for (;;) pause();
}

namespace lock_detail {

// A cleanup, not a catch: a handler could not take the unwind while the thread
// is already in another handler (the runtime would abort), a cleanup runs in
// any state. It never returns, so the unwind goes no further. A C++ exception
// leaving the call passes: the thread then still holds the lock.
struct stop_unwind {
    bool returned = false;
    stop_unwind() = default;
    stop_unwind(const stop_unwind&) = delete;
    stop_unwind& operator=(const stop_unwind&) = delete;
    ~stop_unwind() {
        if (!returned && PyThreadState_GetUnchecked() == nullptr) wait_for_process_exit();
    }
};

}  // namespace lock_detail

// Runs `call`, a call into CPython that may take the lock back (directly, or by
// running Python code or a NumPy loop that releases it), so that a thread
// CPython ends inside it waits for the process to end in this frame.
template <class Call>
decltype(auto) parked_if_ended(Call&& call) {
    lock_detail::stop_unwind pending;
    if constexpr (std::is_void_v<decltype(call())>) {
        call();
        pending.returned = true;
    } else {
        decltype(auto) result = call();
        pending.returned = true;
        return result;
    }
}

namespace lock_detail {

// Out of line, in a frame that may unwind, whatever the compiler makes of the
// noexcept destructor that calls it.
[[gnu::noinline]] inline void restore(PyThreadState* state) {
    parked_if_ended([state] { PyEval_RestoreThread(state); });
}

// Cold: kept out of the hot text, so it moves no kernel's code.
[[gnu::noinline, gnu::cold]] inline void drop_last(PyObject* obj) {
    parked_if_ended([obj] { Py_DECREF(obj); });
}

}  // namespace lock_detail

// Drops a reference (null is none). Dropping the last one may run Python code
// (a __del__, a weakref callback, a buffer's release) that gives up the lock,
// so it goes through a frame where a thread CPython ends there stops, before
// the unwind reaches the noexcept destructor that dropped it; any other drop
// costs one compare more than Py_DECREF.
inline void drop(PyObject* obj) noexcept {
    if (obj == nullptr) return;
    if (Py_REFCNT(obj) == 1) {
        lock_detail::drop_last(obj);
    } else {
        Py_DECREF(obj);
    }
}

// The lock released for the scope's lifetime; the thread holds it on entry.
class lock_released {
public:
    lock_released() noexcept : state_(PyEval_SaveThread()) {}
    lock_released(const lock_released&) = delete;
    lock_released& operator=(const lock_released&) = delete;
    ~lock_released() { lock_detail::restore(state_); }

private:
    PyThreadState* state_;
};

}  // namespace qn
