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

// 64-bit integers known to fit int32, read as their low 32 bits: converted
// as int32 is, with one vector instruction for two elements.
struct Narrow64 {};

// Elements of type S read as T: a float as it is, an integer as float64 (in
// a loop of several sums the conversion overlaps the arithmetic).
template <class T, bool Contiguous, class S = T>
struct Reader {
    using Stored = std::conditional_t<std::is_same_v<S, Narrow64>, uint64_t, S>;
    Strided v;
    T operator[](ptrdiff_t i) const {
        const ptrdiff_t step = Contiguous ? ptrdiff_t(sizeof(Stored)) : v.stride;
        const Stored x = *reinterpret_cast<const Stored*>(v.data + i * step);
        if constexpr (std::is_same_v<S, Narrow64>) return static_cast<T>(int32_t(x));
        else if constexpr (std::is_same_v<S, uint64_t>) return to_double(x);  // the cast branches
        else return static_cast<T>(x);
    }
};

// Where a Reader of S finds the contiguous elements from `p` on.
template <class S>
Strided contiguous(const void* p) {
    using Stored = typename Reader<double, true, S>::Stored;
    return {static_cast<const char*>(p), ptrdiff_t(sizeof(Stored))};
}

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
// a block converted into a buffer and summed there is summed as the same
// elements of a float64 copy would be.
constexpr ptrdiff_t kBlock = 128;

// The element at `i` of a vector of S.
template <class S>
S at(Strided v, ptrdiff_t i) {
    return *reinterpret_cast<const S*>(v.data + i * v.stride);
}

template <class S>
constexpr bool kWide = std::is_same_v<S, uint64_t> || std::is_same_v<S, int64_t>;

// A 64-bit integer below 2^52 in magnitude (uint64 under 2^52, int64 in
// [-2^51, 2^51)) fits the significand of a double between 2^52 and 2^53
// whole: one integer operation and one subtraction, exact.
template <class S>
double short_to_double(S x) {
    if constexpr (std::is_same_v<S, uint64_t>) return from_bits(k2p52 | x) - 0x1p52;
    else return from_bits(uint64_t(x) + (k2p52 | uint64_t{1} << 51)) - (0x1p52 + 0x1p51);
}

// The OR of x + bias over n contiguous integers, in S's own width and four
// accumulators: one chain would bind the loop to the latency of its OR.
template <class S>
std::make_unsigned_t<S> any_bits(const S* s, ptrdiff_t n, std::make_unsigned_t<S> bias) {
    using U = std::make_unsigned_t<S>;
    U any[4] = {};
    ptrdiff_t i = 0;
    for (; i + 4 <= n; i += 4)
        for (int j = 0; j < 4; ++j) any[j] |= U(U(s[i + j]) + bias);
    for (; i < n; ++i) any[0] |= U(U(s[i]) + bias);
    return (any[0] | any[1]) | (any[2] | any[3]);
}

// Whether (x + bias) >> shift is 0 for each of n contiguous integers. A first
// element that does not fit ends the test at once: a block of values that
// mostly do not fit costs next to nothing.
template <class S>
bool fits(const S* s, ptrdiff_t n, std::make_unsigned_t<S> bias, int shift) {
    using U = std::make_unsigned_t<S>;
    return n > 0 && U(U(s[0]) + bias) >> shift == 0 && any_bits(s, n, bias) >> shift == 0;
}

// Elements [start, start + n) of `v`, of type S, copied into `out` as its
// type D, each seen by `note` first.
template <class S, class D, class Note>
void copy_as(Strided v, ptrdiff_t start, ptrdiff_t n, D* out, Note note) {
    const Strided b{v.data + start * v.stride, v.stride};
    auto copy = [&](auto element) {
        for (ptrdiff_t i = 0; i < n; ++i) {
            const S x = element(i);
            note(x);
            out[i] = D(x);
        }
    };
    if (v.stride == ptrdiff_t(sizeof(S)))
        copy([&](ptrdiff_t i) { return reinterpret_cast<const S*>(b.data)[i]; });
    else
        copy([&](ptrdiff_t i) { return at<S>(b, i); });
}

// Elements [start, start + n) of `v`, of type S, as float64. A contiguous
// block of 64-bit integers takes the short form when an OR over it says that
// its values allow; tested first, as the short form of a larger value may be
// a NaN whose subtraction raises a flag.
template <class S>
void load(Strided v, ptrdiff_t start, ptrdiff_t n, double* out) {
    const Strided b{v.data + start * v.stride, v.stride};
    if (v.stride != ptrdiff_t(sizeof(S))) {
        for (ptrdiff_t i = 0; i < n; ++i) out[i] = to_double(at<S>(b, i));
        return;
    }
    const S* s = reinterpret_cast<const S*>(b.data);
    if constexpr (kWide<S>) {
        constexpr uint64_t bias = std::is_same_v<S, int64_t> ? uint64_t{1} << 51 : 0;
        if (fits(s, n, bias, 52)) {
            for (ptrdiff_t i = 0; i < n; ++i) out[i] = short_to_double(s[i]);
            return;
        }
    }
    for (ptrdiff_t i = 0; i < n; ++i) out[i] = to_double(s[i]);
}

using Loader = void (*)(Strided, ptrdiff_t, ptrdiff_t, double*);

// How a pass reads a block of integers: as int32, which it converts to float64
// with one vector instruction per two elements; as 64-bit integers that fit
// int32, in place, read as their low halves; or as int64, whose cast is exact
// for any value and, one element at a time, overlaps the arithmetic.
enum class Form { int32, narrow64, int64 };

struct Ints {
    const void* data = nullptr;  // null: the block's values do not fit the form
    Form form = Form::int32;
};

// Elements [start, start + n) of an integer vector `v` of type S as int32.
// A contiguous vector of 32 or 64 bits is read where it stands once an OR over
// the block says that its values fit; any other is copied into `out`, with the
// same test for the types that need one.
template <class S>
Ints int32s_of(Strided v, ptrdiff_t start, ptrdiff_t n, int32_t* out) {
    const Strided b{v.data + start * v.stride, v.stride};
    // An unsigned value fits below 2^31, a signed 64-bit one moved up by 2^31 below 2^32.
    constexpr bool tested = sizeof(S) == 8 || std::is_same_v<S, uint32_t>;
    constexpr uint64_t bias = std::is_signed_v<S> && tested ? uint64_t{1} << 31 : 0;
    constexpr int shift = std::is_signed_v<S> ? 32 : 31;
    if (v.stride == ptrdiff_t(sizeof(S)) && sizeof(S) >= 4) {
        const S* s = reinterpret_cast<const S*>(b.data);
        if (tested && !fits(s, n, std::make_unsigned_t<S>(bias), shift)) return {};
        return {s, sizeof(S) == 8 ? Form::narrow64 : Form::int32};
    }
    uint64_t any = 0;
    copy_as<S>(v, start, n, out, [&](S x) {
        if constexpr (tested) any |= uint64_t(x) + bias;
    });
    if (tested && any >> shift != 0) return {};
    return {out, Form::int32};
}

// The same as int64: a contiguous int64 vector, or a uint64 one below 2^63,
// is read where it stands; any other is copied (uint64 with the same test).
template <class S>
Ints int64s_of(Strided v, ptrdiff_t start, ptrdiff_t n, int64_t* out) {
    constexpr bool tested = std::is_same_v<S, uint64_t>;
    if (v.stride == ptrdiff_t(sizeof(S)) && sizeof(S) == 8) {
        const S* s = reinterpret_cast<const S*>(v.data) + start;
        if (tested && !fits(s, n, 0, 63)) return {};
        return {s, Form::int64};
    }
    uint64_t any = 0;
    copy_as<S>(v, start, n, out, [&](S x) {
        if constexpr (tested) any |= uint64_t(x);
    });
    if (tested && any >> 63 != 0) return {};
    return {out, Form::int64};
}

// Calls `f.template operator()<S>()` with S the element type of `type`.
template <class F>
auto with_element(Element type, F f) {
    switch (type) {
        case Element::i8: return f.template operator()<int8_t>();
        case Element::i16: return f.template operator()<int16_t>();
        case Element::i32: return f.template operator()<int32_t>();
        case Element::i64: return f.template operator()<int64_t>();
        case Element::u8: return f.template operator()<uint8_t>();
        case Element::u16: return f.template operator()<uint16_t>();
        case Element::u32: return f.template operator()<uint32_t>();
        case Element::u64: return f.template operator()<uint64_t>();
        case Element::f64: break;
    }
    return f.template operator()<double>();
}

// How a pass reads the blocks of one operand: as float64 (in place when it
// is a contiguous float64 vector, else through `load`) or, for an integer
// one, in one of the forms of Ints when the block's values fit it.
struct Operand {
    using Int32er = Ints (*)(Strided, ptrdiff_t, ptrdiff_t, int32_t*);
    using Int64er = Ints (*)(Strided, ptrdiff_t, ptrdiff_t, int64_t*);

    Typed v;
    bool wide;  // of 64-bit integers
    Loader loads;
    Int32er int32s = nullptr;
    Int64er int64s = nullptr;

    explicit Operand(Typed t)
        : v(t), wide(t.type == Element::i64 || t.type == Element::u64) {
        with_element(t.type, [&]<class S>() {
            loads = load<S>;
            if constexpr (!std::is_same_v<S, double>) {
                int32s = int32s_of<S>;
                int64s = int64s_of<S>;
            }
        });
    }

    const double* as_double(ptrdiff_t start, ptrdiff_t n, double* buffer) const {
        if (v.type == Element::f64 && v.v.stride == ptrdiff_t(sizeof(double)))
            return reinterpret_cast<const double*>(v.v.data) + start;
        loads(v.v, start, n, buffer);
        return buffer;
    }
    Ints as_int32(ptrdiff_t start, ptrdiff_t n, int32_t* buffer) const {
        return int32s ? int32s(v.v, start, n, buffer) : Ints{};
    }
    Ints as_int64(ptrdiff_t start, ptrdiff_t n, int64_t* buffer) const {
        return int64s ? int64s(v.v, start, n, buffer) : Ints{};
    }
    bool in_place_u64() const {
        return v.type == Element::u64 && v.v.stride == ptrdiff_t(sizeof(uint64_t));
    }
    const char* element(ptrdiff_t start) const { return v.v.data + start * v.v.stride; }
    // The first form that fits of int32 (for a narrower type) and int64.
    Ints as_ints(ptrdiff_t start, ptrdiff_t n, int32_t* b32, int64_t* b64) const {
        if (!wide)
            if (const Ints x = as_int32(start, n, b32); x.data) return x;
        return as_int64(start, n, b64);
    }
};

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

// The sums of `W` over m elements of two contiguous vectors of SR and SF.
template <unsigned W, class SR, class SF>
void block_sums(const void* real, const void* fore, ptrdiff_t m, double* res) {
    pairwise<double, bits(W)>(
        Elements<double, W, true, SR, SF>{{contiguous<SR>(real)}, {contiguous<SF>(fore)}}, 0, m,
        res);
}

// The sums of `W` over m elements of two blocks in the int32 forms.
template <unsigned W>
void block_sums(Ints real, Ints fore, ptrdiff_t m, double* res) {
    const bool r = real.form == Form::narrow64, f = fore.form == Form::narrow64;
    if (r && f) block_sums<W, Narrow64, Narrow64>(real.data, fore.data, m, res);
    else if (r) block_sums<W, Narrow64, int32_t>(real.data, fore.data, m, res);
    else if (f) block_sums<W, int32_t, Narrow64>(real.data, fore.data, m, res);
    else block_sums<W, int32_t, int32_t>(real.data, fore.data, m, res);
}

// The same of a block in an int32 form beside one of float64, in either order.
template <unsigned W>
void block_sums(Ints real, const double* fore, ptrdiff_t m, double* res) {
    if (real.form == Form::narrow64) block_sums<W, Narrow64, double>(real.data, fore, m, res);
    else block_sums<W, int32_t, double>(real.data, fore, m, res);
}

template <unsigned W>
void block_sums(const double* real, Ints fore, ptrdiff_t m, double* res) {
    if (fore.form == Form::narrow64) block_sums<W, double, Narrow64>(real, fore.data, m, res);
    else block_sums<W, double, int32_t>(real, fore.data, m, res);
}

// Calls `f.template operator()<S>()` with S the type a Reader reads `x` as.
template <class F>
void with_form(Ints x, F f) {
    switch (x.form) {
        case Form::int32: return f.template operator()<int32_t>();
        case Form::narrow64: return f.template operator()<Narrow64>();
        case Form::int64: return f.template operator()<int64_t>();
    }
}

// A pass over two vectors of which one at least is an integer one. A block
// of two integer operands is read in the int32 forms when both fit, else
// with int64 for the one that does not, else (a uint64 at or above 2^63)
// with float64 for it, or converted as read when both are such; an integer
// operand beside a float64 one as int32 (a narrower type) or int64; any
// other block as float64.
template <unsigned W, bool Integers>
void converted_pass_of(Typed real, Typed fore, ptrdiff_t n, PassSums& out) {
    constexpr int K = bits(W);
    if constexpr (K > 0) {
        const Operand r(real), f(fore);
        auto block = [&](ptrdiff_t start, ptrdiff_t m, double* res) {
            int32_t r_i32[kBlock], f_i32[kBlock];
            int64_t r_i64[kBlock], f_i64[kBlock];
            double r_f64[kBlock], f_f64[kBlock];
            if constexpr (Integers) {
                const Ints rs = r.as_int32(start, m, r_i32), fs = f.as_int32(start, m, f_i32);
                if (rs.data && fs.data) return block_sums<W>(rs, fs, m, res);
                // An operand that fits no int32 form is read as int64 where it
                // fits that; its partner as int32 values where they are (an
                // int64 copy of them costs more than it saves), else as int64.
                const Ints rl = rs.data ? rs : r.as_int64(start, m, r_i64);
                const Ints fl = fs.data ? fs : f.as_int64(start, m, f_i64);
                if (rl.data && fl.data) {
                    if (rl.form == Form::int32)
                        return block_sums<W, int32_t, int64_t>(rl.data, fl.data, m, res);
                    if (fl.form == Form::int32)
                        return block_sums<W, int64_t, int32_t>(rl.data, fl.data, m, res);
                    return block_sums<W, int64_t, int64_t>(rl.data, fl.data, m, res);
                }
                if (rs.data) return block_sums<W>(rs, f.as_double(start, m, f_f64), m, res);
                if (fs.data) return block_sums<W>(r.as_double(start, m, r_f64), fs, m, res);
                // Two uint64 blocks at or above 2^63, converted as read.
                if (r.in_place_u64() && f.in_place_u64())
                    return block_sums<W, uint64_t, uint64_t>(r.element(start), f.element(start),
                                                             m, res);
            } else if (const Ints rs = r.as_ints(start, m, r_i32, r_i64); rs.data) {
                const double* fs = f.as_double(start, m, f_f64);
                if (rs.form == Form::int32)
                    return block_sums<W, int32_t, double>(rs.data, fs, m, res);
                return block_sums<W, int64_t, double>(rs.data, fs, m, res);
            } else if (const Ints fs = f.as_ints(start, m, f_i32, f_i64); fs.data) {
                const double* rs = r.as_double(start, m, r_f64);
                if (fs.form == Form::int32)
                    return block_sums<W, double, int32_t>(rs, fs.data, m, res);
                return block_sums<W, double, int64_t>(rs, fs.data, m, res);
            }
            block_sums<W, double, double>(r.as_double(start, m, r_f64),
                                          f.as_double(start, m, f_f64), m, res);
        };
        double res[K];
        reduce_blocks<K>(block, n, res);
        assign<W>(res, out);
    }
}

// Σ(x - mean)² over m contiguous elements of S.
template <class S>
void deviation_block(const void* data, ptrdiff_t m, double mean, double* res) {
    pairwise<double, 1>(Deviations<double, true, S>{{contiguous<S>(data)}, mean}, 0, m, res);
}

template <unsigned... W>
void dispatch_converted(unsigned which, Typed real, Typed fore, ptrdiff_t n, PassSums& out,
                        std::integer_sequence<unsigned, W...>) {
    ((which == W ? converted_pass_of<W, false>(real, fore, n, out) : void()), ...);
}

// The sums that a pass over two integer vectors takes for `which`.
constexpr unsigned kIntegerSums = kAbsDiff | kSqDiff | kReal;
unsigned integer_sums(unsigned which) { return which & kAbsRatio ? 15u : kIntegerSums; }

bool both_integers(Typed real, Typed fore) {
    return real.type != Element::f64 && fore.type != Element::f64;
}

}  // namespace

unsigned sums_taken(Typed real, Typed fore, unsigned which) {
    return both_integers(real, fore) ? integer_sums(which) : which;
}

// int64 (NumPy's default) beside float64, or two contiguous int64 vectors,
// are converted as the pass reads them: the cast of one element at a time
// overlaps the arithmetic and costs less than testing the blocks of both
// operands for int32. Any other mix goes through the blocks of the converted path.
void sum_pass_converted(Typed real, Typed fore, ptrdiff_t n, unsigned which, PassSums& out) {
    using Int = int64_t;
    if (both_integers(real, fore)) {
        const bool all = integer_sums(which) == 15u;
        if (real.type == Element::i64 && fore.type == Element::i64 &&
            real.v.stride == ptrdiff_t(sizeof(Int)) && fore.v.stride == ptrdiff_t(sizeof(Int))) {
            if (all) pass_of<double, 15u, true, Int, Int>(real.v, fore.v, n, out);
            else pass_of<double, kIntegerSums, true, Int, Int>(real.v, fore.v, n, out);
        } else if (all) {
            converted_pass_of<15u, true>(real, fore, n, out);
        } else {
            converted_pass_of<kIntegerSums, true>(real, fore, n, out);
        }
        return;
    }
    if (real.type == Element::i64 && fore.type == Element::f64)
        return direct_pass<double, Int, double>(real.v, fore.v, n, which, out);
    if (real.type == Element::f64 && fore.type == Element::i64)
        return direct_pass<double, double, Int>(real.v, fore.v, n, which, out);
    dispatch_converted(which & 15u, real, fore, n, out,
                       std::make_integer_sequence<unsigned, 16>{});
}

// Σ(real - mean)² of an integer vector, a block at a time as int32 when it
// fits (a 64-bit block in place), else as int64: one sum of few operations,
// which a conversion one element at a time would bind.
double sum_deviations_converted(Typed real, ptrdiff_t n, double mean) {
    const Operand r(real);
    auto block = [&](ptrdiff_t start, ptrdiff_t m, double* res) {
        int32_t r_i32[kBlock];
        int64_t r_i64[kBlock];
        double r_f64[kBlock];
        Ints rs = r.as_int32(start, m, r_i32);
        if (!rs.data && r.in_place_u64())
            return deviation_block<uint64_t>(r.element(start), m, mean, res);
        if (!rs.data) rs = r.as_int64(start, m, r_i64);
        if (rs.data)
            with_form(rs, [&]<class S>() { deviation_block<S>(rs.data, m, mean, res); });
        else
            deviation_block<double>(r.as_double(start, m, r_f64), m, mean, res);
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
