#include "sizes.h"

#include "../module/call.h"
#include "../module/constants.h"

namespace corvanta::metrics {
namespace {

const Name n_size{"size"};
const Text t_size_head{"真实值与预测值的元素个数不一致: realData有"},
    t_size_middle{"个值, foreData有"}, t_size_tail{"个值"};

// The number of values of `v` as a Python int: `v.size` when that is an int, else len(v).
Ref values(PyObject* v) {
    Ref size = getattr(v, n_size);
    if (size && PyLong_Check(size.get())) return size;
    if (!size) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
    }
    return length(v);
}

}  // namespace

// Vectors of different sizes would broadcast into numbers that measure nothing.
bool same_size(PyObject* real, PyObject* fore) {
    Ref n_real = values(real);
    Ref n_fore = n_real ? values(fore) : nullptr;
    if (!n_fore) return false;
    const int equal = PyObject_RichCompareBool(n_real.get(), n_fore.get(), Py_EQ);
    if (equal != 0) return equal > 0;
    Ref shown_real = format(n_real.get(), k::empty);
    Ref shown_fore = shown_real ? format(n_fore.get(), k::empty) : nullptr;
    Ref message = shown_fore ? join({t_size_head, shown_real.get(), t_size_middle,
                                     shown_fore.get(), t_size_tail})
                             : nullptr;
    if (message) raise_value_error(message.get());
    return false;
}

}  // namespace corvanta::metrics
