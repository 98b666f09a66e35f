// Typed buffers: the element, dimension and byte-order checks of typed array
// parameters and variables, with their messages, and the buffers they hold.
#include "common/capi/numpy_api.hpp"

namespace qn::capi {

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
    if (*f == 'Z') {
        complex = true;
        ++f;
    }
    const Py_ssize_t long_size = standard ? 4 : static_cast<Py_ssize_t>(sizeof(long));
    switch (*f) {
        case '\0': return {"end", 0, 0};
        case '?': return {"'bool'", '?', 1};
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
    slot.held = nullptr;
    slot.owner = nullptr;
    if (PyArray_Check(obj)) {
        PyArrayObject* arr = reinterpret_cast<PyArrayObject*>(obj);
        const char code = native_format(PyArray_TYPE(arr));
        if (code && PyArray_ISALIGNED(arr) && PyArray_ISNOTSWAPPED(arr) &&
            (!writable || PyArray_ISWRITEABLE(arr))) {
            const int got = PyArray_NDIM(arr);
            if (got != ndim) return wrong_dimensions(ndim, got);
            const char format[2] = {code, '\0'};
            if (!check_element(e, describe(format, false), PyArray_ITEMSIZE(arr))) return false;
            slot.data = PyArray_BYTES(arr);
            for (int k = 0; k < got; ++k) {
                slot.shape[k] = PyArray_DIMS(arr)[k];
                slot.strides[k] = PyArray_STRIDES(arr)[k];
            }
            slot.owner = Py_NewRef(obj);
            return true;
        }
    }
    // The general path holds the exported buffer for as long as the array is bound;
    // it lives on the heap so that no call record carries room for one.
    auto* view = static_cast<Py_buffer*>(PyMem_Malloc(sizeof(Py_buffer)));
    if (!view) {
        PyErr_NoMemory();
        return false;
    }
    const int flags = PyBUF_FORMAT | PyBUF_STRIDES | (writable ? PyBUF_WRITABLE : 0);
    if (PyObject_GetBuffer(obj, view, flags) < 0) {
        PyMem_Free(view);
        return false;
    }
    Py_buffer& v = *view;
    bool ok = true;
    if (v.ndim != ndim) {
        ok = wrong_dimensions(ndim, v.ndim);
    } else if (ndim > max_dims) {
        PyErr_SetString(PyExc_ValueError, "Buffer has too many dimensions");
        ok = false;
    } else {
        const char* f = v.format ? v.format : "B";
        bool standard = false;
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
    if (!ok) {
        PyBuffer_Release(view);
        PyMem_Free(view);
        return false;
    }
    slot.held = view;
    slot.data = static_cast<char*>(v.buf);
    for (int k = 0; k < ndim; ++k) {
        slot.shape[k] = v.shape ? v.shape[k] : 0;
        slot.strides[k] = v.strides ? v.strides[k] : 0;
    }
    return true;
}

// Both may run Python code (the last reference's __del__, an exporter's
// __release_buffer__), so both go where a thread CPython ends there stops.
void release(buffer_slot& slot) {
    if (slot.owner) {
        PyObject* owner = slot.owner;
        slot.owner = nullptr;
        ::qn::drop(owner);
    }
    if (slot.held) {
        Py_buffer* view = slot.held;
        slot.held = nullptr;
        ::qn::parked_if_ended([view] { PyBuffer_Release(view); });
        PyMem_Free(view);
    }
}

}  // namespace detail

array_shape ndarray_shape(PyObject* obj, int line) {
    if (!PyArray_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%.1sCannot convert %.200s to %.200s", "", Py_TYPE(obj)->tp_name,
                     "numpy.ndarray");
        fail(line);
    }
    PyArrayObject* arr = reinterpret_cast<PyArrayObject*>(obj);
    const int nd = PyArray_NDIM(arr);
    return {nd, nd ? PyArray_DIMS(arr)[0] : 0, nd ? PyArray_DIMS(arr)[nd - 1] : 0, PyArray_SIZE(arr)};
}

}  // namespace qn::capi
