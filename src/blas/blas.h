// The BLAS threads of the fits. A matrix product's last bits depend on how
// many threads share it, so fits that must give the same bits in every
// engine compute with a count of their own, not with whatever is set.
#pragma once

#include <Python.h>

#include "../capi/ref.h"
#include "../capi/turn.h"

namespace corvanta::blas {

// BLAS threads for the life of the object. `exact`: exactly `threads`; else
// at most `threads`, and never more than the caller allows. Holders nest
// within the process: only the outermost one sets the threads, and the
// caller's limits come back when the last one ends. Fits running side by
// side on one process's threads (a threaded search, a Dask worker's threads)
// thus all compute with the outermost count, never with a neighbour's, and
// none restores the limits while another still computes. False (as a bool)
// with the exception pending when threadpoolctl failed.
class BlasLimit {
public:
    BlasLimit(Py_ssize_t threads, bool exact);
    ~BlasLimit();
    BlasLimit(const BlasLimit&) = delete;
    BlasLimit& operator=(const BlasLimit&) = delete;
    explicit operator bool() const { return ok_; }

private:
    bool ok_ = false;
};

// Whether the outermost BlasLimit lets BLAS calls use more than one thread.
bool multithreaded();

// OpenBLAS as NumPy 2.4 ships it (0.3.31) gives wrong results, silently, when
// threads of one process call different routines at once with more than one
// BLAS thread each: products went wrong by up to 300, in a few calls of a
// hundred. Fits that run side by side on threads (a threading backend, a Dask
// worker's threads) therefore make their BLAS calls in turn while the
// outermost BlasLimit allows more than one thread; with one they run freely.
// `call` is made while this thread has the turn; null with the exception
// pending when waiting for it was interrupted.
struct BlasTag;  // here, not in the template: one turn for every call site
template <class Call>
Ref in_turn(Call&& call) {
    Turn<BlasTag> turn;
    if (multithreaded() && !turn.take()) return nullptr;
    return call();
}

}  // namespace corvanta::blas
