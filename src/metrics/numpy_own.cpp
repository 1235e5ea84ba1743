#define CORVANTA_IMPORTS_NUMPY_API
#include "numpy_own.h"

#include <iterator>
#include <new>

#include "../capi/constants.h"
#include "numpy_api.h"

namespace corvanta::metrics {
namespace {

const Name n_reduce{"reduce"};

// Kept for the life of the process, as NumPy's C API table is: NumPy is never
// unloaded, and a destructor at exit would run after the interpreter is gone.
NumpyOwn* table = nullptr;

PyArrayObject* as_array(PyObject* obj) { return reinterpret_cast<PyArrayObject*>(obj); }

// The first of `names` in sys.modules, where NumPy put it: no import
// machinery runs. Null, with no exception, when none is there.
Ref loaded_module(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        Ref key = Ref::steal(PyUnicode_FromString(name));
        Ref module = key ? Ref::steal(PyImport_GetModule(key.get())) : nullptr;
        if (module) return module;
        // An absent module sets no exception; this clears a failed key or lookup so that the next
        // name is tried cleanly.
        PyErr_Clear();
    }
    return nullptr;
}

// A null object gives null, so a module that was not found carries through to the final check in
// take_numpy_own.
Ref attribute(const Ref& obj, const char* name) {
    return obj ? Ref::steal(PyObject_GetAttrString(obj.get(), name)) : nullptr;
}

// The globals that np.sum (fromnumeric.sum, _wrapreduction, np.add) and
// np.mean (fromnumeric.mean, _methods._mean, umr_sum) read to reach add.reduce,
// each as (namespace, name, value) at load.
Ref reduction_path(const Ref& numpy, const Ref& fromnumeric, const Ref& methods) {
    struct Global {
        const Ref& module;
        const char* name;
    };
    const Global globals[] = {
        {numpy, "add"},           {fromnumeric, "np"},       {fromnumeric, "_wrapreduction"},
        {fromnumeric, "mu"},      {fromnumeric, "_methods"}, {methods, "_mean"},
        {methods, "umr_sum"},     {methods, "asanyarray"},   {methods, "_count_reduce_items"},
        {methods, "mu"},          {methods, "nt"},
    };
    Ref path = Ref::steal(PyTuple_New(std::size(globals)));
    if (!path) return nullptr;
    for (size_t i = 0; i < std::size(globals); ++i) {
        if (!globals[i].module) return nullptr;
        PyObject* dict = PyModule_GetDict(globals[i].module.get());
        Ref name = Ref::steal(PyUnicode_InternFromString(globals[i].name));
        PyObject* value = dict && name ? PyDict_GetItemWithError(dict, name.get()) : nullptr;
        // One missing global voids the whole path, and with it the table. The tuple's unfilled
        // slots are still null, which its deallocation accepts.
        if (!value) return nullptr;
        // The triple holds its own references to the borrowed dict and value. The recorded value
        // therefore stays alive, and its address cannot be reused by another object that would
        // pass the identity test in reductions_own.
        PyObject* triple = PyTuple_Pack(3, dict, name.get(), value);
        if (!triple) return nullptr;
        PyTuple_SET_ITEM(path.get(), i, triple);
    }
    return path;
}

// A bound built-in method: the object it is bound to and its C function.
bool same_method(PyObject* a, PyObject* b) {
    // Each attribute read of a built-in method makes a new bound object, so comparing the two
    // pointers would fail even for an untouched method.
    return PyCFunction_Check(a) && PyCFunction_Check(b) &&
           PyCFunction_GET_SELF(a) == PyCFunction_GET_SELF(b) &&
           PyCFunction_GET_FUNCTION(a) == PyCFunction_GET_FUNCTION(b);
}

}  // namespace

void take_numpy_own() {
    if (table) return;
    if (_import_array() < 0) {
        PyErr_Clear();
        return;
    }
    Ref multiarray = loaded_module({"numpy._core.multiarray", "numpy.core.multiarray"});
    Ref fromnumeric = loaded_module({"numpy._core.fromnumeric", "numpy.core.fromnumeric"});
    Ref umath = loaded_module({"numpy._core.umath", "numpy.core.umath"});
    Ref methods = loaded_module({"numpy._core._methods", "numpy.core._methods"});
    Ref numpy = loaded_module({"numpy"});
    Ref dict = numpy && PyModule_Check(numpy.get())
                   ? Ref::borrow(PyModule_GetDict(numpy.get()))
                   : nullptr;
    Ref add = attribute(umath, "add");
    NumpyOwn found{numpy,
                   dict,
                   attribute(multiarray, "zeros"),
                   attribute(fromnumeric, "mean"),
                   attribute(umath, "absolute"),
                   attribute(fromnumeric, "sum"),
                   attribute(umath, "sqrt"),
                   add,
                   attribute(add, "reduce"),
                   attribute(umath, "subtract"),
                   attribute(umath, "square"),
                   attribute(umath, "true_divide"),
                   reduction_path(numpy, fromnumeric, methods)};
    PyErr_Clear();
    // All or nothing: a single null entry leaves the table unset, so readers test the table
    // pointer and not its members.
    for (const Ref* f : {&found.numpy, &found.dict, &found.zeros, &found.mean, &found.abs,
                         &found.sum, &found.sqrt, &found.add, &found.add_reduce, &found.subtract,
                         &found.square, &found.divide, &found.path})
        if (!*f) return;
    table = new (std::nothrow) NumpyOwn(std::move(found));
}

const NumpyOwn* numpy_own() { return table; }

// With the same object, exactly the module type and the same dict, a lookup in that dict can stand
// in for attribute access on np.
bool plain_numpy(PyObject* np) {
    return table && np == table->numpy.get() && Py_IS_TYPE(np, &PyModule_Type) &&
           PyModule_GetDict(np) == table->dict.get();
}

// Returns a borrowed reference, or null with no exception when the name is missing. The table must
// already exist, as it does once plain_numpy has returned true.
PyObject* numpy_global(PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(table->dict.get(), name);
    if (!value) PyErr_Clear();
    return value;
}

bool reductions_own() {
    // NumPy's functions read their own globals through the package too: one
    // whose class was replaced would run caller code inside them.
    if (!table || !plain_numpy(table->numpy.get())) return false;
    PyObject* path = table->path.get();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(path); ++i) {
        PyObject* entry = PyTuple_GET_ITEM(path, i);
        PyObject* now =
            PyDict_GetItemWithError(PyTuple_GET_ITEM(entry, 0), PyTuple_GET_ITEM(entry, 1));
        // Compared by identity, so no caller's equality code runs. A deleted global gives null,
        // which differs from the recorded value too.
        if (now != PyTuple_GET_ITEM(entry, 2)) {
            PyErr_Clear();
            return false;
        }
    }
    // np.sum reads np.add.reduce afresh, and an attribute of the ufunc's
    // own would come first: the method must still be the one bound at load.
    Ref method = Ref::steal(PyObject_GetAttr(table->add.get(), n_reduce));
    if (!method) PyErr_Clear();
    return method && same_method(method.get(), table->add_reduce.get());
}

// The table is tested first because the type check goes through NumPy's C API table, which is not
// filled until take_numpy_own has run.
bool exact_array(PyObject* obj) { return table && PyArray_CheckExact(obj); }

// Accepts array subclasses, unlike float_array. Booleans do not count as integers here.
bool integer_array(PyObject* obj) {
    return table && PyArray_Check(obj) && PyTypeNum_ISINTEGER(PyArray_TYPE(as_array(obj)));
}

bool float_array(PyObject* obj) {
    return exact_array(obj) && PyTypeNum_ISFLOAT(PyArray_TYPE(as_array(obj)));
}

// True when nobody else can see the buffer, so overwriting it is unobservable. A view of the array
// would hold a reference and raise the count above 1.
bool own_temporary(PyObject* obj) {
    if (!exact_array(obj) || Py_REFCNT(obj) != 1) return false;
    PyArrayObject* arr = as_array(obj);
    const int flags = PyArray_FLAGS(arr);
    // Without its own data the array is a view and writes would reach its base; a pending
    // write-back would copy them there later.
    if (!(flags & NPY_ARRAY_OWNDATA) || !(flags & NPY_ARRAY_WRITEABLE) ||
        (flags & NPY_ARRAY_WRITEBACKIFCOPY))
        return false;
    // A weak reference could still hand out the array although it adds nothing to the count.
    if (reinterpret_cast<PyArrayObject_fields*>(arr)->weakreflist) return false;
    const int type = PyArray_TYPE(arr);
    return PyTypeNum_ISFLOAT(type) || PyTypeNum_ISCOMPLEX(type);
}

// `a` must already be known to be an array; only `b` is checked. Shapes must match exactly,
// without broadcasting: (3,) against (3, 1) is false.
bool same_shape_and_dtype(PyObject* a, PyObject* b) {
    if (!exact_array(b)) return false;
    PyArrayObject *x = as_array(a), *y = as_array(b);
    const int nd = PyArray_NDIM(x);
    if (nd != PyArray_NDIM(y)) return false;
    for (int i = 0; i < nd; ++i)
        if (PyArray_DIM(x, i) != PyArray_DIM(y, i)) return false;
    return PyArray_EquivTypes(PyArray_DESCR(x), PyArray_DESCR(y));
}

int fused_type(PyObject* obj) {
    if (!exact_array(obj)) return -1;
    PyArrayObject* arr = as_array(obj);
    const int type = PyArray_TYPE(arr);
    // The kernel dereferences elements directly, so they must be aligned and in native byte order.
    // Any stride is accepted.
    if ((type != NPY_DOUBLE && type != NPY_FLOAT) || PyArray_NDIM(arr) != 1 ||
        !PyArray_ISNOTSWAPPED(arr) || !PyArray_ISALIGNED(arr))
        return -1;
    return type;
}

int fused_integer_type(PyObject* obj) {
    if (!exact_array(obj)) return -1;
    PyArrayObject* arr = as_array(obj);
    const int type = PyArray_TYPE(arr);
    if (!PyTypeNum_ISINTEGER(type) || PyArray_NDIM(arr) != 1 || !PyArray_ISNOTSWAPPED(arr) ||
        !PyArray_ISALIGNED(arr))
        return -1;
    // These are the widths the kernel has integer types for. The result is NumPy's type number,
    // and two types of equal width can have different numbers.
    const npy_intp size = PyArray_ITEMSIZE(arr);
    return size == 1 || size == 2 || size == 4 || size == 8 ? type : -1;
}

// For a reversed view this is the last element in memory: reversing three contiguous doubles gives
// an address 16 bytes in and a stride of -8.
const char* vector_data(PyObject* obj) { return PyArray_BYTES(as_array(obj)); }
Py_ssize_t vector_stride(PyObject* obj) { return PyArray_STRIDE(as_array(obj), 0); }
Py_ssize_t vector_size(PyObject* obj) { return PyArray_DIM(as_array(obj), 0); }

Ref numpy_scalar(int type, double value) {
    Ref descr = Ref::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(type)));
    if (!descr) return nullptr;
    // PyArray_Scalar reads raw bytes of the given type, so a float32 needs a real float behind the
    // pointer. Narrowing is exact when `value` was widened from a float.
    const float narrow = static_cast<float>(value);
    const void* data = type == NPY_FLOAT ? static_cast<const void*>(&narrow) : &value;
    return Ref::steal(PyArray_Scalar(const_cast<void*>(data),
                                     reinterpret_cast<PyArray_Descr*>(descr.get()), nullptr));
}

// Indexes as contiguous float64 with no check of bounds, dtype or stride; the caller must have
// established all three.
void store_double(PyObject* array, Py_ssize_t i, double value) {
    static_cast<double*>(PyArray_DATA(as_array(array)))[i] = value;
}

}  // namespace corvanta::metrics
