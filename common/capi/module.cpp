// Module import: the module constants, the definition and its create and exec
// slots, NumPy's array interface, and the module-level code (np, the functions,
// __test__). This source holds the module's one NumPy function table; the exec
// slot fills it.
#define QN_CAPI_DEFINES_ARRAY_API
#include "common/capi/numpy_api.hpp"

#include "common/capi/internal.hpp"

#include <cstdio>

namespace qn::capi {

// ---------------------------------------------------------------------------
// Module constants: interned names and keyword tuples, made once at import.

namespace {
// The head lives in a function-local static, so it is already null before any namespace-scope
// `interned`, in this source or another, runs its constructor and pushes itself onto it.
interned*& interned_head() {
    static interned* head = nullptr;
    return head;
}
keywords*& keywords_head() {
    static keywords* head = nullptr;
    return head;
}
}  // namespace

// Each constant pushes itself at the front, so the list runs from the last one constructed to the
// first. Only the text is kept here; create_constants makes the string object later.
interned::interned(const char* text) : text_(text), next_(interned_head()) { interned_head() = this; }

// Only the first eight names are stored. count_ then says how many entries the tuple made at
// import will have.
keywords::keywords(std::initializer_list<const char*> names) : next_(keywords_head()) {
    for (const char* n : names) {
        if (count_ < 8) names_[count_++] = n;
    }
    keywords_head() = this;
}

// An entry that already holds its object is skipped. A second call, after an exec that failed
// partway, therefore fills only what is still missing. On failure the entries done so far keep
// their objects.
bool create_constants() {
    for (interned* p = interned_head(); p; p = p->next_) {
        if (p->obj_) continue;
        p->obj_ = PyUnicode_InternFromString(p->text_);
        if (!p->obj_) return false;
    }
    for (keywords* k = keywords_head(); k; k = k->next_) {
        if (k->tuple_) continue;
        // If interning fails partway, the tuple is freed and tuple_ stays null, so the next call
        // builds this entry again from the start.
        PyObject* t = PyTuple_New(k->count_);
        if (!t) return false;
        for (Py_ssize_t i = 0; i < k->count_; ++i) {
            PyObject* s = PyUnicode_InternFromString(k->names_[i]);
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
// These register during static initialisation, before any import, so they are in the list that
// create_constants walks.
const interned np("np"), asarray("asarray"), array("array"), empty("empty"), zeros("zeros"), eye("eye"),
    float64("float64"), reshape("reshape"), copy("copy"), shape("shape"), ndim("ndim");
}
const keywords kw_dtype{"dtype"};

// ---------------------------------------------------------------------------
// Module definition, create and exec.

module make_module(const char* short_name, const char* package, const char* doc, const function* functions,
                   std::size_t count) {
    // Value-initialisation zeroes every field not set below, among them instance, dict and
    // builtins, which create and exec test for null.
    module m{};
    m.def.m_base = PyModuleDef_HEAD_INIT;
    m.def.m_name = short_name;
    m.def.m_doc = doc;
    // The definition keeps no per-module memory. Module state lives in this struct, which is why
    // module_create ties it to one interpreter.
    m.def.m_size = 0;
    m.short_name = short_name;
    m.package = package;
    m.functions = functions;
    m.function_count = count;
    m.interpreter_id = -1;
    // With package "pkg.sub" and short name "mod", full_name is "pkg.sub.mod" and file_name is
    // "pkg/sub/mod". Both are cut at their buffer size.
    std::snprintf(m.full_name, sizeof m.full_name, "%s.%s", package, short_name);
    std::snprintf(m.file_name, sizeof m.file_name, "%s", m.full_name);
    for (char* p = m.file_name; *p; ++p) {
        if (*p == '.') *p = '/';
    }
    return m;
}

// The slot array lives in m, so it lasts as long as the definition. The interpreter calls create
// and then exec on the returned definition.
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
    // The value is a new reference, or null when the spec lacks the attribute. With none_allowed
    // false, a None value is not copied at all.
    PyObject* value = nullptr;
    if (PyObject_GetOptionalAttrString(spec, from, &value) < 0) return false;
    if (!value) return true;
    int status = 0;
    if (none_allowed || value != Py_None) status = PyDict_SetItemString(module_dict, to, value);
    Py_DECREF(value);
    return status == 0;
}
}  // namespace

// The first create records the interpreter id, and a create from any other interpreter fails.
// After a successful exec, create returns the existing object, and exec accepts that same object
// again.
PyObject* module_create(module& m, PyObject* spec) {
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
    // The newer module path is tried first. The older one is tried only on ModuleNotFoundError;
    // any other import error goes straight to the failure path.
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
            if (!table) {
                if (!PyErr_Occurred()) reason = "_ARRAY_API holds no table";
            } else {
                // The table must be set before the version queries, because they read through it.
                // A rejected table is set back to null so no helper calls through it.
                PyArray_API = table;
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
    // The pending error may be null when only a reason was found. When present, it becomes the
    // ImportError's __cause__.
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

// Sets exit_begun (frame.hpp). Python's atexit callbacks run before CPython may
// end a thread: a callback the program removes (atexit._clear) leaves it unset.
PyObject* note_exit(PyObject*, PyObject*) {
    // The release store pairs with an acquire load of the same flag elsewhere, so a thread that
    // sees true also sees what happened before it.
    exit_begun.store(true, std::memory_order_release);
    Py_RETURN_NONE;
}
PyMethodDef note_exit_def = {"_note_exit", note_exit, METH_NOARGS, nullptr};

// Each step runs only if the one before it succeeded. The result is false, with that step's error
// still set, at the first step that fails.
bool register_exit_callback() {
    ref atexit(PyImport_ImportModule("atexit"));
    ref callback(atexit ? PyCFunction_New(&note_exit_def, nullptr) : nullptr);
    ref done(callback ? PyObject_CallMethod(atexit.get(), "register", "O", callback.get()) : nullptr);
    return static_cast<bool>(done);
}

bool exec_steps(module& m, PyObject* module_object) {
    // Version check: another interpreter version only warns.
    const unsigned long runtime = Py_Version;
    // Py_Version keeps the major number in its top byte and the minor in the next. For a 3.12
    // runtime this gives 3 and 12.
    const int major = static_cast<int>((runtime >> 24) & 0xff), minor = static_cast<int>((runtime >> 16) & 0xff);
    if (major != PY_MAJOR_VERSION || minor != PY_MINOR_VERSION) {
        // Warning filters can turn this warning into an error. In that case the exec fails here.
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                             "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                             PY_MAJOR_VERSION, PY_MINOR_VERSION, m.full_name, "does not match", major, minor) < 0) {
            return false;
        }
    }
    // Module constants, and the type of the function objects.
    if (!create_constants()) return false;
    if (!detail::ready_function_type()) return false;
    // NumPy's array interface and its array type.
    if (!load_numpy_interface()) return false;
    m.ndarray = &PyArray_Type;
    if (!register_exit_callback()) return false;
    // sys.modules under the full name.
    PyObject* modules = PyImport_GetModuleDict();
    ref key(PyUnicode_FromString(m.full_name));
    if (!modules || !key) return false;
    PyObject* existing = nullptr;
    // An entry already under the full name is kept as it is. existing comes back as a new
    // reference and is released.
    if (PyDict_SetDefaultRef(modules, key.get(), module_object, &existing) < 0) return false;
    Py_XDECREF(existing);
    return true;
}

}  // namespace

int module_exec(module& m, PyObject* module_object) {
    // Executed before: the same module object succeeds, another is refused.
    if (m.instance) {
        if (m.instance == module_object) return 0;
        PyErr_Format(PyExc_RuntimeError, "Module '%s' has already been imported. Re-initialisation is not supported.",
                     m.short_name);
        return -1;
    }
    // The module-wide slot, the namespace and __builtins__.
    m.instance = Py_NewRef(module_object);
    m.dict = PyModule_GetDict(module_object);
    bool ok = m.dict != nullptr;
    // builtins is kept after a failed exec, so a retry reuses it instead of importing it again.
    if (ok && !m.builtins) {
        m.builtins = PyImport_ImportModule("builtins");
        ok = m.builtins != nullptr;
    }
    ok = ok && PyDict_SetItemString(m.dict, "__builtins__", m.builtins) == 0;
    ok = ok && exec_steps(m, module_object);
    if (ok) {
        // The module-level code: np, the functions, __test__.
        ref np(PyImport_ImportModule("numpy"));
        ok = np && PyDict_SetItemString(m.dict, "np", np.get()) == 0;
        if (ok) detail::capture_numpy(m, np.get());
        // The loop stops at the first failure. Each function object is then owned by the dict, and
        // the local reference is dropped at the end of the iteration.
        for (std::size_t i = 0; ok && i < m.function_count; ++i) {
            ref f(detail::new_function(m, m.functions[i]));
            ok = f && PyDict_SetItemString(m.dict, m.functions[i].name, f.get()) == 0;
        }
        if (ok) {
            ref test(PyDict_New());
            ok = test && PyDict_SetItemString(m.dict, "__test__", test.get()) == 0;
        }
    }
    if (ok) return 0;
    // A failure: the "init" entry, and the module forgotten.
    char entry[160];
    // The entry reads "init pkg.sub.mod", cut to 159 characters.
    std::snprintf(entry, sizeof entry, "init %s", m.full_name);
    detail::add_traceback(entry, m.file_name, 1, m.dict ? m.dict : nullptr);
    // The fields are cleared before the reference is dropped, so the next exec starts afresh. The
    // sys.modules entry and builtins are left as they were.
    PyObject* old = m.instance;
    m.instance = nullptr;
    m.dict = nullptr;
    Py_XDECREF(old);
    return -1;
}

}  // namespace qn::capi
