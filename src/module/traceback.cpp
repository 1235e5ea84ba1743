#include "traceback.h"

#include <Python.h>
#include <frameobject.h>

#include <cstring>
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
        code_cache.push_back({line, qualname, code});
        PyErr_Restore(type, value, tb);
    }
    PyFrameObject* frame = PyFrame_New(PyThreadState_Get(), code, state.ns, nullptr);
    if (!frame) return;
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
}

}  // namespace corvanta
