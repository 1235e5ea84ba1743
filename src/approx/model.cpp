// The estimators of the large-data regressor: checking `approx`, building the
// unfitted pipeline, fitting it and predicting with it a chunk at a time.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "../capi/call.h"
#include "../capi/constants.h"
#include "../capi/imports.h"
#include "../blas/blas.h"
#include "approx.h"
#include "buffer.h"
#include "features.h"
#include "newton.h"
#include "numpy.h"

namespace corvanta::approx {
namespace {

const Name n_pipeline{"sklearn.pipeline"}, n_Pipeline{"Pipeline"},
    n_kernel_approximation{"sklearn.kernel_approximation"}, n_Nystroem{"Nystroem"},
    n_svm{"sklearn.svm"}, n_LinearSVR{"LinearSVR"}, n_SVR{"SVR"}, n_utils{"sklearn.utils"},
    n_check_X_y{"check_X_y"};
const Name n_n_components{"n_components"}, n_kernel{"kernel"}, n_gamma{"gamma"},
    n_degree{"degree"}, n_coef0{"coef0"}, n_random_state{"random_state"}, n_C{"C"},
    n_epsilon{"epsilon"}, n_loss{"loss"}, n_dual{"dual"}, n_tol{"tol"}, n_max_iter{"max_iter"};
const Name n_fit{"fit"}, n_predict{"predict"}, n_set_params{"set_params"}, n_var{"var"},
    n_validate_params{"_validate_params"}, n_components_{"components_"}, n_coef_{"coef_"},
    n_intercept_{"intercept_"}, n_n_features_in_{"n_features_in_"}, n_n_iter_{"n_iter_"},
    n_steps{"steps"}, n_shape{"shape"}, n_copy{"copy"}, n_transform{"transform"};
const Name n_joblib{"joblib"}, n_parallel_config{"parallel_config"}, n_backend{"backend"},
    n_enter{"__enter__"}, n_exit{"__exit__"};
const Text t_sequential{"sequential"};
const Tuple kw_backend{&n_backend};
const Text t_linear{"linear"}, t_scale{"scale"}, t_auto{"auto"};
const Text t_nystroem{"nystroem"}, t_linearsvr{"linearsvr"},
    t_squared{"squared_epsilon_insensitive"};
const Tuple kw_nystroem{&n_n_components, &n_kernel, &n_gamma, &n_degree, &n_coef0, &n_random_state};
const Tuple kw_linear{&n_C, &n_epsilon, &n_loss, &n_dual};
const Tuple kw_gamma{&n_gamma};
const Tuple kw_svr{&n_kernel, &n_C, &n_gamma, &n_degree, &n_epsilon};
const Int i_seed{0};
const Float f_zero{0.0};

const Text t_option{"选项 'approx'"}, t_grid{"参数网格中 'approx' 的候选值"};
const Text t_type{" 必须是None或正整数 (Nystroem特征映射的分量数), 而不是 "},
    t_value{" 必须是正整数, 而不是 "}, t_open{" ("}, t_close{")"},
    t_size_head{" 必须是不超过 "}, t_size_tail{" 的正整数 (Nystroem特征映射的分量数上限), 而不是 "};
const Text t_mode_map{"近似求解: Nystroem特征映射 "},
    t_mode_dims{" 个分量, 线性epsilon不敏感回归"},
    t_mode_linear{"近似求解: 线性核无需特征映射, 线性epsilon不敏感回归"};

// The most components: the map's sizes in bytes must stay countable.
constexpr Py_ssize_t kMaxComponents = PY_SSIZE_T_MAX / 64;

Ref attr_of(PyObject* module_name, PyObject* name) {
    Ref module = import_module(module_name);
    return module ? getattr(module.get(), name) : nullptr;
}

// Returns false in every case, so check() can return it directly. If building the message fails,
// the exception of that step stands in place of the intended one.
bool refuse(PyObject* type, PyObject* value, Source source, PyObject* rule) {
    Ref shown = Ref::steal(PyObject_Repr(value));
    Ref kind = shown ? Ref::steal(PyUnicode_FromString(Py_TYPE(value)->tp_name)) : nullptr;
    Ref text = kind ? join({source == Source::Grid ? t_grid.get() : t_option.get(), rule,
                            shown.get(), t_open, kind.get(), t_close})
                    : nullptr;
    if (text) PyErr_SetObject(type, text.get());
    return false;
}

// 1 for the str "linear", 0 for anything else, -1 when the comparison raised.
int is_linear(PyObject* kernel) {
    return PyUnicode_Check(kernel) ? PyObject_RichCompareBool(kernel, t_linear, Py_EQ) : 0;
}

// Gives the same three results as is_linear(), for any text; a value that is not a str never
// reaches the comparison.
int is_text(PyObject* value, PyObject* text) {
    return PyUnicode_Check(value) ? PyObject_RichCompareBool(value, text, Py_EQ) : 0;
}

// SVR's own gamma: "scale" is 1 / (n_features * X.var()) (1 for constant X),
// "auto" 1 / n_features; a number stays as it is.
bool resolve_gamma(PyObject* map, PyObject* X, Py_ssize_t features) {
    Ref gamma = getattr(map, n_gamma);
    if (!gamma) return false;
    const int scale = is_text(gamma.get(), t_scale);
    // Compared only after a clean "not scale", so that no comparison runs with an exception
    // already pending.
    const int automatic = scale == 0 ? is_text(gamma.get(), t_auto) : 0;
    if (scale < 0 || automatic < 0) return false;
    if (!scale && !automatic) return true;
    double value = 1.0 / static_cast<double>(features);
    if (scale) {
        Ref var = call_method(X, n_var);
        // PyFloat_AsDouble returns -1 on failure, but -1 is also a valid double; the pending
        // exception tells the two apart.
        const double v = var ? PyFloat_AsDouble(var.get()) : -1;
        if (v == -1 && PyErr_Occurred()) return false;
        // With 4 features and a variance of 0.5 this gives 1 / (4 * 0.5) = 0.5. A variance of zero
        // would divide by zero, hence the fixed 1.
        value = v != 0 ? 1.0 / (static_cast<double>(features) * v) : 1.0;
    }
    Ref shown = Ref::steal(PyFloat_FromDouble(value));
    // The number replaces the word in the map itself, so the fit that follows uses it and
    // same_map() later compares numbers.
    return shown && call_method(map, n_set_params, {shown.get()}, kw_gamma);
}

// On failure returns false with the exception set and leaves -1 in `out`; a genuine -1 is
// accepted.
bool read_double(PyObject* obj, PyObject* name, double& out) {
    Ref value = getattr(obj, name);
    out = value ? PyFloat_AsDouble(value.get()) : -1;
    return !(out == -1 && PyErr_Occurred());
}

// The weights of the solution as the linear model's fitted attributes.
bool set_fitted(PyObject* linear, const Solution& s, Py_ssize_t width) {
    // The last weight belongs to the column of ones that Features appends. With width 3, weights 0
    // to 2 become coef_ and weight 3 a one-element intercept_.
    Ref coef = np::rows(s.w.get(), 0, width);
    Ref coef_copy = coef ? call_method(coef.get(), n_copy) : nullptr;
    Ref intercept = coef_copy ? np::rows(s.w.get(), width, width + 1) : nullptr;
    Ref intercept_copy = intercept ? np::float_array(intercept.get()) : nullptr;
    Ref features = intercept_copy ? Ref::steal(PyLong_FromSsize_t(width)) : nullptr;
    Ref iterations = features ? Ref::steal(PyLong_FromLong(s.iterations)) : nullptr;
    // All values are made before the first attribute is set. SharedMap::predict() later reads
    // n_features_in_ to size its chunks, so it has to be the mapped width, not that of the raw
    // samples.
    return iterations && PyObject_SetAttr(linear, n_coef_, coef_copy.get()) == 0 &&
           PyObject_SetAttr(linear, n_intercept_, intercept_copy.get()) == 0 &&
           PyObject_SetAttr(linear, n_n_features_in_, features.get()) == 0 &&
           PyObject_SetAttr(linear, n_n_iter_, iterations.get()) == 0;
}

// The two steps of the pipeline, or (null, model) for the linear model alone.
bool steps_of(PyObject* model, Ref& map, Ref& linear) {
    Ref pipeline = attr_of(n_pipeline, n_Pipeline);
    if (!pipeline) return false;
    const int is_pipeline = PyObject_IsInstance(model, pipeline.get());
    if (is_pipeline < 0) return false;
    if (!is_pipeline) {
        map = nullptr;
        linear = Ref::borrow(model);
        return true;
    }
    Ref steps = getattr(model, n_steps);
    if (!steps) return false;
    // Relies on the order build() gives the steps: the map first, the linear model last, each as a
    // (name, estimator) pair whose item 1 is the estimator.
    Ref first = Ref::steal(PySequence_GetItem(steps.get(), 0));
    Ref last = first ? Ref::steal(PySequence_GetItem(steps.get(), -1)) : nullptr;
    map = last ? Ref::steal(PySequence_GetItem(first.get(), 1)) : nullptr;
    linear = map ? Ref::steal(PySequence_GetItem(last.get(), 1)) : nullptr;
    return static_cast<bool>(linear);
}

// Returns -1 with an exception set when the shape cannot be read, so callers test for a negative
// size.
Py_ssize_t dimension(PyObject* array, Py_ssize_t axis) {
    Ref shape = getattr(array, n_shape);
    Ref size = shape ? Ref::steal(PySequence_GetItem(shape.get(), axis)) : nullptr;
    return size ? PyLong_AsSsize_t(size.get()) : -1;
}

// `with joblib.parallel_config(backend="sequential"):` for the life of the
// object. The map's kernels are then computed in one piece in every joblib
// context: inside a Dask backend's worker they would be split among the
// cluster's jobs (that backend ignores n_jobs=1), which changes the last bits
// of the features.
class SequentialJobs {
public:
    SequentialJobs() {
        Ref joblib = import_module(n_joblib);
        Ref config = joblib ? getattr(joblib.get(), n_parallel_config) : nullptr;
        Ref context = config ? call(config.get(), {t_sequential}, kw_backend) : nullptr;
        Ref entered = context ? call_method(context.get(), n_enter) : nullptr;
        if (entered) context_ = std::move(context);
    }
    ~SequentialJobs() {
        if (!context_ || !objects_usable()) return;
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        if (!call_method(context_.get(), n_exit, {Py_None, Py_None, Py_None}))
            PyErr_WriteUnraisable(context_.get());
        PyErr_Restore(type, value, trace);
    }
    SequentialJobs(const SequentialJobs&) = delete;
    SequentialJobs& operator=(const SequentialJobs&) = delete;
    explicit operator bool() const { return static_cast<bool>(context_); }

private:
    Ref context_;
};

}  // namespace

// BLAS threads limited to what the number of samples can use.
Py_ssize_t threads_for(Py_ssize_t samples) { return std::max<Py_ssize_t>(1, samples / kSamplesPerThread); }

bool same_value(PyObject* a, PyObject* b) {
    if (a == b) return true;
    // Different types never match, so the int 1 and the float 1.0 count as different.
    if (Py_TYPE(a) != Py_TYPE(b)) return false;
    if (PyFloat_CheckExact(a)) {
        const double x = PyFloat_AS_DOUBLE(a), y = PyFloat_AS_DOUBLE(b);
        // Comparing bits rather than values makes a NaN equal to an identical NaN and keeps 0.0
        // apart from -0.0, which a plain == would do the other way round.
        return std::memcmp(&x, &y, sizeof x) == 0;
    }
    // Exact types only: a subclass could bring its own __eq__, and the comparison below would then
    // run it.
    if (!PyUnicode_CheckExact(a) && !PyLong_CheckExact(a)) return false;
    const int equal = PyObject_RichCompareBool(a, b, Py_EQ);
    if (equal < 0) PyErr_Clear();
    return equal == 1;
}

bool check(PyObject* value, Source source) {
    if (value == Py_None) return true;
    if (PyBool_Check(value) || !PyIndex_Check(value)) return refuse(PyExc_TypeError, value, source, t_type);
    // An __index__ that raises is the value's own failure, passed on as it is.
    Ref index = Ref::steal(PyNumber_Index(value));
    if (!index) return false;
    const int positive = PyObject_RichCompareBool(index.get(), k::zero, Py_GT);
    if (positive < 0) return false;
    if (!positive) return refuse(PyExc_ValueError, value, source, t_value);
    int overflow = 0;
    const long long m = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (!overflow && m <= kMaxComponents) return true;
    Ref limit = decimal(kMaxComponents);
    Ref rule = limit ? join({t_size_head, limit.get(), t_size_tail}) : nullptr;
    return rule && refuse(PyExc_ValueError, value, source, rule.get());
}

// scikit-learn's own SVR, whatever the module's SVR is bound to: Nystroem and
// LinearSVR accept values that the exact fit refuses (a negative epsilon, a
// float degree, kernels SVR does not have) and word their refusals
// otherwise, so that the option would mean something else with `approx`.
bool check_options(PyObject* kernel, PyObject* C, PyObject* gamma, PyObject* degree, PyObject* epsilon) {
    Ref svr_type = attr_of(n_svm, n_SVR);
    Ref svr = svr_type ? call(svr_type.get(), {kernel, C, gamma, degree, epsilon}, kw_svr) : nullptr;
    return svr && call_method(svr.get(), n_validate_params);
}

Ref mode_line(PyObject* approx, PyObject* kernel) {
    const int linear = is_linear(kernel);
    if (linear < 0) return nullptr;
    if (linear) return Ref::borrow(t_mode_linear.get());
    // Reduces any integer-like object, such as a NumPy integer, to a plain int before it is shown.
    // The linear kernel has returned by now, so a None `approx` with that kernel never gets here.
    Ref count = Ref::steal(PyNumber_Index(approx));
    Ref shown = count ? format(count.get(), k::empty) : nullptr;
    return shown ? join({t_mode_map, shown.get(), t_mode_dims}) : nullptr;
}

Ref build(PyObject* approx, PyObject* kernel, PyObject* C, PyObject* gamma, PyObject* degree,
          PyObject* epsilon) {
    if (!check_options(kernel, C, gamma, degree, epsilon)) return nullptr;
    const int linear = is_linear(kernel);
    if (linear < 0) return nullptr;
    Ref linear_type = attr_of(n_svm, n_LinearSVR);
    // The primal problem of this loss, which is the one the solver here solves.
    Ref model = linear_type ? call(linear_type.get(), {C, epsilon, t_squared, Py_False}, kw_linear)
                            : nullptr;
    if (!model || linear) return model;
    Ref components = Ref::steal(PyNumber_Index(approx));
    Ref map_type = components ? attr_of(n_kernel_approximation, n_Nystroem) : nullptr;
    // coef0 0, as SVR has it; Nystroem's own default would be 1 for "poly".
    Ref map = map_type ? call(map_type.get(), {components.get(), kernel, gamma, degree, f_zero, i_seed},
                              kw_nystroem)
                       : nullptr;
    Ref pipeline = map ? attr_of(n_pipeline, n_Pipeline) : nullptr;
    Ref first = pipeline ? Ref::steal(PyTuple_Pack(2, t_nystroem.get(), map.get())) : nullptr;
    Ref second = first ? Ref::steal(PyTuple_Pack(2, t_linearsvr.get(), model.get())) : nullptr;
    Ref steps = second ? new_list({first.get(), second.get()}) : nullptr;
    return steps ? call(pipeline.get(), {steps.get()}) : nullptr;
}

// Two caches under one byte budget: the training features with their solver starts, and the mapped
// chunks of the samples last predicted. Each is valid only for its samples object and an equal
// map. Samples are matched by identity, so they must not change in place between calls; the
// references held here keep them alive, so a new object cannot turn up at an old address and match
// by accident.
struct SharedMap::State {
    State(std::size_t keep, bool later) : keep_bytes(keep), later_fits(later) {}
    std::size_t keep_bytes;
    bool later_fits;
    // The samples of the kept features, the fitted map that made them (null
    // for the linear kernel), the model's input width, the features.
    Ref fitted, map;
    Py_ssize_t width = 0;
    std::optional<Features> F;
    std::unique_ptr<Starts> starts;  // for the later fits on F
    // The samples last predicted, the map of their kept chunks, the chunks
    // (while they fit what F leaves).
    Ref predicted, predicted_map;
    std::vector<Ref> mapped;
    Py_ssize_t mapped_keep = 0;
};

namespace {

const Name n_normalization_{"normalization_"};

// Whether two fitted arrays hold the same float64 values in the same shape,
// to the bit; anything else (an error included) counts as a difference.
bool same_doubles(PyObject* a, PyObject* b) {
    if (a == b) return true;
    Doubles x(a), y(b);
    // Sizes are compared before the bytes, so memcmp never reads past the shorter array.
    const bool same = x && y && x.size() == y.size() &&
                      std::memcmp(x.data(), y.data(), static_cast<size_t>(x.size()) * sizeof(double)) == 0;
    if (PyErr_Occurred()) PyErr_Clear();
    // Equal bytes are not enough: a 2 by 3 and a 3 by 2 array can hold the same six values in the
    // same order.
    Ref sa = same ? getattr(a, n_shape) : nullptr;
    Ref sb = sa ? getattr(b, n_shape) : nullptr;
    const int eq = sb ? PyObject_RichCompareBool(sa.get(), sb.get(), Py_EQ) : 0;
    if (PyErr_Occurred()) PyErr_Clear();
    return eq == 1;
}

// Whether two fitted maps transform every sample to the same bits: the same
// kernel parameters, basis and normalisation.
bool same_map(PyObject* a, PyObject* b) {
    // Two null maps, as the linear kernel has, also match here; a null and a real map do not.
    if (a == b) return true;
    if (!a || !b) return false;
    // The first four are parameters compared as option values, the last two fitted arrays compared
    // by bits. The component count and seed are left out because they act only through the basis,
    // which is compared itself.
    const Name* names[6] = {&n_kernel, &n_gamma, &n_degree, &n_coef0, &n_components_, &n_normalization_};
    for (int i = 0; i < 6; ++i) {
        Ref x = getattr(a, *names[i]), y = x ? getattr(b, *names[i]) : nullptr;
        if (!y) {
            PyErr_Clear();
            return false;
        }
        if (!(i < 4 ? same_value(x.get(), y.get()) : same_doubles(x.get(), y.get()))) return false;
    }
    return true;
}

}  // namespace

SharedMap::SharedMap(std::size_t keep_bytes, bool later_fits)
    : s_(std::make_unique<State>(keep_bytes, later_fits)) {}
SharedMap::~SharedMap() = default;

bool SharedMap::fit(PyObject* model, PyObject* X_in, PyObject* Y_in) {
    State& S = *s_;
    Ref map, linear;
    if (!steps_of(model, map, linear)) return false;
    if (!call_method(linear.get(), n_validate_params)) return false;
    const Py_ssize_t rows = PyObject_Length(X_in);
    if (rows < 0) return false;
    SequentialJobs sequential;
    if (!sequential) return false;
    blas::BlasLimit threads(threads_for(rows), false);
    if (!threads) return false;
    // The checks LinearSVR makes of its data: matching lengths, finite
    // numbers, at least one sample.
    Ref check_X_y = attr_of(n_utils, n_check_X_y);
    Ref checked = check_X_y ? call(check_X_y.get(), {X_in, Y_in}) : nullptr;
    Ref X = checked ? np::float_array(PyTuple_GET_ITEM(checked.get(), 0)) : nullptr;
    Ref y = X ? np::float_array(PyTuple_GET_ITEM(checked.get(), 1)) : nullptr;
    if (!y) return false;
    Py_ssize_t width = dimension(X.get(), 1);
    const Py_ssize_t samples = dimension(X.get(), 0);
    if (width < 0 || samples < 0) return false;
    // Every model fits its own map, as alone; the map is cheap beside the
    // mapping of the samples, which is what the kept features save.
    if (map) {
        if (!resolve_gamma(map.get(), X.get(), width) ||
            !blas::in_turn([&] { return call_method(map.get(), n_fit, {X.get()}); }))
            return false;
        Ref basis = getattr(map.get(), n_components_);
        if (!basis || (width = dimension(basis.get(), 0)) < 0) return false;
    }
    if (!S.F || S.fitted.get() != X_in || width != S.width || !same_map(S.map.get(), map.get())) {
        S.F.emplace(X, map, samples, width, S.keep_bytes);
        S.starts = S.later_fits ? std::make_unique<Starts>() : nullptr;
        S.fitted = Ref::borrow(X_in);
        S.map = map;
        S.width = width;
    }
    Problem P{};
    long max_iter = 0;
    if (!read_double(linear.get(), n_C, P.C) || !read_double(linear.get(), n_epsilon, P.epsilon) ||
        !read_double(linear.get(), n_tol, P.tol))
        return false;
    Ref iterations = getattr(linear.get(), n_max_iter);
    if (!iterations || ((max_iter = PyLong_AsLong(iterations.get())) == -1 && PyErr_Occurred()))
        return false;
    P.max_iter = max_iter;
    Solution s;
    return solve(*S.F, y.get(), P, s, S.starts.get()) && set_fitted(linear.get(), s, width);
}

Ref SharedMap::predict(PyObject* model, PyObject* X) {
    State& S = *s_;
    Ref map, linear;
    if (!steps_of(model, map, linear)) return nullptr;
    Ref width_of = getattr(linear.get(), n_n_features_in_);
    const Py_ssize_t width = width_of ? PyLong_AsSsize_t(width_of.get()) : -1;
    const Py_ssize_t samples = width < 0 ? -1 : PyObject_Length(X);
    if (samples < 0) return nullptr;
    const Py_ssize_t rows = chunk_rows(width);
    SequentialJobs sequential;
    if (!sequential) return nullptr;
    blas::BlasLimit threads(threads_for(samples), false);
    if (!threads) return nullptr;
    // Pipeline.predict is map.transform, then the linear model's predict; the
    // same two calls here keep the mapped chunks for the next model.
    PyObject* predictor = map ? linear.get() : model;
    if (S.predicted.get() != X || !same_map(S.predicted_map.get(), map.get())) {
        const Py_ssize_t count = samples == 0 ? 1 : (samples + rows - 1) / rows;
        const std::size_t used = S.F ? S.F->kept_bytes() : 0;
        const std::size_t left = S.keep_bytes > used ? S.keep_bytes - used : 0;
        const std::size_t chunk_bytes =
            static_cast<std::size_t>(std::min(rows, samples)) * static_cast<std::size_t>(width) * sizeof(double);
        S.predicted = Ref::borrow(X);
        S.predicted_map = map;
        S.mapped.assign(static_cast<std::size_t>(count), Ref{});
        S.mapped_keep = map && chunk_bytes ? static_cast<Py_ssize_t>(std::min<std::size_t>(
                                                 static_cast<std::size_t>(count), left / chunk_bytes))
                                           : 0;
    }
    auto part_prediction = [&](Py_ssize_t c, Py_ssize_t first, Py_ssize_t stop) -> Ref {
        Ref& kept = S.mapped[static_cast<std::size_t>(c)];
        Ref inputs = kept;
        if (!inputs) {
            inputs = samples <= rows ? Ref::borrow(X) : np::rows(X, first, stop);
            if (inputs && map)
                inputs = blas::in_turn([&] { return call_method(map.get(), n_transform, {inputs.get()}); });
            if (inputs && map && c < S.mapped_keep) kept = inputs;
        }
        return inputs ? blas::in_turn([&] { return call_method(predictor, n_predict, {inputs.get()}); })
                      : nullptr;
    };
    if (samples <= rows) return part_prediction(0, 0, samples);
    Ref parts = Ref::steal(PyList_New(0));
    if (!parts) return nullptr;
    for (Py_ssize_t first = 0, c = 0; first < samples; first += rows, ++c) {
        Ref pred = part_prediction(c, first, std::min(samples, first + rows));
        if (!pred || PyList_Append(parts.get(), pred.get()) < 0) return nullptr;
    }
    return np::concatenate(parts.get());
}

// A SharedMap for one call: the features it keeps serve the passes of this fit and are released on
// return, and no starts are stored.
bool fit(PyObject* model, PyObject* X, PyObject* Y, std::size_t keep_bytes) {
    return SharedMap(keep_bytes, false).fit(model, X, Y);
}

// With a budget of zero each mapped chunk is dropped once it has been predicted, so memory does
// not grow with the mapped features of all samples.
Ref predict(PyObject* model, PyObject* X) { return SharedMap(0, false).predict(model, X); }

}  // namespace corvanta::approx
