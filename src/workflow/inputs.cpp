// The opening of a call: emptiness checks, the flat target vector and the options.
#include "../approx/approx.h"
#include "../capi/call.h"
#include "../capi/flatten.h"
#include "stages.h"

namespace corvanta::workflow {

namespace key {
const Name rTrain{"rTrain"}, kernel{"kernel"}, C{"C"}, gamma{"gamma"}, degree{"degree"},
    epsilon{"epsilon"}, mapflag{"mapflag"}, figflag{"figflag"}, approx{"approx"};
}

namespace {

const Text t_no_X{"输入数据X不能为空"}, t_no_Y{"输出数据Y不能为空"};
const Text t_count_head{"输入数据X与输出数据Y的样本数不一致: X有"},
    t_count_middle{"行, Y有"}, t_count_tail{"个值"};
const Float f_rTrain{0.7}, f_C{1.0}, f_epsilon{0.1};
const Int i_degree{3};
const Text t_rbf{"rbf"}, t_scale{"scale"};

struct Option {
    const Name& key;
    const Constant* fallback;  // null: True
    Ref Locals::*slot;
    int line;
};

const Option option_table[] = {
    {key::rTrain, &f_rTrain, &Locals::rTrain, 94},
    {key::kernel, &t_rbf, &Locals::kernel, 95},
    {key::C, &f_C, &Locals::C, 96},
    {key::gamma, &t_scale, &Locals::gamma, 97},
    {key::degree, &i_degree, &Locals::degree, 98},
    {key::epsilon, &f_epsilon, &Locals::epsilon, 99},
    {key::mapflag, nullptr, &Locals::mapflag, 100},
    {key::figflag, nullptr, &Locals::figflag, 101},
};

// Read after the others and checked at once, so that a bad value stops the
// call before anything is printed or fitted.
constexpr int kApproxLine = 102;

// 1 for `value is None or len(value) == 0`, 0 otherwise, -1 when len raised.
// The length is asked only of a value that is not None.
int is_empty(PyObject* value) {
    if (value == Py_None) return 1;
    const Py_ssize_t n = PyObject_Length(value);
    return n < 0 ? -1 : n == 0;
}

bool refuse(PyObject* message, int line) {
    raise_value_error(message);
    return failed(line);
}

bool require(PyObject* value, int test_line, PyObject* message) {
    const int empty = is_empty(value);
    if (empty < 0) return failed(test_line);
    return !empty || refuse(message, test_line + 1);
}

}  // namespace

bool check_inputs(Locals& L) {
    if (!require(L.X.get(), 75, t_no_X) || !require(L.Y.get(), 77, t_no_Y)) return false;
    L.Y = flatten(L.Y.get());
    if (!L.Y) return failed(88);
    // One target per sample: NumPy would broadcast a Y against a one-sample
    // part and report invented measures as a result. X counts its rows, the
    // flat Y its values.
    const Py_ssize_t rows = PyObject_Length(L.X.get());
    const Py_ssize_t values = rows < 0 ? -1 : value_count(L.Y.get());
    if (values < 0) return failed(89);
    return same_count(rows, values, t_count_head, t_count_middle, t_count_tail) || failed(90);
}

bool read_options(Locals& L) {
    if (L.options.get() == Py_None) {
        L.options = Ref::steal(PyDict_New());
        if (!L.options) return failed(92);
    }
    // `options.get(key, default)`: the caller's dict is only read.
    for (const Option& o : option_table) {
        PyObject* found = PyDict_GetItemWithError(L.options.get(), o.key);
        if (!found && PyErr_Occurred()) return failed(o.line);
        L.*o.slot = Ref::borrow(found ? found : o.fallback ? o.fallback->get() : Py_True);
    }
    PyObject* found = PyDict_GetItemWithError(L.options.get(), key::approx);
    if (!found && PyErr_Occurred()) return failed(kApproxLine);
    L.approx = Ref::borrow(found ? found : Py_None);
    return approx::check(L.approx.get(), approx::Source::Option) || failed(kApproxLine);
}

bool check_approx_options(Locals& L) {
    if (L.approx.get() == Py_None) return true;
    return approx::check_options(L.kernel.get(), L.C.get(), L.gamma.get(), L.degree.get(),
                                 L.epsilon.get()) ||
           failed(kApproxLine);
}

}  // namespace corvanta::workflow
