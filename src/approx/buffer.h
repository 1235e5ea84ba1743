// Direct access to the doubles of a C-contiguous float64 array, for the loops
// over samples that are cheaper here than as a chain of NumPy temporaries.
#pragma once

#include <Python.h>

#include <cstring>

namespace corvanta::approx {

class Doubles {
public:
    // Fails, with a Python exception, unless `obj` exports C-contiguous float64 data.
    explicit Doubles(PyObject* obj, bool writable = false) {
        const int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
        if (PyObject_GetBuffer(obj, &view_, flags) < 0) return;
        held_ = true;
        if (!view_.format || std::strcmp(view_.format, "d") != 0) {
            PyErr_SetString(PyExc_TypeError, "expected float64 data");
            release();
        }
    }
    ~Doubles() { release(); }
    Doubles(const Doubles&) = delete;
    Doubles& operator=(const Doubles&) = delete;

    explicit operator bool() const { return held_; }
    double* data() const { return static_cast<double*>(view_.buf); }
    Py_ssize_t size() const { return view_.len / static_cast<Py_ssize_t>(sizeof(double)); }

private:
    void release() {
        if (held_) PyBuffer_Release(&view_);
        held_ = false;
    }
    Py_buffer view_{};
    bool held_ = false;
};

}  // namespace corvanta::approx
