#include "traceback.h"

#include <Python.h>
#include <frameobject.h>

#include <cstring>
#include <new>
#include <vector>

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

void add_frame(PyCodeObject* code) {
    PyFrameObject* frame = PyFrame_New(PyThreadState_Get(), code, state.ns, nullptr);
    if (!frame) return;
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
}

}  // namespace

void add_traceback(const char* qualname, int line) {
    PyCodeObject* code = cached_code(qualname, line);
    if (!code) {
        // Making the code object runs with the pending exception set aside.
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        code = PyCode_NewEmpty("Corvanta", qualname, line);
        if (!code) {
            // The failure to make the code object replaces the original error.
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(tb);
            return;
        }
        PyErr_Restore(type, value, tb);
        if (!remember(qualname, line, code)) {
            // Out of memory for the table: this entry still gets its frame.
            add_frame(code);
            Py_DECREF(code);
            return;
        }
    }
    add_frame(code);
}

}  // namespace corvanta
