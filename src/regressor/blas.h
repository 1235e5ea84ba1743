// The BLAS threads of the fits. A matrix product's last bits depend on how
// many threads share it, so fits that must give the same bits in every
// engine compute with a count of their own, not with whatever is set.
#pragma once

#include <Python.h>

#include "../module/ref.h"

namespace corvanta::regressor {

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

}  // namespace corvanta::regressor
