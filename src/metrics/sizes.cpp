#include "sizes.h"

#include "../capi/constants.h"
#include "../capi/flatten.h"

namespace corvanta::metrics {
namespace {

const Text t_size_head{"真实值与预测值的元素个数不一致: realData有"},
    t_size_middle{"个值, foreData有"}, t_size_tail{"个值"};

}  // namespace

// Vectors of different sizes would broadcast into numbers that measure nothing.
bool same_size(PyObject* real, PyObject* fore) {
    const Py_ssize_t n_real = value_count(real);
    const Py_ssize_t n_fore = n_real < 0 ? -1 : value_count(fore);
    return n_fore >= 0 && same_count(n_real, n_fore, t_size_head, t_size_middle, t_size_tail);
}

}  // namespace corvanta::metrics
