/*
 * Runs one regression call as a chain of stages over shared Locals, stopping at the first that
 * fails and leaving its exception pending.
 */
#include "corvanta.h"

#include "stages.h"

namespace corvanta::workflow {

PyObject* corvanta(PyObject* X, PyObject* Y, PyObject* options) {
    Locals L;
    L.X = Ref::borrow(X);
    L.Y = Ref::borrow(Y);
    L.options = Ref::borrow(options);
    if (!check_inputs(L) || !read_options(L) || !check_approx_options(L) || !split_and_scale(L) ||
        !train_and_predict(L) || !report(L))
        return nullptr;
    return results(L).release();
}

}  // namespace corvanta::workflow
