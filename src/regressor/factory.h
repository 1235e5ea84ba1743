// The one place that chooses the regressor of a fit: scikit-learn's SVR of the
// options, as it always was, or, when `approx` is given, the large-data
// regressor of src/approx. Corvanta's training stage and the search's fold
// fits both build, fit and predict through here.
#pragma once

#include <Python.h>

#include "../approx/approx.h"
#include "../capi/ref.h"

namespace corvanta::regressor {

// The model options of one fit, borrowed from their owner. approx null or
// None: the exact SVR.
struct Settings {
    PyObject* kernel;
    PyObject* C;
    PyObject* gamma;
    PyObject* degree;
    PyObject* epsilon;
    PyObject* approx;
};

// The console line that names the approximate mode, or null without error
// for the exact SVR, which has none.
Ref mode_line(const Settings& s);

// `SVR(kernel=..., C=..., gamma=..., degree=..., epsilon=...)` with the module
// global SVR looked up afresh, or the unfitted large-data regressor. `maker`
// receives the class that made the model (None for the large-data one).
Ref build(const Settings& s, Ref& maker);

// The same from the keywords of a search's fold fit: `SVR(**params)`, or the
// large-data regressor when params holds an `approx` other than None; `s`
// receives the settings for fit() and predict().
Ref build(PyObject* params, Settings& s, Ref& maker);

// `model.fit(X, Y)`; the large-data regressor runs its own chunked solver.
// `sharing`: how many fits may run at once and share the memory. `shared`:
// where the large-data regressor's feature map and mapped samples are kept
// for the next model of the same map, or null for a fit of its own.
bool fit(const Settings& s, PyObject* maker, PyObject* model, PyObject* X, PyObject* Y,
         long sharing, approx::SharedMap* shared = nullptr);

// `model.predict(X)`; the large-data regressor maps X a chunk of rows at a
// time, through `shared` when given.
Ref predict(const Settings& s, PyObject* model, PyObject* X, approx::SharedMap* shared = nullptr);

// Whether the fits of two search candidates' keywords may share a feature
// map: both large-data regressors with the same kernel, gamma, degree and
// approx, as approx::same_value compares them.
bool same_map_keys(PyObject* params, PyObject* other);

}  // namespace corvanta::regressor
