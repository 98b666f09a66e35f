// quillnest.accel._splitsearch: the best single (feature, threshold) split of one
// decision-tree node, by Gini impurity for class labels and by variance for real
// targets, on the interpreter-level frame.
#include "common/capi/frame.hpp"
#include "common/capi/numpy_calls.hpp"

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

using namespace qn::capi;

static_assert(sizeof(Py_ssize_t) == sizeof(std::int64_t), "intp is read as a signed 64-bit integer");

QN_ELEMENT_TYPE(DTYPE_t, double);
QN_ELEMENT_TYPE(INT_t, std::int64_t);
QN_ELEMENT_TYPE(ITYPE_t, std::int64_t);  // intp

// Labels spanning at most this many values get a direct lookup table.
constexpr std::int64_t max_lookup_span = 100000;

// ---------------------------------------------------------------------------
// Kernels: raw strided views, no Python.

struct split {
    std::int64_t feat = -1;
    double thr = 0.0;
    double score = 1e308;
};

// (a + b) * 0.5, except that two finite values whose sum overflows are halved
// first, so a threshold between two huge values stays finite and between them.
inline double midpoint(double a, double b) {
    const double sum = a + b;
    if (std::isinf(sum) && std::isfinite(a) && std::isfinite(b)) return a * 0.5 + b * 0.5;
    return sum * 0.5;
}

inline void offer(split& best, double score, std::int64_t feat, double current, double next) {
    if (score < best.score) {
        best.score = score;
        best.feat = feat;
        best.thr = midpoint(current, next);
    }
}

// A sort order made by `np` is only trusted to index x_col once every entry is in range.
bool order_in_range(const strided<std::int64_t, 1>& order, Py_ssize_t n) {
    for (Py_ssize_t k = 0; k < n; ++k) {
        const std::int64_t r = order(k);
        if (r < 0 || r >= n) return false;
    }
    return true;
}

// Class index of a label: one table read where the label's offset from the smallest
// class falls inside the table, else a binary search of the sorted classes; -1 when
// the label is not found. Offsets are taken in unsigned arithmetic, so labels at
// both ends of the int64 range cannot overflow them.
struct class_index {
    strided<std::int64_t, 1> classes;
    Py_ssize_t n_classes;
    strided<std::int64_t, 1> lookup;
    Py_ssize_t lookup_len;
    std::int64_t min_cls;

    std::int64_t operator()(std::int64_t v) const {
        if (v >= min_cls) {
            const std::uint64_t offset = static_cast<std::uint64_t>(v) - static_cast<std::uint64_t>(min_cls);
            if (offset < static_cast<std::uint64_t>(lookup_len)) return lookup(static_cast<Py_ssize_t>(offset));
        }
        Py_ssize_t lo = 0, hi = n_classes - 1;
        while (lo <= hi) {
            const Py_ssize_t mid = (lo + hi) / 2;
            const std::int64_t cv = classes(mid);
            if (cv < v) {
                lo = mid + 1;
            } else if (cv == v) {
                return mid;
            } else {
                hi = mid - 1;
            }
        }
        return -1;
    }
};

// 1 - sum over classes of (counts[c] / size)^2, subtracted one class at a time.
inline double gini(const strided<double, 1>& counts, Py_ssize_t n_classes, double size) {
    double g = 1.0;
    for (Py_ssize_t c = 0; c < n_classes; ++c) {
        const double p = counts(c) / size;
        g -= p * p;
    }
    return g;
}

struct gini_node {
    const std::int64_t* cls;  // class index of each of the node's samples
    strided<double, 1> total_counts;
    strided<double, 1> left_counts;
    Py_ssize_t n_classes;
    double n;
    double min_leaf;
};

// One feature of the classifier: samples move left in sorted order; a position between
// two distinct values that leaves both sides at least min_leaf samples is scored.
void scan_gini(const gini_node& g, std::int64_t feat, const strided<double, 1>& x,
               const strided<std::int64_t, 1>& order, Py_ssize_t n, split& best) {
    const strided<double, 1>& left = g.left_counts;
    const strided<double, 1>& total = g.total_counts;
    for (Py_ssize_t c = 0; c < g.n_classes; ++c) left.store(0.0, c);
    double left_n = 0.0;
    double next = n > 0 ? x(order(0)) : 0.0;
    for (Py_ssize_t k = 0; k + 1 < n; ++k) {
        const std::int64_t cl = g.cls[order(k)];
        left.store(left(cl) + 1.0, cl);
        left_n = left_n + 1.0;
        const double right_n = g.n - left_n;
        const double current = next;
        next = x(order(k + 1));
        if (current == next) continue;
        if (left_n < g.min_leaf) continue;
        if (right_n < g.min_leaf) continue;
        const double left_gini = gini(left, g.n_classes, left_n);
        double right_gini = 1.0;
        for (Py_ssize_t c = 0; c < g.n_classes; ++c) {
            const double q = (total(c) - left(c)) / right_n;
            right_gini -= q * q;
        }
        const double score = (left_n / g.n) * left_gini + (right_n / g.n) * right_gini;
        offer(best, score, feat, current, next);
    }
}

struct variance_node {
    strided<double, 1> y;
    double total_sum_y;
    double total_sum_y2;
    double n;
    double min_leaf;
};

// One feature of the regressor; the right side is the node totals minus the left sums.
void scan_variance(const variance_node& v, std::int64_t feat, const strided<double, 1>& x,
                   const strided<std::int64_t, 1>& order, Py_ssize_t n, split& best) {
    double left_sum_y = 0.0, left_sum_y2 = 0.0, left_n = 0.0;
    double next = n > 0 ? x(order(0)) : 0.0;
    for (Py_ssize_t k = 0; k + 1 < n; ++k) {
        const double yr = v.y(order(k));
        left_sum_y += yr;
        left_sum_y2 += yr * yr;
        left_n = left_n + 1.0;
        const double right_n = v.n - left_n;
        const double current = next;
        next = x(order(k + 1));
        if (current == next) continue;
        if (left_n < v.min_leaf) continue;
        if (right_n < v.min_leaf) continue;
        const double left_mean = left_sum_y / left_n;
        const double left_var = left_sum_y2 / left_n - left_mean * left_mean;
        const double right_sum_y = v.total_sum_y - left_sum_y;
        const double right_sum_y2 = v.total_sum_y2 - left_sum_y2;
        const double right_mean = right_sum_y / right_n;
        const double right_var = right_sum_y2 / right_n - right_mean * right_mean;
        const double score = (left_n / v.n) * left_var + (right_n / v.n) * right_var;
        offer(best, score, feat, current, next);
    }
}

// ---------------------------------------------------------------------------
// Bindings.

ref no_split() { return own(PyTuple_Pack(3, Py_None, Py_None, Py_None)); }

ref split_result(const split& best) {
    if (best.feat == -1) return no_split();
    ref feat = own(PyLong_FromLongLong(best.feat));
    ref thr = new_float(best.thr);
    ref score = new_float(best.score);
    return own(PyTuple_Pack(3, feat.get(), thr.get(), score.get()));
}

// The column buffer, then for every feature: copy the column, argsort it through `np`,
// and scan it in sorted order.
template <class Scan>
split search_features(call& c, const strided<double, 2>& X, Py_ssize_t n, Py_ssize_t m, Scan&& scan) {
    array_var<DTYPE_t, 1, access::write> x_col;
    ref x_col_obj = make_array(c, x_col, names::empty, {n}, dtype::f64);
    const strided<double, 1> xv = x_col.view();
    split best;
    for (Py_ssize_t j = 0; j < m; ++j) {
        for (Py_ssize_t i = 0; i < n; ++i) xv.store(X(i, j), i);
        ref order_obj = np_call(c, names::argsort, {x_col_obj.get()});
        array_var<ITYPE_t, 1> order;
        order.assign(order_obj.get());
        require_extents(order, {n});
        if (!order_in_range(order.view(), n)) raise_value_error("np returned a sort order out of range");
        scan(j, xv, order.view(), best);
    }
    return best;
}

// np.full(lookup_span, -1, dtype=np.intp), the span and the fill as Python ints,
// bound to `var` and checked to hold exactly lookup_span entries.
ref full_lookup(call& c, array_var<ITYPE_t, 1, access::write>& var, __int128 lookup_span,
                int line = __builtin_LINE()) {
    ref np = c.global(names::np, line);
    ref fn = np_member(np.get(), names::full, line);
    ref span = own(PyLong_FromNativeBytes(&lookup_span, sizeof lookup_span, -1), line);
    ref fill = new_int(-1, line);
    ref type = dtype_of(np.get(), dtype::intp, line);
    ref arr = invoke(fn.get(), {span.get(), fill.get(), type.get()}, kw_dtype, line);
    var.assign(arr.get(), line);
    if (lookup_span < 0 || var.shape(0) != lookup_span) {
        raise(PyExc_ValueError, "np returned an array of an unexpected shape", line);
    }
    return arr;
}

// Steps shared by both functions up to the node statistics: true when the node is to
// be searched, with writable views of X and y bound (neither is written through them).
template <class YE>
bool take_views(call& c, int x_slot, int y_slot, int leaf_slot, array_var<DTYPE_t, 2, access::write>& X,
                array_var<YE, 1, access::write>& y, int line = __builtin_LINE()) {
    const strided<double, 2> X_in = c.array<DTYPE_t, 2>(x_slot);
    const std::int64_t n = X_in.shape[0];
    if (n < 2 * static_cast<std::int64_t>(c.i32(leaf_slot))) return false;
    X.assign(c.object(x_slot), line);
    y.assign(c.object(y_slot), line);
    // Against the extents X.assign took, which the search reads: Python code (y's
    // buffer export) may have reshaped X since the call began.
    if (y.shape(0) < X.shape(0)) raise_value_error("y must have at least as many entries as X has rows", line);
    return true;
}

QN_PARAMS(classifier_args, (X, typed<DTYPE_t>(2)), (y, typed<INT_t>(1)), (min_samples_leaf, int32()));
QN_PARAMS(regressor_args, (X, typed<DTYPE_t>(2)), (y, typed<DTYPE_t>(1)), (min_samples_leaf, int32()));

ref best_split_classifier(call& c) {
    using P = classifier_args;
    array_var<DTYPE_t, 2, access::write> X;
    array_var<INT_t, 1, access::write> y;
    if (!take_views(c, P::X, P::y, P::min_samples_leaf, X, y)) return no_split();
    const Py_ssize_t n = X.shape(0), m = X.shape(1);

    ref classes_obj = np_call(c, names::unique, {y.object()});
    array_var<INT_t, 1> classes;
    classes.assign(classes_obj.get());
    const Py_ssize_t n_classes = classes.shape(0);
    if (n_classes < 2) return no_split();

    const std::int64_t min_cls = classes(0), max_cls = classes(n_classes - 1);
    const __int128 lookup_span = static_cast<__int128>(max_cls) - min_cls + 1;
    array_var<ITYPE_t, 1, access::write> class_lookup;
    ref class_lookup_obj;
    Py_ssize_t lookup_len = 0;
    if (lookup_span <= max_lookup_span) {
        // Below 1 only where `np` is not NumPy (classes out of order); NumPy's own
        // np.full then refuses a negative length.
        class_lookup_obj = full_lookup(c, class_lookup, lookup_span);
        lookup_len = class_lookup.shape(0);
        const strided<std::int64_t, 1> table = class_lookup.view();
        for (Py_ssize_t k = 0; k < n_classes; ++k) {
            const __int128 offset = static_cast<__int128>(classes(k)) - min_cls;
            if (offset >= 0 && offset < lookup_len) table.store(k, static_cast<Py_ssize_t>(offset));
        }
    } else {
        class_lookup_obj = make_array(c, class_lookup, names::empty, {0}, dtype::intp);
    }
    const class_index index_of{classes.view(), n_classes, class_lookup.view(), lookup_len, min_cls};

    array_var<DTYPE_t, 1, access::write> total_counts;
    ref total_counts_obj = make_array(c, total_counts, names::zeros, {n_classes}, dtype::f64);
    const strided<double, 1> total = total_counts.view();
    const strided<std::int64_t, 1> yv = y.view();
    std::vector<std::int64_t> cls(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        const std::int64_t k = index_of(yv(i));
        // Only an `np` that is not NumPy can return classes missing a label of y.
        if (k < 0 || k >= n_classes) raise_value_error("np returned classes that miss a label of y");
        cls[static_cast<std::size_t>(i)] = k;
        total.store(total(k) + 1.0, k);
    }
    const double total_n = static_cast<double>(n);
    const double base_gini = gini(total, n_classes, total_n);
    if (base_gini < 1e-15) return no_split();

    array_var<DTYPE_t, 1, access::write> left_counts;
    ref left_counts_obj = make_array(c, left_counts, names::zeros, {n_classes}, dtype::f64);
    const gini_node node{cls.data(), total, left_counts.view(), n_classes, total_n,
                         static_cast<double>(c.i32(P::min_samples_leaf))};
    const split best = search_features(c, X.view(), n, m, [&](Py_ssize_t j, auto& x, auto order, split& s) {
        scan_gini(node, j, x, order, n, s);
    });
    return split_result(best);
}

ref best_split_regressor(call& c) {
    using P = regressor_args;
    array_var<DTYPE_t, 2, access::write> X;
    array_var<DTYPE_t, 1, access::write> y;
    if (!take_views(c, P::X, P::y, P::min_samples_leaf, X, y)) return no_split();
    const Py_ssize_t n = X.shape(0), m = X.shape(1);

    const strided<double, 1> yv = y.view();
    double total_sum_y = 0.0, total_sum_y2 = 0.0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const double v = yv(i);
        total_sum_y += v;
        total_sum_y2 += v * v;
    }
    const double total_n = static_cast<double>(n);
    const double mean = total_sum_y / total_n;
    const double base_var = total_sum_y2 / total_n - mean * mean;
    if (base_var < 1e-15) return no_split();

    const variance_node node{yv, total_sum_y, total_sum_y2, total_n, static_cast<double>(c.i32(P::min_samples_leaf))};
    const split best = search_features(c, X.view(), n, m, [&](Py_ssize_t j, auto& x, auto order, split& s) {
        scan_variance(node, j, x, order, n, s);
    });
    return split_result(best);
}

const function functions[] = {
    function("_best_split_classifier", best_split_classifier, classifier_args::list(),
             "Find best (feature, threshold) for a classification node (Gini impurity).\n"
             "\n"
             "    Returns (best_feat, best_thr, best_score) or (None, None, None).\n"
             "    "),
    function("_best_split_regressor", best_split_regressor, regressor_args::list(),
             "Find best (feature, threshold) for a regression node (MSE reduction).\n"
             "\n"
             "    Returns (best_feat, best_thr, best_score) or (None, None, None).\n"
             "    "),
};

}  // namespace

QN_INTERPRETER_MODULE(_splitsearch, "quillnest.accel",
                      "Accelerated decision-tree split search.\n"
                      "\n"
                      "What makes it fast:\n"
                      "- class labels reach their class index by direct indexing into an array,\n"
                      "  not through a dictionary;\n"
                      "- every input is read in place through typed, strided views; no column of X\n"
                      "  is ever sliced out as a new array;\n"
                      "- each feature column is sorted once (one argsort per column), and the cost\n"
                      "  of that sort is spread over the linear scan that follows it.",
                      functions)
