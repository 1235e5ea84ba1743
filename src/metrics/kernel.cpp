#include "kernel.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

// Built without contraction into fused multiply-adds and without fast-math
// (see CMakeLists.txt): each operation rounds once, as in NumPy's loops.

namespace corvanta::metrics {
namespace {

using std::ptrdiff_t;

// NumPy's pairwise summation: below 8 elements one running sum from -0; up to
// a block of 128, eight accumulators over the leading multiple of 8, combined
// as ((0+1)+(2+3))+((4+5)+(6+7)), then the rest one by one; above it the two
// halves, split at a multiple of 8, each summed so and then added. K sums of
// one length share the recursion, each in its own accumulators.
template <class T, int K, class Elem>
void pairwise(const Elem& elem, ptrdiff_t start, ptrdiff_t n, T res[K]) {
    T v[K];
    if (n < 8) {
        for (int k = 0; k < K; ++k) res[k] = T(-0.0);
        for (ptrdiff_t i = 0; i < n; ++i) {
            elem(start + i, v);
            for (int k = 0; k < K; ++k) res[k] += v[k];
        }
        return;
    }
    if (n <= 128) {
        T r[K][8];
        for (int j = 0; j < 8; ++j) {
            elem(start + j, v);
            for (int k = 0; k < K; ++k) r[k][j] = v[k];
        }
        ptrdiff_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) {
                elem(start + i + j, v);
                for (int k = 0; k < K; ++k) r[k][j] += v[k];
            }
        for (int k = 0; k < K; ++k)
            res[k] = ((r[k][0] + r[k][1]) + (r[k][2] + r[k][3])) +
                     ((r[k][4] + r[k][5]) + (r[k][6] + r[k][7]));
        for (; i < n; ++i) {
            elem(start + i, v);
            for (int k = 0; k < K; ++k) res[k] += v[k];
        }
        return;
    }
    ptrdiff_t n2 = n / 2;
    n2 -= n2 % 8;
    T left[K], right[K];
    pairwise<T, K>(elem, start, n2, left);
    pairwise<T, K>(elem, start + n2, n - n2, right);
    for (int k = 0; k < K; ++k) res[k] = left[k] + right[k];
}

// add.reduce starts from the identity 0 and adds the pairwise sum of all elements.
template <class T, int K, class Elem>
void reduce(const Elem& elem, ptrdiff_t n, T res[K]) {
    pairwise<T, K>(elem, 0, n, res);
    for (int k = 0; k < K; ++k) res[k] = T(0) + res[k];
}

// An integer as float64, rounded to nearest as the cast rounds it. Without
// AVX-512 a 64-bit or unsigned 32-bit cast is one element at a time; these
// put integer bits into the significands of doubles whose values are exact,
// and round only in the last addition, so that a loop of them runs in vector
// registers.
double from_bits(uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

constexpr uint64_t k2p52 = 0x4330000000000000u, k2p84 = 0x4530000000000000u;

template <class S>
double to_double(S x) {
    if constexpr (std::is_same_v<S, uint32_t>) {
        return from_bits(k2p52 | x) - 0x1p52;  // 2^52 + x, exact
    } else if constexpr (std::is_same_v<S, uint64_t>) {
        // (2^84 + hi·2^32) - (2^84 + 2^52) is exact; + (2^52 + lo) rounds once.
        return (from_bits(k2p84 | (x >> 32)) - (0x1p84 + 0x1p52)) +
               from_bits(k2p52 | (x & 0xffffffffu));
    } else if constexpr (std::is_same_v<S, int64_t>) {
        // The same for x + 2^63, whose high half is hi + 2^31.
        const uint64_t u = uint64_t(x) ^ (uint64_t{1} << 63);
        return (from_bits(k2p84 | (u >> 32)) - (0x1p84 + 0x1p63 + 0x1p52)) +
               from_bits(k2p52 | (u & 0xffffffffu));
    } else {
        return static_cast<double>(x);
    }
}

// Elements of type S read as T: a float as it is, an integer as float64 (in
// a loop of several sums the conversion overlaps the arithmetic).
template <class T, bool Contiguous, class S = T>
struct Reader {
    Strided v;
    T operator[](ptrdiff_t i) const {
        const ptrdiff_t step = Contiguous ? ptrdiff_t(sizeof(S)) : v.stride;
        const S x = *reinterpret_cast<const S*>(v.data + i * step);
        if constexpr (std::is_same_v<S, uint64_t>) return to_double(x);  // the cast branches
        else return static_cast<T>(x);
    }
};

constexpr int bits(unsigned w) {
    return (w & 1) + ((w >> 1) & 1) + ((w >> 2) & 1) + ((w >> 3) & 1);
}

// The elements of the sums in `W`, in the order of the Sum bits.
template <class T, unsigned W, bool Contiguous, class SR = T, class SF = T>
struct Elements {
    Reader<T, Contiguous, SR> real;
    Reader<T, Contiguous, SF> fore;
    void operator()(ptrdiff_t i, T* out) const {
        const T r = real[i];
        const T d = r - fore[i];
        int k = 0;
        if constexpr (W & kAbsDiff) out[k++] = std::fabs(d);
        if constexpr (W & kSqDiff) out[k++] = d * d;
        if constexpr (W & kAbsRatio) out[k++] = std::fabs(d / r);
        if constexpr (W & kReal) out[k++] = r;
        (void)k;
    }
};

// The K sums of `W`, in the order of the Sum bits, into `out`.
template <unsigned W, class T>
void assign(const T* res, PassSums& out) {
    int k = 0;
    if constexpr (W & kAbsDiff) out.abs_diff = res[k++];
    if constexpr (W & kSqDiff) out.sq_diff = res[k++];
    if constexpr (W & kAbsRatio) out.abs_ratio = res[k++];
    if constexpr (W & kReal) out.real = res[k++];
    (void)k;
}

template <class T, unsigned W, bool Contiguous, class SR, class SF>
void pass_of(Strided real, Strided fore, ptrdiff_t n, PassSums& out) {
    constexpr int K = bits(W);
    if constexpr (K > 0) {
        T res[K];
        reduce<T, K>(Elements<T, W, Contiguous, SR, SF>{{real}, {fore}}, n, res);
        assign<W>(res, out);
    }
}

template <class T, bool Contiguous, class SR, class SF, unsigned... W>
void dispatch(unsigned which, Strided real, Strided fore, ptrdiff_t n, PassSums& out,
              std::integer_sequence<unsigned, W...>) {
    ((which == W ? pass_of<T, W, Contiguous, SR, SF>(real, fore, n, out) : void()), ...);
}

// A pass over elements of types SR and SF, read as T.
template <class T, class SR = T, class SF = T>
void direct_pass(Strided real, Strided fore, ptrdiff_t n, unsigned which, PassSums& out) {
    const auto masks = std::make_integer_sequence<unsigned, 16>{};
    if (real.stride == ptrdiff_t(sizeof(SR)) && fore.stride == ptrdiff_t(sizeof(SF)))
        dispatch<T, true, SR, SF>(which & 15u, real, fore, n, out, masks);
    else
        dispatch<T, false, SR, SF>(which & 15u, real, fore, n, out, masks);
}

template <class T, bool Contiguous, class S = T>
struct Deviations {
    Reader<T, Contiguous, S> real;
    T mean;
    void operator()(ptrdiff_t i, T* out) const {
        const T e = real[i] - mean;
        out[0] = e * e;
    }
};

// The converted path. The pairwise scheme splits a vector down to blocks of at
// most 128 elements and adds each block from its first element to its last:
// a block converted into a float64 buffer and summed there is summed as the
// same elements of a float64 copy would be.
constexpr ptrdiff_t kBlock = 128;

// Elements [start, start + n) of `v`, of type S, as float64.
template <class S>
void load(Strided v, ptrdiff_t start, ptrdiff_t n, double* out) {
    const char* p = v.data + start * v.stride;
    if (v.stride == ptrdiff_t(sizeof(S)))
        for (ptrdiff_t i = 0; i < n; ++i) out[i] = to_double(reinterpret_cast<const S*>(p)[i]);
    else
        for (ptrdiff_t i = 0; i < n; ++i)
            out[i] = to_double(*reinterpret_cast<const S*>(p + i * v.stride));
}

using Loader = void (*)(Strided, ptrdiff_t, ptrdiff_t, double*);

Loader loader(Element type) {
    switch (type) {
        case Element::i8: return load<int8_t>;
        case Element::i16: return load<int16_t>;
        case Element::i32: return load<int32_t>;
        case Element::i64: return load<int64_t>;
        case Element::u8: return load<uint8_t>;
        case Element::u16: return load<uint16_t>;
        case Element::u32: return load<uint32_t>;
        case Element::u64: return load<uint64_t>;
        case Element::f64: break;
    }
    return load<double>;
}

// A contiguous float64 operand is read where it is; null for one that needs a buffer.
const double* in_place(Typed v, ptrdiff_t start) {
    if (v.type != Element::f64 || v.v.stride != ptrdiff_t(sizeof(double))) return nullptr;
    return reinterpret_cast<const double*>(v.v.data) + start;
}

Strided buffer(const double* b) { return {reinterpret_cast<const char*>(b), sizeof(double)}; }

// pairwise<double, K> with the blocks handed to `block(start, n, res)`.
template <int K, class Block>
void pairwise_blocks(const Block& block, ptrdiff_t start, ptrdiff_t n, double res[K]) {
    if (n <= kBlock) {
        block(start, n, res);
        return;
    }
    ptrdiff_t n2 = n / 2;
    n2 -= n2 % 8;
    double left[K], right[K];
    pairwise_blocks<K>(block, start, n2, left);
    pairwise_blocks<K>(block, start + n2, n - n2, right);
    for (int k = 0; k < K; ++k) res[k] = left[k] + right[k];
}

template <int K, class Block>
void reduce_blocks(const Block& block, ptrdiff_t n, double res[K]) {
    pairwise_blocks<K>(block, 0, n, res);
    for (int k = 0; k < K; ++k) res[k] = 0.0 + res[k];
}

template <unsigned W>
void converted_pass_of(Typed real, Typed fore, ptrdiff_t n, PassSums& out) {
    constexpr int K = bits(W);
    if constexpr (K > 0) {
        const Loader load_real = loader(real.type), load_fore = loader(fore.type);
        auto block = [&](ptrdiff_t start, ptrdiff_t m, double* res) {
            double r[kBlock], f[kBlock];
            const double* rs = in_place(real, start);
            const double* fs = in_place(fore, start);
            if (!rs) {
                load_real(real.v, start, m, r);
                rs = r;
            }
            if (!fs) {
                load_fore(fore.v, start, m, f);
                fs = f;
            }
            pairwise<double, K>(Elements<double, W, true>{{buffer(rs)}, {buffer(fs)}}, 0, m,
                                res);
        };
        double res[K];
        reduce_blocks<K>(block, n, res);
        assign<W>(res, out);
    }
}

template <unsigned... W>
void dispatch_converted(unsigned which, Typed real, Typed fore, ptrdiff_t n, PassSums& out,
                        std::integer_sequence<unsigned, W...>) {
    ((which == W ? converted_pass_of<W>(real, fore, n, out) : void()), ...);
}

// The sums that a pass over two integer vectors takes for `which`.
constexpr unsigned kIntegerSums = kAbsDiff | kSqDiff | kReal;
unsigned integer_sums(unsigned which) { return which & kAbsRatio ? 15u : kIntegerSums; }

template <bool Contiguous, class SR, class SF>
void integer_pass(Strided real, Strided fore, ptrdiff_t n, unsigned which, PassSums& out) {
    if (which & kAbsRatio) pass_of<double, 15, Contiguous, SR, SF>(real, fore, n, out);
    else pass_of<double, kIntegerSums, Contiguous, SR, SF>(real, fore, n, out);
}

// Two vectors of integer types SR and SF; strided ones of two types go
// through the buffers of the mixed path, which takes fewer instantiations.
// False when it left them to that path.
template <class SR, class SF>
bool integer_pass(Strided real, Strided fore, ptrdiff_t n, unsigned which, PassSums& out) {
    if (real.stride == ptrdiff_t(sizeof(SR)) && fore.stride == ptrdiff_t(sizeof(SF)))
        integer_pass<true, SR, SF>(real, fore, n, which, out);
    else if constexpr (std::is_same_v<SR, SF>)
        integer_pass<false, SR, SF>(real, fore, n, which, out);
    else
        return false;
    return true;
}

template <class S>
double integer_deviations(Strided real, ptrdiff_t n, double mean) {
    double res[1];
    if (real.stride == ptrdiff_t(sizeof(S)))
        reduce<double, 1>(Deviations<double, true, S>{{real}, mean}, n, res);
    else
        reduce<double, 1>(Deviations<double, false, S>{{real}, mean}, n, res);
    return res[0];
}

// Calls `f.template operator()<S>()` with S the integer type of `type`.
template <class F>
auto with_integer(Element type, F f) {
    switch (type) {
        case Element::i8: return f.template operator()<int8_t>();
        case Element::i16: return f.template operator()<int16_t>();
        case Element::i32: return f.template operator()<int32_t>();
        case Element::u8: return f.template operator()<uint8_t>();
        case Element::u16: return f.template operator()<uint16_t>();
        case Element::u32: return f.template operator()<uint32_t>();
        case Element::u64: return f.template operator()<uint64_t>();
        case Element::i64:
        case Element::f64: break;
    }
    return f.template operator()<int64_t>();
}

bool both_integers(Typed real, Typed fore) {
    return real.type != Element::f64 && fore.type != Element::f64;
}

}  // namespace

unsigned sums_taken(Typed real, Typed fore, unsigned which) {
    return both_integers(real, fore) ? integer_sums(which) : which;
}

// Converting as it reads overlaps the conversion with the arithmetic: two
// contiguous integer vectors of any types, or int64 (NumPy's default) beside
// float64. Any other mix goes through a buffer, which takes fewer instantiations.
void sum_pass_converted(Typed real, Typed fore, ptrdiff_t n, unsigned which, PassSums& out) {
    using Int = int64_t;
    if (both_integers(real, fore)) {
        const bool done = with_integer(real.type, [&]<class SR>() {
            return with_integer(fore.type, [&]<class SF>() {
                return integer_pass<SR, SF>(real.v, fore.v, n, which, out);
            });
        });
        if (done) return;
        which = integer_sums(which);
    }
    if (real.type == Element::i64 && fore.type == Element::f64)
        return direct_pass<double, Int, double>(real.v, fore.v, n, which, out);
    if (real.type == Element::f64 && fore.type == Element::i64)
        return direct_pass<double, double, Int>(real.v, fore.v, n, which, out);
    dispatch_converted(which & 15u, real, fore, n, out,
                       std::make_integer_sequence<unsigned, 16>{});
}

double sum_deviations_converted(Typed real, ptrdiff_t n, double mean) {
    if (real.type != Element::f64)
        return with_integer(real.type,
                            [&]<class S>() { return integer_deviations<S>(real.v, n, mean); });
    const Loader load_real = loader(real.type);
    auto block = [&](ptrdiff_t start, ptrdiff_t m, double* res) {
        double r[kBlock];
        load_real(real.v, start, m, r);
        pairwise<double, 1>(Deviations<double, true>{{buffer(r)}, mean}, 0, m, res);
    };
    double res[1];
    reduce_blocks<1>(block, n, res);
    return res[0];
}

template <class T>
void sum_pass(Strided real, Strided fore, ptrdiff_t n, unsigned which, PassSums& out) {
    direct_pass<T>(real, fore, n, which, out);
}

template <class T>
double sum_deviations(Strided real, ptrdiff_t n, T mean) {
    T res[1];
    if (real.stride == ptrdiff_t(sizeof(T)))
        reduce<T, 1>(Deviations<T, true>{{real}, mean}, n, res);
    else
        reduce<T, 1>(Deviations<T, false>{{real}, mean}, n, res);
    return res[0];
}

// np.mean divides the sum by the count as an intp, which promotes float32 to
// float64, and rounds the quotient back to the sum's type.
template <class T>
T mean_of(T sum, ptrdiff_t n) {
    return static_cast<T>(static_cast<double>(sum) / static_cast<double>(n));
}

template <class T>
T root(T mean) {
    return std::sqrt(mean);
}

template <class T>
T percent(T mean) {
    return mean * T(100);
}

template <class T>
T one_minus_ratio(T res, T tot) {
    return T(1) - res / tot;
}

#define CORVANTA_KERNEL(T)                                                         \
    template void sum_pass<T>(Strided, Strided, ptrdiff_t, unsigned, PassSums&);   \
    template double sum_deviations<T>(Strided, ptrdiff_t, T);                      \
    template T mean_of<T>(T, ptrdiff_t);                                           \
    template T root<T>(T);                                                         \
    template T percent<T>(T);                                                      \
    template T one_minus_ratio<T>(T, T);
CORVANTA_KERNEL(float)
CORVANTA_KERNEL(double)
#undef CORVANTA_KERNEL

}  // namespace corvanta::metrics
