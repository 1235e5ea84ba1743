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

// The fused sums against NumPy's add.reduce of the temporaries that the
// expressions make, and the means against np.mean, on sizes around the block
// boundaries of the pairwise scheme and on one strided vector. Values that
// raise no floating-point flag, so that NumPy reports nothing.
bool canary_agrees(int type) {
    int& state = canary_state[type == NPY_FLOAT];
    if (state != 0) return state > 0;
    state = -1;
    const NumpyOwn* own = numpy_own();
    const size_t item = type == NPY_FLOAT ? sizeof(float) : sizeof(double);
    constexpr Py_ssize_t largest = (Py_ssize_t{1} << 17) + 3;
    Py_ssize_t dims[1] = {largest};
    Ref real = Ref::steal(PyArray_SimpleNew(1, dims, type));
    Ref fore = Ref::steal(PyArray_SimpleNew(1, dims, type));
    if (!real || !fore) {
        PyErr_Clear();
        return false;
    }
    uint64_t seed = 0x9e3779b97f4a7c15u;
    auto next = [&] {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        return static_cast<unsigned>(seed >> 33);
    };
    char* rd = PyArray_BYTES(reinterpret_cast<PyArrayObject*>(real.get()));
    char* fd = PyArray_BYTES(reinterpret_cast<PyArrayObject*>(fore.get()));
    for (Py_ssize_t i = 0; i < dims[0]; ++i) {
        const double r = std::ldexp(1.0 + (next() % 4096) / 4096.0, int(next() % 21) - 10) *
                         (next() % 3 ? 1 : -1);
        const double f = r * (1.0 + ((next() % 2001) - 1000.0) / 4000.0);
        if (type == NPY_FLOAT) {
            const float rf = float(r), ff = float(f);
            std::memcpy(rd + i * item, &rf, item);
            std::memcpy(fd + i * item, &ff, item);
        } else {
            std::memcpy(rd + i * item, &r, item);
            std::memcpy(fd + i * item, &f, item);
        }
    }
    auto same = [](const Ref& numpy_value, double fused) {
        if (!numpy_value) return false;
        const double v = PyFloat_AsDouble(numpy_value.get());
        return std::memcmp(&v, &fused, sizeof v) == 0;
    };
    auto reduce = [&](const Ref& a) { return a ? call(own->add_reduce.get(), {a.get()}) : nullptr; };
    struct Case {
        Py_ssize_t n, step;
    };
    static const Case cases[] = {{1, 1},   {7, 1},    {8, 1},    {9, 1},      {127, 1},
                                 {128, 1}, {129, 1},  {1000, 1}, {largest, 1}, {1000, 2}};
    bool agreed = true;
    for (const Case& c : cases) {
        Ref stop = Ref::steal(PyLong_FromSsize_t(c.n * c.step));
        Ref step = Ref::steal(PyLong_FromSsize_t(c.step));
        Ref slice = stop && step ? Ref::steal(PySlice_New(nullptr, stop.get(), step.get())) : nullptr;
        Ref r = slice ? Ref::steal(PyObject_GetItem(real.get(), slice.get())) : nullptr;
        Ref f = slice ? Ref::steal(PyObject_GetItem(fore.get(), slice.get())) : nullptr;
        if (!r || !f) {
            agreed = false;
            break;
        }
        const Strided sr = strided(r.get()), sf = strided(f.get());
        PassSums sums;
        const unsigned all = kAbsDiff | kSqDiff | kAbsRatio | kReal;
        Ref m = call(own->mean.get(), {r.get()});
        const double mean = m ? PyFloat_AsDouble(m.get()) : 0.0;
        double dev = 0, fused_mean = 0;
        const bool clean = without_flags([&] {
            if (type == NPY_FLOAT) {
                sum_pass<float>(sr, sf, c.n, all, sums);
                fused_mean = mean_of(float(sums.real), c.n);
                dev = sum_deviations<float>(sr, c.n, float(mean));
            } else {
                sum_pass<double>(sr, sf, c.n, all, sums);
                fused_mean = mean_of(sums.real, c.n);
                dev = sum_deviations<double>(sr, c.n, mean);
            }
        });
        Ref d = call(own->subtract.get(), {r.get(), f.get()});
        Ref q = d ? call(own->divide.get(), {d.get(), r.get()}) : nullptr;
        Ref e = m ? call(own->subtract.get(), {r.get(), m.get()}) : nullptr;
        agreed = clean && same(reduce(d ? call(own->abs.get(), {d.get()}) : nullptr), sums.abs_diff) &&
                 same(reduce(d ? call(own->square.get(), {d.get()}) : nullptr), sums.sq_diff) &&
                 same(reduce(q ? call(own->abs.get(), {q.get()}) : nullptr), sums.abs_ratio) &&
                 same(reduce(r), sums.real) && same(m, fused_mean) &&
                 same(reduce(e ? call(own->square.get(), {e.get()}) : nullptr), dev);
        if (!agreed) break;
    }
    // A failure to compare (memory, say) leaves the path off as a disagreement does.
    PyErr_Clear();
    if (agreed) state = 1;
    return agreed;
}

}  // namespace corvanta::metrics
