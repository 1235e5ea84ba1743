#include "eva_reg_effect.h"

#include <optional>

#include "../module/call.h"
#include "../module/constants.h"
#include "../module/flatten.h"
#include "../module/globals.h"
#include "../module/traceback.h"
#include "fused.h"
#include "numpy_own.h"
#include "sizes.h"

namespace corvanta::metrics {
namespace {

const Name n_zeros{"zeros"}, n_mean{"mean"}, n_abs{"abs"}, n_sqrt{"sqrt"}, n_sum{"sum"},
    n_nan{"nan"}, n_astype{"astype"};
const Text t_unknown{"警告: 未知的评价指标 "}, t_float64{"float64"};
const Int i_hundred{100};

bool failed(int line) {
    add_traceback("Corvanta.EvaRegEffect", line);
    return false;
}

PyObject* fail(int line) {
    failed(line);
    return nullptr;
}

Ref np_func(PyObject* name) { return global_attr(k::np, name); }

// `f` is NumPy's own function `member`, as the table taken at load holds it.
bool own(const Ref& f, Ref NumpyOwn::*member) {
    const NumpyOwn* table = numpy_own();
    return table && f.get() == (table->*member).get();
}

// Integer vectors are measured in float64: in their own dtype the squares and
// differences would wrap around.
Ref as_floats(Ref v) {
    if (!v || !integer_array(v.get())) return v;
    return call_method(v.get(), n_astype, {t_float64});
}

// The operands of one call and the result being filled.
struct Call {
    PyObject* real;
    PyObject* fore;
    PyObject* indValue;
    Fused fused;
};

// The plain path: each expression as written, NumPy's functions called in
// Python's order. A temporary that only this call holds takes the next
// elementwise result in place, as NumPy itself does for an expression run from
// bytecode; nothing is kept from one measure to the next.

Ref subtract(PyObject* a, PyObject* b) { return Ref::steal(PyNumber_Subtract(a, b)); }

// Lets go of the by-value argument `arg` and hands back `result`: a parameter
// otherwise lives to the end of the caller's full expression, and its
// reference would keep the next step from taking the array over.
Ref instead(Ref& arg, PyObject* result) {
    arg = nullptr;
    return Ref::steal(result);
}

// `a ** 2`
Ref square(Ref a) {
    if (!a) return nullptr;
    if (own_temporary(a.get())) return instead(a, PyNumber_InPlacePower(a.get(), k::two, Py_None));
    return instead(a, PyNumber_Power(a.get(), k::two, Py_None));
}

// `x / real`
Ref quotient(Ref x, PyObject* real) {
    if (!x) return nullptr;
    if (own_temporary(x.get()) && same_shape_and_dtype(x.get(), real))
        return instead(x, PyNumber_InPlaceTrueDivide(x.get(), real));
    return instead(x, PyNumber_TrueDivide(x.get(), real));
}

// `abs(x)`; NumPy's own absolute writes over a float temporary of ours (the
// absolute value of a complex one is real).
Ref absolute(const Ref& abs, Ref x) {
    if (!x) return nullptr;
    if (own(abs, &NumpyOwn::abs) && own_temporary(x.get()) && float_array(x.get()))
        return instead(x, call(abs.get(), {x.get(), x.get()}).release());
    return instead(x, call(abs.get(), {x.get()}).release());
}

Ref apply(const Ref& f, const Ref& arg) { return arg ? call(f.get(), {arg.get()}) : nullptr; }

Ref difference(const Call& c) { return subtract(c.real, c.fore); }

// `np.<name>` for a measure: the global, then its attribute, as Python reads
// them. The attribute of anything but NumPy itself (an object with
// __getattr__, say) may run caller code: the sums are dropped.
Ref np_func(Call& c, PyObject* name) {
    Ref np = lookup_global(k::np);
    if (!np) return nullptr;
    const NumpyOwn* table = numpy_own();
    if (!table || np.get() != table->numpy.get()) c.fused.drop();
    return getattr(np.get(), name);
}

bool store(const Call& c, PyObject* index, const Ref& value) {
    return value && PyObject_SetItem(c.indValue, index, value.get()) == 0;
}

// Stores a measure of the fused path, or returns false for the plain path,
// which then runs with the caller code it may call: the sums are dropped.
bool stored(Call& c, Py_ssize_t i, std::optional<double> value) {
    if (value) {
        c.fused.store(c.indValue, i, *value);
        return true;
    }
    c.fused.drop();
    return false;
}

// Each measure: the callees fetched in Python's order, then the fused value
// when they are NumPy's own, else the expression. False after adding the entry.

bool mae(Call& c, Py_ssize_t i, PyObject* index) {
    Ref mean = np_func(c, n_mean);
    Ref abs = mean ? np_func(c, n_abs) : nullptr;
    if (!abs) return failed(358);
    const bool fusable = c.fused.on() && own(mean, &NumpyOwn::mean) && own(abs, &NumpyOwn::abs);
    if (stored(c, i, fusable ? c.fused.mae(i) : std::nullopt)) return true;
    return store(c, index, apply(mean, absolute(abs, difference(c)))) || failed(358);
}

bool mse(Call& c, Py_ssize_t i, PyObject* index) {
    Ref mean = np_func(c, n_mean);
    if (!mean) return failed(361);
    const bool fusable = c.fused.on() && own(mean, &NumpyOwn::mean);
    if (stored(c, i, fusable ? c.fused.mse(i) : std::nullopt)) return true;
    return store(c, index, apply(mean, square(difference(c)))) || failed(361);
}

bool rmse(Call& c, Py_ssize_t i, PyObject* index) {
    Ref sqrt = np_func(c, n_sqrt);
    Ref mean = sqrt ? np_func(c, n_mean) : nullptr;
    if (!mean) return failed(364);
    const bool fusable =
        c.fused.on() && own(sqrt, &NumpyOwn::sqrt) && own(mean, &NumpyOwn::mean);
    if (stored(c, i, fusable ? c.fused.rmse(i) : std::nullopt)) return true;
    return store(c, index, apply(sqrt, apply(mean, square(difference(c))))) || failed(364);
}

bool mape(Call& c, Py_ssize_t i, PyObject* index) {
    Ref mean = np_func(c, n_mean);
    Ref abs = mean ? np_func(c, n_abs) : nullptr;
    if (!abs) return failed(367);
    const bool fusable = c.fused.on() && own(mean, &NumpyOwn::mean) && own(abs, &NumpyOwn::abs);
    if (stored(c, i, fusable ? c.fused.mape(i) : std::nullopt)) return true;
    Ref m = apply(mean, absolute(abs, quotient(difference(c), c.real)));
    return (m && store(c, index, Ref::steal(PyNumber_Multiply(m.get(), i_hundred)))) ||
           failed(367);
}

// A sum of R2 from the fused path, or the plain one.
struct Sum {
    std::optional<double> fused;
    Ref plain;

    // The plain path's NumPy scalar, made from the fused value when there is one.
    Ref scalar(const Call& c) const { return fused ? c.fused.scalar(*fused) : plain; }
};

// `1 - SSres / SStot`, each sum fused or plain; the quotient is plain when
// either is, or when the fused one raised a flag.
bool r2(Call& c, Py_ssize_t i, PyObject* index) {
    Ref sum = np_func(c, n_sum);
    if (!sum) return failed(370);
    Sum res{c.fused.on() && own(sum, &NumpyOwn::sum) ? c.fused.ss_res(i) : std::nullopt, nullptr};
    if (!res.fused) {
        c.fused.drop();
        if (!(res.plain = apply(sum, square(difference(c))))) return failed(370);
    }
    sum = np_func(c, n_sum);
    Ref mean = sum ? np_func(c, n_mean) : nullptr;
    if (!mean) return failed(371);
    const bool fusable = c.fused.on() && own(sum, &NumpyOwn::sum) && own(mean, &NumpyOwn::mean);
    Sum tot{fusable ? c.fused.ss_tot(i) : std::nullopt, nullptr};
    if (!tot.fused) {
        c.fused.drop();
        Ref m = call(mean.get(), {c.real});
        if (!m || !(tot.plain = apply(sum, square(subtract(c.real, m.get()))))) return failed(371);
    }
    if (res.fused && tot.fused && stored(c, i, c.fused.r2(*res.fused, *tot.fused)))
        return true;
    Ref res_value = res.scalar(c), tot_value = res_value ? tot.scalar(c) : nullptr;
    Ref ratio = tot_value ? Ref::steal(PyNumber_TrueDivide(res_value.get(), tot_value.get()))
                          : nullptr;
    return (ratio && store(c, index, Ref::steal(PyNumber_Subtract(k::one, ratio.get())))) ||
           failed(372);
}

// 1 when `name == text`, 0 when not, -1 when the comparison raised.
int is(PyObject* name, PyObject* text) {
    Ref eq = Ref::steal(PyObject_RichCompare(name, text, Py_EQ));
    return eq ? PyObject_IsTrue(eq.get()) : -1;
}

// Evaluates the measure `name` into position `i`; false after adding the entry.
bool evaluate(Call& c, PyObject* name, Py_ssize_t i, PyObject* index) {
    struct Measure {
        const Text& name;
        int test_line;
        bool (*value)(Call&, Py_ssize_t, PyObject*);
    };
    static const Measure measures[] = {
        {t_MAE, 356, mae}, {t_MSE, 359, mse}, {t_RMSE, 362, rmse},
        {t_MAPE, 365, mape}, {t_R2, 368, r2},
    };
    // Comparing anything but a str may run caller code that changes the data.
    if (!PyUnicode_CheckExact(name)) c.fused.drop();
    for (const Measure& m : measures) {
        const int hit = is(name, m.name);
        if (hit < 0) return failed(m.test_line);
        if (hit) return m.value(c, i, index);
    }
    c.fused.drop();  // print runs caller code
    Ref shown = format(name, k::empty);
    Ref line = shown ? join({t_unknown, shown.get()}) : nullptr;
    if (!line || !print_line(line.get())) return failed(374);
    return store(c, index, np_func(c, n_nan)) || failed(375);
}

}  // namespace

PyObject* eva_reg_effect(PyObject* realData, PyObject* foreData, PyObject* indNames) {
    Ref real = flatten(realData);
    if (!real) return fail(350);
    Ref fore = flatten(foreData);
    if (!fore) return fail(351);
    if (PyList_GET_SIZE(indNames) > 0) {
        if (!same_size(real.get(), fore.get())) return fail(352);
        if (!(real = as_floats(std::move(real)))) return fail(350);
        if (!(fore = as_floats(std::move(fore)))) return fail(351);
    }

    Ref zeros = np_func(n_zeros);
    Ref count = zeros ? Ref::steal(PyLong_FromSsize_t(PyList_GET_SIZE(indNames))) : nullptr;
    Ref indValue = count ? call(zeros.get(), {count.get()}) : nullptr;
    if (!indValue) return fail(353);

    Call c{real.get(), fore.get(), indValue.get(),
           Fused(real.get(), fore.get(), zeros.get(), indNames)};
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(indNames); ++i) {
        // Comparisons may run Python code that shrinks the list: hold the entry.
        Ref name = Ref::borrow(PyList_GET_ITEM(indNames, i));
        Ref index = Ref::steal(PyLong_FromSsize_t(i));
        if (!index) return fail(356);
        if (!evaluate(c, name.get(), i, index.get())) return nullptr;
    }
    return indValue.release();
}

}  // namespace corvanta::metrics
