#include "eva_reg_effect.h"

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

Ref np_func(PyObject* name) { return global_attr(k::np, name); }

Ref subtract(PyObject* a, PyObject* b) { return Ref::steal(PyNumber_Subtract(a, b)); }

Ref square(PyObject* a) {
    if (!a) return nullptr;
    return Ref::steal(PyNumber_Power(a, k::two, Py_None));
}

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
Ref mean_squared(PyObject* real, PyObject* fore) {
    return np_call(n_mean, [&] { return square(subtract(real, fore).get()); });
}

Ref mae(PyObject* real, PyObject* fore) {
    return np_call(n_mean, [&] { return np_call(n_abs, [&] { return subtract(real, fore); }); });
}

Ref rmse(PyObject* real, PyObject* fore) {
    return np_call(n_sqrt, [&] { return mean_squared(real, fore); });
}

// `np.mean(np.abs((real - fore) / real)) * 100`
Ref mape(PyObject* real, PyObject* fore) {
    Ref mean = np_call(n_mean, [&] {
        return np_call(n_abs, [&]() -> Ref {
            Ref d = subtract(real, fore);
            if (!d) return nullptr;
            return Ref::steal(PyNumber_TrueDivide(d.get(), real));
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
bool evaluate(PyObject* real, PyObject* fore, PyObject* name, PyObject* index, PyObject* out) {
    struct Measure {
        const Text& name;
        int test_line;
        int line;
        Ref (*value)(PyObject*, PyObject*);
    };
    static const Measure simple[] = {
        {t_MAE, 356, 358, mae},
        {t_MSE, 359, 361, mean_squared},
        {t_RMSE, 362, 364, rmse},
        {t_MAPE, 365, 367, mape},
    };
    for (const Measure& m : simple) {
        const int hit = is(name, m.name);
        if (hit < 0) return failed(m.test_line);
        if (hit) return store(out, index, m.value(real, fore)) || failed(m.line);
    }
    const int r2 = is(name, t_R2);
    if (r2 < 0) return failed(368);
    if (r2) {
        Ref ss_res = np_call(n_sum, [&] { return square(subtract(real, fore).get()); });
        if (!ss_res) return failed(370);
        Ref ss_tot = np_call(n_sum, [&]() -> Ref {
            Ref mean = np_call(n_mean, [&] { return Ref::borrow(real); });
            return mean ? square(subtract(real, mean.get()).get()) : nullptr;
        });
        if (!ss_tot) return failed(371);
        Ref ratio = Ref::steal(PyNumber_TrueDivide(ss_res.get(), ss_tot.get()));
        if (!ratio || !store(out, index, Ref::steal(PyNumber_Subtract(k::one, ratio.get()))))
            return failed(372);
        return true;
    }
    Ref shown = format(name, k::empty);
    Ref line = shown ? join({t_unknown, shown.get()}) : nullptr;
    if (!line || !print_line(line.get())) return failed(374);
    return store(out, index, np_func(n_nan)) || failed(375);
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

    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(indNames); ++i) {
        // Comparisons may run Python code that shrinks the list: hold the entry.
        Ref name = Ref::borrow(PyList_GET_ITEM(indNames, i));
        Ref index = Ref::steal(PyLong_FromSsize_t(i));
        if (!index) return fail(356);
        if (!evaluate(real.get(), fore.get(), name.get(), index.get(), indValue.get()))
            return nullptr;
    }
    return indValue.release();
}

}  // namespace corvanta::metrics
