// The fused path of EvaRegEffect: the measures of exact float64 or float32
// vectors (integer ones read as float64) from sums taken in one pass over both
// (and one more for R2), without a temporary array, bit for bit what NumPy's
// functions give.
#pragma once

#include <Python.h>

#include <optional>

#include "../capi/constants.h"
#include "../capi/ref.h"

namespace corvanta::metrics {

// The five measure names.
extern const Text t_MAE, t_MSE, t_RMSE, t_MAPE, t_R2;

// Where a pass reads one vector: its first element, the distance between
// elements in bytes and the NumPy type number of its elements.
struct Layout {
    const char* data = nullptr;
    Py_ssize_t stride = 0;
    int type = -1;
    bool operator==(const Layout&) const = default;
};

// The type a pass adds in for these vectors: NPY_FLOAT for two float32 ones,
// NPY_DOUBLE for float64 and integer ones in any mix (plain code measures an
// integer vector as its float64 copy), else -1. Both of one nonzero size.
int pass_type(PyObject* real, PyObject* fore);

// The self-check of the pass type's sums for vectors of `n` elements, run at
// the first call that needs it: 1 when it agreed with NumPy, 0 when it did
// not (the type's path stays off), -1 with the exception that interrupted
// it (it runs NumPy's Python code; a later call checks again).
int self_check(int type, Py_ssize_t n);

class Fused {
public:
    // Off: every measure takes the plain path.
    Fused() = default;

    // On when pass_type suits both vectors, `own_zeros` (NumPy's own zeros made
    // indValue), the reductions are NumPy's own and the self-check for their
    // size agreed.
    void start(PyObject* real, PyObject* fore, bool own_zeros, PyObject* names);

    bool on() const { return type_ >= 0; }
    // The type the sums are added in while on.
    int type() const { return type_; }
    // Caller code may run: the data may change, the sums taken so far are
    // dropped and everything the pass relies on is checked again.
    void drop() {
        have_ = 0;
        sq_dev_.reset();
        recheck_ = true;
    }
    // The vectors are now `real` and `fore` (float64 copies of integer ones).
    void rebind(PyObject* real, PyObject* fore);

    // Each measure at list position `at`, or nullopt: then the plain path
    // computes it, and the rest of the call too (a pass or a step raised a
    // floating-point flag, gave a NaN whose bits the plain path decides, or
    // the vectors are no longer as the pass saw them).
    std::optional<double> mae(Py_ssize_t at);
    std::optional<double> mse(Py_ssize_t at);
    std::optional<double> rmse(Py_ssize_t at);
    std::optional<double> mape(Py_ssize_t at);
    // R2 in its three steps: SSres, SStot, and 1 - SSres / SStot.
    std::optional<double> ss_res(Py_ssize_t at);
    std::optional<double> ss_tot(Py_ssize_t at);
    std::optional<double> r2(double ss_res, double ss_tot);

    // indValue[i] = value, into the array NumPy's own zeros made; false with
    // NumPy's IndexError when the list grew past it (`index` is i).
    bool store(PyObject* indValue, Py_ssize_t i, PyObject* index, double value) const;

private:
    bool current();
    bool ensure(unsigned need, Py_ssize_t at);
    std::optional<double> mean(unsigned sum, Py_ssize_t at);
    template <class Step>
    std::optional<double> checked(Step step);
    void off() { type_ = -1; }

    PyObject* real_ = nullptr;
    PyObject* fore_ = nullptr;
    PyObject* names_ = nullptr;
    int type_ = -1;  // NPY_DOUBLE or NPY_FLOAT while on
    Layout real_at_, fore_at_;
    Py_ssize_t n_ = 0;
    bool recheck_ = false;
    unsigned have_ = 0;
    double abs_diff_ = 0, sq_diff_ = 0, abs_ratio_ = 0, real_sum_ = 0;
    std::optional<double> sq_dev_;  // Σ(real - mean)², once taken
};

}  // namespace corvanta::metrics
