// quillnest.utils._labeltally: confusion-matrix counts over a caller-ordered label
// set, on the interpreter-level frame.
#include "common/capi/frame.hpp"
#include "common/capi/numpy_api.hpp"
#include "common/capi/numpy_calls.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace {

using namespace qn::capi;

QN_ELEMENT_TYPE(DTYPE_t, std::int64_t);

// ---------------------------------------------------------------------------
// Missing labels.

// `raise KeyError(element) from None` raised while handling the lookup's own
// KeyError: the element is the one argument (a tuple element is not unpacked into
// several), the lookup's error is the suppressed context and there is no cause.
[[noreturn]] void raise_missing(PyObject* element, int line) {
    PyObject* lookup_error = PyErr_GetRaisedException();
    if (!lookup_error) {
        lookup_error = PyObject_CallOneArg(PyExc_KeyError, element);
        if (!lookup_error) fail(line);
    }
    PyObject* missing = PyObject_CallOneArg(PyExc_KeyError, element);
    if (!missing) {
        Py_DECREF(lookup_error);
        fail(line);
    }
    PyException_SetContext(missing, lookup_error);  // steals
    PyException_SetCause(missing, nullptr);         // __cause__ None, __suppress_context__ True
    PyErr_SetRaisedException(missing);              // steals
    fail(line);
}

// ---------------------------------------------------------------------------
// The general path: a dictionary from label element to position, Python hashing
// and equality deciding every match.

Py_ssize_t position_of(PyObject* index, PyObject* element, Py_ssize_t m, int line = __builtin_LINE()) {
    PyObject* found = nullptr;
    const int status = PyDict_GetItemRef(index, element, &found);
    if (status < 0) {
        // An element's own __eq__ may raise KeyError; `except KeyError` would take it too.
        if (PyErr_ExceptionMatches(PyExc_KeyError)) raise_missing(element, line);
        fail(line);
    }
    if (status == 0) raise_missing(element, line);
    ref value(found);
    const Py_ssize_t pos = PyLong_AsSsize_t(value.get());
    if (pos == -1 && PyErr_Occurred()) fail(line);
    if (pos < 0 || pos >= m) raise(PyExc_SystemError, "label position out of range", line);
    return pos;
}

ref label_positions(PyObject* lbls, Py_ssize_t m) {
    ref index = own(PyDict_New());
    for (Py_ssize_t i = 0; i < m; ++i) {
        ref key = own(PySequence_GetItem(lbls, i));
        ref pos = new_int(i);
        check_status(PyDict_SetItem(index.get(), key.get(), pos.get()));
    }
    return index;
}

void count_by_dictionary(PyObject* yt, PyObject* yp, Py_ssize_t n, PyObject* index, Py_ssize_t m,
                         const strided<std::int64_t, 2>& cm) {
    for (Py_ssize_t i = 0; i < n; ++i) {
        ref true_element = own(PySequence_GetItem(yt, i));
        ref pred_element = own(PySequence_GetItem(yp, i));
        const Py_ssize_t row = position_of(index, true_element.get(), m);
        const Py_ssize_t col = position_of(index, pred_element.get(), m);
        cm.store(cm(row, col) + 1, row, col);
    }
}

// ---------------------------------------------------------------------------
// The integer path. Two NumPy integer scalars are equal, and hash alike, exactly
// when their values are equal, whatever their widths and signedness; so where the
// three arrays are plain ndarrays of integers, matching by value gives what the
// dictionary gives. Values are held in 128 bits so int64 and uint64 both fit.

using wide = __int128;

struct int_column {
    const char* data;
    Py_ssize_t stride;
    Py_ssize_t length;
    int type_num;
};

// Valid until Python code runs: such code may resize the array (freeing its
// memory) or reshape it, so a column is taken again after it.
bool integer_column(PyObject* obj, int_column& col) {
    if (!PyArray_CheckExact(obj)) return false;
    auto* a = reinterpret_cast<PyArrayObject*>(obj);
    const int t = PyArray_TYPE(a);
    if (PyArray_NDIM(a) != 1 || !PyTypeNum_ISINTEGER(t) || !PyArray_ISNOTSWAPPED(a)) return false;
    col = {PyArray_BYTES(a), PyArray_STRIDE(a, 0), PyArray_DIM(a, 0), t};
    return true;
}

template <class T>
inline wide read_as(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return static_cast<wide>(v);
}

// Calls f(read) with a reader of the column's element type, so the loops are typed once.
template <class F>
void with_reader(int type_num, F&& f) {
    switch (type_num) {
        case NPY_BYTE: return f(read_as<npy_byte>);
        case NPY_UBYTE: return f(read_as<npy_ubyte>);
        case NPY_SHORT: return f(read_as<npy_short>);
        case NPY_USHORT: return f(read_as<npy_ushort>);
        case NPY_INT: return f(read_as<npy_int>);
        case NPY_UINT: return f(read_as<npy_uint>);
        case NPY_LONG: return f(read_as<npy_long>);
        case NPY_ULONG: return f(read_as<npy_ulong>);
        case NPY_LONGLONG: return f(read_as<npy_longlong>);
        default: return f(read_as<npy_ulonglong>);
    }
}

// Label value -> position (the last position of a repeated value): a table over the
// value span where it is small, else a sorted list searched by bisection.
class value_positions {
public:
    value_positions(const int_column& labels, Py_ssize_t m) {
        if (m == 0) return;
        std::vector<wide> values(static_cast<std::size_t>(m));
        with_reader(labels.type_num, [&](auto read) {
            for (Py_ssize_t i = 0; i < m; ++i) values[static_cast<std::size_t>(i)] = read(labels.data + i * labels.stride);
        });
        const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
        min_ = *lo;
        const wide span = *hi - *lo + 1;
        if (span <= table_limit(m)) {
            table_.assign(static_cast<std::size_t>(span), -1);
            for (Py_ssize_t i = 0; i < m; ++i) table_[static_cast<std::size_t>(values[static_cast<std::size_t>(i)] - min_)] = i;
            return;
        }
        sorted_.reserve(static_cast<std::size_t>(m));
        for (Py_ssize_t i = 0; i < m; ++i) sorted_.emplace_back(values[static_cast<std::size_t>(i)], i);
        std::sort(sorted_.begin(), sorted_.end());
        // Keep one entry per value, the one with the last position.
        std::size_t kept = 0;
        for (std::size_t k = 0; k < sorted_.size(); ++k) {
            if (kept > 0 && sorted_[kept - 1].first == sorted_[k].first) {
                sorted_[kept - 1] = sorted_[k];
            } else {
                sorted_[kept++] = sorted_[k];
            }
        }
        sorted_.resize(kept);
    }

    // -1 when the value is no label.
    Py_ssize_t operator()(wide v) const {
        if (!table_.empty()) {
            // A value below the smallest label wraps to a huge unsigned offset.
            const unsigned __int128 offset = static_cast<unsigned __int128>(v - min_);
            return offset < table_.size() ? table_[static_cast<std::size_t>(offset)] : -1;
        }
        auto it = std::lower_bound(sorted_.begin(), sorted_.end(), v,
                                   [](const std::pair<wide, Py_ssize_t>& e, wide x) { return e.first < x; });
        return it != sorted_.end() && it->first == v ? it->second : -1;
    }

private:
    static wide table_limit(Py_ssize_t m) { return std::max<wide>(1 << 16, static_cast<wide>(m) * 4); }

    wide min_ = 0;
    std::vector<Py_ssize_t> table_;
    std::vector<std::pair<wide, Py_ssize_t>> sorted_;
};

// Positions of a block of samples, -1 where the value is no label.
template <class Read>
void map_block(Read read, const int_column& col, Py_ssize_t start, Py_ssize_t count, const value_positions& pos,
               Py_ssize_t* out) {
    const char* p = col.data + start * col.stride;
    for (Py_ssize_t k = 0; k < count; ++k, p += col.stride) out[k] = pos(read(p));
}

// Counts in sample order; returns n, or the first sample whose y_true or y_pred value
// is no label.
// For a small matrix the counts go to two private tallies taken in turn (so that
// neighbouring samples of one cell do not wait on each other's increment) and are
// added to cm at the end; a failing call drops cm anyway.
// The block positions (64 KiB at full size) live on the heap: on the stack they
// would overflow a small thread's stack, or the margin the stack test keeps.
[[gnu::noinline]] Py_ssize_t count_by_value(const int_column& yt, const int_column& yp, Py_ssize_t n, const value_positions& pos,
                          Py_ssize_t m, const strided<std::int64_t, 2>& cm) {
    constexpr Py_ssize_t block = 4096;
    const bool tally_first = m <= 64;
    const Py_ssize_t cells = tally_first ? m * m : 0;
    std::vector<std::int64_t> tally(static_cast<std::size_t>(2 * cells), 0);
    const std::size_t block_rows = static_cast<std::size_t>(std::min(block, n));
    std::vector<Py_ssize_t> block_positions(2 * block_rows);
    Py_ssize_t* rows = block_positions.data();
    Py_ssize_t* cols = rows + block_rows;
    for (Py_ssize_t start = 0; start < n; start += block) {
        const Py_ssize_t count = std::min(block, n - start);
        with_reader(yt.type_num, [&](auto read) { map_block(read, yt, start, count, pos, rows); });
        with_reader(yp.type_num, [&](auto read) { map_block(read, yp, start, count, pos, cols); });
        for (Py_ssize_t k = 0; k < count; ++k) {
            if (rows[k] < 0 || cols[k] < 0) return start + k;
            if (tally_first) {
                ++tally[static_cast<std::size_t>((k & 1) * cells + rows[k] * m + cols[k])];
            } else {
                cm.store(cm(rows[k], cols[k]) + 1, rows[k], cols[k]);
            }
        }
    }
    for (Py_ssize_t r = 0; r < m && tally_first; ++r) {
        for (Py_ssize_t c = 0; c < m; ++c) {
            const std::size_t cell = static_cast<std::size_t>(r * m + c);
            cm.store(cm(r, c) + tally[cell] + tally[static_cast<std::size_t>(cells) + cell], r, c);
        }
    }
    return n;
}

// ---------------------------------------------------------------------------
// confusion_matrix_counts(y_true, y_pred, labels)

QN_PARAMS(confusion_args, (y_true, object()), (y_pred, object()), (labels, object()));

ref confusion_matrix_counts(call& c) {
    using P = confusion_args;
    ref yt = asarray(c, c.object(P::y_true));
    const array_shape yt_shape = ndarray_shape(yt.get());
    ref yp = asarray(c, c.object(P::y_pred));
    const array_shape yp_shape = ndarray_shape(yp.get());
    ref lbls = asarray(c, c.object(P::labels));
    const array_shape lbls_shape = ndarray_shape(lbls.get());

    if (yt_shape.ndim != 1 || yp_shape.ndim != 1) raise_value_error("y_true and y_pred must be 1D arrays");
    const Py_ssize_t n = yt_shape.first;
    if (lbls_shape.ndim == 0) raise_value_error("labels must have at least one dimension");
    const Py_ssize_t m = lbls_shape.first;

    int_column yt_ints, yp_ints, label_ints;
    const bool by_value = integer_column(yt.get(), yt_ints) && integer_column(yp.get(), yp_ints) &&
                          integer_column(lbls.get(), label_ints);
    ref index;
    std::optional<value_positions> positions;  // the integer path's map, built where the dictionary would be
    if (by_value) {
        positions.emplace(label_ints, m);
    } else {
        index = label_positions(lbls.get(), m);
    }

    array_var<DTYPE_t, 2, access::write> cm;
    ref cm_obj = make_array(c, cm, names::zeros, {m, m}, dtype::i64);
    if (yp_shape.first != n) raise_value_error("y_true and y_pred must have the same length");

    if (by_value) {
        // `np` may have run Python code since the columns were taken.
        if (!integer_column(yt.get(), yt_ints) || !integer_column(yp.get(), yp_ints) || yt_ints.length != n ||
            yp_ints.length != n) {
            raise(PyExc_RuntimeError, "y_true or y_pred was changed during the call");
        }
        const Py_ssize_t stop = count_by_value(yt_ints, yp_ints, n, *positions, m, cm.view());
        if (stop < n) {
            // The first sample with a value that is no label: raised with the element
            // that indexing gives, y_true's before y_pred's.
            ref true_element = own(PySequence_GetItem(yt.get(), stop));
            ref pred_element = own(PySequence_GetItem(yp.get(), stop));
            with_reader(yt_ints.type_num, [&](auto read) {
                if ((*positions)(read(yt_ints.data + stop * yt_ints.stride)) < 0) {
                    raise_missing(true_element.get(), __LINE__);
                }
            });
            raise_missing(pred_element.get(), __LINE__);
        }
    } else {
        count_by_dictionary(yt.get(), yp.get(), n, index.get(), m, cm.view());
    }
    return cm_obj;
}

const function functions[] = {
    function("confusion_matrix_counts", confusion_matrix_counts, confusion_args::list()),
};

}  // namespace

QN_INTERPRETER_MODULE(_labeltally, "quillnest.utils",
                      "Accelerated routines for the hot paths of the metrics code.", functions)
