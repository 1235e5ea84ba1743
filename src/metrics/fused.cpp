#include "fused.h"

#include <cfenv>
#include <cmath>
#include <cstring>
#include <vector>

#include "../module/call.h"
#include "../module/constants.h"
#include "kernel.h"
#include "numpy_api.h"
#include "numpy_own.h"

namespace corvanta::metrics {

const Text t_MAE{"MAE"}, t_MSE{"MSE"}, t_RMSE{"RMSE"}, t_MAPE{"MAPE"}, t_R2{"R2"};

namespace {

// NumPy reports these four; an inexact result is no event.
constexpr int kFlags = FE_DIVBYZERO | FE_INVALID | FE_OVERFLOW | FE_UNDERFLOW;

// From this many elements a pass lets other threads run, as NumPy's loops do.
constexpr Py_ssize_t kThreadsFrom = Py_ssize_t{1} << 14;

// The sums that the exact-str names from `at` on need, up to the first entry
// whose comparison or warning may run caller code.
unsigned sums_needed(PyObject* names, Py_ssize_t at) {
    struct Use {
        const Text& name;
        unsigned sums;
    };
    static const Use uses[] = {{t_MAE, kAbsDiff}, {t_MSE, kSqDiff}, {t_RMSE, kSqDiff},
                               {t_MAPE, kAbsRatio}, {t_R2, kSqDiff | kReal}};
    unsigned need = 0;
    for (Py_ssize_t i = at; i < PyList_GET_SIZE(names); ++i) {
        PyObject* name = PyList_GET_ITEM(names, i);
        if (!PyUnicode_CheckExact(name)) break;
        unsigned found = 0;
        for (const Use& u : uses)
            if (PyUnicode_Compare(name, u.name) == 0) found = u.sums;
        if (!found) break;
        need |= found;
    }
    return need;
}

// Runs the arithmetic `work` with the flags cleared first and read after;
// true when none was raised. The kernel lives in another file, so the
// compiler cannot move its operations across the two calls.
template <class Work>
bool without_flags(Work work) {
    std::feclearexcept(FE_ALL_EXCEPT);
    work();
    return !std::fetestexcept(kFlags);
}

// The same for a pass over `n` elements, which lets other threads run.
template <class Work>
bool pass_without_flags(Py_ssize_t n, Work work) {
    if (n < kThreadsFrom) return without_flags(work);
    bool clean;
    Py_BEGIN_ALLOW_THREADS
    clean = without_flags(work);
    Py_END_ALLOW_THREADS
    return clean;
}

Strided strided(PyObject* v) { return {vector_data(v), vector_stride(v)}; }

// Per dtype: 0 not yet checked, 1 agreed, -1 disagreed (the path stays off).
int canary_state[2] = {0, 0};

}  // namespace

Fused::Fused(PyObject* real, PyObject* fore, PyObject* zeros, PyObject* names)
    : real_(real), fore_(fore), names_(names) {
    const NumpyOwn* own = numpy_own();
    if (!own || zeros != own->zeros.get()) return;
    const int type = fused_type(real);
    if (type < 0 || fused_type(fore) != type || vector_size(real) != vector_size(fore) ||
        vector_size(real) == 0)
        return;
    if (canary_agrees(type)) type_ = type;
}

template <class Step>
std::optional<double> Fused::checked(Step step) {
    double value = 0;
    const bool clean = without_flags([&] {
        value = type_ == NPY_FLOAT ? double(step(float())) : double(step(double()));
    });
    if (clean && !std::isnan(value)) return value;
    type_ = -1;
    return std::nullopt;
}

bool Fused::ensure(unsigned need, Py_ssize_t at) {
    if (!on()) return false;
    if ((have_ & need) == need) return true;
    const unsigned which = need | sums_needed(names_, at);
    PassSums sums;
    const Py_ssize_t n = vector_size(real_);
    const Strided r = strided(real_), f = strided(fore_);
    const bool clean = pass_without_flags(n, [&] {
        if (type_ == NPY_FLOAT) sum_pass<float>(r, f, n, which, sums);
        else sum_pass<double>(r, f, n, which, sums);
    });
    // A NaN sum came from a NaN element, whose sign and payload the order of
    // the operands in each addition decides: the plain path's business.
    if (!clean || std::isnan(sums.abs_diff) || std::isnan(sums.sq_diff) ||
        std::isnan(sums.abs_ratio) || std::isnan(sums.real)) {
        type_ = -1;
        return false;
    }
    abs_diff_ = sums.abs_diff, sq_diff_ = sums.sq_diff, abs_ratio_ = sums.abs_ratio,
    real_sum_ = sums.real;
    have_ = which;
    return true;
}

std::optional<double> Fused::mean(unsigned sum, Py_ssize_t at) {
    if (!ensure(sum, at)) return std::nullopt;
    const double total = sum == kAbsDiff ? abs_diff_ : sum == kSqDiff ? sq_diff_ : abs_ratio_;
    const Py_ssize_t n = vector_size(real_);
    return checked([&](auto t) { return mean_of(decltype(t)(total), n); });
}

std::optional<double> Fused::mae(Py_ssize_t at) { return mean(kAbsDiff, at); }

std::optional<double> Fused::mse(Py_ssize_t at) { return mean(kSqDiff, at); }

std::optional<double> Fused::rmse(Py_ssize_t at) {
    const std::optional<double> m = mse(at);
    if (!m) return m;
    return checked([&](auto t) { return root(decltype(t)(*m)); });
}

std::optional<double> Fused::mape(Py_ssize_t at) {
    const std::optional<double> m = mean(kAbsRatio, at);
    if (!m) return m;
    return checked([&](auto t) { return percent(decltype(t)(*m)); });
}

std::optional<double> Fused::ss_res(Py_ssize_t at) {
    if (!ensure(kSqDiff, at)) return std::nullopt;
    return sq_diff_;
}

std::optional<double> Fused::ss_tot(Py_ssize_t at) {
    if (sq_dev_) return sq_dev_;
    if (!ensure(kReal, at)) return std::nullopt;
    const Py_ssize_t n = vector_size(real_);
    const std::optional<double> m =
        checked([&](auto t) { return mean_of(decltype(t)(real_sum_), n); });
    if (!m) return m;
    double total = 0;
    const Strided r = strided(real_);
    const bool clean = pass_without_flags(n, [&] {
        total = type_ == NPY_FLOAT ? sum_deviations<float>(r, n, float(*m))
                                   : sum_deviations<double>(r, n, *m);
    });
    if (!clean || std::isnan(total)) {
        type_ = -1;
        return std::nullopt;
    }
    return sq_dev_ = total;
}

std::optional<double> Fused::r2(double res, double tot) {
    return checked([&](auto t) {
        using T = decltype(t);
        return one_minus_ratio(T(res), T(tot));
    });
}

Ref Fused::scalar(double value) const {
    return numpy_scalar(PyArray_TYPE(reinterpret_cast<PyArrayObject*>(real_)), value);
}

void Fused::store(PyObject* indValue, Py_ssize_t i, double value) const {
    store_double(indValue, i, value);
}

namespace {

Ref new_vector(int type, Py_ssize_t n) {
    Py_ssize_t dims[1] = {n};
    return Ref::steal(PyArray_SimpleNew(1, dims, type));
}

// Values in [2^-10, 2^11) of either sign: no sum, square or quotient of
// differences of these overflows or underflows, so that neither side raises a
// floating-point flag and NumPy reports nothing.
void fill(int type, PyObject* values) {
    uint64_t seed = 0x9e3779b97f4a7c15u;
    auto next = [&] {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        return static_cast<unsigned>(seed >> 33);
    };
    double scales[21];
    for (int k = 0; k < 21; ++k) scales[k] = std::ldexp(1.0, k - 10);
    char* data = PyArray_BYTES(reinterpret_cast<PyArrayObject*>(values));
    for (Py_ssize_t i = 0; i < vector_size(values); ++i) {
        const double v =
            (1.0 + (next() % 4096) / 4096.0) * scales[next() % 21] * (next() % 3 ? 1 : -1);
        if (type == NPY_FLOAT) reinterpret_cast<float*>(data)[i] = float(v);
        else reinterpret_cast<double*>(data)[i] = v;
    }
}

// What NumPy's own functions give for the sums of the vectors `r` and `f`,
// the mean of `r` and Σ(r - mean)². Each temporary is written into the first
// elements of one scratch vector, the difference made again where the next
// expression needs it: the canary takes no more memory than it must.
struct NumpySums {
    PassSums sums;
    double mean = 0, deviations = 0;
};

bool numpy_sums(const NumpyOwn& own, PyObject* r, PyObject* f, PyObject* scratch,
                NumpySums& out) {
    Ref t = Ref::steal(PySequence_GetSlice(scratch, 0, vector_size(r)));
    if (!t) return false;
    PyObject* tmp = t.get();
    auto sum = [&](const Ref& done, PyObject* of, double& into) {
        Ref total = done ? call(own.add_reduce.get(), {of}) : nullptr;
        into = total ? PyFloat_AsDouble(total.get()) : 0.0;
        return total && !PyErr_Occurred();
    };
    auto diff = [&] { return call(own.subtract.get(), {r, f, tmp}); };
    auto then = [&](const Ref& before, PyObject* ufunc, std::initializer_list<PyObject*> args) {
        return before ? call(ufunc, args) : nullptr;
    };
    if (!sum(then(diff(), own.abs.get(), {tmp, tmp}), tmp, out.sums.abs_diff) ||
        !sum(then(diff(), own.square.get(), {tmp, tmp}), tmp, out.sums.sq_diff) ||
        !sum(then(then(diff(), own.divide.get(), {tmp, r, tmp}), own.abs.get(), {tmp, tmp}), tmp,
             out.sums.abs_ratio) ||
        !sum(Ref::borrow(r), r, out.sums.real))
        return false;
    Ref m = call(own.mean.get(), {r});
    out.mean = m ? PyFloat_AsDouble(m.get()) : 0.0;
    if (!m || PyErr_Occurred()) return false;
    Ref e = call(own.subtract.get(), {r, m.get(), tmp});
    return sum(then(e, own.square.get(), {tmp, tmp}), tmp, out.deviations);
}

// The same from the kernel, with the mean NumPy took; false when a flag was raised.
bool fused_sums(int type, PyObject* r, PyObject* f, double numpy_mean, NumpySums& out) {
    const Py_ssize_t n = vector_size(r);
    const Strided sr = strided(r), sf = strided(f);
    const unsigned all = kAbsDiff | kSqDiff | kAbsRatio | kReal;
    return without_flags([&] {
        if (type == NPY_FLOAT) {
            sum_pass<float>(sr, sf, n, all, out.sums);
            out.mean = mean_of(float(out.sums.real), n);
            out.deviations = sum_deviations<float>(sr, n, float(numpy_mean));
        } else {
            sum_pass<double>(sr, sf, n, all, out.sums);
            out.mean = mean_of(out.sums.real, n);
            out.deviations = sum_deviations<double>(sr, n, numpy_mean);
        }
    });
}

bool same_bits(const NumpySums& a, const NumpySums& b) {
    const double x[] = {a.sums.abs_diff, a.sums.sq_diff, a.sums.abs_ratio, a.sums.real,
                        a.mean, a.deviations};
    const double y[] = {b.sums.abs_diff, b.sums.sq_diff, b.sums.abs_ratio, b.sums.real,
                        b.mean, b.deviations};
    return std::memcmp(x, y, sizeof x) == 0;
}

// Sizes around the block boundaries of the pairwise scheme and past its
// halving, and one pair of strided vectors (every other element). The
// predictions are the true values one place on, views of the same memory.
struct Case {
    Py_ssize_t n, step;
};
constexpr Py_ssize_t kLargest = (Py_ssize_t{1} << 17) + 3;
constexpr Case kCases[] = {{1, 1},   {7, 1},   {8, 1},    {9, 1},        {127, 1},
                           {128, 1}, {129, 1}, {1000, 1}, {kLargest, 1}, {1000, 2}};

Ref view(PyObject* values, Py_ssize_t start, const Case& c) {
    Ref from = Ref::steal(PyLong_FromSsize_t(start));
    Ref stop = from ? Ref::steal(PyLong_FromSsize_t(start + c.n * c.step)) : nullptr;
    Ref step = stop ? Ref::steal(PyLong_FromSsize_t(c.step)) : nullptr;
    Ref slice = step ? Ref::steal(PySlice_New(from.get(), stop.get(), step.get())) : nullptr;
    return slice ? Ref::steal(PyObject_GetItem(values, slice.get())) : nullptr;
}

bool all_cases_agree(int type) {
    const NumpyOwn* own = numpy_own();
    Ref values = new_vector(type, kLargest + 1);
    Ref scratch = values ? new_vector(type, kLargest) : nullptr;
    if (!scratch) return false;
    fill(type, values.get());
    for (const Case& c : kCases) {
        Ref r = view(values.get(), 0, c);
        Ref f = r ? view(values.get(), 1, c) : nullptr;
        NumpySums numpy, fused;
        if (!f || !numpy_sums(*own, r.get(), f.get(), scratch.get(), numpy) ||
            !fused_sums(type, r.get(), f.get(), numpy.mean, fused) || !same_bits(numpy, fused))
            return false;
    }
    return true;
}

}  // namespace

// At the first use of a dtype. A failure to compare (memory, say) leaves the
// path off as a disagreement does.
bool canary_agrees(int type) {
    int& state = canary_state[type == NPY_FLOAT];
    if (state == 0) {
        state = all_cases_agree(type) ? 1 : -1;
        PyErr_Clear();
    }
    return state > 0;
}

}  // namespace corvanta::metrics
