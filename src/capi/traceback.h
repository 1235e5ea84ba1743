// Traceback entries: how a failing function shows itself in the exception it raises.
#pragma once

namespace corvanta {

// Adds one entry (file "Corvanta", `qualname`, `line`) to the pending exception.
void add_traceback(const char* qualname, int line);

}  // namespace corvanta
