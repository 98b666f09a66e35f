// Function objects and calls: the objects a module binds (name, module,
// defaults, signature), argument matching, scalar conversions, type tests and
// typed buffers, the call of the body and the traceback entry of a failure.
#include "common/capi/internal.hpp"
#include "common/stack_depth.hpp"

#include <alloca.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace qn::capi {

struct function_object {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const function* decl;
    module* owner;
    PyObject* name;            // str
    PyObject* module_name;     // str
    PyObject* defaults;        // tuple (possibly empty)
    PyObject* param_names[max_params];  // interned
    PyObject* default_objects[max_params];  // borrowed from `defaults`, null when required
    int ints[max_params];      // converted scalar defaults
    double reals[max_params];
    bool flags[max_params];
    int n_params;
    int n_required;
    int n_typed;              // typed array parameters
    std::size_t record_bytes; // a call's record: arguments, typed slots, their extents and strides
};

const module& call::owner() const noexcept { return *fn_->owner; }

void call::add_entry(const char* function_name, int line) const { detail::add_named_entry(*fn_->owner, function_name, line); }

// A thread ended in the body stops here at the latest (frame.hpp), so the entry's
// recursion scope, destroyed after the call, is never left without the lock.
call::~call() {
    stop_if_ended();
    for (int k = acquired_ - 1; k >= 0; --k) detail::release(slots_[k]);
}

ref call::global(const interned& name, int line) const {
    const module& m = *fn_->owner;
    PyObject* value = nullptr;
    if (PyDict_GetItemRef(m.dict, name.get(), &value) < 0) fail(line);
    if (value) return ref(value);
    if (PyObject_GetOptionalAttr(m.builtins, name.get(), &value) < 0) fail(line);
    if (value) return ref(value);
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
    fail(line);
}

namespace {

PyObject* plural_positional(const function_object* f, const char* how, Py_ssize_t count, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", f->decl->name, how,
                 count, count == 1 ? "" : "s", given);
    return nullptr;
}

// Matches one keyword against the parameters; false with TypeError set.
bool match_keyword(const function_object* f, PyObject* key, PyObject* value, Py_ssize_t nargs, call::arg* args) {
    if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", f->decl->name);
        return false;
    }
    const int n = f->n_params;
    // Interned names first (the usual case), then string equality.
    for (int i = static_cast<int>(nargs); i < n; ++i) {
        if (f->param_names[i] == key) {
            args[i].value = value;
            return true;
        }
    }
    for (int i = static_cast<int>(nargs); i < n; ++i) {
        if (PyUnicode_Compare(f->param_names[i], key) == 0) {
            args[i].value = value;
            return true;
        }
    }
    if (PyErr_Occurred()) return false;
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

}  // namespace

namespace detail {

// Integer conversion of a non-int object: __int__, with the interpreter's rules
// for what it may return. A new reference to an int, or null with an error set.
PyObject* integer_of(PyObject* obj) {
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
        if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                             "__int__ returned non-int (type %.200s).  The ability to return an instance of a "
                             "strict subclass of int is deprecated, and may be removed in a future version of "
                             "Python.",
                             Py_TYPE(result)->tp_name) < 0) {
            ::qn::drop(result);
            return nullptr;
        }
        return result;
    }
    PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(result)->tp_name);
    ::qn::drop(result);
    return nullptr;
}

bool to_int32(PyObject* obj, int& out) {
    long v;
    if (PyLong_Check(obj)) {
        v = PyLong_AsLong(obj);
    } else {
        PyObject* i = integer_of(obj);
        if (!i) return false;
        v = PyLong_AsLong(i);
        ::qn::drop(i);  // an int subclass may have a __del__
    }
    if (v == -1 && PyErr_Occurred()) return false;
    if (v < INT_MIN || v > INT_MAX) {
        PyErr_Format(PyExc_OverflowError, "value too large to convert to %.200s", "int");
        return false;
    }
    out = static_cast<int>(v);
    return true;
}

bool to_double(PyObject* obj, double& out) {
    if (PyFloat_CheckExact(obj)) {
        out = PyFloat_AS_DOUBLE(obj);
        return true;
    }
    out = PyFloat_AsDouble(obj);
    return !(out == -1.0 && PyErr_Occurred());
}

bool to_flag(PyObject* obj, bool& out) {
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

}  // namespace detail

// A call: argument matching, scalar conversions, type tests and typed buffers,
// then the body, with the traceback entry on failure.
struct dispatcher {
    // Keywords come either as names + values (vectorcall) or as a dict.
    static PyObject* run(const function_object* f, call& c, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames, PyObject* kwdict) {
        const function& d = *f->decl;
        const int n = f->n_params;
        int line = d.line;
        // Argument matching: positional arguments, then keywords, then required ones and defaults.
        if (nargs > n) {
            plural_positional(f, f->n_required == n ? "exactly" : "at most", n, nargs);
            return finish_error(f, line);
        }
        call::arg* a = c.args_;
        for (int i = 0; i < nargs; ++i) a[i].value = args[i];
        for (int i = static_cast<int>(nargs); i < n; ++i) a[i].value = nullptr;
        if (kwnames) {
            const Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
            for (Py_ssize_t k = 0; k < nk; ++k) {
                if (!match_keyword(f, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], nargs, a)) {
                    return finish_error(f, line);
                }
            }
        } else if (kwdict) {
            Py_ssize_t pos = 0;
            PyObject *key, *value;
            while (PyDict_Next(kwdict, &pos, &key, &value)) {
                if (!match_keyword(f, key, value, nargs, a)) return finish_error(f, line);
            }
        }
        for (int i = static_cast<int>(nargs); i < n; ++i) {
            if (a[i].value) continue;
            if (i < f->n_required) {
                plural_positional(f, f->n_required == n ? "exactly" : "at least", f->n_required, i);
                return finish_error(f, line);
            }
            a[i].value = f->default_objects[i];
        }
        // Scalar conversions, in parameter order; a default is taken without conversion.
        const param* ps = d.params.data();
        for (int i = 0; i < n; ++i) {
            const bool is_default = f->default_objects[i] && a[i].value == f->default_objects[i];
            switch (ps[i].k) {
                case kind::int32:
                    if (is_default) a[i].i32 = f->ints[i];
                    else if (!detail::to_int32(a[i].value, a[i].i32)) return finish_error(f, line);
                    break;
                case kind::float64:
                    if (is_default) a[i].f64 = f->reals[i];
                    else if (!detail::to_double(a[i].value, a[i].f64)) return finish_error(f, line);
                    break;
                case kind::flag:
                    if (is_default) a[i].flag = f->flags[i];
                    else if (!detail::to_flag(a[i].value, a[i].flag)) return finish_error(f, line);
                    break;
                default: break;
            }
        }
        // Type tests of array and typed array parameters.
        PyTypeObject* ndarray = f->owner->ndarray;
        for (int i = 0; i < n; ++i) {
            if (ps[i].k != kind::array && ps[i].k != kind::typed_array) continue;
            PyObject* v = a[i].value;
            if (Py_TYPE(v) == ndarray || PyObject_TypeCheck(v, ndarray)) continue;
            if (v == Py_None && ps[i].dflt.t == default_value::tag::none) continue;
            PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                         ps[i].name, "numpy.ndarray", Py_TYPE(v)->tp_name);
            return finish_error(f, line);
        }
        // Typed buffers of typed array parameters, released by ~call. The slots follow
        // the arguments in the record, their extents and strides after them.
        auto* dims = reinterpret_cast<Py_ssize_t*>(c.slots_ + f->n_typed);
        for (int i = 0, t = 0; i < n; ++i) {
            if (ps[i].k != kind::typed_array) continue;
            buffer_slot& s = c.slots_[t];
            s.held = nullptr;
            s.owner = nullptr;
            s.shape = dims;
            s.strides = dims + ps[i].ndim;
            dims += 2 * ps[i].ndim;
            c.acquired_ = ++t;
            if (a[i].value == Py_None) {
                a[i].slot = nullptr;
                continue;
            }
            if (!detail::acquire(a[i].value, *ps[i].elem, ps[i].ndim, false, s)) {
                return finish_error(f, line);
            }
            a[i].slot = &s;
        }
        // The body.
        try {
            ref result = d.body(c);
            if (result) return result.release();
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "function returned no result");
        } catch (const raised& r) {
            line = r.line;
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
        } catch (const std::length_error&) {
            PyErr_NoMemory();  // a container asked for more than it can hold
        } catch (const std::exception& e) {
            // Nothing else may cross into the interpreter: a C++ failure becomes a Python error.
            PyErr_SetString(PyExc_RuntimeError, e.what());
        }
        return finish_error(f, line);
    }

    static PyObject* finish_error(const function_object* f, int line) {
        detail::add_named_entry(*f->owner, f->decl->name, line);
        return nullptr;
    }
};

namespace {

// ---------------------------------------------------------------------------
// Deep recursion. A caller's function, a module attribute, an `rng`, a replaced
// `np`, a label's __hash__ or an argument's __float__ may call back into the
// module, so every call passes two guards before anything else: the
// interpreter's own recursion counter, and a test of the stack left to the
// calling thread, which holds where the interpreter's limits would let the
// stack run out (a raised recursion limit, or a cycle with no Python frame in
// it). Both raise RecursionError; a probe of the stack that runs out of memory
// raises MemoryError, and the next call probes again.

constexpr const char* recursion_where = " while calling a Python object";

// Leaves the interpreter's recursion counter as the call found it.
struct recursion_scope {
    recursion_scope() = default;
    recursion_scope(const recursion_scope&) = delete;
    recursion_scope& operator=(const recursion_scope&) = delete;
    ~recursion_scope() { Py_LeaveRecursiveCall(); }
};

// The call record's bound: the entry frame holds it beside a few words of its own,
// so a frame of ours stays within the build's bound. The largest declaration the
// frame accepts needs well under it; new_function refuses any that would not fit.
constexpr std::size_t record_limit = qn::stack_detail::frame_limit / 2;
static_assert(sizeof(call::arg) * max_params + sizeof(buffer_slot) * max_params +
                      2 * sizeof(Py_ssize_t) * max_dims * max_params <=
                  record_limit,
              "every declaration within max_params and max_dims has a record within the bound");

// Both entries of a call (vectorcall and tp_call), inlined into each: alloca's
// record must live in the frame that runs the call.
[[gnu::always_inline]] inline PyObject* enter(const function_object* f, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames, PyObject* kwdict) {
    if (Py_EnterRecursiveCall(recursion_where)) return dispatcher::finish_error(f, f->decl->line);
    recursion_scope scope;
    switch (qn::test_stack()) {
        case qn::stack_test::room: break;
        case qn::stack_test::nearly_full:
            PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", recursion_where);
            return dispatcher::finish_error(f, f->decl->line);
        case qn::stack_test::no_memory:  // the thread's stack could not be probed
            PyErr_NoMemory();
            return dispatcher::finish_error(f, f->decl->line);
    }
    // The call record, sized to this function: its arguments, then a slot per typed
    // array parameter, then their extents and strides (at most record_limit).
    auto* arguments = static_cast<call::arg*>(alloca(f->record_bytes));
    call c(f, arguments, reinterpret_cast<buffer_slot*>(arguments + f->n_params));
    return dispatcher::run(f, c, args, nargs, kwnames, kwdict);
}

// -Wstack-usage takes the record's alloca for an unbounded frame; new_function
// bounds it by record_limit, so only these two entries leave that warning out.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstack-usage="
#endif
PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<function_object*>(self);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    return enter(f, args, nargs, kwnames && PyTuple_GET_SIZE(kwnames) ? kwnames : nullptr, nullptr);
}

// Calls with a keyword dict reach this only when made through tp_call itself;
// the interpreter's own dict calls go through vectorcall.
PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    auto* f = reinterpret_cast<function_object*>(self);
    return enter(f, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), nullptr,
                 kwargs && PyDict_GET_SIZE(kwargs) ? kwargs : nullptr);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

void function_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<function_object*>(self);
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
    if (PyTuple_GET_SIZE(f->defaults) == 0) Py_RETURN_NONE;
    return Py_NewRef(f->defaults);
}
PyObject* get_kwdefaults(PyObject*, void*) { Py_RETURN_NONE; }

PyObject* get_parameters(PyObject* self, void*) {
    auto* f = reinterpret_cast<function_object*>(self);
    PyObject* t = PyTuple_New(f->n_params);
    if (!t) return nullptr;
    for (int i = 0; i < f->n_params; ++i) PyTuple_SET_ITEM(t, i, Py_NewRef(f->param_names[i]));
    return t;
}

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

}  // namespace

namespace detail {

bool ready_function_type() { return PyType_Ready(&function_type) >= 0; }

// A function object with its defaults converted once, at module execution.
PyObject* new_function(module& m, const function& d) {
    const int n = static_cast<int>(d.params.size());
    if (n > max_params) {
        PyErr_Format(PyExc_SystemError, "%s() declares too many parameters", d.name);
        return nullptr;
    }
    auto* f = PyObject_New(function_object, &function_type);
    if (!f) return nullptr;
    f->vectorcall = function_vectorcall;
    f->decl = &d;
    f->owner = &m;
    f->n_params = 0;
    f->name = nullptr;
    f->module_name = nullptr;
    f->defaults = nullptr;
    ref self(reinterpret_cast<PyObject*>(f));
    f->name = PyUnicode_InternFromString(d.name);
    f->module_name = PyUnicode_FromString(m.full_name);
    if (!f->name || !f->module_name) return nullptr;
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
    f->n_typed = 0;
    int typed_dims = 0;
    for (const param& p : d.params) {
        if (p.k != kind::typed_array) continue;
        if (p.ndim < 1 || p.ndim > max_dims) {
            PyErr_Format(PyExc_SystemError, "%s(): typed parameter '%s' declares %d dimensions", d.name, p.name,
                         p.ndim);
            return nullptr;
        }
        ++f->n_typed;
        typed_dims += p.ndim;
    }
    f->record_bytes = sizeof(call::arg) * static_cast<std::size_t>(n) +
                      sizeof(buffer_slot) * static_cast<std::size_t>(f->n_typed) +
                      2 * sizeof(Py_ssize_t) * static_cast<std::size_t>(typed_dims);
    if (f->record_bytes > record_limit) {
        PyErr_Format(PyExc_SystemError, "%s(): its call record of %zu bytes passes the stack bound", d.name,
                     f->record_bytes);
        return nullptr;
    }
    f->defaults = PyTuple_New(n - required);
    if (!f->defaults) return nullptr;
    for (int i = 0; i < n; ++i) {
        f->param_names[i] = PyUnicode_InternFromString(d.params[i].name);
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
            case kind::int32: ok = value == Py_None ? true : to_int32(value, f->ints[i]); break;
            case kind::float64: ok = value == Py_None ? true : to_double(value, f->reals[i]); break;
            case kind::flag: ok = to_flag(value, f->flags[i]); break;
            default: break;
        }
        if (!ok) return nullptr;
    }
    return self.release();
}

}  // namespace detail

}  // namespace qn::capi
