// The interpreter-level frame: import steps, function objects, argument
// matching and conversion, typed buffers and traceback entries.
// This source holds the module's one NumPy function table; the import step fills it.
#define QN_CAPI_DEFINES_ARRAY_API
#include "common/capi/numpy_api.hpp"
#include "common/checked_size.hpp"

#include <frameobject.h>

#include <climits>
#include <cstdio>

namespace qn::capi {

// ---------------------------------------------------------------------------
// Constants.

namespace {
// Being a function-local static, the head is set up on first use, so an `interned` defined at
// namespace scope in any source can link itself in during static initialisation, whatever the
// order in which those constants are built.
interned*& interned_head() {
    static interned* head = nullptr;
    return head;
}
keywords*& keywords_head() {
    static keywords* head = nullptr;
    return head;
}
}  // namespace

// Each constant pushes itself onto the front of the process-wide list. Its string object is made
// later, by create_constants(), and `obj_` is null until then.
interned::interned(const char* text) : text_(text), next_(interned_head()) { interned_head() = this; }

// At most eight names are kept, and any names past the eighth are ignored. The tuple that is
// passed to vectorcall as keyword names is built later by create_constants().
keywords::keywords(std::initializer_list<const char*> names) : next_(keywords_head()) {
    for (const char* n : names) {
        if (count_ < 8) names_[count_++] = n;
    }
    keywords_head() = this;
}

// Entries that already have their object are skipped, so a second call only fills in what an
// earlier failed call left out. On failure it returns false with the Python error set, and the
// entries made so far stay made.
bool create_constants() {
    for (interned* p = interned_head(); p; p = p->next_) {
        if (p->obj_) continue;
        p->obj_ = PyUnicode_InternFromString(p->text_);
        if (!p->obj_) return false;
    }
    for (keywords* k = keywords_head(); k; k = k->next_) {
        if (k->tuple_) continue;
        PyObject* t = PyTuple_New(k->count_);
        if (!t) return false;
        for (Py_ssize_t i = 0; i < k->count_; ++i) {
            PyObject* s = PyUnicode_InternFromString(k->names_[i]);
            // The partly filled tuple is freed here. Its unset slots are null, and `tuple_` stays
            // null, so a later call builds that tuple again from the start.
            if (!s) {
                Py_DECREF(t);
                return false;
            }
            PyTuple_SET_ITEM(t, i, s);
        }
        k->tuple_ = t;
    }
    return true;
}

namespace names {
// Names used by the helpers below. They are turned into interned strings at module execution, and
// each is looked up by pointer identity.
const interned np("np"), asarray("asarray"), array("array"), empty("empty"), zeros("zeros"), eye("eye"),
    float64("float64"), reshape("reshape"), copy("copy"), shape("shape"), ndim("ndim");
}
// The keyword names for invoke(). The last values in a call's list match these names in order, so
// {obj, dtype} with kw_dtype passes obj positionally and dtype as dtype=.
const keywords kw_dtype{"dtype"};
const keywords kw_dtype_copy{"dtype", "copy"};

// ---------------------------------------------------------------------------
// Failures and sizes.

void raise(PyObject* type, const char* message, int line) {
    // The line travels in the exception. dispatcher::run() catches it and records that line in the
    // traceback entry, not the declaration's first line.
    PyErr_SetString(type, message);
    throw raised{line};
}

// An overflowing size is reported as MemoryError, since no allocation of that size could succeed.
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

// ---------------------------------------------------------------------------
// Traceback entries: an empty code object whose first line is the entry's line,
// a frame on it, and that frame added to the traceback of the raised error.

namespace {
// The code object of an entry interns its names; keeping them alive for the
// process spares the interpreter's interned table an insert and a removal on
// every failing call.
void keep_interned(const char* text) {
    // The strings live for the whole process and are found by a linear search on their UTF-8 text.
    // The list only holds the distinct function and file names of failing calls, so it stays
    // short.
    static std::vector<PyObject*> kept;
    for (PyObject* k : kept) {
        if (std::strcmp(PyUnicode_AsUTF8(k), text) == 0) return;
    }
    PyObject* s = PyUnicode_InternFromString(text);
    // Failing to intern is not fatal: the entry is still built. The error is cleared so that it
    // does not mask the error being reported.
    if (!s) {
        PyErr_Clear();
        return;
    }
    try {
        kept.push_back(s);
    } catch (const std::bad_alloc&) {
        Py_DECREF(s);
    }
}

// The raised exception is taken out first so that the code and frame can be built with no error
// pending. Any error from building them is then cleared and the original exception restored. If
// building fails, the original error is kept and only this entry is lost.
void add_traceback(const char* function_name, const char* file_name, int line, PyObject* globals) {
    PyObject* exc = PyErr_GetRaisedException();
    keep_interned(function_name);
    keep_interned(file_name);
    PyCodeObject* code = PyCode_NewEmpty(file_name, function_name, line);
    PyFrameObject* frame = nullptr;
    ref own_globals;
    if (!globals) {
        // With no module namespace at hand, a fresh dict stands in as the frame's globals. It is
        // owned here and released on return; the frame keeps its own reference if it needs one.
        own_globals = ref(PyDict_New());
        globals = own_globals.get();
    }
    if (code && globals) frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
    // PyTraceBack_Here records the frame in the current exception's traceback, which holds its own
    // reference. That is why the frame and code are released right after.
    if (frame) PyTraceBack_Here(frame);
    Py_XDECREF(frame);
    Py_XDECREF(code);
}

void add_named_entry(const module& m, const char* function_name, int line) {
    char qualified[256];
    // Produces "package.module.function". The name is cut off at 255 characters if longer, and the
    // traceback entry then shows the shortened name.
    std::snprintf(qualified, sizeof qualified, "%s.%s", m.full_name, function_name);
    add_traceback(qualified, m.file_name, line, m.dict);
}
}  // namespace

// ---------------------------------------------------------------------------
// Typed buffers.

namespace {

struct element_desc {
    const char* text;  // the description in the dtype-mismatch message
    char kind;         // 0 when nothing can match
    Py_ssize_t size;
};

// One format element, the byte-order prefix already consumed.
element_desc describe(const char* f, bool standard) {
    // A repeat count ("5s", NumPy's byte strings) belongs to the element that follows.
    while (*f >= '0' && *f <= '9') ++f;
    bool complex = false;
    // A 'Z' prefix makes the following 'f', 'd' or 'g' a complex element of twice the size. A 'Z'
    // before any other character has no effect on the result.
    if (*f == 'Z') {
        complex = true;
        ++f;
    }
    // Under a standard-size prefix ('<' or '='), 'l' and 'L' are four bytes. Under native rules
    // they are sizeof(long), so "l" is 8 bytes on an LP64 platform but "<l" is 4.
    const Py_ssize_t long_size = standard ? 4 : static_cast<Py_ssize_t>(sizeof(long));
    switch (*f) {
        case '\0': return {"end", 0, 0};
        case '?': return {"'bool'", '?', 1};
        // Kind 'C' differs from 'i' and 'u', so a char buffer matches only an element declared as
        // char, never a one-byte integer.
        case 'c': return {"'char'", 'C', 1};
        case 'b': return {"'signed char'", 'i', 1};
        case 'B': return {"'unsigned char'", 'u', 1};
        case 'h': return {"'short'", 'i', 2};
        case 'H': return {"'unsigned short'", 'u', 2};
        case 'i': return {"'int'", 'i', 4};
        case 'I': return {"'unsigned int'", 'u', 4};
        case 'l': return {"'long'", 'i', long_size};
        case 'L': return {"'unsigned long'", 'u', long_size};
        case 'q': return {"'long long'", 'i', 8};
        case 'Q': return {"'unsigned long long'", 'u', 8};
        case 'f': return complex ? element_desc{"'complex float'", 'c', 8} : element_desc{"'float'", 'f', 4};
        case 'd': return complex ? element_desc{"'complex double'", 'c', 16} : element_desc{"'double'", 'f', 8};
        case 'g': {
            const Py_ssize_t ld = static_cast<Py_ssize_t>(sizeof(long double));
            return complex ? element_desc{"'complex long double'", 'c', 2 * ld}
                           : element_desc{"'long double'", 'f', ld};
        }
        // Kind 0 never matches, so these formats always lead to the dtype-mismatch message, which
        // names them with the text given here.
        case 'T': return {"a struct", 0, 0};
        case 'O': return {"Python object", 0, 0};
        case 'P': return {"a pointer", 0, 0};
        case 's':
        case 'p': return {"a string", 0, 0};
        default: return {"unparsable format string", 0, 0};
    }
}

bool wrong_dimensions(int expected, int got) {
    PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)", expected, got);
    return false;
}

// The element test: an element of another kind or size is the dtype mismatch
// (float32 for a float64 type is 'float'); only an element of the right kind and
// size inside a buffer whose item size differs is the item-size failure.
bool check_element(const element_info& e, const element_desc& got, Py_ssize_t itemsize) {
    // Both kind and size must agree. For a double element ('f', 8), a buffer of format "f" gives
    // ('f', 4) and fails with "expected 'double' but got 'float'". A buffer of format "d" whose
    // item size is 16 fails with the item-size message.
    if (got.kind == e.kind && got.kind != 0 && got.size == e.size) {
        if (itemsize == e.size) return true;
        PyErr_Format(PyExc_ValueError, "Item size of buffer (%zd byte%s) does not match size of '%s' (%zd byte%s)",
                     itemsize, itemsize == 1 ? "" : "s", e.name, e.size, e.size == 1 ? "" : "s");
        return false;
    }
    PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", "'", e.name, "'", got.text);
    return false;
}

// Format character of a native, aligned array of a plain numeric type: such an
// array exports exactly this format, so its buffer need not be requested.
char native_format(int type_num) {
    // Dtypes not listed here, such as complex, half, long double, object or strings, give 0.
    // Arrays of those types take the general buffer path, which also produces their error
    // messages.
    switch (type_num) {
        case NPY_BOOL: return '?';
        case NPY_BYTE: return 'b';
        case NPY_UBYTE: return 'B';
        case NPY_SHORT: return 'h';
        case NPY_USHORT: return 'H';
        case NPY_INT: return 'i';
        case NPY_UINT: return 'I';
        case NPY_LONG: return 'l';
        case NPY_ULONG: return 'L';
        case NPY_LONGLONG: return 'q';
        case NPY_ULONGLONG: return 'Q';
        case NPY_FLOAT: return 'f';
        case NPY_DOUBLE: return 'd';
        default: return 0;
    }
}

}  // namespace

namespace detail {

bool is_ndarray(PyObject* obj) { return PyArray_Check(obj); }

bool acquire(PyObject* obj, const element_info& e, int ndim, bool writable, buffer_slot& slot) {
    // Cleared first, so release() does nothing when acquisition fails or when the fast path is
    // taken.
    slot.has_view = false;
    // This fast path reads the data pointer, extents and strides straight from the array header,
    // with no buffer export. For example, an aligned native float64 array gives 'd', which
    // describe() turns into ('f', 8).
    if (PyArray_Check(obj)) {
        PyArrayObject* arr = reinterpret_cast<PyArrayObject*>(obj);
        const char code = native_format(PyArray_TYPE(arr));
        if (code && PyArray_ISALIGNED(arr) && PyArray_ISNOTSWAPPED(arr) &&
            (!writable || PyArray_ISWRITEABLE(arr))) {
            const int got = PyArray_NDIM(arr);
            // The dimension count is checked before the element type, so a wrong ndim is reported
            // even when the dtype is also wrong.
            if (got != ndim) return wrong_dimensions(ndim, got);
            const char format[2] = {code, '\0'};
            if (!check_element(e, describe(format, false), PyArray_ITEMSIZE(arr))) return false;
            slot.data = PyArray_BYTES(arr);
            slot.ndim = got;
            for (int k = 0; k < got; ++k) {
                slot.shape[k] = PyArray_DIMS(arr)[k];
                slot.strides[k] = PyArray_STRIDES(arr)[k];
            }
            return true;
        }
    }
    // PyBUF_STRIDES lets non-contiguous exporters answer. PyBUF_WRITABLE, when asked for, makes a
    // read-only exporter refuse, and PyBUF_FORMAT gives the format string checked below.
    const int flags = PyBUF_FORMAT | PyBUF_STRIDES | (writable ? PyBUF_WRITABLE : 0);
    if (PyObject_GetBuffer(obj, &slot.view, flags) < 0) return false;
    Py_buffer& v = slot.view;
    bool ok = true;
    if (v.ndim != ndim) {
        ok = wrong_dimensions(ndim, v.ndim);
    } else if (ndim > max_dims) {
        PyErr_SetString(PyExc_ValueError, "Buffer has too many dimensions");
        ok = false;
    } else {
        // The buffer protocol defines a null format as unsigned bytes.
        const char* f = v.format ? v.format : "B";
        bool standard = false;
        // The loop consumes byte-order prefixes, and the last one decides. For example, "=<d" ends
        // on '<', which means standard sizes; '>' or '!' ends the scan with an error.
        for (;; ++f) {
            if (*f == '>' || *f == '!') {
                PyErr_SetString(PyExc_ValueError, "Big-endian buffer not supported on little-endian compiler");
                ok = false;
                break;
            }
            if (*f == '=' || *f == '<') standard = true;
            else if (*f == '@' || *f == '^') standard = false;
            else break;
        }
        if (ok) ok = check_element(e, describe(f, standard), v.itemsize);
    }
    // On failure the export is released at once, so the slot holds nothing and has_view stays
    // false.
    if (!ok) {
        PyBuffer_Release(&v);
        return false;
    }
    slot.has_view = true;
    slot.data = static_cast<char*>(v.buf);
    slot.ndim = ndim;
    for (int k = 0; k < ndim; ++k) {
        // Missing shape or stride arrays are recorded as zero extents and strides, not read.
        slot.shape[k] = v.shape ? v.shape[k] : 0;
        slot.strides[k] = v.strides ? v.strides[k] : 0;
    }
    return true;
}

// Only a buffer that was exported is released; the fast path left has_view false. The flag is
// cleared first, so a second call does nothing.
void release(buffer_slot& slot) {
    if (slot.has_view) {
        slot.has_view = false;
        PyBuffer_Release(&slot.view);
    }
}

}  // namespace detail

array_shape ndarray_shape(PyObject* obj, int line) {
    if (!PyArray_Check(obj)) {
        // The empty "%.1s" prefix leaves the message as "Cannot convert <type> to numpy.ndarray".
        PyErr_Format(PyExc_TypeError, "%.1sCannot convert %.200s to %.200s", "", Py_TYPE(obj)->tp_name,
                     "numpy.ndarray");
        fail(line);
    }
    PyArrayObject* arr = reinterpret_cast<PyArrayObject*>(obj);
    // The extents pointer is borrowed from the array header and stays valid only while the array
    // lives and keeps its shape.
    return {PyArray_NDIM(arr), PyArray_DIMS(arr)};
}

// ---------------------------------------------------------------------------
// Function objects.

struct function_object {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // The static declaration this object was made from. It provides the name, doc, parameters and
    // body, and must outlive the object.
    const function* decl;
    module* owner;
    PyObject* name;            // str
    PyObject* module_name;     // str
    PyObject* defaults;        // tuple (possibly empty)
    PyObject* param_names[max_params];  // interned
    // A non-null entry marks an optional parameter. dispatcher::run compares a passed value
    // against this pointer to tell an omitted argument from a given one.
    PyObject* default_objects[max_params];  // borrowed from `defaults`, null when required
    // These arrays are indexed by parameter. They are filled in new_function() only for optional
    // parameters of the matching scalar kind whose default is not None.
    int ints[max_params];      // converted scalar defaults
    double reals[max_params];
    bool flags[max_params];
    // Counts the param_names set so far. new_function() advances it as each name is made, so
    // function_dealloc() releases exactly those.
    int n_params;
    int n_required;
};

const module& call::owner() const noexcept { return *fn_->owner; }

void call::add_entry(const char* function_name, int line) const { add_named_entry(*fn_->owner, function_name, line); }

// Only the slots that were acquired are released, newest first. order_ maps the acquisition order
// to parameter indices, and acquired_ counts how many succeeded.
call::~call() {
    for (int k = acquired_ - 1; k >= 0; --k) detail::release(slots_[order_[k]]);
}

// Looks in the module namespace first, then in the builtins module, as a name lookup inside a
// module would. Both calls return a new reference, which the ref then owns.
ref call::global(const interned& name, int line) const {
    const module& m = *fn_->owner;
    PyObject* value = nullptr;
    if (PyDict_GetItemRef(m.dict, name.get(), &value) < 0) fail(line);
    if (value) return ref(value);
    if (PyObject_GetOptionalAttr(m.builtins, name.get(), &value) < 0) fail(line);
    if (value) return ref(value);
    // Neither place has the name, so a NameError is raised with the interpreter's own wording.
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
    fail(line);
}

namespace {

// For f(a, b=1) called with three positional values, this gives "f() takes at most 2 positional
// arguments (3 given)". It returns null so callers can pass the result straight back.
PyObject* plural_positional(const function_object* f, const char* how, Py_ssize_t count, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", f->decl->name, how,
                 count, count == 1 ? "" : "s", given);
    return nullptr;
}

// Matches one keyword against the parameters; false with TypeError set.
bool match_keyword(const function_object* f, PyObject* key, PyObject* value, Py_ssize_t nargs, PyObject** values) {
    if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", f->decl->name);
        return false;
    }
    const int n = f->n_params;
    // Interned names first (the usual case), then string equality.
    for (int i = static_cast<int>(nargs); i < n; ++i) {
        if (f->param_names[i] == key) {
            values[i] = value;
            return true;
        }
    }
    for (int i = static_cast<int>(nargs); i < n; ++i) {
        // PyUnicode_Compare returns -1 and sets an error if the comparison fails, which is why
        // PyErr_Occurred() is checked after this loop.
        if (PyUnicode_Compare(f->param_names[i], key) == 0) {
            values[i] = value;
            return true;
        }
    }
    if (PyErr_Occurred()) return false;
    // A name that matches a positionally filled parameter is reported as given twice. For example,
    // f(a, b) called as f(1, a=2) raises "got multiple values for keyword argument 'a'".
    for (int i = 0; i < static_cast<int>(nargs) && i < n; ++i) {
        if (f->param_names[i] == key || PyUnicode_Compare(f->param_names[i], key) == 0) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", f->decl->name, key);
            return false;
        }
    }
    if (PyErr_Occurred()) return false;
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", f->decl->name, key);
    return false;
}

// Integer conversion of a non-int object: __int__, with the interpreter's rules
// for what it may return. A new reference to an int, or null with an error set.
PyObject* integer_of(PyObject* obj) {
    // Only nb_int, the slot behind __int__, is consulted; an object offering only __index__ gets
    // TypeError. The result must be an int: an exact int is returned as it is, and an int subclass
    // is accepted after a DeprecationWarning.
    PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
    if (!nb || !nb->nb_int) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return nullptr;
    }
    PyObject* result = nb->nb_int(obj);
    if (!result) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "an integer is required");
        return nullptr;
    }
    if (PyLong_CheckExact(result)) return result;
    if (PyLong_Check(result)) {
        // If warnings are set to errors, the warning raises. The result is then dropped and the
        // call fails.
        if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                             "__int__ returned non-int (type %.200s).  The ability to return an instance of a "
                             "strict subclass of int is deprecated, and may be removed in a future version of "
                             "Python.",
                             Py_TYPE(result)->tp_name) < 0) {
            Py_DECREF(result);
            return nullptr;
        }
        return result;
    }
    PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(result)->tp_name);
    Py_DECREF(result);
    return nullptr;
}

// The value is read as a C long and then range-checked. With a 64-bit long, 2**31 gives
// OverflowError "value too large to convert to int". With a 32-bit long, PyLong_AsLong itself
// reports the overflow.
bool to_int32(PyObject* obj, int& out) {
    long v;
    if (PyLong_Check(obj)) {
        v = PyLong_AsLong(obj);
    } else {
        PyObject* i = integer_of(obj);
        if (!i) return false;
        v = PyLong_AsLong(i);
        Py_DECREF(i);
    }
    // -1 is a valid value, so only a pending error marks a failure.
    if (v == -1 && PyErr_Occurred()) return false;
    if (v < INT_MIN || v > INT_MAX) {
        PyErr_Format(PyExc_OverflowError, "value too large to convert to %.200s", "int");
        return false;
    }
    out = static_cast<int>(v);
    return true;
}

bool to_double(PyObject* obj, double& out) {
    // An exact float is read directly. Anything else goes through PyFloat_AsDouble, which uses
    // __float__ or __index__; a -1.0 result counts as failure only when an error is pending.
    if (PyFloat_CheckExact(obj)) {
        out = PyFloat_AS_DOUBLE(obj);
        return true;
    }
    out = PyFloat_AsDouble(obj);
    return !(out == -1.0 && PyErr_Occurred());
}

bool to_flag(PyObject* obj, bool& out) {
    // True, False and None are answered without calling into Python. Any other object's truth
    // value, which may run its __bool__ or __len__, is used as is.
    if (obj == Py_True) {
        out = true;
    } else if (obj == Py_False || obj == Py_None) {
        out = false;
    } else {
        const int t = PyObject_IsTrue(obj);
        if (t < 0) return false;
        out = t != 0;
    }
    return true;
}

}  // namespace

// Steps C to F and the body, with the traceback entry on failure.
struct dispatcher {
    // Keywords come either as names + values (vectorcall) or as a dict.
    static PyObject* run(const function_object* f, call& c, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames, PyObject* kwdict) {
        const function& d = *f->decl;
        const int n = f->n_params;
        int line = d.line;
        // Step C: positional arguments, then keywords, then required ones and defaults.
        if (nargs > n) {
            // "exactly" is used when every parameter is required, "at most" otherwise. The count
            // is n, the number of declared parameters.
            plural_positional(f, f->n_required == n ? "exactly" : "at most", n, nargs);
            return finish_error(f, line);
        }
        // The values are borrowed from the caller's argument array, which stays alive for the
        // whole call. A null value marks a parameter not yet filled.
        for (int i = 0; i < nargs; ++i) c.values_[i] = args[i];
        for (int i = static_cast<int>(nargs); i < n; ++i) c.values_[i] = nullptr;
        if (kwnames) {
            const Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
            for (Py_ssize_t k = 0; k < nk; ++k) {
                // Under the vectorcall convention, keyword values follow the nargs positional
                // values in `args`, in the order of `kwnames`.
                if (!match_keyword(f, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], nargs, c.values_)) {
                    return finish_error(f, line);
                }
            }
        } else if (kwdict) {
            Py_ssize_t pos = 0;
            PyObject *key, *value;
            while (PyDict_Next(kwdict, &pos, &key, &value)) {
                if (!match_keyword(f, key, value, nargs, c.values_)) return finish_error(f, line);
            }
        }
        // Required parameters come first, so the first unfilled one below n_required ends the
        // call. For f(a, b) called as f(1), i is 1, which gives "takes exactly 2 positional
        // arguments (1 given)".
        for (int i = static_cast<int>(nargs); i < n; ++i) {
            if (c.values_[i]) continue;
            if (i < f->n_required) {
                plural_positional(f, f->n_required == n ? "exactly" : "at least", f->n_required, i);
                return finish_error(f, line);
            }
            // The default is borrowed from the function's defaults tuple, which lives as long as
            // the function object.
            c.values_[i] = f->default_objects[i];
        }
        // Step D: scalars, in parameter order; a default is taken without conversion.
        const param* ps = d.params.data();
        for (int i = 0; i < n; ++i) {
            // The test is by identity: a caller passing the very object that is the default takes
            // the value converted in advance, which is the same result.
            const bool is_default = f->default_objects[i] && c.values_[i] == f->default_objects[i];
            switch (ps[i].k) {
                case kind::int32:
                    if (is_default) c.ints_[i] = f->ints[i];
                    else if (!to_int32(c.values_[i], c.ints_[i])) return finish_error(f, line);
                    break;
                case kind::float64:
                    if (is_default) c.reals_[i] = f->reals[i];
                    else if (!to_double(c.values_[i], c.reals_[i])) return finish_error(f, line);
                    break;
                case kind::flag:
                    if (is_default) c.flags_[i] = f->flags[i];
                    else if (!to_flag(c.values_[i], c.flags_[i])) return finish_error(f, line);
                    break;
                default: break;
            }
        }
        // Step E: type tests of array and typed array parameters.
        PyTypeObject* ndarray = f->owner->ndarray;
        // An exact type compare settles plain ndarrays, and PyObject_TypeCheck accepts subclasses.
        // None passes only where the parameter's default is None.
        for (int i = 0; i < n; ++i) {
            if (ps[i].k != kind::array && ps[i].k != kind::typed_array) continue;
            PyObject* v = c.values_[i];
            if (Py_TYPE(v) == ndarray || PyObject_TypeCheck(v, ndarray)) continue;
            if (v == Py_None && ps[i].dflt.t == default_value::tag::none) continue;
            PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                         ps[i].name, "numpy.ndarray", Py_TYPE(v)->tp_name);
            return finish_error(f, line);
        }
        // Step F: buffers of typed array parameters, released by ~call.
        for (int i = 0; i < n; ++i) {
            // None, already allowed by step E, gets no buffer. Buffers are acquired read-only and
            // in parameter order, and order_ lets ~call undo them in reverse.
            if (ps[i].k != kind::typed_array || c.values_[i] == Py_None) continue;
            if (!detail::acquire(c.values_[i], *ps[i].elem, ps[i].ndim, false, c.slots_[i])) {
                return finish_error(f, line);
            }
            c.order_[c.acquired_++] = static_cast<signed char>(i);
        }
        // The body.
        try {
            // A null result with no error set is turned into SystemError. A `raised` exception
            // supplies its own line for the traceback entry, while bad_alloc becomes MemoryError
            // reported at the declaration's line.
            ref result = d.body(c);
            if (result) return result.release();
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "function returned no result");
        } catch (const raised& r) {
            line = r.line;
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
        }
        return finish_error(f, line);
    }

    static PyObject* finish_error(const function_object* f, int line) {
        // The entry is named "package.module.function" and placed at `line`, on top of whatever
        // traceback the error already carries.
        add_named_entry(*f->owner, f->decl->name, line);
        return nullptr;
    }
};

namespace {

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<function_object*>(self);
    // The call record lives on the C stack. Its destructor releases any buffers after run() has
    // returned the result or the error.
    call c(f);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // An empty kwnames tuple is treated as no keywords at all.
    return dispatcher::run(f, c, args, nargs, kwnames && PyTuple_GET_SIZE(kwnames) ? kwnames : nullptr, nullptr);
}

// Calls with a keyword dict reach this only when made through tp_call itself;
// the interpreter's own dict calls go through vectorcall.
PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    auto* f = reinterpret_cast<function_object*>(self);
    call c(f);
    // The tuple's item array is handed over as the positional vector. An empty kwargs dict is
    // treated as none.
    return dispatcher::run(f, c, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), nullptr,
                           kwargs && PyDict_GET_SIZE(kwargs) ? kwargs : nullptr);
}

void function_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<function_object*>(self);
    // The default objects are owned by the defaults tuple, so releasing it frees them. Only the
    // first n_params names were ever set.
    Py_XDECREF(f->name);
    Py_XDECREF(f->module_name);
    Py_XDECREF(f->defaults);
    for (int i = 0; i < f->n_params; ++i) Py_XDECREF(f->param_names[i]);
    Py_TYPE(self)->tp_free(self);
}

PyObject* function_repr(PyObject* self) {
    auto* f = reinterpret_cast<function_object*>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->name, self);
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<function_object*>(self)->name); }
PyObject* get_module(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<function_object*>(self)->module_name);
}
PyObject* get_doc(PyObject* self, void*) {
    const char* doc = reinterpret_cast<function_object*>(self)->decl->doc;
    if (!doc) Py_RETURN_NONE;
    return PyUnicode_FromString(doc);
}
PyObject* get_defaults(PyObject* self, void*) {
    auto* f = reinterpret_cast<function_object*>(self);
    // No optional parameters gives None, as for a Python function.
    if (PyTuple_GET_SIZE(f->defaults) == 0) Py_RETURN_NONE;
    return Py_NewRef(f->defaults);
}
// Always None, since every parameter is positional-or-keyword.
PyObject* get_kwdefaults(PyObject*, void*) { Py_RETURN_NONE; }

PyObject* get_parameters(PyObject* self, void*) {
    auto* f = reinterpret_cast<function_object*>(self);
    PyObject* t = PyTuple_New(f->n_params);
    if (!t) return nullptr;
    for (int i = 0; i < f->n_params; ++i) PyTuple_SET_ITEM(t, i, Py_NewRef(f->param_names[i]));
    return t;
}

// Builds the text from the parameter names, with each default's repr. For parameters x, n=3 and
// scale=1.0 it gives "(x, n=3, scale=1.0)".
PyObject* get_text_signature(PyObject* self, void*) {
    auto* f = reinterpret_cast<function_object*>(self);
    ref parts(PyList_New(0));
    if (!parts) return nullptr;
    for (int i = 0; i < f->n_params; ++i) {
        ref item(f->default_objects[i] ? PyUnicode_FromFormat("%U=%R", f->param_names[i], f->default_objects[i])
                                       : Py_NewRef(f->param_names[i]));
        if (!item || PyList_Append(parts.get(), item.get()) < 0) return nullptr;
    }
    ref sep(PyUnicode_FromString(", "));
    if (!sep) return nullptr;
    ref joined(PyUnicode_Join(sep.get(), parts.get()));
    if (!joined) return nullptr;
    return PyUnicode_FromFormat("(%U)", joined.get());
}

// inspect.signature() reads this: every parameter positional-or-keyword, with its default.
PyObject* get_signature(PyObject* self, void*) {
    // The inspect module is imported on every access. Each parameter is created as
    // POSITIONAL_OR_KEYWORD, with default= passed only for optional ones.
    auto* f = reinterpret_cast<function_object*>(self);
    ref inspect(PyImport_ImportModule("inspect"));
    if (!inspect) return nullptr;
    ref parameter(PyObject_GetAttrString(inspect.get(), "Parameter"));
    ref signature(parameter ? PyObject_GetAttrString(inspect.get(), "Signature") : nullptr);
    if (!signature) return nullptr;
    ref kind_value(PyObject_GetAttrString(parameter.get(), "POSITIONAL_OR_KEYWORD"));
    if (!kind_value) return nullptr;
    ref list(PyList_New(0));
    if (!list) return nullptr;
    for (int i = 0; i < f->n_params; ++i) {
        ref args(PyTuple_Pack(2, f->param_names[i], kind_value.get()));
        ref kwargs(PyDict_New());
        if (!args || !kwargs) return nullptr;
        if (f->default_objects[i] && PyDict_SetItemString(kwargs.get(), "default", f->default_objects[i]) < 0) {
            return nullptr;
        }
        ref p(PyObject_Call(parameter.get(), args.get(), kwargs.get()));
        if (!p || PyList_Append(list.get(), p.get()) < 0) return nullptr;
    }
    return PyObject_CallOneArg(signature.get(), list.get());
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_name, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__parameters__", get_parameters, nullptr, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// A static type object built once. Its reference count is set by hand, since nothing allocated it.
// exec_steps() readies it with PyType_Ready before new_function() makes any instance.
PyTypeObject function_type = [] {
    PyTypeObject t{};
    Py_SET_REFCNT(&t, 1);
    t.tp_name = "quillnest_function";
    t.tp_basicsize = sizeof(function_object);
    t.tp_dealloc = function_dealloc;
    t.tp_vectorcall_offset = offsetof(function_object, vectorcall);
    t.tp_repr = function_repr;
    t.tp_call = function_call;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL;
    t.tp_getset = function_getset;
    return t;
}();

// The `required` tag reaches the default branch and gives null with no error. new_function() only
// calls this for optional parameters, so that case is not reached.
PyObject* default_object(const default_value& d) {
    switch (d.t) {
        case default_value::tag::none: Py_RETURN_NONE;
        case default_value::tag::boolean: return PyBool_FromLong(static_cast<long>(d.i));
        case default_value::tag::integer: return PyLong_FromLongLong(d.i);
        case default_value::tag::real: return PyFloat_FromDouble(d.d);
        case default_value::tag::text: return PyUnicode_FromString(d.s);
        default: return nullptr;
    }
}

// A function object with its defaults converted once, at module execution.
PyObject* new_function(module& m, const function& d) {
    const int n = static_cast<int>(d.params.size());
    // Refused before any per-parameter array is touched, since those arrays hold max_params
    // entries.
    if (n > max_params) {
        PyErr_Format(PyExc_SystemError, "%s() declares too many parameters", d.name);
        return nullptr;
    }
    auto* f = PyObject_New(function_object, &function_type);
    if (!f) return nullptr;
    f->vectorcall = function_vectorcall;
    f->decl = &d;
    f->owner = &m;
    // The owned fields are nulled before the first step that can fail. From here on, `self` owns
    // the object, and any early return frees it through function_dealloc with Py_XDECREF.
    f->n_params = 0;
    f->name = nullptr;
    f->module_name = nullptr;
    f->defaults = nullptr;
    ref self(reinterpret_cast<PyObject*>(f));
    f->name = PyUnicode_InternFromString(d.name);
    f->module_name = PyUnicode_FromString(m.full_name);
    if (!f->name || !f->module_name) return nullptr;
    // The required parameters are the leading run without a default. A required one after an
    // optional one is refused: for (a, b=1, c), 'c' is reported.
    int required = 0;
    while (required < n && d.params[required].dflt.t == default_value::tag::required) ++required;
    for (int i = required; i < n; ++i) {
        if (d.params[i].dflt.t == default_value::tag::required) {
            PyErr_Format(PyExc_SystemError, "%s(): required parameter '%s' after an optional one", d.name,
                         d.params[i].name);
            return nullptr;
        }
    }
    f->n_required = required;
    // One slot per optional parameter; parameter i goes in slot i - required. The tuple then owns
    // each default object.
    f->defaults = PyTuple_New(n - required);
    if (!f->defaults) return nullptr;
    for (int i = 0; i < n; ++i) {
        f->param_names[i] = PyUnicode_InternFromString(d.params[i].name);
        // Advanced before the null check, so dealloc also visits the slot that just failed;
        // Py_XDECREF skips the null there.
        f->n_params = i + 1;
        if (!f->param_names[i]) return nullptr;
        f->default_objects[i] = nullptr;
        if (i < required) continue;
        PyObject* value = default_object(d.params[i].dflt);
        if (!value) return nullptr;
        PyTuple_SET_ITEM(f->defaults, i - required, value);
        f->default_objects[i] = value;
        // Scalar defaults are converted here, so a call that omits them converts nothing.
        bool ok = true;
        switch (d.params[i].k) {
            // A None default of an int or float parameter is left unconverted. A flag's None
            // default converts to false.
            case kind::int32: ok = value == Py_None ? true : to_int32(value, f->ints[i]); break;
            case kind::float64: ok = value == Py_None ? true : to_double(value, f->reals[i]); break;
            case kind::flag: ok = to_flag(value, f->flags[i]); break;
            default: break;
        }
        if (!ok) return nullptr;
    }
    return self.release();
}

}  // namespace

// ---------------------------------------------------------------------------
// Python-level calls.

ref getattr(PyObject* obj, const interned& name, int line) { return own(PyObject_GetAttr(obj, name.get()), line); }

ref invoke(PyObject* fn, std::initializer_list<PyObject*> args, int line) {
    return own(PyObject_Vectorcall(fn, args.begin(), args.size(), nullptr), line);
}

ref invoke(PyObject* fn, std::initializer_list<PyObject*> args, const keywords& kw, int line) {
    const Py_ssize_t positional = static_cast<Py_ssize_t>(args.size()) - kw.size();
    if (positional < 0) {
        PyErr_SetString(PyExc_SystemError, "invoke: fewer values than keyword names");
        fail(line);
    }
    return own(PyObject_Vectorcall(fn, args.begin(), static_cast<size_t>(positional), kw.get()), line);
}

ref method(PyObject* obj, const interned& name, std::initializer_list<PyObject*> args, int line) {
    PyObject* stack[16];
    if (args.size() >= 16) {
        PyErr_SetString(PyExc_SystemError, "method: too many arguments");
        fail(line);
    }
    stack[0] = obj;
    size_t k = 1;
    for (PyObject* a : args) stack[k++] = a;
    return own(PyObject_VectorcallMethod(name.get(), stack, k, nullptr), line);
}

ref new_int(Py_ssize_t v, int line) { return own(PyLong_FromSsize_t(v), line); }
ref new_float(double v, int line) { return own(PyFloat_FromDouble(v), line); }

ref shape_tuple(std::initializer_list<Py_ssize_t> extents, int line) {
    ref t = own(PyTuple_New(static_cast<Py_ssize_t>(extents.size())), line);
    Py_ssize_t i = 0;
    for (Py_ssize_t e : extents) {
        PyObject* v = PyLong_FromSsize_t(e);
        if (!v) fail(line);
        PyTuple_SET_ITEM(t.get(), i++, v);
    }
    return t;
}

bool truth(PyObject* obj, int line) {
    bool b = false;
    if (!to_flag(obj, b)) fail(line);
    return b;
}

// An attribute of `np`. On a plain module object an ordinary name is found in the
// module's namespace (ModuleType's own attributes are all dunder names), so the
// namespace is read directly; any other object, a dunder name or a name missing
// there (a module-level __getattr__) takes the full attribute lookup.
ref np_member(PyObject* np, const interned& name, int line) {
    const char* text = name.text();
    // Names starting with "__" skip the namespace read, so they always take the full attribute
    // lookup.
    if (PyModule_CheckExact(np) && !(text[0] == '_' && text[1] == '_')) {
        PyObject* value = nullptr;
        // PyDict_GetItemRef gives a new reference, or null with no error when the name is absent.
        // An absent name falls through to getattr(), which can still find it through a
        // module-level __getattr__.
        if (PyDict_GetItemRef(PyModule_GetDict(np), name.get(), &value) < 0) fail(line);
        if (value) return ref(value);
    }
    return getattr(np, name, line);
}

ref np_attr(const call& c, const interned& name, int line) {
    // `np` is read from the module's globals on every call, so rebinding np in the module changes
    // what the helpers below use.
    ref np = c.global(names::np, line);
    return np_member(np.get(), name, line);
}

// Calls np.asarray(obj, dtype=np.float64). The dtype is the one value that maps to the single
// keyword name.
ref asarray_f64(const call& c, PyObject* obj, int line) {
    ref np = c.global(names::np, line);
    ref fn = np_member(np.get(), names::asarray, line);
    ref dtype = np_member(np.get(), names::float64, line);
    return invoke(fn.get(), {obj, dtype.get()}, kw_dtype, line);
}

// `ctor` names the allocator, such as names::zeros or names::empty. The extents are passed as one
// tuple, so {3, 4} calls np.zeros((3, 4), dtype=np.float64).
ref new_f64(const call& c, const interned& ctor, std::initializer_list<Py_ssize_t> shape, int line) {
    ref np = c.global(names::np, line);
    ref fn = np_member(np.get(), ctor, line);
    ref dims = shape_tuple(shape, line);
    ref dtype = np_member(np.get(), names::float64, line);
    return invoke(fn.get(), {dims.get(), dtype.get()}, kw_dtype, line);
}

ref eye_f64(const call& c, Py_ssize_t n, int line) {
    ref np = c.global(names::np, line);
    ref fn = np_member(np.get(), names::eye, line);
    ref size = new_int(n, line);
    ref dtype = np_member(np.get(), names::float64, line);
    return invoke(fn.get(), {size.get(), dtype.get()}, kw_dtype, line);
}

// Calls np.array(obj, dtype=np.float64, copy=True). With three values and two keyword names, one
// value is positional.
ref copy_f64(const call& c, PyObject* obj, int line) {
    ref np = c.global(names::np, line);
    ref fn = np_member(np.get(), names::array, line);
    ref dtype = np_member(np.get(), names::float64, line);
    return invoke(fn.get(), {obj, dtype.get(), Py_True}, kw_dtype_copy, line);
}

ref array_f64(const call& c, std::initializer_list<double> values, int line) {
    // PyList_SET_ITEM steals each float. If a float cannot be made, the list, with its unset slots
    // still null, is freed by its ref.
    ref list = own(PyList_New(static_cast<Py_ssize_t>(values.size())), line);
    Py_ssize_t i = 0;
    for (double v : values) {
        PyObject* x = PyFloat_FromDouble(v);
        if (!x) fail(line);
        PyList_SET_ITEM(list.get(), i++, x);
    }
    ref np = c.global(names::np, line);
    ref fn = np_member(np.get(), names::array, line);
    ref dtype = np_member(np.get(), names::float64, line);
    return invoke(fn.get(), {list.get(), dtype.get()}, kw_dtype, line);
}

std::int64_t shape_item(PyObject* shape, Py_ssize_t i, int line) {
    ref item;
    // A list or tuple is indexed directly, with no index object created. The item is borrowed, so
    // `item` holds it only for this read.
    if (PyList_Check(shape) && i < PyList_GET_SIZE(shape)) {
        item = ref::borrow(PyList_GET_ITEM(shape, i));
    } else if (PyTuple_Check(shape) && i < PyTuple_GET_SIZE(shape)) {
        item = ref::borrow(PyTuple_GET_ITEM(shape, i));
    } else {
        ref index = new_int(i, line);
        item = own(PyObject_GetItem(shape, index.get()), line);
    }
    ref as_int;
    PyObject* v = item.get();
    if (!PyLong_Check(v)) {
        // A non-int item is converted with integer_of(). The resulting int is then read as a
        // 64-bit value, and a value too large for that raises OverflowError.
        as_int = own(integer_of(v), line);
        v = as_int.get();
    }
    const long long r = PyLong_AsLongLong(v);
    if (r == -1 && PyErr_Occurred()) fail(line);
    return r;
}

// ---------------------------------------------------------------------------
// Import: create and exec steps.

module make_module(const char* short_name, const char* package, const char* doc, const function* functions,
                   std::size_t count) {
    module m{};
    m.def.m_base = PyModuleDef_HEAD_INIT;
    m.def.m_name = short_name;
    m.def.m_doc = doc;
    m.def.m_size = 0;
    m.short_name = short_name;
    m.package = package;
    m.functions = functions;
    m.function_count = count;
    m.interpreter_id = -1;
    // For package "pkg" and short name "mod", full_name is "pkg.mod" and file_name "pkg/mod".
    // Longer names are cut to the buffers' sizes.
    std::snprintf(m.full_name, sizeof m.full_name, "%s.%s", package, short_name);
    std::snprintf(m.file_name, sizeof m.file_name, "%s", m.full_name);
    for (char* p = m.file_name; *p; ++p) {
        if (*p == '.') *p = '/';
    }
    return m;
}

// The slots are stored in the module record, not on the stack, because the interpreter reads them
// after this returns, when it creates and executes the module.
PyObject* module_init(module& m, PyObject* (*create)(PyObject*, PyModuleDef*), int (*exec)(PyObject*)) {
    m.slots[0] = {Py_mod_create, reinterpret_cast<void*>(create)};
    m.slots[1] = {Py_mod_exec, reinterpret_cast<void*>(exec)};
    m.slots[2] = {0, nullptr};
    m.def.m_slots = m.slots;
    return PyModuleDef_Init(&m.def);
}

namespace {
// Copies one attribute of the ModuleSpec; a missing one is skipped.
bool copy_spec_attr(PyObject* spec, PyObject* module_dict, const char* from, const char* to, bool none_allowed) {
    // With none_allowed false, a None value is not copied. That is how a spec without search
    // locations leaves __path__ unset.
    PyObject* value = nullptr;
    if (PyObject_GetOptionalAttrString(spec, from, &value) < 0) return false;
    if (!value) return true;
    int status = 0;
    if (none_allowed || value != Py_None) status = PyDict_SetItemString(module_dict, to, value);
    Py_DECREF(value);
    return status == 0;
}
}  // namespace

PyObject* module_create(module& m, PyObject* spec) {
    // The first interpreter to create the module is recorded. Any other interpreter is refused
    // afterwards, since the record holds one instance and one set of objects.
    const std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (current == -1) return nullptr;
    if (m.interpreter_id == -1) {
        m.interpreter_id = current;
    } else if (m.interpreter_id != current) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per "
                        "process.");
        return nullptr;
    }
    // A module already executed is handed back as the same object, and module_exec() then accepts
    // it.
    if (m.instance) return Py_NewRef(m.instance);
    ref name(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    ref module_object(PyModule_NewObject(name.get()));
    if (!module_object) return nullptr;
    PyObject* d = PyModule_GetDict(module_object.get());
    if (!d) return nullptr;
    if (!copy_spec_attr(spec, d, "loader", "__loader__", true) ||
        !copy_spec_attr(spec, d, "origin", "__file__", true) ||
        !copy_spec_attr(spec, d, "parent", "__package__", true) ||
        !copy_spec_attr(spec, d, "submodule_search_locations", "__path__", false)) {
        return nullptr;
    }
    return module_object.release();
}

namespace {

// NumPy's native array interface; ImportError "numpy.core.multiarray failed to
// import" whatever went wrong, the underlying error kept as its cause.
bool load_numpy_interface() {
    const char* reason = nullptr;
    // The numpy._core location is tried first. numpy.core is tried only when the first module is
    // not found; any other import error ends the attempt with that error as the cause.
    ref core(PyImport_ImportModule("numpy._core._multiarray_umath"));
    if (!core && PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
        PyErr_Clear();
        core = ref(PyImport_ImportModule("numpy.core._multiarray_umath"));
    }
    ref capsule;
    if (core) capsule = ref(PyObject_GetAttrString(core.get(), "_ARRAY_API"));
    if (capsule) {
        if (!PyCapsule_CheckExact(capsule.get())) {
            reason = "_ARRAY_API is not a capsule";
        } else {
            void** table = static_cast<void**>(PyCapsule_GetPointer(capsule.get(), nullptr));
            // A null pointer with an error set keeps that error as the cause. With no error set,
            // the reason names the empty capsule.
            if (!table) {
                if (!PyErr_Occurred()) reason = "_ARRAY_API holds no table";
            } else {
                PyArray_API = table;
                // If any check fails, the table pointer is reset below, so no later code uses a
                // table that did not pass.
                if (PyArray_GetNDArrayCVersion() > 0x2000000u) {
                    reason = "unsupported NumPy ABI version";
                } else if (PyArray_GetNDArrayCFeatureVersion() < 0x11u) {
                    reason = "NumPy is older than 1.25";
                } else if (PyArray_GetEndianness() != NPY_CPU_LITTLE) {
                    reason = "NumPy reports a byte order other than little-endian";
                } else {
                    PyArray_RUNTIME_VERSION = static_cast<int>(PyArray_GetNDArrayCFeatureVersion());
                    return true;
                }
                PyArray_API = nullptr;
            }
        }
    }
    // Whatever error is pending, such as the failed import, becomes the ImportError's __cause__.
    // When only a reason was set there may be none.
    PyObject* cause = PyErr_GetRaisedException();
    if (reason) {
        PyErr_Format(PyExc_ImportError, "numpy.core.multiarray failed to import (%s)", reason);
    } else {
        PyErr_SetString(PyExc_ImportError, "numpy.core.multiarray failed to import");
    }
    if (cause) {
        PyObject* exc = PyErr_GetRaisedException();
        PyException_SetCause(exc, cause);
        PyErr_SetRaisedException(exc);
    }
    return false;
}

bool exec_steps(module& m, PyObject* module_object) {
    // Step 3: the version check warns only.
    const unsigned long runtime = Py_Version;
    // Py_Version holds the runtime major version in its top byte and the minor version in the
    // next. A module built for one minor version and loaded on another only warns, unless warnings
    // are errors.
    const int major = static_cast<int>((runtime >> 24) & 0xff), minor = static_cast<int>((runtime >> 16) & 0xff);
    if (major != PY_MAJOR_VERSION || minor != PY_MINOR_VERSION) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                             "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                             PY_MAJOR_VERSION, PY_MINOR_VERSION, m.full_name, "does not match", major, minor) < 0) {
            return false;
        }
    }
    // Step 4: constants.
    if (!create_constants()) return false;
    // The function type must be ready before step 8 makes function objects from it.
    if (PyType_Ready(&function_type) < 0) return false;
    // Steps 5 and 6: NumPy's interface and its types.
    if (!load_numpy_interface()) return false;
    // Step E of each call compares argument types against this pointer.
    m.ndarray = &PyArray_Type;
    // Step 7: sys.modules under the full name.
    PyObject* modules = PyImport_GetModuleDict();
    ref key(PyUnicode_FromString(m.full_name));
    if (!modules || !key) return false;
    PyObject* existing = nullptr;
    // An entry already present under the full name is kept. The reference returned for it is only
    // dropped here.
    if (PyDict_SetDefaultRef(modules, key.get(), module_object, &existing) < 0) return false;
    Py_XDECREF(existing);
    return true;
}

}  // namespace

int module_exec(module& m, PyObject* module_object) {
    // Step 1: executed before.
    if (m.instance) {
        // A second exec of the same module object succeeds without doing anything. Only a
        // different object counts as re-initialisation.
        if (m.instance == module_object) return 0;
        PyErr_Format(PyExc_RuntimeError, "Module '%s' has already been imported. Re-initialisation is not supported.",
                     m.short_name);
        return -1;
    }
    // Step 2: the module-wide slot, the namespace and __builtins__.
    m.instance = Py_NewRef(module_object);
    // The namespace is borrowed from the module. m.instance holds the reference that keeps it
    // alive.
    m.dict = PyModule_GetDict(module_object);
    bool ok = m.dict != nullptr;
    if (ok && !m.builtins) {
        // builtins is imported only once and kept across imports. Failed imports do not clear it
        // either.
        m.builtins = PyImport_ImportModule("builtins");
        ok = m.builtins != nullptr;
    }
    ok = ok && PyDict_SetItemString(m.dict, "__builtins__", m.builtins) == 0;
    ok = ok && exec_steps(m, module_object);
    if (ok) {
        // Step 8: the module-level code: np, the functions, __test__.
        ref np(PyImport_ImportModule("numpy"));
        ok = np && PyDict_SetItemString(m.dict, "np", np.get()) == 0;
        for (std::size_t i = 0; ok && i < m.function_count; ++i) {
            // Functions are bound under their declared names, in declaration order, and the first
            // failure stops the loop.
            ref f(new_function(m, m.functions[i]));
            ok = f && PyDict_SetItemString(m.dict, m.functions[i].name, f.get()) == 0;
        }
        if (ok) {
            ref test(PyDict_New());
            ok = test && PyDict_SetItemString(m.dict, "__test__", test.get()) == 0;
        }
    }
    if (ok) return 0;
    // Step 9: the init entry, and the module forgotten.
    char entry[160];
    std::snprintf(entry, sizeof entry, "init %s", m.full_name);
    add_traceback(entry, m.file_name, 1, m.dict ? m.dict : nullptr);
    PyObject* old = m.instance;
    m.instance = nullptr;
    m.dict = nullptr;
    Py_XDECREF(old);
    return -1;
}

}  // namespace qn::capi
