// The large-data regressor: a Nystroem feature map of the chosen kernel (none
// for "linear") followed by a linear model of the squared epsilon-insensitive
// loss, fitted a chunk of samples at a time so that the mapped features never
// have to be held whole.
#pragma once

#include <Python.h>

#include <cstddef>
#include <memory>

#include "../capi/ref.h"

namespace corvanta::approx {

// Where a value of `approx` came from, for the message that refuses it.
enum class Source { Option, Grid };

// None, or an int of at least 1 (a bool is not one): true. Otherwise a
// TypeError or ValueError that names `approx` and shows the value.
bool check(PyObject* value, Source source);

// The exact SVR's own check of these options, as its fit makes it first:
// false with its error (InvalidParameterError) for a value it refuses.
bool check_options(PyObject* kernel, PyObject* C, PyObject* gamma, PyObject* degree, PyObject* epsilon);

// Whether two option values are the same for the feature map: one object,
// or floats of the same bits, or equal ints or strings of the exact built-in
// types. No caller code runs.
bool same_value(PyObject* a, PyObject* b);

// The console line of the mode, for an `approx` that check() accepted.
Ref mode_line(PyObject* approx, PyObject* kernel);

// Unfitted, after check_options(): Pipeline([("nystroem", Nystroem(...)), ("linearsvr", LinearSVR(...))]),
// or the LinearSVR alone for the linear kernel.
Ref build(PyObject* approx, PyObject* kernel, PyObject* C, PyObject* gamma, PyObject* degree,
          PyObject* epsilon);

// Memory the fit may spend on keeping mapped features between its passes;
// whatever does not fit is mapped again at each pass, with the same bits.
inline constexpr std::size_t kKeepBytes = std::size_t{2} << 30;

// Samples per BLAS thread: below this the threads of a matrix product cost
// more than they save, the more so on a machine that other work keeps busy.
inline constexpr Py_ssize_t kSamplesPerThread = 100000;

// The BLAS threads that a fit or prediction on `samples` samples computes
// with, unless the caller allows fewer or a search has fixed them.
Py_ssize_t threads_for(Py_ssize_t samples);

// Fits what build() made on X, Y. Every parameter is read from the estimators
// themselves, so their get_params() describe the fit that was made.
bool fit(PyObject* model, PyObject* X, PyObject* Y, std::size_t keep_bytes = kKeepBytes);

// model.predict(X), a chunk of rows at a time, concatenated.
Ref predict(PyObject* model, PyObject* X);

// The fits and predictions of models that build() made from the same
// kernel, gamma, degree and approx, fitted on the same samples and
// predicting the same samples. Each model is fitted as fit() fits it, its
// own map included; where that map equals the one that mapped the kept
// samples to the bit, the samples are not mapped again. Mapped samples are
// kept while they fit `keep_bytes`, the rest mapped again as needed. Every
// model ends with the bits that fit() and predict() give it alone.
class SharedMap {
public:
    // later_fits: more than one model will be fitted, so that what their
    // solvers share at the start is worth keeping.
    SharedMap(std::size_t keep_bytes, bool later_fits);
    ~SharedMap();
    SharedMap(const SharedMap&) = delete;
    SharedMap& operator=(const SharedMap&) = delete;

    bool fit(PyObject* model, PyObject* X, PyObject* Y);
    Ref predict(PyObject* model, PyObject* X);

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace corvanta::approx
