#include "traceback.h"

#include <Python.h>
#include <frameobject.h>

#include <cstring>
#include <new>
#include <vector>

#include "ref.h"
#include "state.h"

namespace corvanta {
namespace {

struct CachedCode {
    int line;
    const char* qualname;
    PyCodeObject* code;  // kept for the life of the process
};

// Repeated failures at one place reuse one code object; searched by line first.
std::vector<CachedCode> code_cache;

PyCodeObject* cached_code(const char* qualname, int line) {
    for (const CachedCode& c : code_cache)
        if (c.line == line && std::strcmp(c.qualname, qualname) == 0) return c.code;
    return nullptr;
}

// False when the table cannot grow; the code object is then not kept.
bool remember(const char* qualname, int line, PyCodeObject* code) noexcept {
    try {
        code_cache.push_back({line, qualname, code});
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// The code object for one place, or null with an exception set.
Ref code_for(const char* qualname, int line) {
    if (PyCodeObject* code = cached_code(qualname, line))
        return Ref::borrow(reinterpret_cast<PyObject*>(code));
    PyCodeObject* made = PyCode_NewEmpty("Corvanta", qualname, line);
    Ref code = Ref::steal(reinterpret_cast<PyObject*>(made));
    // The table keeps a reference of its own; without memory for it, this
    // entry still gets the code object.
    if (made && remember(qualname, line, made)) Py_INCREF(made);
    return code;
}

// The frame of the entry, or null with an exception set. Making it looks up
// the namespace's `__builtins__`, which may run Python code (a colliding
// key's `__eq__`): no exception may be pending then.
Ref make_frame(const char* qualname, int line) {
    Ref code = code_for(qualname, line);
    if (!code) return nullptr;
    return Ref::steal(reinterpret_cast<PyObject*>(
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()), state.ns,
                    nullptr)));
}

// The pending exception, taken out of the thread state and put back.
struct PendingError {
    Ref type, value, tb;

    static PendingError fetch() {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        return {Ref::steal(t), Ref::steal(v), Ref::steal(tb)};
    }
    // Restores a copy and keeps this one.
    void restore() const {
        PendingError copy = *this;
        PyErr_Restore(copy.type.release(), copy.value.release(), copy.tb.release());
    }
};

}  // namespace

void add_traceback(const char* qualname, int line) {
    // The entry is built with the exception set aside; if building it fails,
    // that failure is dropped and the original exception goes on without it.
    const PendingError pending = PendingError::fetch();
    // A frame needs the module namespace as its globals.
    Ref frame = state.ns ? make_frame(qualname, line) : nullptr;
    if (!frame) PyErr_Clear();
    pending.restore();
    if (frame && PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get())) < 0) {
        PyErr_Clear();
        pending.restore();
    }
}

}  // namespace corvanta
