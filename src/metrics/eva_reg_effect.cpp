#include "eva_reg_effect.h"

#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#include <numpy/arrayobject.h>

#include "../module/call.h"
#include "../module/constants.h"
#include "../module/flatten.h"
#include "../module/globals.h"
#include "../module/traceback.h"
#include "sizes.h"

namespace corvanta::metrics {
namespace {

const Name n_zeros{"zeros"}, n_mean{"mean"}, n_abs{"abs"}, n_sqrt{"sqrt"}, n_sum{"sum"},
    n_nan{"nan"};
const Text t_MAE{"MAE"}, t_MSE{"MSE"}, t_RMSE{"RMSE"}, t_MAPE{"MAPE"}, t_R2{"R2"};
const Text t_unknown{"警告: 未知的评价指标 "};
const Int i_hundred{100};

bool failed(int line) {
    add_traceback("Corvanta.EvaRegEffect", line);
    return false;
}

PyObject* fail(int line) {
    failed(line);
    return nullptr;
}

// NumPy's C API table, fetched at the first call (NumPy is loaded by then);
// without it every call takes the general path.
bool have_numpy_api() {
    static int state = 0;  // 0 not tried, 1 ready, -1 unavailable
    if (state == 0) {
        state = _import_array() == 0 ? 1 : -1;
        if (state < 0) PyErr_Clear();
    }
    return state > 0;
}

PyArrayObject* as_array(PyObject* obj) { return reinterpret_cast<PyArrayObject*>(obj); }

bool exact_array(PyObject* obj) { return have_numpy_api() && PyArray_CheckExact(obj); }

bool float_array(PyObject* obj) {
    return exact_array(obj) && PyTypeNum_ISFLOAT(PyArray_TYPE(as_array(obj)));
}

// A float or complex array that nothing but this call can reach: NumPy reuses
// such a temporary itself when an expression runs from bytecode, and so may we.
bool own_temporary(PyObject* obj) {
    if (!exact_array(obj) || Py_REFCNT(obj) != 1) return false;
    PyArrayObject* arr = as_array(obj);
    const int flags = PyArray_FLAGS(arr);
    if (!(flags & NPY_ARRAY_OWNDATA) || !(flags & NPY_ARRAY_WRITEABLE) ||
        (flags & NPY_ARRAY_WRITEBACKIFCOPY))
        return false;
    if (reinterpret_cast<PyArrayObject_fields*>(arr)->weakreflist) return false;
    const int type = PyArray_TYPE(arr);
    return PyTypeNum_ISFLOAT(type) || PyTypeNum_ISCOMPLEX(type);
}

bool same_shape_and_dtype(PyObject* a, PyObject* b) {
    if (!exact_array(b)) return false;
    PyArrayObject *x = as_array(a), *y = as_array(b);
    const int nd = PyArray_NDIM(x);
    if (nd != PyArray_NDIM(y)) return false;
    for (int i = 0; i < nd; ++i)
        if (PyArray_DIM(x, i) != PyArray_DIM(y, i)) return false;
    return PyArray_EquivTypes(PyArray_DESCR(x), PyArray_DESCR(y));
}

Ref np_func(PyObject* name) { return global_attr(k::np, name); }

Ref subtract(PyObject* a, PyObject* b) { return Ref::steal(PyNumber_Subtract(a, b)); }

// `a ** 2`; in place when `a` is this call's own temporary.
Ref square(Ref a) {
    if (!a) return nullptr;
    if (own_temporary(a.get()))
        return Ref::steal(PyNumber_InPlacePower(a.get(), k::two, Py_None));
    return Ref::steal(PyNumber_Power(a.get(), k::two, Py_None));
}

// `a / real`; in place when `a` is this call's own temporary and `real` keeps
// the result's shape and dtype.
Ref divide(Ref a, PyObject* real) {
    if (!a) return nullptr;
    if (own_temporary(a.get()) && same_shape_and_dtype(a.get(), real))
        return Ref::steal(PyNumber_InPlaceTrueDivide(a.get(), real));
    return Ref::steal(PyNumber_TrueDivide(a.get(), real));
}

// The operands of one call, and the difference and its square that its
// measures share while nothing but NumPy's arithmetic runs between them: both
// vectors exact float arrays, indValue an exact array, the name an exact str.
// Caller code (a name's __eq__, print) drops them. At most two large arrays
// are alive at any time, shared ones included, as in the expressions written out.
struct Operands {
    Operands(PyObject* r, PyObject* f) : real(r), fore(f) {}

    PyObject* real;
    PyObject* fore;
    bool shared = false;
    Py_ssize_t at = 0;                          // position being evaluated
    Py_ssize_t last_diff = -1, last_sq = -1;    // last positions that need them
    Ref diff, sq;

    bool diff_later() const { return last_diff > at || (last_sq > at && !sq); }

    // Releases what no later position needs.
    void trim() {
        if (last_sq <= at) sq = nullptr;
        if (!diff_later()) diff = nullptr;
    }
    void drop() { diff = sq = nullptr; }

    // `real - fore`; kept for later positions when `keep`.
    Ref difference(bool keep) {
        if (!shared) return subtract(real, fore);
        if (diff) return keep ? diff : std::move(diff);
        Ref d = subtract(real, fore);
        if (d && keep) diff = d;
        return d;
    }

    // `(real - fore) ** 2`
    Ref squared() {
        if (!shared) return square(subtract(real, fore));
        if (sq) return last_sq > at ? sq : std::move(sq);
        Ref s = square(difference(last_diff > at));
        if (s && last_sq > at) sq = s;
        return s;
    }
};

// `np.<func>(arg)`, the function fetched before its argument is computed.
template <class MakeArg>
Ref np_call(PyObject* func, MakeArg make_arg) {
    Ref f = np_func(func);
    if (!f) return nullptr;
    Ref arg = make_arg();
    if (!arg) return nullptr;
    return call(f.get(), {arg.get()});
}

// `np.mean((real - fore) ** 2)`
Ref mean_squared(Operands& op) {
    return np_call(n_mean, [&] { return op.squared(); });
}

Ref mae(Operands& op) {
    return np_call(n_mean, [&] {
        return np_call(n_abs, [&] {
            op.sq = nullptr;  // |diff| is the second large array
            return op.difference(op.diff_later());
        });
    });
}

Ref rmse(Operands& op) {
    return np_call(n_sqrt, [&] { return mean_squared(op); });
}

// `np.mean(np.abs((real - fore) / real)) * 100`
Ref mape(Operands& op) {
    Ref mean = np_call(n_mean, [&] {
        return np_call(n_abs, [&] {
            // The quotient and its absolute value are the two large arrays.
            op.sq = nullptr;
            return divide(op.difference(false), op.real);
        });
    });
    if (!mean) return nullptr;
    return Ref::steal(PyNumber_Multiply(mean.get(), i_hundred));
}

bool store(PyObject* array, PyObject* index, const Ref& value) {
    return value && PyObject_SetItem(array, index, value.get()) == 0;
}

// 1 when `name == text`, 0 when not, -1 when the comparison raised.
int is(PyObject* name, PyObject* text) {
    Ref eq = Ref::steal(PyObject_RichCompare(name, text, Py_EQ));
    return eq ? PyObject_IsTrue(eq.get()) : -1;
}

// Evaluates the measure `name` into position `index`; false after adding the entry.
bool evaluate(Operands& op, PyObject* name, PyObject* index, PyObject* out) {
    struct Measure {
        const Text& name;
        int test_line;
        int line;
        Ref (*value)(Operands&);
    };
    static const Measure simple[] = {
        {t_MAE, 356, 358, mae},
        {t_MSE, 359, 361, mean_squared},
        {t_RMSE, 362, 364, rmse},
        {t_MAPE, 365, 367, mape},
    };
    // Comparing anything but a str may run caller code that changes the data.
    if (!PyUnicode_CheckExact(name)) op.drop();
    for (const Measure& m : simple) {
        const int hit = is(name, m.name);
        if (hit < 0) return failed(m.test_line);
        if (hit) return store(out, index, m.value(op)) || failed(m.line);
    }
    const int r2 = is(name, t_R2);
    if (r2 < 0) return failed(368);
    if (r2) {
        Ref ss_res = np_call(n_sum, [&] { return op.squared(); });
        if (!ss_res) return failed(370);
        op.trim();
        if (op.diff && op.sq) op.diff = nullptr;  // room for the deviations from the mean
        Ref ss_tot = np_call(n_sum, [&]() -> Ref {
            Ref mean = np_call(n_mean, [&] { return Ref::borrow(op.real); });
            return mean ? square(subtract(op.real, mean.get())) : nullptr;
        });
        if (!ss_tot) return failed(371);
        Ref ratio = Ref::steal(PyNumber_TrueDivide(ss_res.get(), ss_tot.get()));
        if (!ratio || !store(out, index, Ref::steal(PyNumber_Subtract(k::one, ratio.get()))))
            return failed(372);
        return true;
    }
    op.drop();  // print runs caller code
    Ref shown = format(name, k::empty);
    Ref line = shown ? join({t_unknown, shown.get()}) : nullptr;
    if (!line || !print_line(line.get())) return failed(374);
    return store(out, index, np_func(n_nan)) || failed(375);
}

// Marks the last positions that need the difference or its square, so that
// each is released after its last use. Only a hint: entries are compared
// again, with Python semantics, when their turn comes.
void plan(Operands& op, PyObject* names) {
    const Text* uses_diff[] = {&t_MAE, &t_MAPE};
    const Text* uses_sq[] = {&t_MSE, &t_RMSE, &t_R2};
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names); ++i) {
        PyObject* name = PyList_GET_ITEM(names, i);
        if (!PyUnicode_CheckExact(name)) continue;
        for (const Text* t : uses_diff)
            if (PyUnicode_Compare(name, *t) == 0) op.last_diff = i;
        for (const Text* t : uses_sq)
            if (PyUnicode_Compare(name, *t) == 0) op.last_sq = i;
    }
}

}  // namespace

PyObject* eva_reg_effect(PyObject* realData, PyObject* foreData, PyObject* indNames) {
    Ref real = flatten(realData);
    if (!real) return fail(350);
    Ref fore = flatten(foreData);
    if (!fore) return fail(351);
    if (PyList_GET_SIZE(indNames) > 0 && !same_size(real.get(), fore.get())) return fail(352);

    Ref zeros = np_func(n_zeros);
    Ref count = zeros ? Ref::steal(PyLong_FromSsize_t(PyList_GET_SIZE(indNames))) : nullptr;
    Ref indValue = count ? call(zeros.get(), {count.get()}) : nullptr;
    if (!indValue) return fail(353);

    Operands op(real.get(), fore.get());
    op.shared = float_array(op.real) && float_array(op.fore) && exact_array(indValue.get());
    if (op.shared) plan(op, indNames);

    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(indNames); ++i) {
        // Comparisons may run Python code that shrinks the list: hold the entry.
        Ref name = Ref::borrow(PyList_GET_ITEM(indNames, i));
        Ref index = Ref::steal(PyLong_FromSsize_t(i));
        if (!index) return fail(356);
        op.at = i;
        if (!evaluate(op, name.get(), index.get(), indValue.get())) return nullptr;
        op.trim();
    }
    return indValue.release();
}

}  // namespace corvanta::metrics
