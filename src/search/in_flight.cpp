/*
 * A heap bool in a capsule, shared by a run's InFlight and its guarded callables, records
 * abandonment. A guarded call checks it first, then publishes it for its thread so that the callee
 * can poll it. A process-wide count of calls under way decides how exit proceeds.
 */
#include "in_flight.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unistd.h>
#include <utility>

namespace corvanta::search {
namespace {

// Tasks inside their callee on some thread; read without the GIL at exit.
std::atomic<long> running{0};

// The run of the task on this thread; read and written with the GIL held.
thread_local const bool* current = nullptr;

bool* abandoned(PyObject* capsule) { return static_cast<bool*>(PyCapsule_GetPointer(capsule, nullptr)); }

void forget(PyObject* capsule) { delete abandoned(capsule); }

void end_past_running_fits(int status, void*) {
    if (running.load() == 0) return;
    std::fflush(nullptr);
    _exit(status);
}

PyObject* run(PyObject* capsule, PyObject* args, PyObject* kwargs) {
    const bool* flag = abandoned(capsule);
    if (*flag) Py_RETURN_NONE;
    // With args (f, 1, 2), f is called with (1, 2).
    Ref rest = Ref::steal(PyTuple_GetSlice(args, 1, PY_SSIZE_T_MAX));
    if (!rest) return nullptr;
    // Saved and put back below, so that a guarded call nested in another leaves the outer run's
    // flag current.
    const bool* outer = std::exchange(current, flag);
    ++running;
    PyObject* result = PyObject_Call(PyTuple_GET_ITEM(args, 0), rest.get(), kwargs);
    --running;
    current = outer;
    return result;
}

}  // namespace

InFlight::InFlight() : flag_(Ref::steal(PyCapsule_New(new bool(false), nullptr, forget))) {
    static std::once_flag registered;
    std::call_once(registered, [] { on_exit(end_past_running_fits, nullptr); });
}

void InFlight::abandon() const {
    if (flag_) *abandoned(flag_.get()) = true;
}

Ref InFlight::guarded() const {
    static PyMethodDef def = {"_guarded", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(run)),
                              METH_VARARGS | METH_KEYWORDS, nullptr};
    // The function object holds its own reference to the capsule, so the flag outlives this
    // InFlight while a thread can still call it.
    return flag_ ? Ref::steal(PyCFunction_New(&def, flag_.get())) : nullptr;
}

bool InFlight::current_abandoned() { return current && *current; }

}  // namespace corvanta::search
