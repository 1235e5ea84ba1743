// The two flattened vectors of one EvaRegEffect call. Plain code measures an
// integer vector as its float64 copy, made at the start; the fused pass reads
// an exact integer vector in place instead, and the copy is made only when
// something else needs it, always before any caller code can run, so that it
// holds what plain code's copy holds.
#pragma once

#include <Python.h>

#include "../capi/ref.h"

namespace corvanta::metrics {

class Operands {
public:
    Operands(Ref real, Ref fore) : real_(std::move(real)), fore_(std::move(fore)) {}

    PyObject* real() const { return real_.get(); }
    PyObject* fore() const { return fore_.get(); }

    // Plain code's conversion of integer vectors to float64: at once, or, with
    // `defer`, later for those the pass reads in place. 0, or the line of the
    // conversion that failed (its exception set).
    int convert(bool defer);
    // Makes the deferred copies: 0, or the failing line. True in `changed`
    // when a vector was replaced by its copy.
    int convert_deferred(bool& changed);

private:
    Ref real_, fore_;
    bool real_deferred_ = false, fore_deferred_ = false;
};

}  // namespace corvanta::metrics
