// The candidates: the caller's grid checked and expanded in product order, or
// the default grid of C and gamma, a coarse pass and a finer one around its best.
#include <cmath>

#include "../approx/approx.h"
#include "../module/call.h"
#include "locals.h"

namespace corvanta::search {

const Name* const svr_keys[5] = {&workflow::key::kernel, &workflow::key::C, &workflow::key::gamma,
                                 &workflow::key::degree, &workflow::key::epsilon};

namespace {

const Text t_not_dict{"参数网格 'grid' 必须是dict或None, 而不是 "};
const Text t_unknown{"参数网格中的未知参数: "},
    t_allowed{" (可选: 'kernel', 'C', 'gamma', 'degree', 'epsilon', 'approx')"};
const Text t_key_head{"参数网格中 "}, t_not_list{" 的候选值必须是非空list, 而不是 "},
    t_empty_list{" 的候选值list为空"};
const Text t_too_many{"参数网格的候选组合太多"};
const Text t_coarse{"粗搜索"}, t_fine{"细搜索"};

// Exponents of two: the coarse pass steps by 2, the fine one by 1/2 within 3/2.
constexpr int kCoarseC[2] = {-5, 11}, kCoarseGamma[2] = {-15, 3};
constexpr double kFineReach = 1.5, kFineStep = 0.5;

constexpr int kApproxKey = 5;

// The index of `key` among the regressor's option keys (kApproxKey for
// `approx`), or -1; -2 when a comparison raised.
int known_key(PyObject* key) {
    if (!PyUnicode_Check(key)) return -1;
    for (int i = 0; i < 6; ++i) {
        const int eq = PyUnicode_Compare(key, (i < 5 ? *svr_keys[i] : workflow::key::approx).get());
        if (eq == -1 && PyErr_Occurred()) return -2;
        if (eq == 0) return i;
    }
    return -1;
}

// Every candidate value of `approx` is checked before the first fit.
bool check_approx_values(PyObject* values) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values); ++i)
        if (!approx::check(PyList_GET_ITEM(values, i), approx::Source::Grid)) return failed(394);
    return true;
}

// Every combination of the value tuples in `lists`, the last varying fastest,
// as dicts of `keys`; appended to `out`.
bool expand(PyObject* keys, PyObject* lists, PyObject* out, int line) {
    const Py_ssize_t nkeys = PyTuple_GET_SIZE(keys);
    Py_ssize_t total = 1;
    for (Py_ssize_t k = 0; k < nkeys; ++k)
        if (__builtin_mul_overflow(total, PyTuple_GET_SIZE(PyTuple_GET_ITEM(lists, k)), &total) ||
            total > PY_SSIZE_T_MAX / 64)
            return raise_joined(PyExc_ValueError, {t_too_many}, line);
    std::vector<Py_ssize_t> at(static_cast<size_t>(nkeys), 0);
    for (Py_ssize_t c = 0; c < total; ++c) {
        Ref candidate = Ref::steal(PyDict_New());
        if (!candidate) return failed(line);
        for (Py_ssize_t k = 0; k < nkeys; ++k) {
            PyObject* values = PyTuple_GET_ITEM(lists, k);
            if (PyDict_SetItem(candidate.get(), PyTuple_GET_ITEM(keys, k),
                               PyTuple_GET_ITEM(values, at[static_cast<size_t>(k)])) < 0)
                return failed(line);
        }
        if (PyList_Append(out, candidate.get()) < 0) return failed(line);
        for (Py_ssize_t k = nkeys - 1; k >= 0; --k) {
            if (++at[static_cast<size_t>(k)] < PyTuple_GET_SIZE(PyTuple_GET_ITEM(lists, k))) break;
            at[static_cast<size_t>(k)] = 0;
        }
    }
    return true;
}

// A tuple of the floats 2**e for e in first, first + step, ... up to last.
Ref powers_of_two(double first, double last, double step) {
    std::vector<double> values;
    for (double e = first; e <= last + step / 4; e += step) values.push_back(std::exp2(e));
    Ref items = float_list(values);
    return items ? Ref::steal(PyList_AsTuple(items.get())) : nullptr;
}

bool default_keys(Locals& S) {
    S.keys = Ref::steal(PyTuple_Pack(2, workflow::key::C.get(), workflow::key::gamma.get()));
    return S.keys || failed(396);
}

bool check_grid(Locals& S, Ref& lists) {
    PyObject* grid = S.grid.get();
    if (!PyDict_CheckExact(grid)) {
        return raise_joined(PyExc_TypeError, {t_not_dict, type_name(grid).get()}, 392);
    }
    Ref keys = Ref::steal(PyList_New(0));
    Ref values = Ref::steal(PyList_New(0));
    if (!keys || !values) return failed(392);
    // A copy of the items first: checking a value may run code that changes the dict.
    Ref items = Ref::steal(PyDict_Items(grid));
    if (!items) return failed(392);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* key = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 0);
        PyObject* value = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 1);
        const int known = known_key(key);
        if (known == -2) return failed(393);
        Ref name = shown(key);
        if (!name) return failed(393);
        if (known < 0) return raise_joined(PyExc_ValueError, {t_unknown, name.get(), t_allowed}, 393);
        if (!PyList_Check(value))
            return raise_joined(PyExc_TypeError,
                                {t_key_head, name.get(), t_not_list, type_name(value).get()}, 394);
        if (PyList_GET_SIZE(value) == 0)
            return raise_joined(PyExc_ValueError, {t_key_head, name.get(), t_empty_list}, 394);
        if (known == kApproxKey && !check_approx_values(value)) return false;
        // Later changes of the caller's list do not reach the search.
        Ref frozen = Ref::steal(PyList_AsTuple(value));
        if (!frozen || PyList_Append(keys.get(), key) < 0 ||
            PyList_Append(values.get(), frozen.get()) < 0)
            return failed(394);
    }
    S.keys = Ref::steal(PyList_AsTuple(keys.get()));
    lists = Ref::steal(PyList_AsTuple(values.get()));
    return (S.keys && lists) || failed(395);
}

}  // namespace

bool read_grid(Locals& S, Ref& first_pass) {
    first_pass = Ref::steal(PyList_New(0));
    if (!first_pass) return failed(391);
    Ref lists;
    if (S.grid.get() == Py_None) {
        if (!default_keys(S)) return false;
        Ref Cs = powers_of_two(kCoarseC[0], kCoarseC[1], 2);
        Ref gammas = Cs ? powers_of_two(kCoarseGamma[0], kCoarseGamma[1], 2) : nullptr;
        lists = gammas ? Ref::steal(PyTuple_Pack(2, Cs.get(), gammas.get())) : nullptr;
        if (!lists) return failed(397);
    } else if (!check_grid(S, lists)) {
        return false;
    }
    return expand(S.keys.get(), lists.get(), first_pass.get(), 398);
}

bool refine_default(Locals& S) {
    if (S.grid.get() != Py_None || S.best < 0) return true;
    // Around the coarse best, at half steps, leaving out the point already scored.
    PyObject* best = PyList_GET_ITEM(S.all.candidates.get(), S.best);
    const double C = PyFloat_AsDouble(PyDict_GetItem(best, workflow::key::C));
    const double gamma = PyFloat_AsDouble(PyDict_GetItem(best, workflow::key::gamma));
    const double eC = std::log2(C), eg = std::log2(gamma);
    Ref Cs = powers_of_two(eC - kFineReach, eC + kFineReach, kFineStep);
    Ref gammas = Cs ? powers_of_two(eg - kFineReach, eg + kFineReach, kFineStep) : nullptr;
    Ref lists = gammas ? Ref::steal(PyTuple_Pack(2, Cs.get(), gammas.get())) : nullptr;
    Ref grid = Ref::steal(PyList_New(0));
    if (!lists || !grid) return failed(420);
    if (!expand(S.keys.get(), lists.get(), grid.get(), 420)) return false;
    Ref fine = Ref::steal(PyList_New(0));
    if (!fine) return failed(421);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(grid.get()); ++i) {
        PyObject* candidate = PyList_GET_ITEM(grid.get(), i);
        const int same = PyObject_RichCompareBool(candidate, best, Py_EQ);
        if (same < 0) return failed(421);
        if (!same && PyList_Append(fine.get(), candidate) < 0) return failed(421);
    }
    return run_pass(S, fine.get(), t_fine) && choose(S);
}

PyObject* coarse_label(const Locals& S) { return S.grid.get() == Py_None ? t_coarse.get() : nullptr; }

}  // namespace corvanta::search
