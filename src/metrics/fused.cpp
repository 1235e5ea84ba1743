#include "fused.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#include "../capi/call.h"
#include "../capi/constants.h"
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

// Where a pass reads `v`: a fused float vector or an integer one; type -1 if neither.
Layout layout(PyObject* v) {
    int type = fused_type(v);
    if (type < 0) type = fused_integer_type(v);
    if (type < 0) return {};
    return {vector_data(v), vector_stride(v), type};
}

// The first and one past the last byte of `a`'s elements (equal when it has none).
void extent(PyArrayObject* a, const char*& lo, const char*& hi) {
    lo = hi = PyArray_BYTES(a);
    Py_ssize_t low = 0, high = PyArray_ITEMSIZE(a);
    for (int d = 0; d < PyArray_NDIM(a); ++d) {
        if (PyArray_DIM(a, d) == 0) return;
        const Py_ssize_t reach = (PyArray_DIM(a, d) - 1) * PyArray_STRIDE(a, d);
        (reach < 0 ? low : high) += reach;
    }
    lo += low, hi += high;
}

// Whether the elements of `v` still lie in the memory of every array it is a
// view of. Caller code may resize an owner in place (NumPy's refcheck=False),
// which frees the memory under the view while the view's own pointer stays.
// Other owners (bytes, buffers) cannot be resized while an array holds them.
bool memory_held(PyObject* v) {
    if (!PyArray_Check(v)) return true;
    const char *lo, *hi;
    extent(reinterpret_cast<PyArrayObject*>(v), lo, hi);
    if (lo == hi) return true;
    for (PyObject* base = PyArray_BASE(reinterpret_cast<PyArrayObject*>(v)); base && PyArray_Check(base);
         base = PyArray_BASE(reinterpret_cast<PyArrayObject*>(base))) {
        const char *base_lo, *base_hi;
        extent(reinterpret_cast<PyArrayObject*>(base), base_lo, base_hi);
        if (lo < base_lo || hi > base_hi) return false;
    }
    return true;
}

int pass_type(const Layout& r, const Layout& f) {
    if (r.type < 0 || f.type < 0) return -1;
    if (r.type == NPY_FLOAT || f.type == NPY_FLOAT)
        return r.type == f.type ? NPY_FLOAT : -1;
    return NPY_DOUBLE;  // float64 or integer, each
}

Element element(const Layout& v) {
    if (v.type == NPY_DOUBLE) return Element::f64;
    PyArray_Descr* descr = PyArray_DescrFromType(v.type);
    const Py_ssize_t size = descr ? PyDataType_ELSIZE(descr) : 8;
    const bool is_signed = PyTypeNum_ISSIGNED(v.type);
    Py_XDECREF(descr);
    switch (size) {
        case 1: return is_signed ? Element::i8 : Element::u8;
        case 2: return is_signed ? Element::i16 : Element::u16;
        case 4: return is_signed ? Element::i32 : Element::u32;
        default: return is_signed ? Element::i64 : Element::u64;
    }
}

Strided strided(const Layout& v) { return {v.data, v.stride}; }

Typed typed(const Layout& v) { return {strided(v), element(v)}; }

// The sums of `which`, a pass of `type` over `r` and `f`.
void sums_of(int type, const Layout& r, const Layout& f, Py_ssize_t n, unsigned which,
             PassSums& out) {
    if (type == NPY_FLOAT) sum_pass<float>(strided(r), strided(f), n, which, out);
    else if (r.type == NPY_DOUBLE && f.type == NPY_DOUBLE)
        sum_pass<double>(strided(r), strided(f), n, which, out);
    else sum_pass_converted(typed(r), typed(f), n, which, out);
}

double deviations_of(int type, const Layout& r, Py_ssize_t n, double mean) {
    if (type == NPY_FLOAT) return sum_deviations<float>(strided(r), n, float(mean));
    if (r.type == NPY_DOUBLE) return sum_deviations<double>(strided(r), n, mean);
    return sum_deviations_converted(typed(r), n, mean);
}

bool canary_known(int type, Py_ssize_t n);

}  // namespace

int pass_type(PyObject* real, PyObject* fore) {
    const Layout r = layout(real), f = layout(fore);
    const int type = pass_type(r, f);
    if (type < 0 || vector_size(real) != vector_size(fore) || vector_size(real) == 0) return -1;
    return type;
}

void Fused::start(PyObject* real, PyObject* fore, bool own_zeros, PyObject* names) {
    real_ = real, fore_ = fore, names_ = names;
    if (!own_zeros || !reductions_own()) return;
    const int type = pass_type(real, fore);
    if (type < 0 || !canary_known(type, vector_size(real))) return;
    real_at_ = layout(real), fore_at_ = layout(fore), n_ = vector_size(real);
    type_ = type;
}

void Fused::rebind(PyObject* real, PyObject* fore) {
    real_ = real, fore_ = fore;
    if (!on()) return;
    if (pass_type(real, fore) != type_ || vector_size(real) != n_) return off();
    real_at_ = layout(real), fore_at_ = layout(fore);
}

// The vectors as the pass saw them, and after caller code, their memory still
// theirs and NumPy's reductions still its own; else the path is off for the
// rest of the call.
bool Fused::current() {
    if (!on()) return false;
    if (layout(real_) != real_at_ || layout(fore_) != fore_at_ || vector_size(real_) != n_ ||
        vector_size(fore_) != n_ ||
        (recheck_ && (!memory_held(real_) || !memory_held(fore_) || !reductions_own()))) {
        off();
        return false;
    }
    recheck_ = false;
    return true;
}

template <class Step>
std::optional<double> Fused::checked(Step step) {
    double value = 0;
    const bool clean = without_flags([&] {
        value = type_ == NPY_FLOAT ? double(step(float())) : double(step(double()));
    });
    if (clean && !std::isnan(value)) return value;
    off();
    return std::nullopt;
}

bool Fused::ensure(unsigned need, Py_ssize_t at) {
    if (!current()) return false;
    if ((have_ & need) == need) return true;
    const unsigned which = need | sums_needed(names_, at);
    PassSums sums;
    const int type = type_;
    const Layout r = real_at_, f = fore_at_;
    const Py_ssize_t n = n_;
    const bool clean = pass_without_flags(n, [&] { sums_of(type, r, f, n, which, sums); });
    // A NaN sum came from a NaN element, whose sign and payload the order of
    // the operands in each addition decides: the plain path's business.
    if (!clean || std::isnan(sums.abs_diff) || std::isnan(sums.sq_diff) ||
        std::isnan(sums.abs_ratio) || std::isnan(sums.real)) {
        off();
        return false;
    }
    abs_diff_ = sums.abs_diff, sq_diff_ = sums.sq_diff, abs_ratio_ = sums.abs_ratio,
    real_sum_ = sums.real;
    have_ = type == NPY_DOUBLE && (r.type != NPY_DOUBLE || f.type != NPY_DOUBLE)
                ? sums_taken(typed(r), typed(f), which)
                : which;
    return true;
}

std::optional<double> Fused::mean(unsigned sum, Py_ssize_t at) {
    if (!ensure(sum, at)) return std::nullopt;
    const double total = sum == kAbsDiff ? abs_diff_ : sum == kSqDiff ? sq_diff_ : abs_ratio_;
    const Py_ssize_t n = n_;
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
    if (!current()) return std::nullopt;
    if (sq_dev_) return sq_dev_;
    if (!ensure(kReal, at)) return std::nullopt;
    const Py_ssize_t n = n_;
    const std::optional<double> m =
        checked([&](auto t) { return mean_of(decltype(t)(real_sum_), n); });
    if (!m) return m;
    double total = 0;
    const int type = type_;
    const Layout r = real_at_;
    const bool clean = pass_without_flags(n, [&] { total = deviations_of(type, r, n, *m); });
    if (!clean || std::isnan(total)) {
        off();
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

bool Fused::store(PyObject* indValue, Py_ssize_t i, PyObject* index, double value) const {
    if (i < vector_size(indValue)) {
        store_double(indValue, i, value);
        return true;
    }
    Ref number = Ref::steal(PyFloat_FromDouble(value));
    return number && PyObject_SetItem(indValue, index, number.get()) == 0;
}

namespace {

Ref new_vector(int type, Py_ssize_t n) {
    Py_ssize_t dims[1] = {n};
    return Ref::steal(PyArray_SimpleNew(1, dims, type));
}

// Values in [2^-10, 2^11) of either sign: no sum, square or quotient of
// differences of these overflows or underflows, so that neither side raises a
// floating-point flag and NumPy reports nothing. Thirteen significant bits,
// so that a float32 holds them exactly; one step of the generator each.
void fill(int type, PyObject* values) {
    uint64_t seed = 0x9e3779b97f4a7c15u;
    char* data = PyArray_BYTES(reinterpret_cast<PyArrayObject*>(values));
    for (Py_ssize_t i = 0; i < vector_size(values); ++i) {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        const uint64_t mantissa = (seed >> 52) << 40;                 // 12 random bits
        const uint64_t scale = (((seed >> 24) & 0xffffu) * 21) >> 16;  // 0 to 20
        const uint64_t sign = (seed >> 23) & 1u;
        const uint64_t bits = (sign << 63) | ((1023 + scale - 10) << 52) | mantissa;
        double v;
        std::memcpy(&v, &bits, sizeof v);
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
    const Layout lr = layout(r), lf = layout(f);
    const unsigned all = kAbsDiff | kSqDiff | kAbsRatio | kReal;
    return without_flags([&] {
        sums_of(type, lr, lf, n, all, out.sums);
        out.mean = type == NPY_FLOAT ? mean_of(float(out.sums.real), n) : mean_of(out.sums.real, n);
        out.deviations = deviations_of(type, lr, n, numpy_mean);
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
// halving, and a pair of strided vectors (every other element) in each tier.
// The predictions are the true values one place on, views of the same memory.
// A case checks every measure's sums, or the sum and mean of its true values
// alone: the order of the additions depends on the size and layout, not on
// the values, and the elementwise steps round each element alone, so that a
// few cases of each tier check those. A call is checked on sizes no larger
// than its own, so that its first call costs no more than a pass or two over
// as many elements: a call of up to a block of 128 elements never halves, and
// the small tier covers it; a larger one takes the middle tier, and from past
// NumPy's buffer of 8192 elements on the tiers up to its size as well.
struct Case {
    Py_ssize_t n, step;
    bool sums_only;
};
constexpr Py_ssize_t kBlock = 128;
constexpr Py_ssize_t kBuffered = 8192 + 3;
constexpr Py_ssize_t kLargest = (Py_ssize_t{1} << 17) + 3;
constexpr Case kSmall[] = {{1, 1, true},   {7, 1, true},    {8, 1, true}, {9, 1, true},
                           {127, 1, true}, {128, 1, false}, {9, 2, false}};
constexpr Case kMiddle[] = {{129, 1, true}, {1000, 1, false}, {1000, 2, false}};
constexpr Case kBuffers[] = {{kBuffered, 1, true}};
constexpr Case kLarge[] = {{kLargest, 1, true}};

struct Tier {
    const Case* begin;
    const Case* end;
};
constexpr Tier kTiers[] = {{std::begin(kSmall), std::end(kSmall)},
                           {std::begin(kMiddle), std::end(kMiddle)},
                           {std::begin(kBuffers), std::end(kBuffers)},
                           {std::begin(kLarge), std::end(kLarge)}};
constexpr int kTierCount = int(std::size(kTiers));

// The last tier a call of n elements needs; above the small one, every tier
// from the middle one to it.
int tier_of(Py_ssize_t n) { return n <= kBlock ? 0 : n < kBuffered ? 1 : n < kLargest ? 2 : 3; }
int first_tier(int tier) { return tier == 0 ? 0 : 1; }

// Per pass type (double, float): the tiers that agreed, and whether one did not.
bool agreed[2][kTierCount] = {};
bool disagreed[2] = {};

Ref view(PyObject* values, Py_ssize_t start, const Case& c) {
    Ref from = Ref::steal(PyLong_FromSsize_t(start));
    Ref stop = from ? Ref::steal(PyLong_FromSsize_t(start + c.n * c.step)) : nullptr;
    Ref step = stop ? Ref::steal(PyLong_FromSsize_t(c.step)) : nullptr;
    Ref slice = step ? Ref::steal(PySlice_New(from.get(), stop.get(), step.get())) : nullptr;
    return slice ? Ref::steal(PyObject_GetItem(values, slice.get())) : nullptr;
}

// add.reduce and np.mean of `values` against the kernel's sum and mean:
// 1 when they agree, 0 when not, -1 with an exception.
int sums_agree(const NumpyOwn& own, int type, PyObject* values) {
    Ref total = call(own.add_reduce.get(), {values});
    const double numpy_sum = total ? PyFloat_AsDouble(total.get()) : 0.0;
    if (!total || PyErr_Occurred()) return -1;
    Ref m = call(own.mean.get(), {values});
    const double numpy_mean = m ? PyFloat_AsDouble(m.get()) : 0.0;
    if (!m || PyErr_Occurred()) return -1;
    const Py_ssize_t n = vector_size(values);
    const Layout lv = layout(values);
    PassSums sums;
    double mean = 0;
    const bool clean = without_flags([&] {
        sums_of(type, lv, lv, n, kReal, sums);
        mean = type == NPY_FLOAT ? mean_of(float(sums.real), n) : mean_of(sums.real, n);
    });
    const double x[] = {numpy_sum, numpy_mean}, y[] = {sums.real, mean};
    return clean && std::memcmp(x, y, sizeof x) == 0;
}

// 1 when every case of the tier agrees, 0 when one does not, -1 with an exception.
int tier_agrees(int type, const Tier& tier) {
    const NumpyOwn* own = numpy_own();
    Py_ssize_t longest = 0, span = 0;
    for (const Case* c = tier.begin; c != tier.end; ++c) {
        if (!c->sums_only) longest = std::max(longest, c->n);
        span = std::max(span, c->n * c->step + (c->sums_only ? 0 : 1));
    }
    Ref values = new_vector(type, span);
    Ref scratch = values && longest ? new_vector(type, longest) : nullptr;
    if (!values || (longest && !scratch)) return -1;
    fill(type, values.get());
    for (const Case* c = tier.begin; c != tier.end; ++c) {
        Ref r = view(values.get(), 0, *c);
        if (r && c->sums_only) {
            const int agree = sums_agree(*own, type, r.get());
            if (agree <= 0) return agree;
            continue;
        }
        Ref f = r ? view(values.get(), 1, *c) : nullptr;
        NumpySums numpy, fused;
        if (!f || !numpy_sums(*own, r.get(), f.get(), scratch.get(), numpy)) return -1;
        if (!fused_sums(type, r.get(), f.get(), numpy.mean, fused) || !same_bits(numpy, fused))
            return 0;
    }
    return 1;
}

bool canary_known(int type, Py_ssize_t n) {
    const int t = type == NPY_FLOAT, last = tier_of(n);
    if (disagreed[t]) return false;
    for (int tier = first_tier(last); tier <= last; ++tier)
        if (!agreed[t][tier]) return false;
    return true;
}

}  // namespace

int self_check(int type, Py_ssize_t n) {
    const int t = type == NPY_FLOAT, last = tier_of(n);
    if (disagreed[t] || !numpy_own()) return 0;
    for (int tier = first_tier(last); tier <= last; ++tier) {
        if (agreed[t][tier]) continue;
        const int result = tier_agrees(type, kTiers[tier]);
        if (result < 0) return -1;
        if (result == 0) {
            disagreed[t] = true;
            return 0;
        }
        agreed[t][tier] = true;
    }
    return 1;
}

}  // namespace corvanta::metrics
