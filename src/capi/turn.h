// Process-wide turns that threads wait for with the GIL released: one lock
// per Tag, taken again freely by the thread that holds it; and the wait for a
// setting that another thread is changing.
#pragma once

#include <Python.h>
#include <pythread.h>

#include <thread>

namespace corvanta {

// Waits, with the GIL released, while another thread has `busy` set (it is
// read and written with the GIL held): one that changes a process-wide setting
// through Python code, which lets other threads in before it has finished.
inline void wait_while(const bool& busy) {
    while (busy) {
        Py_BEGIN_ALLOW_THREADS
        std::this_thread::yield();
        Py_END_ALLOW_THREADS
    }
}

template <class Tag>
class Turn {
public:
    Turn() = default;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() {
        if (held_ && --depth == 0) {
            owner = 0;
            PyThread_release_lock(lock());
        }
    }

    // Waits with the GIL released; false with KeyboardInterrupt (or the
    // error of a signal handler) when one comes while waiting.
    bool take() {
        const unsigned long me = PyThread_get_thread_ident();
        if (depth > 0 && owner == me) {
            ++depth;
            return held_ = true;
        }
        PyThread_type_lock l = lock();
        if (!l) {
            PyErr_NoMemory();
            return false;
        }
        for (;;) {
            PyLockStatus got;
            Py_BEGIN_ALLOW_THREADS
            got = PyThread_acquire_lock_timed(l, 50000, 0);
            Py_END_ALLOW_THREADS
            if (got == PY_LOCK_ACQUIRED) break;
            if (PyErr_CheckSignals() < 0) return false;
        }
        owner = me;
        depth = 1;
        return held_ = true;
    }

private:
    static PyThread_type_lock lock() {
        static PyThread_type_lock made = PyThread_allocate_lock();
        return made;
    }
    // Read and written with the GIL held.
    static inline unsigned long owner = 0;
    static inline int depth = 0;
    bool held_ = false;
};

}  // namespace corvanta
