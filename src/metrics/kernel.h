// The arithmetic of the fused path: the sums of the measures, each added in
// the order in which NumPy's add.reduce adds the elements of a contiguous
// temporary, and the scalar steps that turn them into measures. No Python
// object is touched here, so a pass may run without the interpreter lock.
#pragma once

#include <cstddef>

namespace corvanta::metrics {

// The sums of one pass over both vectors, with d = real - fore.
enum Sum : unsigned {
    kAbsDiff = 1,   // Σ|d|
    kSqDiff = 2,    // Σd²
    kAbsRatio = 4,  // Σ|d / real|
    kReal = 8,      // Σreal
};

// A vector of T: its first element and the distance between elements in bytes.
struct Strided {
    const char* data;
    std::ptrdiff_t stride;
};

// The sums of `which` over n elements, each in T; the others are left alone.
struct PassSums {
    double abs_diff = 0, sq_diff = 0, abs_ratio = 0, real = 0;
};

template <class T>
void sum_pass(Strided real, Strided fore, std::ptrdiff_t n, unsigned which, PassSums& out);

// Σ(real - mean)², in T.
template <class T>
double sum_deviations(Strided real, std::ptrdiff_t n, T mean);

// Elements that a pass reads as float64, each converted as NumPy's cast to
// float64 converts it (rounded to nearest), in the order of the additions.
enum class Element { f64, i8, i16, i32, i64, u8, u16, u32, u64 };

struct Typed {
    Strided v;
    Element type;
};

// sum_pass<double> and sum_deviations<double> of vectors of any Element type,
// bit for bit what they give on float64 copies, without the copies. For two
// integer vectors the pass takes more than `which` asks for: sums_taken says
// which it took.
void sum_pass_converted(Typed real, Typed fore, std::ptrdiff_t n, unsigned which, PassSums& out);
// Σ|d|, Σd² and Σreal of integers are finite and raise no flag: a pass over
// two integer vectors takes them all.
unsigned sums_taken(Typed real, Typed fore, unsigned which);
double sum_deviations_converted(Typed real, std::ptrdiff_t n, double mean);

// np.mean's division of a sum in T by the element count.
template <class T>
T mean_of(T sum, std::ptrdiff_t n);

// The scalar steps after the means: √mean, mean * 100 and 1 - res / tot.
template <class T>
T root(T mean);
template <class T>
T percent(T mean);
template <class T>
T one_minus_ratio(T res, T tot);

}  // namespace corvanta::metrics
