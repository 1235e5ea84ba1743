#include "eva_reg_effect.h"

#include <optional>

#include "../capi/call.h"
#include "../capi/constants.h"
#include "../capi/flatten.h"
#include "../capi/globals.h"
#include "../capi/traceback.h"
#include "fused.h"
#include "numpy_own.h"
#include "operands.h"
#include "sizes.h"

namespace corvanta::metrics {
namespace {

const Name n_zeros{"zeros"}, n_mean{"mean"}, n_abs{"abs"}, n_sqrt{"sqrt"}, n_sum{"sum"},
    n_nan{"nan"};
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

// `f` is NumPy's own function `member`, as the table taken at load holds it.
bool own(const Ref& f, Ref NumpyOwn::*member) {
    const NumpyOwn* table = numpy_own();
    return table && f.get() == (table->*member).get();
}

// The operands of one call and the result being filled.
struct Call {
    explicit Call(Operands vectors) : operands(std::move(vectors)) {}

    Operands operands;
    PyObject* indValue = nullptr;
    Fused fused;
    int conversion_failed = 0;  // the line of a deferred conversion that failed

    PyObject* real() const { return operands.real(); }
    PyObject* fore() const { return operands.fore(); }

    // Before anything that may run caller code: the sums are dropped and the
    // deferred float64 copies made. False with the exception set.
    bool before_caller_code() {
        fused.drop();
        bool changed = false;
        conversion_failed = operands.convert_deferred(changed);
        if (changed && !conversion_failed) fused.rebind(real(), fore());
        return !conversion_failed;
    }
};

// The entry of a failed step: a deferred conversion reports plain code's line.
bool failed(const Call& c, int line) {
    return failed(c.conversion_failed ? c.conversion_failed : line);
}

PyObject* fail(const Call& c, int line) {
    failed(c, line);
    return nullptr;
}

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

Ref difference(const Call& c) { return subtract(c.real(), c.fore()); }

// `np.<name>`: the global, then its attribute, as Python reads them. Only an
// attribute in the namespace of NumPy itself is read without caller code; any
// other read (an np with __getattr__ or __getattribute__, a module subclass,
// a name NumPy's module __getattr__ must find) may run it. Null after an
// exception (a failed deferred conversion sets c.conversion_failed).
Ref np_func(Call& c, PyObject* name) {
    Ref np = lookup_global(k::np);
    if (!np) return nullptr;
    if (plain_numpy(np.get()))
        if (PyObject* value = numpy_global(name)) return Ref::borrow(value);
    if (!c.before_caller_code()) return nullptr;
    return getattr(np.get(), name);
}

bool store(const Call& c, PyObject* index, const Ref& value) {
    return value && PyObject_SetItem(c.indValue, index, value.get()) == 0;
}

// Stores a measure of the fused path: 1, or 0 after an exception. With no
// value, -1: the plain path computes it, and may run caller code.
int stored(Call& c, Py_ssize_t i, PyObject* index, std::optional<double> value) {
    if (value) return c.fused.store(c.indValue, i, index, *value);
    return c.before_caller_code() ? -1 : 0;
}

// Each measure: the callees fetched in Python's order, then the fused value
// when they are NumPy's own, else the expression. False after adding the entry.

bool mae(Call& c, Py_ssize_t i, PyObject* index) {
    Ref mean = np_func(c, n_mean);
    Ref abs = mean ? np_func(c, n_abs) : nullptr;
    if (!abs) return failed(c, 358);
    const bool fusable = c.fused.on() && own(mean, &NumpyOwn::mean) && own(abs, &NumpyOwn::abs);
    const int done = stored(c, i, index, fusable ? c.fused.mae(i) : std::nullopt);
    if (done >= 0) return done || failed(c, 358);
    return store(c, index, apply(mean, absolute(abs, difference(c)))) || failed(c, 358);
}

bool mse(Call& c, Py_ssize_t i, PyObject* index) {
    Ref mean = np_func(c, n_mean);
    if (!mean) return failed(c, 361);
    const bool fusable = c.fused.on() && own(mean, &NumpyOwn::mean);
    const int done = stored(c, i, index, fusable ? c.fused.mse(i) : std::nullopt);
    if (done >= 0) return done || failed(c, 361);
    return store(c, index, apply(mean, square(difference(c)))) || failed(c, 361);
}

bool rmse(Call& c, Py_ssize_t i, PyObject* index) {
    Ref sqrt = np_func(c, n_sqrt);
    Ref mean = sqrt ? np_func(c, n_mean) : nullptr;
    if (!mean) return failed(c, 364);
    const bool fusable =
        c.fused.on() && own(sqrt, &NumpyOwn::sqrt) && own(mean, &NumpyOwn::mean);
    const int done = stored(c, i, index, fusable ? c.fused.rmse(i) : std::nullopt);
    if (done >= 0) return done || failed(c, 364);
    return store(c, index, apply(sqrt, apply(mean, square(difference(c))))) || failed(c, 364);
}

bool mape(Call& c, Py_ssize_t i, PyObject* index) {
    Ref mean = np_func(c, n_mean);
    Ref abs = mean ? np_func(c, n_abs) : nullptr;
    if (!abs) return failed(c, 367);
    const bool fusable = c.fused.on() && own(mean, &NumpyOwn::mean) && own(abs, &NumpyOwn::abs);
    const int done = stored(c, i, index, fusable ? c.fused.mape(i) : std::nullopt);
    if (done >= 0) return done || failed(c, 367);
    Ref m = apply(mean, absolute(abs, quotient(difference(c), c.real())));
    return (m && store(c, index, Ref::steal(PyNumber_Multiply(m.get(), i_hundred)))) ||
           failed(c, 367);
}

// A sum of R2 from the fused path, in the type it was added in, or the plain one.
struct Sum {
    std::optional<double> fused;
    int type = -1;
    Ref plain;

    // The plain path's NumPy scalar, made from the fused value when there is one.
    Ref scalar() const { return fused ? numpy_scalar(type, *fused) : plain; }
};

// `1 - SSres / SStot`, each sum fused or plain; the quotient is plain when
// either is, or when the fused one raised a flag.
bool r2(Call& c, Py_ssize_t i, PyObject* index) {
    Ref sum = np_func(c, n_sum);
    if (!sum) return failed(c, 370);
    Sum res{std::nullopt, c.fused.type(), nullptr};
    if (c.fused.on() && own(sum, &NumpyOwn::sum)) res.fused = c.fused.ss_res(i);
    if (!res.fused && (!c.before_caller_code() || !(res.plain = apply(sum, square(difference(c))))))
        return failed(c, 370);
    sum = np_func(c, n_sum);
    Ref mean = sum ? np_func(c, n_mean) : nullptr;
    if (!mean) return failed(c, 371);
    Sum tot{std::nullopt, c.fused.type(), nullptr};
    if (c.fused.on() && own(sum, &NumpyOwn::sum) && own(mean, &NumpyOwn::mean))
        tot.fused = c.fused.ss_tot(i);
    if (!tot.fused) {
        Ref m = c.before_caller_code() ? call(mean.get(), {c.real()}) : nullptr;
        if (!m || !(tot.plain = apply(sum, square(subtract(c.real(), m.get())))))
            return failed(c, 371);
    }
    const int done = res.fused && tot.fused
                         ? stored(c, i, index, c.fused.r2(*res.fused, *tot.fused))
                         : stored(c, i, index, std::nullopt);
    if (done >= 0) return done || failed(c, 372);
    // NumPy's scalars divide and subtract; a flag raised warns or calls back.
    Ref res_value = res.scalar(), tot_value = res_value ? tot.scalar() : nullptr;
    Ref ratio = tot_value ? Ref::steal(PyNumber_TrueDivide(res_value.get(), tot_value.get()))
                          : nullptr;
    return (ratio && store(c, index, Ref::steal(PyNumber_Subtract(k::one, ratio.get())))) ||
           failed(c, 372);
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
    if (!PyUnicode_CheckExact(name) && !c.before_caller_code()) return failed(c, 356);
    for (const Measure& m : measures) {
        const int hit = is(name, m.name);
        if (hit < 0) return failed(m.test_line);
        if (hit) return m.value(c, i, index);
    }
    if (!c.before_caller_code()) return failed(c, 374);  // print runs caller code
    Ref shown = format(name, k::empty);
    Ref line = shown ? join({t_unknown, shown.get()}) : nullptr;
    if (!line || !print_line(line.get())) return failed(374);
    return store(c, index, np_func(c, n_nan)) || failed(c, 375);
}

// Before plain code's conversions: the self-check of the fused sums for this
// size, when the call may use them (it runs NumPy's Python code, where a
// signal handler may raise). False with the exception; `use` says whether
// the sums agreed.
bool checked_sums(PyObject* real, PyObject* fore, bool& use) {
    use = false;
    const int type = reductions_own() ? pass_type(real, fore) : -1;
    if (type < 0) return true;
    const int agreed = self_check(type, vector_size(real));
    use = agreed > 0;
    return agreed >= 0;
}

}  // namespace

PyObject* eva_reg_effect(PyObject* realData, PyObject* foreData, PyObject* indNames) {
    Ref real = flatten(realData);
    if (!real) return fail(350);
    Ref fore = flatten(foreData);
    if (!fore) return fail(351);
    const bool measured = PyList_GET_SIZE(indNames) > 0;
    bool use = false;
    if (measured && !same_size(real.get(), fore.get())) return fail(352);
    if (measured && !checked_sums(real.get(), fore.get(), use)) return fail(353);
    Call c{Operands(std::move(real), std::move(fore))};
    if (measured)
        if (const int line = c.operands.convert(use)) return fail(line);

    // np.zeros as the module's lookups remember it; read from anything but
    // NumPy itself, it may run caller code.
    Ref np = lookup_global(k::np);
    if (!np) return fail(353);
    if (!plain_numpy(np.get()) && !c.before_caller_code()) return fail(c, 353);
    Ref zeros = global_attr(k::np, n_zeros);
    if (!zeros) return fail(353);
    const bool own_zeros = own(zeros, &NumpyOwn::zeros);
    if (!own_zeros && !c.before_caller_code()) return fail(c, 353);
    Ref count = Ref::steal(PyLong_FromSsize_t(PyList_GET_SIZE(indNames)));
    Ref indValue = count ? call(zeros.get(), {count.get()}) : nullptr;
    if (!indValue) return fail(353);

    c.indValue = indValue.get();
    if (measured) c.fused.start(c.real(), c.fore(), own_zeros, indNames);
    if (!c.fused.on() && !c.before_caller_code()) return fail(c, 353);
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
