#include "figures.h"

namespace corvanta::figures {

bool draw_all(const Inputs&) { return true; }

}  // namespace corvanta::figures
