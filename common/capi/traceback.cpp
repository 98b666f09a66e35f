// Failures and traceback entries: the errors a body raises, checked sizes, and
// the entry a failing function adds to the traceback.
#include "common/capi/internal.hpp"
#include "common/checked_size.hpp"

#include <frameobject.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace qn::capi {

// ---------------------------------------------------------------------------
// Failures and sizes.

void raise(PyObject* type, const char* message, int line) {
    PyErr_SetString(type, message);
    throw raised{line};
}

Py_ssize_t checked_add(Py_ssize_t a, Py_ssize_t b, int line) {
    Py_ssize_t r = 0;
    if (!size_sum(a, b, r)) {
        PyErr_NoMemory();
        fail(line);
    }
    return r;
}

Py_ssize_t checked_mul(Py_ssize_t a, Py_ssize_t b, int line) {
    Py_ssize_t r = 0;
    if (!size_product(a, b, r)) {
        PyErr_NoMemory();
        fail(line);
    }
    return r;
}

Py_ssize_t checked_offset(Py_ssize_t a, Py_ssize_t b, int line) {
    Py_ssize_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) {
        PyErr_NoMemory();
        fail(line);
    }
    return r;
}

// ---------------------------------------------------------------------------
// Traceback entries: an empty code object whose first line is the entry's line,
// a frame on it, and that frame added to the traceback of the raised error.

namespace {
// The code object of an entry interns its names; keeping them alive for the
// process spares the interpreter's interned table an insert and a removal on
// every failing call. A fixed table, not a growing container: an error that
// needs no C++ exception (a probe of the stack that ran out of memory) must not
// throw one, since a thread's first throw has the C++ runtime allocate the
// thread's exception storage, a failure glibc answers by ending the process.
void keep_interned(const char* text) {
    static PyObject* kept[256];
    static std::size_t count = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (std::strcmp(PyUnicode_AsUTF8(kept[i]), text) == 0) return;
    }
    if (count == std::size(kept)) return;  // a module names far fewer
    PyObject* s = PyUnicode_InternFromString(text);
    if (!s) {
        PyErr_Clear();
        return;
    }
    kept[count++] = s;
}
}  // namespace

namespace detail {

void add_traceback(const char* function_name, const char* file_name, int line, PyObject* globals) {
    PyObject* exc = PyErr_GetRaisedException();
    keep_interned(function_name);
    keep_interned(file_name);
    PyCodeObject* code = PyCode_NewEmpty(file_name, function_name, line);
    PyFrameObject* frame = nullptr;
    ref own_globals;
    if (!globals) {
        own_globals = ref(PyDict_New());
        globals = own_globals.get();
    }
    if (code && globals) frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
    if (frame) PyTraceBack_Here(frame);
    Py_XDECREF(frame);
    Py_XDECREF(code);
}

void add_named_entry(const module& m, const char* function_name, int line) {
    char qualified[256];
    std::snprintf(qualified, sizeof qualified, "%s.%s", m.full_name, function_name);
    add_traceback(qualified, m.file_name, line, m.dict);
}

}  // namespace detail

}  // namespace qn::capi
