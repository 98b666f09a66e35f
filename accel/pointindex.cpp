// quillnest.accel._pointindex: a k-d tree over the rows of a float64 matrix that
// answers exact k-nearest-neighbour queries in squared Euclidean distance.
#include "common/batch.hpp"
#include "accel/kd_tree.hpp"


namespace qn_pointindex {

// The receiver of the methods, taken as it comes (any PointIndex instance,
// constructed or not): query itself refuses one whose constructor never ran,
// and __reduce__ refuses them all alike.
struct receiver {
    py::handle self;
};

}  // namespace qn_pointindex

namespace pybind11::detail {
template <>
struct type_caster<qn_pointindex::receiver> {
    PYBIND11_TYPE_CASTER(qn_pointindex::receiver, const_name("quillnest.accel._pointindex.PointIndex"));
    bool load(handle src, bool);
    static handle cast(const qn_pointindex::receiver& r, return_value_policy, handle) { return r.self.inc_ref(); }
};
}  // namespace pybind11::detail

namespace {

constexpr ssize index_limit = ssize{1} << 31;

class PointIndex {
public:
    // Builds holding the interpreter lock: the points are the caller's own array
    // when no conversion was needed, and nobody may write them meanwhile. X is
    // taken once; the tree and every query read its view.
    explicit PointIndex(f64_in X) : points_(std::move(X)) {
        const qn::view<double> v = checked_points(qn::take(points_, "X"));
        data_ = v.data;
        n_ = static_cast<qn::kd::index_t>(v.extent(0));
        d_ = static_cast<qn::kd::index_t>(v.extent(1));
        std::vector<qn::kd::index_t> order(static_cast<std::size_t>(n_));
        for (qn::kd::index_t i = 0; i < n_; ++i) order[static_cast<std::size_t>(i)] = i;
        tree_ = std::make_unique<qn::kd::Tree>(data_, n_, d_, order.data());
    }

    // Queries only read the tree and the points, so several threads may query
    // one index at once. Writing the kept array while a query runs is the
    // caller's fault to avoid.
    py::tuple query(const f64_in& Q_in, std::int64_t k) const {
        const qn::view<double> Q = qn::take(Q_in, "Q");
        if (Q.ndim != 2) qn::invalid("Q must be a 2D array");
        const ssize m = Q.extent(0);
        if (Q.extent(1) != d_) qn::invalid("Q must have the same number of features as X");
        if (m >= index_limit) qn::invalid("Q is too large for the PointIndex index type");
        if (k < 1 || k > n_) qn::invalid("k must be between 1 and the number of samples");
        qn::require_finite(Q.data, qn::checked_mul(m, d_), "Q");

        auto indices = qn::new_array<qn::kd::index_t>({m, k});
        auto distances = qn::new_array<double>({m, k});
        qn::kd::index_t* index_out = qn::mutable_data(indices);
        double* distance_out = qn::mutable_data(distances);
        const double* queries = Q.data;
        {
            qn::release_gil nogil;
            qn::kd::query(tree_->root(), data_, d_, queries, m, k, index_out, distance_out);
        }
        return py::make_tuple(std::move(indices), std::move(distances));
    }

private:
    static qn::view<double> checked_points(const qn::view<double>& X) {
        if (X.ndim != 2) qn::invalid("X must be a 2D array");
        const ssize n = X.extent(0), d = X.extent(1);
        if (n == 0 || d == 0) qn::invalid("X must be non-empty");
        if (n >= index_limit || d >= index_limit) qn::invalid("X is too large for the PointIndex index type");
        qn::require_finite(X.data, qn::checked_mul(n, d), "X");
        return X;
    }

    // Destroyed in reverse: the tree goes before the reference to the points.
    f64_in points_;
    std::unique_ptr<qn::kd::Tree> tree_;
    const double* data_ = nullptr;
    qn::kd::index_t n_ = 0;
    qn::kd::index_t d_ = 0;
};

constexpr const char* already_initialised = "PointIndex is already initialised";

// The PointIndex part of an instance of PointIndex or of a subclass.
py::detail::value_and_holder holder_slot(py::handle self) {
    auto* instance = reinterpret_cast<py::detail::instance*>(self.ptr());
    return instance->get_value_and_holder(py::detail::get_type_info(typeid(PointIndex)), false);
}

// pybind11 hands a method an instance made by __new__ alone with raw storage in
// place of a PointIndex; only a constructed holder means the tree exists.
const PointIndex& constructed(py::handle self) {
    auto slot = holder_slot(self);
    if (!slot.holder_constructed()) qn::invalid("PointIndex is not initialised");
    return *slot.value_ptr<PointIndex>();
}

// Registration is what pybind11 looks at before it skips a second __init__;
// the holder is what the methods look at. Both are set by a successful one.
bool initialised(PyObject* self) {
    const auto* info = py::detail::get_type_info(typeid(PointIndex));
    if (info == nullptr || !PyObject_TypeCheck(self, info->type)) return false;
    auto slot = reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder(info, false);
    return slot.instance_registered() || slot.holder_constructed();
}

// pybind11 answers __init__ on a constructed instance with None before it
// looks at the arguments, and builds nothing. An index never changes once
// built (queries may be reading its tree without the lock), so __init__ goes
// through this front door, which refuses a second call whatever its arguments
// and hands every other call to pybind11's constructor unchanged.
struct init_front {
    PyMethodDef def{};
    std::string doc;  // pybind11's signature text, shown as __init__.__doc__
    py::object constructor;
};

PyObject* init_front_call(PyObject* capsule, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const auto* front = static_cast<const init_front*>(PyCapsule_GetPointer(capsule, nullptr));
    if (front == nullptr) return nullptr;
    if (nargs > 0 && initialised(args[0])) {
        PyErr_SetString(PyExc_RuntimeError, already_initialised);
        return nullptr;
    }
    return PyObject_Vectorcall(front->constructor.ptr(), args, static_cast<std::size_t>(nargs), kwnames);
}

void guard_init(py::class_<PointIndex>& cls) {
    auto front = std::make_unique<init_front>();
    front->constructor = cls.attr("__init__");
    front->doc = py::str(front->constructor.attr("__doc__"));
    front->def.ml_name = "__init__";
    front->def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(init_front_call));
    front->def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    front->def.ml_doc = front->doc.c_str();
    py::object module_name = cls.attr("__module__");
    py::capsule owner(front.get(), [](void* p) { delete static_cast<init_front*>(p); });
    PyMethodDef* def = &front.release()->def;
    auto function = py::reinterpret_steal<py::object>(PyCFunction_NewEx(def, owner.ptr(), module_name.ptr()));
    if (!function) throw py::error_already_set();
    auto method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(function.ptr()));
    if (!method) throw py::error_already_set();
    py::setattr(cls, "__init__", method);
}

}  // namespace

bool pybind11::detail::type_caster<qn_pointindex::receiver>::load(handle src, bool) {
    value.self = src;
    return py::isinstance<PointIndex>(src);
}

PYBIND11_MODULE(_pointindex, m) {
    qn::look_up_numpy_api();
    py::class_<PointIndex> cls(m, "PointIndex");
    // The constructor's one parameter is positional only, registered without a
    // name (the signature shows it as arg0). The check on the holder catches a
    // second __init__ that passed the front door while another thread, during
    // this one's argument conversion, completed the first.
    cls.def(
        "__init__", [](py::detail::value_and_holder& slot, f64_in X) {
            if (slot.holder_constructed()) throw std::runtime_error(already_initialised);
            slot.value_ptr() = std::make_unique<PointIndex>(std::move(X)).release();
        },
        py::detail::is_new_style_constructor());
    guard_init(cls);
    cls.def(
        "query", [](qn_pointindex::receiver self, const f64_in& Q, std::int64_t k) {
            return constructed(self.self).query(Q, k);
        },
        py::arg("Q"), py::arg("k"));
    // An index cannot be pickled or copied. Protocols 0 and 1 (and __reduce__
    // called directly) would otherwise reach copyreg, which calls pybind11's base
    // type and aborts the process; every way now gets the TypeError that CPython
    // raises for protocols 2 to 5, named after the instance's own type.
    cls.def("__reduce__", [](qn_pointindex::receiver self) -> py::object {
        PyErr_Format(PyExc_TypeError, "cannot pickle '%.200s' object", Py_TYPE(self.self.ptr())->tp_name);
        throw py::error_already_set();
    });
    // PointIndex never crosses module boundaries: no cross-module conduit.
    py::delattr(cls, "_pybind11_conduit_v1_");
}
