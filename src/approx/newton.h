// A primal Newton method for the linear model of the squared
// epsilon-insensitive loss, over features held a chunk at a time:
//   min_w 0.5 |w|^2 + C * sum_i max(0, |y_i - w.z_i| - epsilon)^2
// where z_i ends in a constant 1, so that the intercept is the last weight
// and is regularised with the others, as liblinear's primal solver does for
// LinearSVR(intercept_scaling=1).
#pragma once

#include <Python.h>

#include <cstddef>
#include <memory>

#include "../capi/ref.h"
#include "features.h"

namespace corvanta::approx {

struct Problem {
    double C, epsilon;
    double tol;     // stop when |gradient| <= tol * |gradient at w = 0|, and the
                    // Newton step promises a share of the objective of 1e-6 at most
    long max_iter;  // Newton steps at most
};

struct Solution {
    Ref w;  // float64 vector of F.columns() weights, the intercept last
    long iterations = 0;
};

// What the fits on one Features have in common at their start, for the
// candidates of a search that differ in C alone. Opaque: only the solver
// reads and fills what it keeps.
struct Starts {
    Starts();
    ~Starts();
    Starts(const Starts&) = delete;
    Starts& operator=(const Starts&) = delete;
    struct Kept;
    std::unique_ptr<Kept> kept;
};

// The most epsilons whose start Starts keeps.
inline constexpr std::size_t kStartsKept = 8;

// y: the C-contiguous float64 targets, one per sample of F. `starts`, when
// given, must belong to these F alone.
bool solve(Features& F, PyObject* y, const Problem& P, Solution& out, Starts* starts = nullptr);

}  // namespace corvanta::approx
