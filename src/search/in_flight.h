// The fits of one search run on threads of this process, and what becomes of
// them when the run ends early.
#pragma once

#include <Python.h>

#include "../capi/ref.h"

namespace corvanta::search {

// A run that ends early (Ctrl-C, a MemoryError) does not wait for the fits
// under way, which libsvm cannot stop: they end when they finish or with the
// process. It abandons them instead, and a task of an abandoned run starts no
// further fit. Should the process exit while such a fit computes, it ends
// without running the libraries' destructors (OpenBLAS's would pull its
// routines from under the fit): with the exit status, after stdio is flushed.
class InFlight {
public:
    InFlight();
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    ~InFlight() { abandon(); }

    void abandon() const;

    // `guarded(callee, *args, **kwargs)`: callee(*args, **kwargs) while the
    // run goes on, None once it has been abandoned.
    Ref guarded() const;

    // The run of the task that this thread is running was abandoned.
    static bool current_abandoned();

private:
    Ref flag_;
};

}  // namespace corvanta::search
