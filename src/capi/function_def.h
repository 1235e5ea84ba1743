// What a C entry point of the module's function type is made from: each
// capability defines its own, and the module's definition publishes them.
#pragma once

#include <Python.h>

namespace corvanta {

struct FunctionDef {
    const char* name;
    const char* doc;
    vectorcallfunc call;
};

}  // namespace corvanta
