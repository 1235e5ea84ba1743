// The folds of the training part, the fits handed to joblib, their progress,
// and the worker that scores one candidate on one fold.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

#include "../metrics/eva_reg_effect.h"
#include "../capi/call.h"
#include "../capi/globals.h"
#include "../capi/imports.h"
#include "../capi/turn.h"
#include "../blas/blas.h"
#include "../regressor/cache.h"
#include "../regressor/factory.h"
#include "../regressor/onedal.h"
#include "in_flight.h"
#include "locals.h"
#include "search.h"

namespace corvanta::search {
namespace {

const Name n_SVR{"SVR"};
const Name n_model_selection{"sklearn.model_selection"},
    n_TimeSeriesSplit{"TimeSeriesSplit"}, n_n_splits{"n_splits"}, n_split{"split"};
const Name n_MinMaxScaler{"MinMaxScaler"}, n_feature_range{"feature_range"},
    n_fit_transform{"fit_transform"}, n_transform{"transform"},
    n_inverse_transform{"inverse_transform"};
const Name n_joblib{"joblib"}, n_Parallel{"Parallel"}, n_delayed{"delayed"}, n_n_jobs{"n_jobs"},
    n_return_as{"return_as"}, n_score_fold{"_score_fold"},
    n_isatty{"isatty"};
const Name n_joblib_parallel{"joblib.parallel"}, n_get_active_backend{"get_active_backend"},
    n_prefer{"prefer"}, n_LokyBackend{"LokyBackend"}, n_backend{"backend"}, n_run{"run"},
    n_uses_threads{"uses_threads"}, n_batch_size{"batch_size"}, n_effective_n_jobs{"effective_n_jobs"};
const Name n_ipykernel_iostream{"ipykernel.iostream"}, n_OutStream{"OutStream"}, n_tqdm{"tqdm"},
    n_total{"total"}, n_desc{"desc"}, n_file{"file"}, n_bar_format{"bar_format"},
    n_update{"update"}, n_close{"close"}, n_add_note{"add_note"};
const Name n_tqdm_notebook{"tqdm.notebook"}, n_ipywidgets{"ipywidgets"}, n_IPython_display{"IPython.display"}, n_display{"display"},
    n_raw{"raw"}, n_display_id{"display_id"}, n_format_meter{"format_meter"}, n_prefix{"prefix"};
const Text t_text_plain{"text/plain"};
const Text t_generator{"generator"}, t_threads{"threads"}, t_threading{"threading"}, t_loky{"loky"};
const Tuple kw_n_splits{&n_n_splits}, kw_feature_range{&n_feature_range},
    kw_parallel{&n_n_jobs, &n_return_as}, kw_prefer{&n_prefer},
    kw_pool{&n_n_jobs, &n_backend, &n_return_as, &n_batch_size},
    kw_bar{&n_total, &n_desc, &n_file, &n_bar_format}, kw_display{&n_raw, &n_display_id},
    kw_raw{&n_raw}, kw_meter{&n_prefix, &n_bar_format};
const Tuple unit_range{&k::zero, &k::one};
const Text t_count_head{"候选参数: "}, t_count_folds{" 组, 折数: "}, t_count_fits{", 拟合次数: "};
const Text t_colon{": "}, t_progress{"已完成拟合: "}, t_slash{"/"}, t_error_sep{": "};
const Text t_progress_name{"已完成拟合"},
    t_bar_format{"{desc}: {percentage:3.0f}%|{bar}| {n_fmt}/{total_fmt} [已用 {elapsed}, 剩余 {remaining}]"};
const Text t_all_failed_head{"所有 "}, t_all_failed_tail{" 组候选参数都失败了; 这是第一组候选参数的错误"};
const Text t_not_outcome{"_score_fold gave neither a score nor an exception"};
const Text t_worker_args{"_score_fold() takes exactly 5 positional arguments"};
const Text t_unpatched_workers{
    "scikit-learn-intelex 的 SVR (在 import Corvanta 之前 patch_sklearn()) 到不了工作进程: "
    "它们自己导入 Corvanta, 会用另一个求解器给各折打分; 请在线程上搜索 (不给 'n_jobs', "
    "或用 joblib 的 threading 后端) 或设 'n_jobs' 为 1"};

Ref take(PyObject* obj, PyObject* index) { return Ref::steal(PyObject_GetItem(obj, index)); }

Ref column(PyObject* vector) { return call_method(vector, k::reshape, {k::minus_one, k::one}); }

// `MinMaxScaler(feature_range=(0, 1))`, as Corvanta makes its own.
Ref new_scaler() {
    Ref scaler_type = lookup_global(n_MinMaxScaler);
    return scaler_type ? call(scaler_type.get(), {unit_range}, kw_feature_range) : nullptr;
}

// One fold: its fitting and validation samples, scaled by scalers of its own
// fitting samples when `mapflag`, and the scaler that brings predictions back.
Ref fold_tuple(PyObject* X, PyObject* Y, PyObject* train, PyObject* test, bool mapflag) {
    Ref XFit = take(X, train), YFit = take(Y, train);
    Ref XVal = take(X, test), YVal = take(Y, test);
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

// Whether a person watches sys.stdout: 1 for a terminal, 2 for a Jupyter
// kernel's stream (ipykernel's OutStream, which says it is no terminal), 0 for
// a file, a pipe or an object without isatty, -1 on an error.
int watched() {
    PyObject* out = PySys_GetObject("stdout");
    if (!out || out == Py_None) return 0;
    Ref iostream = Ref::steal(PyImport_GetModule(n_ipykernel_iostream));
    if (!iostream && PyErr_Occurred()) return -1;
    if (iostream) {
        Ref stream_type = getattr(iostream.get(), n_OutStream);
        const int kernel = stream_type ? PyObject_IsInstance(out, stream_type.get()) : -1;
        if (kernel != 0) return kernel < 0 ? -1 : 2;
    }
    Ref isatty = Ref::steal(PyObject_GetAttr(out, n_isatty));
    if (!isatty) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    Ref answer = call(isatty.get(), {});
    return answer ? PyObject_IsTrue(answer.get()) : -1;
}

// Progress as fits finish: on a terminal, a tqdm bar on sys.stdout that updates
// in place; in Jupyter one output that updates in place, tqdm's widget bar
// where ipywidgets is installed, else a display of the same bar's text (each
// write of a text bar to the kernel's stream would be an output of its own);
// else a line per tenth.
class Progress {
public:
    Progress() = default;
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // A bar a failure left open is closed, so that the traceback starts on a
    // line of its own; the failure stays the one raised.
    ~Progress() {
        if (!bar_) return;
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        if (!call_method(bar_.get(), n_close)) PyErr_Clear();
        PyErr_Restore(t, v, tb);
    }

    bool start(Py_ssize_t total) {
        total_ = total;
        shown_total_ = decimal(total);
        const int live = shown_total_ ? watched() : -1;
        if (live <= 0) return live == 0;
        // Without tqdm installed the lines stand in for the bar.
        if (!import_module(n_tqdm)) {
            if (!PyErr_ExceptionMatches(PyExc_ImportError)) return false;
            PyErr_Clear();
            return true;
        }
        if (live == 1) return make_bar(n_tqdm);
        // tqdm's widget bar needs ipywidgets; asked first, as a widget bar that
        // fails to start leaves an object whose finaliser complains on stderr.
        if (import_module(n_ipywidgets)) return make_bar(n_tqdm_notebook);
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) return false;
        PyErr_Clear();
        return show_text();
    }

    // `added` more fits done, `done` in all.
    bool step(Py_ssize_t done, Py_ssize_t added) {
        if (handle_) {
            // At most ten times a second, as tqdm draws, and at the end.
            const auto now = std::chrono::steady_clock::now();
            if (done < total_ && now - shown_ < std::chrono::milliseconds(100)) return true;
            if (!show_text(done)) return false;
            if (done == total_) handle_ = nullptr;
            return true;
        }
        if (bar_) {
            Ref count = Ref::steal(PyLong_FromSsize_t(added));
            if (!count || !call_method(bar_.get(), n_update, {count.get()})) return false;
            if (done < total_) return true;
            Ref bar = std::move(bar_);
            return static_cast<bool>(call_method(bar.get(), n_close));
        }
        const Py_ssize_t tenth = (total_ + 9) / 10;
        if (done / tenth == (done - added) / tenth && done != total_) return true;
        Ref count = decimal(done);
        Ref text = count ? join({t_progress, count.get(), t_slash, shown_total_.get()}) : nullptr;
        return text && print_line(text.get());
    }

private:
    // `module.tqdm(total, desc=..., file=sys.stdout, bar_format=...)`.
    bool make_bar(PyObject* module_name) {
        Ref module = import_module(module_name);
        Ref bar_type = module ? getattr(module.get(), n_tqdm) : nullptr;
        Ref count = bar_type ? Ref::steal(PyLong_FromSsize_t(total_)) : nullptr;
        PyObject* out = PySys_GetObject("stdout");
        bar_ = count && out ? call(bar_type.get(), {count.get(), t_progress_name, out, t_bar_format}, kw_bar)
                            : nullptr;
        return static_cast<bool>(bar_);
    }

    // The bar's text for `done` fits, as tqdm writes it, shown in one display
    // that the later calls update.
    bool show_text(Py_ssize_t done = 0) {
        const auto now = std::chrono::steady_clock::now();
        if (!handle_) start_ = now;
        shown_ = now;
        Ref tqdm = import_module(n_tqdm);
        Ref bar_type = tqdm ? getattr(tqdm.get(), n_tqdm) : nullptr;
        Ref n = bar_type ? Ref::steal(PyLong_FromSsize_t(done)) : nullptr;
        Ref total = n ? Ref::steal(PyLong_FromSsize_t(total_)) : nullptr;
        Ref elapsed = total ? Ref::steal(PyFloat_FromDouble(std::chrono::duration<double>(now - start_).count()))
                            : nullptr;
        Ref text = elapsed ? call_method(bar_type.get(), n_format_meter,
                                         {n.get(), total.get(), elapsed.get(), t_progress_name, t_bar_format},
                                         kw_meter)
                           : nullptr;
        Ref data = text ? Ref::steal(PyDict_New()) : nullptr;
        if (!data || PyDict_SetItem(data.get(), t_text_plain, text.get()) < 0) return false;
        if (handle_) return static_cast<bool>(call_method(handle_.get(), n_update, {data.get(), Py_True}, kw_raw));
        Ref ipython = import_module(n_IPython_display);
        Ref display = ipython ? getattr(ipython.get(), n_display) : nullptr;
        handle_ = display ? call(display.get(), {data.get(), Py_True, Py_True}, kw_display) : nullptr;
        return static_cast<bool>(handle_);
    }

    Py_ssize_t total_ = 0;
    Ref shown_total_;
    Ref bar_;
    Ref handle_;  // the display of the text bar in Jupyter without ipywidgets
    std::chrono::steady_clock::time_point start_, shown_;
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

// The tasks in the order above.
std::vector<Py_ssize_t> spread_order(Py_ssize_t total) {
    const Py_ssize_t stride = dispatch_stride(total);
    std::vector<Py_ssize_t> order(static_cast<size_t>(total));
    for (Py_ssize_t p = 0; p < total; ++p) order[static_cast<size_t>(p)] = p * stride % total;
    return order;
}

// For threads, which take one fit at a time: the last fold (the most fitting
// samples, the slowest fits) first, down to the first, the candidates of each
// spread as above, so that the run does not end waiting on a few slow fits.
std::vector<Py_ssize_t> largest_folds_first(Py_ssize_t candidates, Py_ssize_t folds) {
    const Py_ssize_t stride = dispatch_stride(candidates);
    std::vector<Py_ssize_t> order;
    order.reserve(static_cast<size_t>(candidates * folds));
    for (Py_ssize_t f = folds - 1; f >= 0; --f)
        for (Py_ssize_t q = 0; q < candidates; ++q) order.push_back(q * stride % candidates * folds + f);
    return order;
}

}  // namespace

bool fold_list(Locals& S, PyObject* X, PyObject* Y, Ref& out, bool baselines, int& line) {
    const int mapflag = PyObject_IsTrue(S.run.mapflag.get());
    line = 402;
    if (mapflag < 0) return false;
    Ref model_selection = import_module(n_model_selection);
    Ref splitter_type = model_selection ? getattr(model_selection.get(), n_TimeSeriesSplit) : nullptr;
    Ref splitter = splitter_type ? call(splitter_type.get(), {S.folds.get()}, kw_n_splits) : nullptr;
    Ref splits = splitter ? call_method(splitter.get(), n_split, {X}) : nullptr;
    Ref iterator = splits ? Ref::steal(PyObject_GetIter(splits.get())) : nullptr;
    out = Ref::steal(PyList_New(0));
    line = 403;
    if (!iterator || !out) return false;
    while (Ref pair = Ref::steal(PyIter_Next(iterator.get()))) {
        PyObject *train, *test;
        line = 404;
        if (!PyArg_ParseTuple(pair.get(), "OO", &train, &test)) return false;
        Ref fold = fold_tuple(X, Y, train, test, mapflag);
        line = 405;
        if (!fold || PyList_Append(out.get(), fold.get()) < 0) return false;
        if (baselines && !score_baselines(S, train, test)) return false;
    }
    line = 403;
    return !PyErr_Occurred();
}

bool make_folds(Locals& S) {
    // S.XTrain and S.YTrain, checked against the folds, come from check_training.
    int line = 0;
    if (!fold_list(S, S.XTrain.get(), S.YTrain.get(), S.fold_data, true, line)) return failed(line);
    Ref joblib = import_module(n_joblib);
    Ref delayed = joblib ? getattr(joblib.get(), n_delayed) : nullptr;
    Ref worker = delayed ? lookup_global(n_score_fold) : nullptr;
    S.worker = worker ? call(delayed.get(), {worker.get()}) : nullptr;
    return S.worker || failed(406);
}

namespace {

// An automatic run uses joblib's threads, one per core, from this many
// samples in the training part (libsvm releases the GIL while it fits);
// below it the fits go one after another in the calling thread, as threads
// lose there to the Python work of each fit, which holds the GIL
// (benchmarks/README.md has the numbers).
constexpr Py_ssize_t kThreadsFrom = 300;

// Unless the fits turn out slow there too (large C and small epsilon make
// libsvm iterate long, with the GIL released): once the first kProbeFits or
// more have taken kSlowFit seconds each on average, the rest go to threads.
constexpr Py_ssize_t kProbeFits = 32;
constexpr double kSlowFit = 1.5e-3;

// The most BLAS threads of one large-data fit: a search runs its fits side
// by side, and more threads each gain little.
constexpr Py_ssize_t kMostFitThreads = 4;

// Where the fits run.
struct Engine {
    Ref parallel;              // joblib.Parallel for the fits; null: the calling thread
    bool threads = false;      // its workers are threads of this process
    bool shares_pool = false;  // joblib's process pool, shared by the process
    long jobs = 1;             // how many fits may run at once
    long threads_later = 0;    // here: the threads the fits move to when slow (0: none)
};

// joblib.effective_n_jobs(n_jobs), which the active backend answers, at least 1.
bool effective_jobs(PyObject* n_jobs, long& jobs) {
    Ref joblib = import_module(n_joblib);
    Ref effective = joblib ? getattr(joblib.get(), n_effective_n_jobs) : nullptr;
    Ref count = effective ? call(effective.get(), {n_jobs}) : nullptr;
    jobs = count ? PyLong_AsLong(count.get()) : -1;
    if (jobs == -1 && PyErr_Occurred()) return false;
    jobs = std::max(jobs, 1L);
    return true;
}

Ref pool_parallel(long jobs, PyObject* backend);

// With n_jobs given, or absent under a joblib parallel_config or
// parallel_backend block that sets a backend or n_jobs, joblib decides, as
// for Parallel(n_jobs). Else the run is automatic: threads from
// kThreadsFrom samples on, one after another below; one per core, or fewer
// where the mapped samples of `task_bytes` each would not all fit the memory
// (mapping them again at every pass costs more than the cores give). Fits
// of more than one BLAS thread each (`fit_threads`) run in joblib's
// processes instead: side by side on threads they would take turns at
// OpenBLAS (blas::in_turn) and leave most cores idle.
bool choose_engine(const Locals& S, double task_bytes, Py_ssize_t fit_threads, Engine& engine) {
    Ref module = import_module(n_joblib_parallel);
    Ref active = module ? getattr(module.get(), n_get_active_backend) : nullptr;
    Ref plain = active ? call(active.get(), {}) : nullptr;
    // Without a configured backend joblib forces threads for this hint; with
    // one, the configured backend is the answer either way.
    Ref hinted = plain ? call(active.get(), {t_threads}, kw_prefer) : nullptr;
    if (!hinted) return false;
    PyObject *backend, *jobs, *hinted_backend, *hinted_jobs;
    if (!PyArg_ParseTuple(plain.get(), "OO", &backend, &jobs) ||
        !PyArg_ParseTuple(hinted.get(), "OO", &hinted_backend, &hinted_jobs))
        return false;
    const bool configured = jobs != Py_None || Py_TYPE(backend) == Py_TYPE(hinted_backend);
    if (S.n_jobs.get() == Py_None && !configured) {
        const Py_ssize_t samples = PyObject_Length(S.XTrain.get());
        if (samples < 0) return false;
        long jobs = regressor::concurrent_fits();
        const double room = regressor::memory_share(1);  // 0: unknown, no bound
        if (task_bytes > 0 && room > 0) jobs = std::clamp(static_cast<long>(room / task_bytes), 1L, jobs);
        const bool processes = fit_threads > 1;
        if (samples < kThreadsFrom) {
            engine.threads_later = processes || jobs == 1 ? 0 : jobs;
            return true;
        }
        if (processes && jobs == 1) return true;  // one at a time: here
        engine.jobs = jobs;
        engine.threads = !processes;
        engine.shares_pool = processes;
        engine.parallel = pool_parallel(jobs, processes ? t_loky : t_threading);
        return static_cast<bool>(engine.parallel);
    }
    // As joblib reads it: a backend without the attribute uses no threads.
    Ref uses_threads = Ref::steal(PyObject_GetAttr(backend, n_uses_threads));
    if (!uses_threads && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        uses_threads = Ref::borrow(Py_False);
    }
    const int threads = uses_threads ? PyObject_IsTrue(uses_threads.get()) : -1;
    Ref loky = threads >= 0 ? getattr(module.get(), n_LokyBackend) : nullptr;
    const int is_loky = loky ? PyObject_IsInstance(backend, loky.get()) : -1;
    if (is_loky < 0) return false;
    PyObject* asked = S.n_jobs.get() != Py_None ? S.n_jobs.get() : jobs;
    const int one_job = asked == Py_None ? 0 : PyObject_RichCompareBool(asked, k::one, Py_EQ);
    if (one_job < 0) return false;
    engine.threads = threads;
    engine.shares_pool = is_loky && !one_job;
    if (!effective_jobs(S.n_jobs.get(), engine.jobs)) return false;
    Ref joblib = import_module(n_joblib);
    Ref parallel_type = joblib ? getattr(joblib.get(), n_Parallel) : nullptr;
    engine.parallel = parallel_type ? call(parallel_type.get(), {S.n_jobs.get(), t_generator}, kw_parallel)
                                    : nullptr;
    return static_cast<bool>(engine.parallel);
}

// joblib.Parallel(n_jobs=jobs, backend=backend, batch_size=1): one task at a
// time on each thread or process.
Ref pool_parallel(long jobs, PyObject* backend) {
    Ref joblib = import_module(n_joblib);
    Ref parallel_type = joblib ? getattr(joblib.get(), n_Parallel) : nullptr;
    Ref count = parallel_type ? Ref::steal(PyLong_FromLong(jobs)) : nullptr;
    return count ? call(parallel_type.get(), {count.get(), backend, t_generator, k::one}, kw_pool)
                 : nullptr;
}

// The tasks, each to run in a copy of the calling thread's context, as a
// fit in this thread would (NumPy's error state, np.seterr and np.errstate,
// lives in a context variable, which a new thread starts without), and
// guarded by `flight`.
Ref in_copied_contexts(PyObject* tasks, const InFlight& flight) {
    const Py_ssize_t total = PyList_GET_SIZE(tasks);
    Ref guarded = flight.guarded();
    Ref wrapped = guarded ? Ref::steal(PyList_New(total)) : nullptr;
    if (!wrapped) return nullptr;
    for (Py_ssize_t p = 0; p < total; ++p) {
        PyObject *func, *args, *kwargs;
        if (!PyArg_ParseTuple(PyList_GET_ITEM(tasks, p), "OO!O", &func, &PyTuple_Type, &args, &kwargs))
            return nullptr;
        Ref context = Ref::steal(PyContext_CopyCurrent());
        Ref run = context ? getattr(context.get(), n_run) : nullptr;
        Ref head = run ? Ref::steal(PyTuple_Pack(2, run.get(), func)) : nullptr;
        Ref run_args = head ? Ref::steal(PySequence_Concat(head.get(), args)) : nullptr;
        PyObject* task = run_args ? PyTuple_Pack(3, guarded.get(), run_args.get(), kwargs) : nullptr;
        if (!task) return nullptr;
        PyList_SET_ITEM(wrapped.get(), p, task);
    }
    return wrapped;
}

// `func(*args, **kwargs)` of one task, in the calling thread.
Ref run_here(PyObject* task) {
    PyObject *func, *args, *kwargs;
    if (!PyArg_ParseTuple(task, "OO!O!", &func, &PyTuple_Type, &args, &PyDict_Type, &kwargs)) return nullptr;
    return Ref::steal(PyObject_Call(func, args, kwargs));
}

// "<type>: <message>" of a fit's exception, as info["search"]["errors"] shows it.
Ref failure_message(PyObject* error) {
    if (!PyExceptionInstance_Check(error)) {
        PyErr_SetObject(PyExc_TypeError, t_not_outcome);
        return nullptr;
    }
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(error));
    Ref text = Ref::steal(PyObject_Str(error));
    Ref name = text ? Ref::steal(PyObject_GetAttrString(type, "__name__")) : nullptr;
    return name ? join({name.get(), t_error_sep, text.get()}) : nullptr;
}

// One search at a time in joblib's process pool: the pool is one per process,
// and searches from several threads that size it differently can deadlock in
// it. A search holds its turn for its whole run; the same thread may nest.
using PoolTurn = Turn<struct PoolTag>;

// The candidates in groups whose fits on a fold share one feature map (see
// regressor::same_map_keys), each group in the order of its first candidate and
// its members in candidate order; every exact candidate is a group alone.
std::vector<std::vector<Py_ssize_t>> map_groups(const std::vector<Ref>& params) {
    std::vector<std::vector<Py_ssize_t>> groups;
    std::vector<size_t> shared;  // the groups that others may join
    for (size_t c = 0; c < params.size(); ++c) {
        bool joined = false;
        for (size_t g : shared)
            if (regressor::same_map_keys(params[static_cast<size_t>(groups[g].front())].get(), params[c].get())) {
                groups[g].push_back(static_cast<Py_ssize_t>(c));
                joined = true;
                break;
            }
        if (joined) continue;
        if (regressor::same_map_keys(params[c].get(), params[c].get())) shared.push_back(groups.size());
        groups.push_back({static_cast<Py_ssize_t>(c)});
    }
    return groups;
}

// The most bytes one task's mapped samples take: those of its fold's fitting
// and validation samples at the `approx` of its candidates; and the most
// fitting samples of such a task. Both 0 without large-data candidates.
bool mapped_bytes(const Locals& S, const std::vector<std::vector<Py_ssize_t>>& groups,
                  const std::vector<Ref>& params, double& most, Py_ssize_t& most_fitting) {
    most = 0;
    most_fitting = 0;
    for (const std::vector<Py_ssize_t>& group : groups) {
        PyObject* approx = PyDict_GetItemWithError(params[static_cast<size_t>(group.front())].get(),
                                                   workflow::key::approx);
        if (!approx) {
            if (PyErr_Occurred()) return false;
            continue;
        }
        if (approx == Py_None) continue;
        Ref count = Ref::steal(PyNumber_Index(approx));
        const double m = count ? PyLong_AsDouble(count.get()) : -1;
        if (m < 0) return false;
        for (Py_ssize_t f = 0; f < PyList_GET_SIZE(S.fold_data.get()); ++f) {
            PyObject* fold = PyList_GET_ITEM(S.fold_data.get(), f);
            const Py_ssize_t fit = PyObject_Length(PyTuple_GET_ITEM(fold, 0));
            const Py_ssize_t val = fit < 0 ? -1 : PyObject_Length(PyTuple_GET_ITEM(fold, 2));
            if (val < 0) return false;
            most = std::max(most, (static_cast<double>(fit) * (m + 1) + static_cast<double>(val) * m) * 8.0);
            most_fitting = std::max(most_fitting, fit);
        }
    }
    return true;
}

// 1 when the pass has exact fits and the module's SVR is
// scikit-learn-intelex's, 0 when not, -1 on error.
int onedal_fits(const std::vector<Ref>& params) {
    bool exact = false;
    for (const Ref& p : params) {
        PyObject* approx = PyDict_GetItemWithError(p.get(), workflow::key::approx);
        if (!approx && PyErr_Occurred()) return -1;
        exact = exact || !approx || approx == Py_None;
    }
    if (!exact) return 0;
    Ref svr = lookup_global(n_SVR);
    return svr ? regressor::onedal_class(svr.get()) : -1;
}

}  // namespace

namespace {

// Searches running in this process, and whether Ctrl-C reached this process
// while it served fold tasks of a search that runs elsewhere (a terminal sends
// it to the whole process group, joblib's workers included). Such a worker
// starts no further fit: the tasks it still takes end as the first did. Read
// and written with the GIL held.
Py_ssize_t searches_here = 0;
bool worker_interrupted = false;

struct SearchHere {
    SearchHere() { ++searches_here; }
    ~SearchHere() { --searches_here; }
    SearchHere(const SearchHere&) = delete;
    SearchHere& operator=(const SearchHere&) = delete;
};

}  // namespace

bool score_pass(Locals& S, PyObject* candidates, PyObject* label, PyObject* fold_data, Pass& pass) {
    const SearchHere here_too;
    const Py_ssize_t n = PyList_GET_SIZE(candidates);
    const Py_ssize_t nfolds = PyList_GET_SIZE(fold_data);
    if (!print_count(n, static_cast<long>(nfolds), label)) return failed(410);
    const Py_ssize_t total = n * nfolds;
    std::vector<Ref> params(static_cast<size_t>(n));
    for (Py_ssize_t c = 0; c < n; ++c)
        if (!(params[static_cast<size_t>(c)] = svr_params(S, PyList_GET_ITEM(candidates, c))))
            return failed(411);
    const std::vector<std::vector<Py_ssize_t>> groups = map_groups(params);
    const auto ngroups = static_cast<Py_ssize_t>(groups.size());
    std::vector<Ref> group_params(groups.size());
    for (size_t g = 0; g < groups.size(); ++g) {
        if (!(group_params[g] = Ref::steal(PyList_New(0)))) return failed(411);
        for (Py_ssize_t c : groups[g])
            if (PyList_Append(group_params[g].get(), params[static_cast<size_t>(c)].get()) < 0)
                return failed(411);
    }
    Progress progress;
    if (!progress.start(total)) return failed(412);
    double task_bytes = 0;
    Py_ssize_t most_fitting = 0;
    if (!mapped_bytes(S, groups, params, task_bytes, most_fitting)) return failed(413);
    // Every large-data fit of the pass computes with the same BLAS threads in
    // every engine, since their count changes the last bits of the scores;
    // 0: the exact fits leave them as they are.
    const Py_ssize_t fit_threads =
        most_fitting ? std::min(kMostFitThreads, approx::threads_for(most_fitting)) : 0;
    Engine engine;
    const int onedal = onedal_fits(params);
    if (onedal < 0 || !choose_engine(S, task_bytes, fit_threads, engine)) return failed(413);
    // Worker processes (joblib's loky, Dask's workers) import the module
    // themselves, unpatched: they would score the exact fits with another
    // solver than the final call's.
    if (onedal && engine.parallel && !engine.threads && engine.jobs > 1) {
        raise_value_error(t_unpatched_workers);
        return failed(413);
    }
    // The patched solver's fits change their last bits with oneDAL's thread
    // count: every exact fit of the pass computes on one, in every engine,
    // side by side on threads as one after another.
    std::optional<regressor::OneThread> one;
    if (onedal && !static_cast<bool>(one.emplace())) return failed(413);
    // Task t = g * folds + f: the candidates of group g on fold f.
    const Py_ssize_t ntasks = ngroups * nfolds;
    const std::vector<Py_ssize_t> order =
        engine.threads && engine.parallel ? largest_folds_first(ngroups, nfolds) : spread_order(ntasks);
    // How many fits run at once.
    const long at_once =
        std::min<long>(engine.threads_later ? engine.threads_later : engine.jobs, static_cast<long>(ntasks));
    Ref sharing = Ref::steal(PyLong_FromLong(at_once));
    Ref threads = sharing ? Ref::steal(PyLong_FromSsize_t(fit_threads)) : nullptr;
    Ref tasks = threads ? Ref::steal(PyList_New(ntasks)) : nullptr;
    if (!tasks) return failed(411);
    for (Py_ssize_t p = 0; p < ntasks; ++p) {
        const Py_ssize_t t = order[static_cast<size_t>(p)];
        Ref task = call(S.worker.get(), {group_params[static_cast<size_t>(t / nfolds)].get(),
                                         PyList_GET_ITEM(fold_data, t % nfolds),
                                         S.names.get(), sharing.get(), threads.get()});
        if (!task) return failed(411);
        PyList_SET_ITEM(tasks.get(), p, task.release());
    }
    // Outcomes by candidate and fold, row by row: a score, or a failure
    // whose message is kept and, for the first failing fit, its exception.
    pass = Pass{Ref::borrow(candidates),
                std::vector<double>(static_cast<size_t>(total), std::numeric_limits<double>::quiet_NaN()),
                std::vector<Ref>(static_cast<size_t>(n)), nullptr};
    std::vector<Ref> failures(static_cast<size_t>(total));
    size_t first_failed = static_cast<size_t>(total);
    Py_ssize_t taken = 0, done = 0;
    auto record = [&](Ref results) {
        const Py_ssize_t t = order[static_cast<size_t>(taken++)];
        const std::vector<Py_ssize_t>& members = groups[static_cast<size_t>(t / nfolds)];
        const auto count = static_cast<Py_ssize_t>(members.size());
        if (!PyList_CheckExact(results.get()) || PyList_GET_SIZE(results.get()) != count) {
            PyErr_SetObject(PyExc_TypeError, t_not_outcome);
            return false;
        }
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* result = PyList_GET_ITEM(results.get(), i);
            const auto at = static_cast<size_t>(members[static_cast<size_t>(i)] * nfolds + t % nfolds);
            if (PyFloat_CheckExact(result)) {
                pass.scores[at] = PyFloat_AS_DOUBLE(result);
                continue;
            }
            if (!(failures[at] = failure_message(result))) return false;
            if (at < first_failed) {
                first_failed = at;
                pass.first_error = Ref::borrow(result);
            }
        }
        done += count;
        return progress.step(done, count) && PyErr_CheckSignals() >= 0;
    };
    // Fits on threads of this process share its cores: each exact fit gets
    // its share of BLAS threads, not a pool of its own per core (joblib's
    // processes are limited alike by joblib itself); large-data fits get
    // their fixed count, here as in every worker. Declared before the fits'
    // count, so that the limits come back after the last fit has ended.
    std::optional<blas::BlasLimit> blas;
    // Threads see the calling thread's context variables, as processes cannot.
    InFlight flight;
    if (fit_threads && (!engine.parallel || engine.threads) && !static_cast<bool>(blas.emplace(fit_threads, true)))
        return failed(413);
    if (!engine.parallel) {
        // One after another in this thread, while the fits are quick.
        const auto began = std::chrono::steady_clock::now();
        while (taken < ntasks) {
            Ref result = run_here(PyList_GET_ITEM(tasks.get(), taken));
            if (!result || !record(std::move(result))) return failed(414);
            if (!engine.threads_later || taken < kProbeFits || ntasks - taken < kProbeFits) continue;
            const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - began;
            if (spent.count() < kSlowFit * static_cast<double>(taken)) continue;
            engine.parallel = pool_parallel(engine.threads_later, t_threading);
            if (!engine.parallel) return failed(413);
            engine.threads = true;
            break;
        }
    }
    if (taken < ntasks) {
        // joblib.Parallel; a generator, so that progress shows as fits finish.
        // Leaving the loop early drops the generator, and joblib stops its
        // workers before the turn is given back.
        Ref rest = taken ? Ref::steal(PyList_GetSlice(tasks.get(), taken, ntasks)) : tasks;
        if (rest && engine.threads) rest = in_copied_contexts(rest.get(), flight);
        if (!rest) return failed(413);
        if (engine.threads && !fit_threads &&
            !static_cast<bool>(blas.emplace(std::max(1L, regressor::concurrent_fits() / at_once), false)))
            return failed(413);
        PoolTurn turn;
        if (engine.shares_pool && !turn.take()) return failed(413);
        Ref results = call(engine.parallel.get(), {rest.get()});
        Ref iterator = results ? Ref::steal(PyObject_GetIter(results.get())) : nullptr;
        if (!iterator) return failed(413);
        bool recorded = true;
        while (recorded) {
            Ref result = Ref::steal(PyIter_Next(iterator.get()));
            if (!result) break;
            recorded = record(std::move(result));
        }
        // Before the generator goes: joblib may still hand a thread a task
        // while it stops.
        flight.abandon();
        if (!recorded || PyErr_Occurred()) return failed(414);
    }
    // A candidate's message is that of its first failing fold.
    for (Py_ssize_t t = total - 1; t >= 0; --t)
        if (failures[static_cast<size_t>(t)])
            pass.messages[static_cast<size_t>(t / nfolds)] = failures[static_cast<size_t>(t)];
    return true;
}

void count_failures(Locals& S, const Pass& pass, const std::vector<bool>& kept) {
    for (size_t c = 0; c < pass.messages.size(); ++c) {
        if (!pass.messages[c] || (c < kept.size() && kept[c])) continue;
        if (!S.failed_count++) S.first_failure = pass.messages[c];
    }
}

bool run_pass(Locals& S, PyObject* candidates, PyObject* label) {
    Pass pass;
    if (!score_pass(S, candidates, label, S.fold_data.get(), pass)) return false;
    count_failures(S, pass, {});
    return append_pass(S, std::move(pass));
}

bool append_pass(Locals& S, Pass&& pass) {
    if (!S.all.candidates) {
        S.all = std::move(pass);
        return true;
    }
    const Py_ssize_t n = PyList_GET_SIZE(pass.candidates.get());
    for (Py_ssize_t c = 0; c < n; ++c)
        if (PyList_Append(S.all.candidates.get(), PyList_GET_ITEM(pass.candidates.get(), c)) < 0)
            return failed(416);
    S.all.scores.insert(S.all.scores.end(), pass.scores.begin(), pass.scores.end());
    for (Ref& m : pass.messages) S.all.messages.push_back(std::move(m));
    if (!S.all.first_error) S.all.first_error = std::move(pass.first_error);
    return true;
}

bool raise_first_failure(const Locals& S, int line) {
    PyObject* error = S.all.first_error.get();
    Ref count = decimal(PyList_GET_SIZE(S.all.candidates.get()));
    Ref note = count ? join({t_all_failed_head, count.get(), t_all_failed_tail}) : nullptr;
    if (!note || !call_method(error, n_add_note, {note.get()})) return failed(line);
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(error))), Py_NewRef(error),
                  PyException_GetTraceback(error));
    return failed(line);
}

bool first_measure(PyObject* truth, PyObject* forecast, PyObject* names, double& out) {
    Ref values = Ref::steal(metrics::eva_reg_effect(truth, forecast, names));
    Ref first = values ? Ref::steal(PySequence_GetItem(values.get(), 0)) : nullptr;
    out = first ? PyFloat_AsDouble(first.get()) : -1.0;
    return first && !(out == -1.0 && PyErr_Occurred());
}

namespace {

// `scalerY.inverse_transform(vector.reshape(-1, 1)).ravel()`
Ref to_units(PyObject* scalerY, PyObject* vector) {
    Ref col = column(vector);
    Ref back = col ? call_method(scalerY, n_inverse_transform, {col.get()}) : nullptr;
    return back ? call_method(back.get(), k::ravel) : nullptr;
}

// The score, as the evaluator gives it for the fold's validation samples.
// The fits of a search may run side by side: `sharing` of them share the
// memory. `shared` keeps the feature map for the task's next candidate.
Ref score(PyObject* params, PyObject* fold, PyObject* names, long sharing, approx::SharedMap& shared) {
    PyObject *XFit, *YFit, *XVal, *YVal, *scalerY;
    if (!PyArg_ParseTuple(fold, "OOOOO", &XFit, &YFit, &XVal, &YVal, &scalerY)) return nullptr;
    regressor::Settings settings{};
    Ref maker;
    Ref model = regressor::build(params, settings, maker);
    if (!model || !regressor::fit(settings, maker.get(), model.get(), XFit, YFit, sharing, &shared))
        return nullptr;
    Ref pred = regressor::predict(settings, model.get(), XVal, &shared);
    if (pred && scalerY != Py_None) pred = to_units(scalerY, pred.get());
    double value = 0;
    if (!pred || !first_measure(YVal, pred.get(), names, value)) return nullptr;
    return Ref::steal(PyFloat_FromDouble(value));
}

// The pending exception when it is the candidate's own failure, taken out
// with its traceback; null, the error kept, for what ends the search: a
// MemoryError, or anything that is not an Exception (KeyboardInterrupt).
Ref candidate_failure() {
    if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError))
        return nullptr;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    Ref type = Ref::steal(t), value = Ref::steal(v), trace = Ref::steal(tb);
    if (value && trace && PyException_SetTraceback(value.get(), trace.get()) < 0) return nullptr;
    return value;
}

// The memory the large-data fits of one task may keep mapped samples in:
// the task's share of the memory available, as for the kernel cache, and
// at least its share of the large-data regressor's own budget.
std::size_t keep_bytes(long sharing) {
    const double share = regressor::memory_share(sharing);
    const std::size_t floor = approx::kKeepBytes / static_cast<std::size_t>(std::max(1L, sharing));
    return std::max(floor, static_cast<std::size_t>(std::max(share, 0.0)));
}

// _score_fold(params, fold, names, sharing, threads): for each candidate's
// keywords in `params`, its score on `fold` or its exception; the fits
// compute with `threads` BLAS threads (0: as they are).
PyObject* score_fold_entry(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    if (PyVectorcall_NARGS(nargsf) != 5 || (kwnames && PyTuple_GET_SIZE(kwnames)) ||
        !PyList_CheckExact(args[0]) || !PyTuple_Check(args[1]) || !PyList_CheckExact(args[2]) ||
        !PyLong_CheckExact(args[3]) || !PyLong_CheckExact(args[4])) {
        PyErr_SetObject(PyExc_TypeError, t_worker_args);
        return nullptr;
    }
    if (worker_interrupted) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        return nullptr;
    }
    const long sharing = PyLong_AsLong(args[3]);
    if (sharing == -1 && PyErr_Occurred()) return nullptr;
    const Py_ssize_t threads = PyLong_AsSsize_t(args[4]);
    if (threads == -1 && PyErr_Occurred()) return nullptr;
    std::optional<blas::BlasLimit> blas;
    if (threads > 0 && !static_cast<bool>(blas.emplace(threads, true))) return nullptr;
    // A tuple of its own: the fits run code that might change the list.
    Ref all = Ref::steal(PyList_AsTuple(args[0]));
    if (!all) return nullptr;
    const Py_ssize_t count = PyTuple_GET_SIZE(all.get());
    Ref outcomes = Ref::steal(PyList_New(count));
    if (!outcomes) return nullptr;
    approx::SharedMap shared(keep_bytes(sharing), count > 1);
    for (Py_ssize_t i = 0; i < count; ++i) {
        // The search has ended without this task's outcome.
        if (InFlight::current_abandoned()) Py_RETURN_NONE;
        PyObject* params = PyTuple_GET_ITEM(all.get(), i);
        if (!PyDict_Check(params)) {
            PyErr_SetObject(PyExc_TypeError, t_worker_args);
            return nullptr;
        }
        Ref result = score(params, args[1], args[2], sharing, shared);
        if (!result) {
            // A failing candidate is an outcome, not an error of the search:
            // the worker returns its exception.
            add_traceback("Corvanta._score_fold", kWorkerLine);
            if (!(result = candidate_failure())) {
                if (!searches_here && PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) worker_interrupted = true;
                return nullptr;
            }
        }
        PyList_SET_ITEM(outcomes.get(), i, result.release());
    }
    return outcomes.release();
}

}  // namespace

const FunctionDef score_fold_def = {"_score_fold", nullptr, score_fold_entry};

}  // namespace corvanta::search
