// Declarations shared by the frame's own sources (not for module sources).
#pragma once

#include "common/capi/frame.hpp"

namespace qn::capi {

// Module constants: interns every `interned` and builds every `keywords` tuple.
bool create_constants();

namespace detail {
// Traceback entries: one entry named `function_name` in `file_name` at `line`,
// added to the error being raised.
void add_traceback(const char* function_name, const char* file_name, int line, PyObject* globals);
// The entry "<module full name>.<function_name>" in the module's file.
void add_named_entry(const module& m, const char* function_name, int line);

// Scalar conversions of the argument kinds; false (null) with a Python error set.
PyObject* integer_of(PyObject* obj);
bool to_int32(PyObject* obj, int& out);
bool to_double(PyObject* obj, double& out);
bool to_flag(PyObject* obj, bool& out);

// NumPy's module as bound to `np` and NumPy's own functions, for the NumPy helpers'
// direct paths. Never fails: what cannot be found is left null (no direct path).
void capture_numpy(module& m, PyObject* np);

// Function objects: the type made ready, and one object per declared function.
bool ready_function_type();
PyObject* new_function(module& m, const function& d);
}  // namespace detail

}  // namespace qn::capi
