// The fused path of EvaRegEffect: the measures of exact float64 or float32
// vectors from sums taken in one pass over both (and one more for R2), without
// a temporary array, bit for bit what NumPy's functions give.
#pragma once

#include <Python.h>

#include <optional>

#include "../module/constants.h"
#include "../module/ref.h"

namespace corvanta::metrics {

// The five measure names.
extern const Text t_MAE, t_MSE, t_RMSE, t_MAPE, t_R2;

class Fused {
public:
    // On when both vectors suit the fused path, `zeros` (the function that
    // made indValue) is NumPy's own and the dtype's canary agreed.
    Fused(PyObject* real, PyObject* fore, PyObject* zeros, PyObject* names);

    bool on() const { return type_ >= 0; }
    // Caller code may run: the data may change, the sums taken so far are dropped.
    void drop() {
        have_ = 0;
        sq_dev_.reset();
    }

    // Each measure at list position `at`, or nullopt: then the plain path
    // computes it, and the rest of the call too (a pass or a step raised a
    // floating-point flag, or gave a NaN whose bits the plain path decides).
    std::optional<double> mae(Py_ssize_t at);
    std::optional<double> mse(Py_ssize_t at);
    std::optional<double> rmse(Py_ssize_t at);
    std::optional<double> mape(Py_ssize_t at);
    // R2 in its three steps: SSres, SStot, and 1 - SSres / SStot.
    std::optional<double> ss_res(Py_ssize_t at);
    std::optional<double> ss_tot(Py_ssize_t at);
    std::optional<double> r2(double ss_res, double ss_tot);

    // A value of this path as the NumPy scalar that the plain path would hold.
    Ref scalar(double value) const;
    // indValue[i] = value, into the array NumPy's own zeros made.
    void store(PyObject* indValue, Py_ssize_t i, double value) const;

private:
    bool ensure(unsigned need, Py_ssize_t at);
    std::optional<double> mean(unsigned sum, Py_ssize_t at);
    template <class Step>
    std::optional<double> checked(Step step);

    PyObject* real_;
    PyObject* fore_;
    PyObject* names_;
    int type_ = -1;  // NPY_DOUBLE or NPY_FLOAT while on
    unsigned have_ = 0;
    double abs_diff_ = 0, sq_diff_ = 0, abs_ratio_ = 0, real_sum_ = 0;
    std::optional<double> sq_dev_;  // Σ(real - mean)², once taken
};

// Whether the fused sums of the dtype (NPY_DOUBLE, NPY_FLOAT) agree with
// NumPy's add.reduce of the temporaries that the expressions make, and the
// means with np.mean: a NumPy that adds in another order keeps the path off.
bool canary_agrees(int type);

}  // namespace corvanta::metrics
