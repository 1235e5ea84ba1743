/*
 * Constants add themselves to one registry when constructed, and their Python objects are made
 * later, phase by phase. Strings and Numbers must precede Tuples, whose items are read as finished
 * objects.
 */
#include "constants.h"

namespace corvanta {

std::vector<Constant*>& Constant::registry() {
    // A function-local static is built on first use, so constants in any source file can register
    // during static initialisation, whatever its order.
    static std::vector<Constant*> all;
    return all;
}

Constant::Constant(Phase phase) : phase_(phase) { registry().push_back(this); }

int Constant::make_all(Phase phase) {
    for (Constant* c : registry()) {
        if (c->phase_ != phase) continue;
        Py_CLEAR(c->obj_);
        c->obj_ = c->make();
        if (!c->obj_) return -1;
    }
    return 0;
}

void Constant::clear_all() {
    for (Constant* c : registry()) Py_CLEAR(c->obj_);
}

PyObject* Tuple::make() const {
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(items_.size()));
    if (!t) return nullptr;
    Py_ssize_t i = 0;
    for (const Constant* item : items_) {
        PyObject* o = item->get();
        Py_INCREF(o);
        PyTuple_SET_ITEM(t, i++, o);
    }
    return t;
}

namespace k {
const Name np{"np"}, plt{"plt"}, ravel{"ravel"}, reshape{"reshape"};
const Text empty{""}, format_4f{".4f"};
const Int minus_one{-1}, zero{0}, one{1}, two{2};
}  // namespace k

}  // namespace corvanta
