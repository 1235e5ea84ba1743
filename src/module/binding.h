// Entry points of the published functions: argument binding, then the body.
#pragma once

#include "function.h"

namespace corvanta {

extern const FunctionDef corvanta_def;
extern const FunctionDef eva_reg_effect_def;
extern const FunctionDef search_def;

}  // namespace corvanta
