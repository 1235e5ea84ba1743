#include "sizes.h"

#include "../module/constants.h"
#include "../module/flatten.h"

namespace corvanta::metrics {
namespace {

const Text t_size_head{"真实值与预测值的元素个数不一致: realData有"},
    t_size_middle{"个值, foreData有"}, t_size_tail{"个值"};

}  // namespace

// Vectors of different sizes would broadcast into numbers that measure nothing.
bool same_size(PyObject* real, PyObject* fore) {
    return same_length(real, fore, t_size_head, t_size_middle, t_size_tail) > 0;
}

}  // namespace corvanta::metrics
