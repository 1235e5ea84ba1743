// The folds of the training part, the fits handed to joblib, their progress,
// and the worker that scores one candidate on one fold.
#include <cmath>
#include <limits>
#include <numeric>
#include <thread>
#include <vector>

#include "../metrics/eva_reg_effect.h"
#include "../module/call.h"
#include "../module/globals.h"
#include "../module/imports.h"
#include "../module/state.h"
#include "../regressor/factory.h"
#include "search.h"
#include "locals.h"

namespace corvanta::search {
namespace {

const Name n_asarray{"asarray"}, n_model_selection{"sklearn.model_selection"},
    n_TimeSeriesSplit{"TimeSeriesSplit"}, n_n_splits{"n_splits"}, n_split{"split"};
const Name n_MinMaxScaler{"MinMaxScaler"}, n_feature_range{"feature_range"},
    n_fit_transform{"fit_transform"}, n_transform{"transform"},
    n_inverse_transform{"inverse_transform"};
const Name n_joblib{"joblib"}, n_Parallel{"Parallel"}, n_delayed{"delayed"}, n_n_jobs{"n_jobs"},
    n_return_as{"return_as"}, n_score_fold{"_score_fold"}, n_isatty{"isatty"}, n_end{"end"},
    n_flush{"flush"};
const Text t_generator{"generator"};
const Tuple kw_n_splits{&n_n_splits}, kw_feature_range{&n_feature_range},
    kw_parallel{&n_n_jobs, &n_return_as}, kw_end_flush{&n_end, &n_flush};
const Tuple unit_range{&k::zero, &k::one};
const Text t_few_head{"选项 'folds' 的值 "}, t_few_middle{" 超过训练集能划分的折数: 训练集只有 "},
    t_few_tail{" 个样本"};
const Text t_count_head{"候选参数: "}, t_count_folds{" 组, 折数: "}, t_count_fits{", 拟合次数: "};
const Text t_colon{": "}, t_progress{"已完成拟合: "}, t_slash{"/"}, t_return{"\r"},
    t_newline{"\n"}, t_error_sep{": "};
const Text t_worker_args{"_score_fold() takes exactly 3 positional arguments"};

// `obj[:stop]`.
Ref head(PyObject* obj, PyObject* stop) {
    Ref range = Ref::steal(PySlice_New(nullptr, stop, nullptr));
    return range ? Ref::steal(PyObject_GetItem(obj, range.get())) : nullptr;
}

Ref take(PyObject* obj, PyObject* index) { return Ref::steal(PyObject_GetItem(obj, index)); }

Ref column(PyObject* vector) { return call_method(vector, k::reshape, {k::minus_one, k::one}); }

// `MinMaxScaler(feature_range=(0, 1))`, as Corvanta makes its own.
Ref new_scaler() {
    Ref scaler_type = lookup_global(n_MinMaxScaler);
    return scaler_type ? call(scaler_type.get(), {unit_range}, kw_feature_range) : nullptr;
}

// One fold: its fitting and validation samples, scaled by scalers of its own
// fitting samples when `mapflag`, and the scaler that brings predictions back.
Ref fold_tuple(const Locals& S, PyObject* train, PyObject* test, bool mapflag) {
    Ref XFit = take(S.XTrain.get(), train), YFit = take(S.YTrain.get(), train);
    Ref XVal = take(S.XTrain.get(), test), YVal = take(S.YTrain.get(), test);
    if (!XFit || !YFit || !XVal || !YVal) return nullptr;
    if (!mapflag) return Ref::steal(PyTuple_Pack(5, XFit.get(), YFit.get(), XVal.get(), YVal.get(), Py_None));
    Ref scalerX = new_scaler(), scalerY = new_scaler();
    if (!scalerX || !scalerY) return nullptr;
    XFit = call_method(scalerX.get(), n_fit_transform, {XFit.get()});
    XVal = XFit ? call_method(scalerX.get(), n_transform, {XVal.get()}) : nullptr;
    Ref Ycol = XVal ? column(YFit.get()) : nullptr;
    Ref Yscaled = Ycol ? call_method(scalerY.get(), n_fit_transform, {Ycol.get()}) : nullptr;
    YFit = Yscaled ? call_method(Yscaled.get(), k::ravel) : nullptr;
    if (!YFit) return nullptr;
    return Ref::steal(PyTuple_Pack(5, XFit.get(), YFit.get(), XVal.get(), YVal.get(), scalerY.get()));
}

// The regressor's keywords for one candidate: the options, then the candidate's values.
Ref svr_params(const Locals& S, PyObject* candidate) {
    Ref params = Ref::steal(PyDict_New());
    if (!params) return nullptr;
    const Ref* base[5] = {&S.run.kernel, &S.run.C, &S.run.gamma, &S.run.degree, &S.run.epsilon};
    for (int i = 0; i < 5; ++i)
        if (PyDict_SetItem(params.get(), svr_keys[i]->get(), base[i]->get()) < 0) return nullptr;
    // `approx` only when given, so that the exact fits get today's keywords.
    if (S.run.approx.get() != Py_None &&
        PyDict_SetItem(params.get(), workflow::key::approx, S.run.approx.get()) < 0)
        return nullptr;
    if (PyDict_Update(params.get(), candidate) < 0) return nullptr;
    return params;
}

// Whether sys.stdout is a terminal; an object without isatty is not.
int on_terminal() {
    PyObject* out = PySys_GetObject("stdout");
    if (!out || out == Py_None) return 0;
    Ref isatty = Ref::steal(PyObject_GetAttr(out, n_isatty));
    if (!isatty) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    Ref answer = call(isatty.get(), {});
    return answer ? PyObject_IsTrue(answer.get()) : -1;
}

// Progress as fits finish: one updating line on a terminal, else a line per tenth.
struct Progress {
    Py_ssize_t total;
    int terminal;
    Ref shown_total;

    bool step(Py_ssize_t done) const {
        const Py_ssize_t tenth = (total + 9) / 10;
        if (!terminal && done % tenth != 0 && done != total) return true;
        Ref count = decimal(done);
        Ref text = count ? join({terminal ? t_return.get() : k::empty.get(), t_progress,
                                 count.get(), t_slash, shown_total.get()})
                         : nullptr;
        if (!text) return false;
        if (!terminal) return print_line(text.get());
        PyObject* end = done == total ? t_newline.get() : k::empty.get();
        return static_cast<bool>(call(state.print, {text.get(), end, Py_True}, kw_end_flush));
    }
};

bool print_count(Py_ssize_t candidates, long folds, PyObject* label) {
    Ref n = decimal(candidates), f = decimal(folds), fits = decimal(candidates * folds);
    if (!n || !f || !fits) return false;
    Ref counts = join({t_count_head, n.get(), t_count_folds, f.get(), t_count_fits, fits.get()});
    Ref text = counts && label ? join({label, t_colon, counts.get()}) : counts;
    return text && print_line(text.get());
}

// The order in which the fits are handed out: task t = c * folds + f goes out
// at the position p with t = p * stride mod total. A stride near total / phi,
// prime to total, spreads the slow fits of large C and gamma (which the
// product order puts together) over the run, so that joblib's batches take
// alike long and no worker is left with the slowest at the end.
Py_ssize_t dispatch_stride(Py_ssize_t total) {
    if (total <= 2 || total > (Py_ssize_t{1} << 31)) return 1;
    Py_ssize_t stride = static_cast<Py_ssize_t>(static_cast<double>(total) * 0.6180339887);
    while (std::gcd(stride, total) != 1) ++stride;
    return stride;
}

}  // namespace

bool make_folds(Locals& S) {
    workflow::Locals& L = S.run;
    // The leading numTrain samples, as Corvanta's training part; the rest is never read.
    Ref asarray = global_attr(k::np, n_asarray);
    Ref X = asarray ? call(asarray.get(), {L.X.get()}) : nullptr;
    S.XTrain = X ? head(X.get(), L.numTrain.get()) : nullptr;
    S.YTrain = S.XTrain ? head(L.Y.get(), L.numTrain.get()) : nullptr;
    if (!S.YTrain) return failed(400);
    const Py_ssize_t samples = PyObject_Length(S.XTrain.get());
    if (samples < 0) return failed(401);
    if (samples < S.nfolds + 1) {
        Ref value = decimal(S.nfolds), count = decimal(samples);
        return value && count ? raise_joined(PyExc_ValueError, {t_few_head, value.get(), t_few_middle,
                                                               count.get(), t_few_tail}, 401)
                              : failed(401);
    }
    const int mapflag = PyObject_IsTrue(L.mapflag.get());
    if (mapflag < 0) return failed(402);
    Ref model_selection = import_module(n_model_selection);
    Ref splitter_type = model_selection ? getattr(model_selection.get(), n_TimeSeriesSplit) : nullptr;
    Ref splitter = splitter_type ? call(splitter_type.get(), {S.folds.get()}, kw_n_splits) : nullptr;
    Ref splits = splitter ? call_method(splitter.get(), n_split, {S.XTrain.get()}) : nullptr;
    Ref iterator = splits ? Ref::steal(PyObject_GetIter(splits.get())) : nullptr;
    S.fold_data = Ref::steal(PyList_New(0));
    if (!iterator || !S.fold_data) return failed(403);
    while (Ref pair = Ref::steal(PyIter_Next(iterator.get()))) {
        PyObject *train, *test;
        if (!PyArg_ParseTuple(pair.get(), "OO", &train, &test)) return failed(404);
        Ref fold = fold_tuple(S, train, test, mapflag);
        if (!fold || PyList_Append(S.fold_data.get(), fold.get()) < 0) return failed(405);
    }
    if (PyErr_Occurred()) return failed(403);
    Ref joblib = import_module(n_joblib);
    Ref delayed = joblib ? getattr(joblib.get(), n_delayed) : nullptr;
    Ref worker = delayed ? lookup_global(n_score_fold) : nullptr;
    S.worker = worker ? call(delayed.get(), {worker.get()}) : nullptr;
    return S.worker || failed(406);
}

bool run_pass(Locals& S, PyObject* candidates, PyObject* label) {
    const Py_ssize_t n = PyList_GET_SIZE(candidates);
    const Py_ssize_t nfolds = PyList_GET_SIZE(S.fold_data.get());
    if (!print_count(n, S.nfolds, label)) return failed(410);
    const Py_ssize_t total = n * nfolds;
    const Py_ssize_t stride = dispatch_stride(total);
    std::vector<Ref> params(static_cast<size_t>(n));
    for (Py_ssize_t c = 0; c < n; ++c)
        if (!(params[static_cast<size_t>(c)] = svr_params(S, PyList_GET_ITEM(candidates, c))))
            return failed(411);
    Ref tasks = Ref::steal(PyList_New(total));
    if (!tasks) return failed(411);
    for (Py_ssize_t p = 0; p < total; ++p) {
        const Py_ssize_t t = p * stride % total;
        Ref task = call(S.worker.get(), {params[static_cast<size_t>(t / nfolds)].get(),
                                         PyList_GET_ITEM(S.fold_data.get(), t % nfolds),
                                         S.names.get()});
        if (!task) return failed(411);
        PyList_SET_ITEM(tasks.get(), p, task.release());
    }
    Progress progress{total, on_terminal(), decimal(total)};
    if (progress.terminal < 0 || !progress.shown_total) return failed(412);
    // joblib.Parallel in the active backend's context; a generator, so that
    // progress shows as fits finish. Leaving the loop early drops the
    // generator, and joblib stops its workers.
    Ref joblib = import_module(n_joblib);
    Ref parallel_type = joblib ? getattr(joblib.get(), n_Parallel) : nullptr;
    Ref parallel = parallel_type ? call(parallel_type.get(), {S.n_jobs.get(), t_generator}, kw_parallel)
                                 : nullptr;
    Ref results = parallel ? call(parallel.get(), {tasks.get()}) : nullptr;
    Ref iterator = results ? Ref::steal(PyObject_GetIter(results.get())) : nullptr;
    if (!iterator) return failed(413);
    // Outcomes by task, in candidate and fold order: a score or a failure's message.
    Pass pass{Ref::borrow(candidates),
              std::vector<double>(static_cast<size_t>(total), std::numeric_limits<double>::quiet_NaN()),
              std::vector<Ref>(static_cast<size_t>(n))};
    std::vector<Ref> failures(static_cast<size_t>(total));
    Py_ssize_t done = 0;
    while (Ref result = Ref::steal(PyIter_Next(iterator.get()))) {
        const auto t = static_cast<size_t>(done * stride % total);
        if (PyFloat_CheckExact(result.get()))
            pass.scores[t] = PyFloat_AS_DOUBLE(result.get());
        else
            failures[t] = std::move(result);
        ++done;
        if (!progress.step(done)) return failed(415);
        if (PyErr_CheckSignals() < 0) return failed(414);
    }
    if (PyErr_Occurred()) return failed(414);
    // A candidate's message is that of its first failing fold.
    for (Py_ssize_t t = total - 1; t >= 0; --t)
        if (failures[static_cast<size_t>(t)])
            pass.messages[static_cast<size_t>(t / nfolds)] = failures[static_cast<size_t>(t)];
    // Append to everything scored so far.
    if (!S.all.candidates) {
        S.all = std::move(pass);
        return true;
    }
    for (Py_ssize_t c = 0; c < n; ++c)
        if (PyList_Append(S.all.candidates.get(), PyList_GET_ITEM(candidates, c)) < 0)
            return failed(416);
    S.all.scores.insert(S.all.scores.end(), pass.scores.begin(), pass.scores.end());
    for (Ref& m : pass.messages) S.all.messages.push_back(std::move(m));
    return true;
}

namespace {

// `scalerY.inverse_transform(vector.reshape(-1, 1)).ravel()`
Ref to_units(PyObject* scalerY, PyObject* vector) {
    Ref col = column(vector);
    Ref back = col ? call_method(scalerY, n_inverse_transform, {col.get()}) : nullptr;
    return back ? call_method(back.get(), k::ravel) : nullptr;
}

// How many fits of one search may run at once: the cores of the machine.
long fits_at_once() {
    const long cores = static_cast<long>(std::thread::hardware_concurrency());
    return cores > 0 ? cores : 1;
}

// The score, as the evaluator gives it for the fold's validation samples.
Ref score(PyObject* params, PyObject* fold, PyObject* names) {
    PyObject *XFit, *YFit, *XVal, *YVal, *scalerY;
    if (!PyArg_ParseTuple(fold, "OOOOO", &XFit, &YFit, &XVal, &YVal, &scalerY)) return nullptr;
    regressor::Settings settings{};
    Ref maker;
    Ref model = regressor::build(params, settings, maker);
    if (!model || !regressor::fit(settings, maker.get(), model.get(), XFit, YFit, fits_at_once()))
        return nullptr;
    Ref pred = regressor::predict(settings, model.get(), XVal);
    if (pred && scalerY != Py_None) pred = to_units(scalerY, pred.get());
    Ref values = pred ? Ref::steal(metrics::eva_reg_effect(YVal, pred.get(), names)) : nullptr;
    Ref first = values ? Ref::steal(PySequence_GetItem(values.get(), 0)) : nullptr;
    if (!first) return nullptr;
    const double value = PyFloat_AsDouble(first.get());
    if (value == -1.0 && PyErr_Occurred()) return nullptr;
    return Ref::steal(PyFloat_FromDouble(value));
}

// "<type>: <message>" of the pending Exception, which it clears; null (the
// error kept) for an exception that is not an Exception, such as KeyboardInterrupt.
Ref failure_message() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    Ref type = Ref::steal(t), value = Ref::steal(v), trace = Ref::steal(tb);
    Ref text = value ? Ref::steal(PyObject_Str(value.get())) : nullptr;
    Ref name = text ? Ref::steal(PyObject_GetAttrString(type.get(), "__name__")) : nullptr;
    return name ? join({name.get(), t_error_sep, text.get()}) : nullptr;
}

PyObject* score_fold_entry(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    if (PyVectorcall_NARGS(nargsf) != 3 || (kwnames && PyTuple_GET_SIZE(kwnames))) {
        PyErr_SetObject(PyExc_TypeError, t_worker_args);
        return nullptr;
    }
    if (!PyDict_Check(args[0]) || !PyTuple_Check(args[1]) || !PyList_CheckExact(args[2])) {
        PyErr_SetObject(PyExc_TypeError, t_worker_args);
        return nullptr;
    }
    Ref result = score(args[0], args[1], args[2]);
    if (result) return result.release();
    // A failing candidate is an outcome, not an error of the search.
    Ref message = failure_message();
    if (!message) add_traceback("Corvanta._score_fold", kWorkerLine);
    return message.release();
}

}  // namespace

const FunctionDef score_fold_def = {"_score_fold", nullptr, score_fold_entry};

}  // namespace corvanta::search
