// CorvantaSearch: the inputs as Corvanta reads them, the search's own options,
// the passes over the candidates, the choice and the final Corvanta call.
#include "search.h"

#include <new>

#include "../capi/call.h"
#include "../capi/imports.h"
#include "../capi/state.h"
#include "../workflow/stages.h"
#include "locals.h"

namespace corvanta::search {

namespace {

const Name n_folds{"folds"}, n_n_jobs{"n_jobs"}, n_scoring{"scoring"};
const Name n_time{"time"}, n_perf_counter{"perf_counter"};
const Int i_folds{5};
const Text t_MSE{"MSE"}, t_R2{"R2"};
const Text t_scorings[] = {Text{"MAE"}, Text{"MSE"}, Text{"RMSE"}, Text{"MAPE"}, Text{"R2"}};
const Text t_bad_folds{"选项 'folds' 的值无效: "}, t_want_folds{" (应为不小于2的整数)"};
const Text t_bad_jobs{"选项 'n_jobs' 的值无效: "}, t_want_jobs{" (应为None或不为0的整数)"};
const Text t_many_jobs{"选项 'n_jobs' 的值 "}, t_jobs_limit{" 超过joblib能接受的作业数: 最多 500000 个"};
const Text t_bad_scoring{"选项 'scoring' 的值无效: "},
    t_want_scoring{" (可选: 'MAE', 'MSE', 'RMSE', 'MAPE', 'R2')"};

// joblib dispatches 2 * n_jobs tasks ahead and refuses to count past a
// million, after the search has started; more jobs are refused up front.
constexpr long kMaxJobs = 500000;

// An integer that is not a bool (an int, a NumPy integer), as a C long; false
// when it is something else or does not fit.
bool plain_int(PyObject* value, long& out) {
    // bool is a subclass of int, so without the first test True would read as 1; PyIndex_Check
    // turns away None and floats such as 5.0.
    if (PyBool_Check(value) || !PyIndex_Check(value)) return false;
    Ref index = Ref::steal(PyNumber_Index(value));
    int overflow = 0;
    out = index ? PyLong_AsLongAndOverflow(index.get(), &overflow) : -1;
    // -1 is both a legal value and the error mark, so it counts as a failure only with an
    // exception pending: n_jobs=-1 passes. A refusal may leave the exception of __index__ set,
    // which callers clear.
    return index && !overflow && !(out == -1 && PyErr_Occurred());
}

// `options.get(key, fallback)` from the dict Corvanta's reading made.
bool get_option(const Locals& S, PyObject* key, PyObject* fallback, Ref& out, int line) {
    // A missing key gives null without an exception, so only a pending exception tells a failed
    // lookup apart. A key stored with None returns None, not the fallback. The pointer is
    // borrowed, hence Ref::borrow below.
    PyObject* found = PyDict_GetItemWithError(S.run.options.get(), key);
    if (!found && PyErr_Occurred()) return failed(line);
    out = Ref::borrow(found ? found : fallback);
    return true;
}

}  // namespace

Ref now() {
    Ref time = import_module(n_time);
    Ref clock = time ? getattr(time.get(), n_perf_counter) : nullptr;
    return clock ? call(clock.get(), {}) : nullptr;
}

Ref float_list(const std::vector<double>& values) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < values.size(); ++i) {
        PyObject* v = PyFloat_FromDouble(values[i]);
        // Leaving early drops a list whose later slots are still null, which list deallocation
        // accepts.
        if (!v) return nullptr;
        // The macro takes over the reference to v, so v is not released here.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), v);
    }
    return list;
}

Ref shown(PyObject* value) { return Ref::steal(PyObject_Repr(value)); }

Ref type_name(PyObject* value) { return Ref::steal(PyUnicode_FromString(Py_TYPE(value)->tp_name)); }

// The result is false on every path, so callers can return it directly. The pieces are borrowed
// pointers; temporaries such as shown(...) live until the caller's full expression ends, which
// covers the join.
bool raise_joined(PyObject* type, std::initializer_list<PyObject*> pieces, int line) {
    // A null piece means that building it raised, so that exception stays and only gains the
    // traceback entry.
    for (PyObject* piece : pieces)
        if (!piece) return failed(line);
    Ref message = join(pieces);
    if (message) {
        if (type == PyExc_ValueError)
            raise_value_error(message.get());
        else
            PyErr_SetObject(type, message.get());
    }
    return failed(line);
}

bool read_search_options(Locals& S) {
    if (!get_option(S, n_folds, i_folds, S.folds, 380)) return false;
    if (!plain_int(S.folds.get(), S.nfolds) || S.nfolds < 2) {
        PyErr_Clear();
        return raise_joined(PyExc_ValueError,
                            {t_bad_folds, shown(S.folds.get()).get(), t_want_folds}, 381);
    }
    // Absent: joblib's own default, one job unless a parallel_backend says otherwise.
    if (!get_option(S, n_n_jobs, Py_None, S.n_jobs, 382)) return false;
    long jobs = 1;
    if (S.n_jobs.get() != Py_None && (!plain_int(S.n_jobs.get(), jobs) || jobs == 0)) {
        PyErr_Clear();
        return raise_joined(PyExc_ValueError,
                            {t_bad_jobs, shown(S.n_jobs.get()).get(), t_want_jobs}, 383);
    }
    if (jobs > kMaxJobs)
        return raise_joined(PyExc_ValueError, {t_many_jobs, shown(S.n_jobs.get()).get(), t_jobs_limit}, 383);
    if (!get_option(S, n_scoring, t_MSE, S.scoring, 384)) return false;
    bool known = false;
    if (PyUnicode_CheckExact(S.scoring.get()))
        for (const Text& name : t_scorings) {
            const int eq = PyUnicode_Compare(S.scoring.get(), name);
            if (eq == -1 && PyErr_Occurred()) return failed(385);
            known = known || eq == 0;
        }
    if (!known) {
        return raise_joined(PyExc_ValueError,
                            {t_bad_scoring, shown(S.scoring.get()).get(), t_want_scoring}, 385);
    }
    S.maximise = PyUnicode_Compare(S.scoring.get(), t_R2) == 0;
    S.names = new_list({S.scoring.get()});
    return S.names || failed(386);
}

namespace {

bool start_clock(Locals& S) {
    S.start = now();
    return S.start || failed(390);
}

PyObject* search(PyObject* X, PyObject* Y, PyObject* grid, PyObject* options) {
    Locals S;
    workflow::Locals& L = S.run;
    L.X = Ref::borrow(X);
    L.Y = Ref::borrow(Y);
    L.options = Ref::borrow(options);
    S.X = Ref::borrow(X);
    S.Y = Ref::borrow(Y);
    S.grid = Ref::borrow(grid);
    // Corvanta's own checks and readings: its traceback entry, then ours.
    if (!workflow::check_inputs(L) || !workflow::read_options(L) ||
        !workflow::count_training(L))
        return failed(378), nullptr;
    // Everything that needs no candidate is checked before the grid is expanded.
    Ref first_pass;
    if (!read_search_options(S) || !check_training(S) || !check_figure_folder(S) ||
        !read_grid(S, first_pass) || !read_strategy(S) || !start_clock(S) || !make_folds(S) ||
        !check_test_range(S) || !print_heading(S) || !search_space(S, first_pass.get()))
        return nullptr;
    Ref triple;
    if (!report_best(S) || !draw_search_figure(S) || !finish(S, triple)) {
        note_best(S);
        return nullptr;
    }
    return triple.release();
}

}  // namespace

PyObject* corvanta_search(PyObject* X, PyObject* Y, PyObject* grid, PyObject* options) {
    // The score tables grow with the grid.
    try {
        // A C++ exception must not unwind into the interpreter's C frames, so it is turned into a
        // MemoryError here, after the destructors of search have released its references.
        return search(X, Y, grid, options);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

}  // namespace corvanta::search
