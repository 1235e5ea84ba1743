// The BLAS threads of the fits: at most as many as the work can use, and
// never more than the caller allows.
#pragma once

#include <Python.h>

#include "../module/ref.h"

namespace corvanta::regressor {

// BLAS threads limited to `threads`, and never more than the caller's own
// limit, for the life of the object; the caller's limits come back
// afterwards. False (as a bool) with the exception pending when threadpoolctl failed.
class BlasLimit {
public:
    explicit BlasLimit(Py_ssize_t threads);
    ~BlasLimit();
    BlasLimit(const BlasLimit&) = delete;
    BlasLimit& operator=(const BlasLimit&) = delete;
    explicit operator bool() const { return ok_; }

private:
    Ref limits_;
    bool ok_ = false;
};

}  // namespace corvanta::regressor
