// Module definition and loading: PyInit_Corvanta, the create step and the exec
// step with the module-level statements.
#include <Python.h>
#include <opcode.h>

// Only the versions it is built and tested on: the code objects and the
// global-lookup cache use parts of the C API that change between versions.
#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030E0000
#error "Corvanta supports CPython 3.11, 3.12 and 3.13 only"
#endif

#include "../metrics/numpy_own.h"
#include "binding.h"
#include "../capi/call.h"
#include "../capi/constants.h"
#include "docstrings.h"
#include "fonts.h"
#include "function.h"
#include "../capi/globals.h"
#include "../capi/imports.h"
#include "../capi/state.h"
#include "../capi/traceback.h"
#include "../regressor/cache.h"
#include "../search/search.h"

namespace corvanta {

// Process-wide state of the one loaded module. module_exec fills it and abandon_load empties it
// again; a null state.module means that no load is in progress or complete.
ModuleState state;

namespace {

const char* const kInit = "init Corvanta";

// The interpreter the module was first created in; one per process.
int64_t owner_interpreter = -1;

// None of these constants may be used before module_exec has run Constant::make_all for the
// strings. Code that can run earlier, such as module_create and abandon_load, spells its names as
// C strings instead.
const Name n_Corvanta{"Corvanta"}, n_EvaRegEffect{"EvaRegEffect"}, n_test{"__test__"};
const Name n_CorvantaSearch{"CorvantaSearch"}, n_score_fold{"_score_fold"}, n_grid{"grid"};
const Name n_ValueError{"ValueError"}, n_print{"print"}, n_range{"range"}, n_enumerate{"enumerate"};
const Name n_numpy{"numpy"}, n_pyplot{"matplotlib.pyplot"}, n_warnings{"warnings"};
const Name n_sklearn_svm{"sklearn.svm"}, n_SVR{"SVR"};
const Name n_sklearn_pre{"sklearn.preprocessing"}, n_MinMaxScaler{"MinMaxScaler"};
const Name n_typing{"typing"}, n_Dict{"Dict"}, n_Tuple{"Tuple"}, n_Optional{"Optional"}, n_List{"List"};
const Name n_filterwarnings{"filterwarnings"}, n_rcParams{"rcParams"}, n_return{"return"};
const Name n_X{"X"}, n_Y{"Y"}, n_options{"options"};
const Name n_realData{"realData"}, n_foreData{"foreData"}, n_indNames{"indNames"};
const Text t_ignore{"ignore"}, t_sans_serif{"font.sans-serif"}, t_unicode_minus{"axes.unicode_minus"};
const Text t_SimHei{"SimHei"}, t_YaHei{"Microsoft YaHei"}, t_DejaVu{"DejaVu Sans"};
const Text t_ndarray{"np.ndarray"}, t_optional_dict{"Optional[Dict]"};
const Text t_corvanta_return{"Tuple[np.ndarray, np.ndarray, Dict]"}, t_list_str{"List[str]"};
// Key of the docstring in the module's `__test__` dict, where doctest looks for examples. The 26
// is the line also given to the code object of the function.
const Text t_test_key{"Corvanta (line 26)"};

// Local variable names of the two code objects, parameters first.
const char* const corvanta_varnames[] = {
    "X", "Y", "options", "rTrain", "kernel", "C", "gamma", "degree", "epsilon", "mapflag",
    "figflag", "scalerX", "scalerY", "X_scaled", "Y_scaled", "numTrain", "XTrain", "YTrain",
    "XTest", "YTest", "model", "YPredTest", "YPredTrain", "foreData", "foreDataTrain",
    "YTestReal", "YTrainReal", "indNames", "indTrain", "indTest", "os", "fig1", "errorTrain",
    "fig2", "errorTest", "fig3", "minVal", "maxVal", "fig4", "metrics", "x", "width", "info"};
const char* const eva_varnames[] = {"realData", "foreData", "indNames", "indValue",
                                    "i", "name", "SSres", "SStot"};
const char* const search_varnames[] = {
    "X", "Y", "grid", "options", "folds", "n_jobs", "scoring", "mapflag", "figflag", "numTrain",
    "XTrain", "YTrain", "splits", "candidates", "tasks", "results", "foldScores", "meanScore",
    "stdScore", "rank", "best", "bestOptions", "errors", "merged", "start", "fig5", "result"};
// make_code gets an argument count of 5 for this list, so `params` to `threads` are parameters and
// `model` and `pred` are plain locals. Moving a name across that boundary changes the signature
// that introspection reports.
const char* const score_fold_varnames[] = {"params", "fold", "names", "sharing", "threads", "model", "pred"};

// Made at load and kept for the process: raw pointers, since no reference may
// be dropped after the interpreter has finalised.
PyObject* code_corvanta = nullptr;
PyObject* code_eva = nullptr;
PyObject* code_search = nullptr;
PyObject* code_score_fold = nullptr;

// Builds the code object that a function shows as `__code__`; calls of the published functions go
// through FunctionDef and do not run it. N comes from the array itself, so the number of locals
// cannot disagree with the list of names. Returns null with an exception set on failure.
template <size_t N>
Ref make_code(const char* const (&varnames)[N], int argcount, PyObject* name, int firstline) {
    Ref names = Ref::steal(PyTuple_New(N));
    if (!names) return nullptr;
    for (size_t i = 0; i < N; ++i) {
        PyObject* v = PyUnicode_InternFromString(varnames[i]);
        if (!v) return nullptr;
        // The tuple takes over the reference to `v`. If a later name fails, releasing the tuple
        // frees the names stored so far and skips the slots still null.
        PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i), v);
    }
    // The body of `def f(X, Y, options): pass` on this interpreter version.
    // Empty bytecode would do for introspection, but a function made from it
    // with types.FunctionType would run off the end of its code and bring the
    // interpreter down.
#if PY_VERSION_HEX >= 0x030C0000
    static const unsigned char body[] = {RESUME, 0, RETURN_CONST, 0};
#else
    // LOAD_CONST 0 pushes the first constant, the None in `consts`, and RETURN_VALUE pops it. That
    // one push is why the stack size given below is 1.
    static const unsigned char body[] = {RESUME, 0, LOAD_CONST, 0, RETURN_VALUE, 0};
#endif
    Ref code = Ref::steal(
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(body), sizeof body));
    Ref consts = Ref::steal(PyTuple_Pack(1, Py_None));
    Ref empty_tuple = Ref::steal(PyTuple_New(0));
    Ref empty_bytes = Ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
    if (!code || !consts || !empty_tuple || !empty_bytes) return nullptr;
    PyObject* et = empty_tuple.get();
    PyObject* eb = empty_bytes.get();
#if PY_VERSION_HEX >= 0x030C0000
    // The same constructor under its name since 3.12; the old one is deprecated.
    auto* const code_new = PyUnstable_Code_New;
#else
    auto* const code_new = PyCode_New;
#endif
    // The empty tuple stands for the global names, free variables and cell variables, and the
    // empty bytes for the line and exception tables. The 0 after `argcount` means no keyword-only
    // parameters. The name serves as qualified name too.
    return Ref::steal(reinterpret_cast<PyObject*>(code_new(
        argcount, 0, static_cast<int>(N), 1, CO_OPTIMIZED | CO_NEWLOCALS, code.get(), consts.get(), et,
        names.get(), et, et, n_Corvanta, name, name, firstline, eb, eb)));
}

// Binds `value` to the module global `name`.
bool set_global(PyObject* name, const Ref& value) {
    // Accepts a null `value`, so a call that may fail can be nested directly in the argument: its
    // exception stays pending and the result is false. The dict takes a reference of its own.
    return value && PyDict_SetItem(state.ns, name, value.get()) == 0;
}

// The keys and values are borrowed from the caller, who must keep them alive until this returns;
// the dict then holds its own references.
Ref new_dict(std::initializer_list<std::pair<PyObject*, PyObject*>> items) {
    Ref d = Ref::steal(PyDict_New());
    if (!d) return nullptr;
    for (auto [key, value] : items)
        if (PyDict_SetItem(d.get(), key, value) < 0) return nullptr;
    return d;
}

// Works only after `plt` has been bound in the namespace. The item is set through the object
// protocol, so matplotlib's own validation of the value applies.
bool set_rc_param(PyObject* key, PyObject* value) {
    Ref rc = global_attr(k::plt, n_rcParams);
    return rc && PyObject_SetItem(rc.get(), key, value) == 0;
}

// The module-level statements, in order; false with the failing line in `line`.
bool run_statements(int& line) {
    // `line` is set before each statement, because module_exec puts its last value into the
    // traceback when a statement fails. A new statement needs its own assignment, or its failure
    // is reported at the line of the one before.
    line = 13;
    if (!set_global(k::np, import_module(n_numpy))) return false;
    metrics::take_numpy_own();
    line = 14;
    if (!set_global(k::plt, import_module(n_pyplot))) return false;
    line = 15;
    Ref svr;
    if (!import_from(n_sklearn_svm, {n_SVR}, &svr) || !set_global(n_SVR, svr)) return false;
    regressor::remember_svr(svr.get());
    line = 16;
    Ref scaler;
    if (!import_from(n_sklearn_pre, {n_MinMaxScaler}, &scaler) ||
        !set_global(n_MinMaxScaler, scaler))
        return false;
    line = 17;
    // Filled in the order of the requested names, so the indices below must follow that list:
    // typing[0] is Dict and typing[3] is List.
    Ref typing[4];
    if (!import_from(n_typing, {n_Dict, n_Tuple, n_Optional, n_List}, typing) ||
        !set_global(n_Dict, typing[0]) || !set_global(n_Tuple, typing[1]) ||
        !set_global(n_Optional, typing[2]) || !set_global(n_List, typing[3]))
        return false;
    line = 18;
    if (!set_global(n_warnings, import_module(n_warnings))) return false;
    line = 19;
    // Ignore every warning, process-wide: numpy's division warnings included.
    Ref filter = global_attr(n_warnings, n_filterwarnings);
    if (!filter || !call(filter.get(), {t_ignore})) return false;
    line = 22;
    // matplotlib tries the families in list order, so SimHei is preferred and DejaVu Sans is the
    // last resort.
    Ref fonts = new_list({t_SimHei, t_YaHei, t_DejaVu});
    if (!fonts || !set_rc_param(t_sans_serif, fonts.get())) return false;
    // The glyphs the figure texts need, for machines without SimHei or YaHei.
    if (!register_figure_fonts()) return false;
    line = 23;
    // With this off, matplotlib writes negative numbers with an ASCII hyphen instead of the
    // Unicode minus sign U+2212, a glyph that many Chinese fonts lack.
    if (!set_rc_param(t_unicode_minus, Py_False)) return false;

    line = 26;
    // The annotations are strings, not evaluated objects, as they would be under `from __future__
    // import annotations`.
    Ref annotations = new_dict({{n_X, t_ndarray}, {n_Y, t_ndarray}, {n_options, t_optional_dict},
                                {n_return, t_corvanta_return}});
    // Defaults belong to the last parameters: one None for three parameters reads as `(X, Y,
    // options=None)`.
    Ref defaults = Ref::steal(PyTuple_Pack(1, Py_None));
    if (!annotations || !defaults) return false;
    // function_new takes references of its own, so the locals can be reused for the next function.
    // The namespace passed here must be state.ns, since function_vectorcall refuses a function
    // whose globals are anything else.
    if (!set_global(n_Corvanta,
                    Ref::steal(function_new(&corvanta_def, n_Corvanta, n_Corvanta,
                                            state.ns, code_corvanta, defaults.get(),
                                            annotations.get()))))
        return false;
    line = 329;
    annotations = new_dict({{n_realData, t_ndarray}, {n_foreData, t_ndarray},
                            {n_indNames, t_list_str}, {n_return, t_ndarray}});
    if (!annotations) return false;
    // Null defaults make all three parameters required in the reported signature.
    if (!set_global(n_EvaRegEffect,
                    Ref::steal(function_new(&eva_reg_effect_def, n_EvaRegEffect, n_Corvanta,
                                            state.ns, code_eva, nullptr,
                                            annotations.get()))))
        return false;
    line = search::kLine;
    annotations = new_dict({{n_X, t_ndarray}, {n_Y, t_ndarray}, {n_grid, t_optional_dict},
                            {n_options, t_optional_dict}, {n_return, t_corvanta_return}});
    // Two values for four parameters: `grid` and `options` both default to None.
    defaults = Ref::steal(PyTuple_Pack(2, Py_None, Py_None));
    if (!annotations || !defaults) return false;
    if (!set_global(n_CorvantaSearch,
                    Ref::steal(function_new(&search_def, n_CorvantaSearch, n_Corvanta, state.ns,
                                            code_search, defaults.get(), annotations.get()))))
        return false;
    line = search::kWorkerLine;
    // The function has to be reachable as a module global under its own qualified name, because
    // function_reduce pickles it as that name only and unpickling looks it up in the module.
    if (!set_global(n_score_fold,
                    Ref::steal(function_new(&search::score_fold_def, n_score_fold, n_Corvanta,
                                            state.ns, code_score_fold, nullptr, nullptr))))
        return false;
    line = 1;
    Ref doc = Ref::steal(PyUnicode_FromString(docstring_corvanta));
    return doc && set_global(n_test, new_dict({{t_test_key, doc.get()}}));
}

// Stores a new reference in `*slot`, releasing one kept from an earlier load. On failure the slot
// is left as it was. A missing builtin is reported as NameError, the way an undefined name is in
// Python code.
bool fetch_builtin(PyObject* name, PyObject** slot) {
    PyObject* value = PyObject_GetAttr(state.builtins, name);
    if (!value) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        }
        return false;
    }
    Py_XSETREF(*slot, value);
    return true;
}

// Compares the running interpreter with the headers compiled against. Py_Version holds one byte
// per part: 0x030C04F0 shifted right by 24 gives 3, and shifted by 16 and masked gives 0x0C, so
// 3.12. A mismatch is only a RuntimeWarning, and the load goes on unless a warning filter turns it
// into an exception.
int check_version() {
    const int major = static_cast<int>((Py_Version >> 24) & 0xff);
    const int minor = static_cast<int>((Py_Version >> 16) & 0xff);
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return 0;
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  PY_MAJOR_VERSION, PY_MINOR_VERSION, "Corvanta", "does not match", major, minor);
    return PyErr_WarnEx(nullptr, message, 1);
}

// Forgets a failed load, so that the next import starts from the beginning:
// the registry entry made under "Corvanta" must not keep the broken module.
int abandon_load() {
    // Returns -1 so that module_exec can return the call directly. The pending exception is set
    // aside while the registry is searched, and anything raised by the search is dropped, so the
    // importer sees the original cause.
    if (state.module) {
        PyObject* modules = PyImport_GetModuleDict();
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        // A C string rather than n_Corvanta, since the load may have failed before the constants
        // were made.
        PyObject* entry = PyDict_GetItemString(modules, "Corvanta");
        // An entry that is some other module was not put there by this load and stays.
        if (entry == state.module) PyDict_DelItemString(modules, "Corvanta");
        PyErr_Clear();
        PyErr_Restore(type, value, tb);
    }
    // lookup_global caches pointers borrowed from the namespace, so lookups are forgotten before
    // the reference to the namespace is given up.
    forget_lookups();
    Py_CLEAR(state.module);
    // From here on, function objects made by the failed load no longer match state.ns, and
    // function_vectorcall rejects calls to them. The builtins and code objects stay; the next load
    // replaces them.
    Py_CLEAR(state.ns);
    return -1;
}

int module_exec(PyObject* module) {
    // module_create hands out the existing module on a second import, so the same object can
    // arrive here again. It is accepted without rerunning the statements, which keeps its globals
    // as they are.
    if (state.module) {
        if (state.module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'Corvanta' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    // Set first, because abandon_load needs it to recognise the registry entry. Every failure
    // after this point must leave through abandon_load, or the next import would find a
    // half-loaded module.
    state.module = Py_NewRef(module);
    state.ns = Py_XNewRef(PyModule_GetDict(module));
    if (!state.ns) return abandon_load();
    PyObject* builtins = PyImport_AddModule("builtins");
    if (!builtins) return abandon_load();
    // PyImport_AddModule returns a borrowed reference, so one is taken for the state.
    Py_XSETREF(state.builtins, Py_NewRef(builtins));
    if (PyObject_SetAttrString(module, "__builtins__", builtins) < 0) return abandon_load();
    if (check_version() < 0) return abandon_load();
    if (Constant::make_all(Constant::Strings) < 0 || Constant::make_all(Constant::Numbers) < 0)
        return abandon_load();

    // From here on a failure names the load in its traceback.
    int line = 1;
    bool ok = false;
    // Runs once; each `break` leads to the shared failure path below with `ok` still false.
    do {
        PyObject* modules = PyImport_GetModuleDict();
        // The spec may carry a longer, package-qualified name, while the functions give "Corvanta"
        // as their `__module__`. The entry lets pickle find them under that name; an existing
        // entry is not overwritten.
        const int known = PyDict_Contains(modules, n_Corvanta);
        if (known < 0 || (!known && PyDict_SetItem(modules, n_Corvanta, module) < 0)) break;
        if (!fetch_builtin(n_ValueError, &state.ValueError) ||
            !fetch_builtin(n_print, &state.print) || !fetch_builtin(n_range, &state.range) ||
            !fetch_builtin(n_enumerate, &state.enumerate))
            break;
        if (Constant::make_all(Constant::Tuples) < 0 || function_type_ready() < 0) break;
        Py_XSETREF(code_corvanta, make_code(corvanta_varnames, 3, n_Corvanta, 26).release());
        Py_XSETREF(code_eva, make_code(eva_varnames, 3, n_EvaRegEffect, 329).release());
        Py_XSETREF(code_search,
                   make_code(search_varnames, 4, n_CorvantaSearch, search::kLine).release());
        Py_XSETREF(code_score_fold, make_code(score_fold_varnames, 5, n_score_fold,
                                              search::kWorkerLine).release());
        // function_new takes a reference to the code object without a null check, so all four must
        // exist before the statements run.
        if (!code_corvanta || !code_eva || !code_search || !code_score_fold) break;
        ok = run_statements(line);
    } while (false);
    if (ok) return 0;
    // Must come before abandon_load: it works on the pending exception, which abandon_load then
    // carries through its cleanup.
    add_traceback(kInit, line);
    return abandon_load();
}

PyObject* module_create(PyObject* spec, PyModuleDef*) {
    const int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (current == -1) return nullptr;
    // The first interpreter to get here becomes the owner for the life of the process; not even a
    // failed load resets it.
    if (owner_interpreter == -1) {
        owner_interpreter = current;
    } else if (current != owner_interpreter) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per process.");
        return nullptr;
    }
    // After a failed load state.module is null again, so the next import gets a fresh module.
    if (state.module) return Py_NewRef(state.module);

    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    PyObject* dict = PyModule_GetDict(module.get());
    struct Copy {
        const char* from;
        const char* to;
        bool store_none;
    };
    // An attribute the spec lacks is skipped. One that is None is still copied, except for
    // `__path__`, whose mere presence would mark the module as a package. font_directory later
    // reads the `__file__` set here and copes with it being None or absent.
    static const Copy copies[] = {{"loader", "__loader__", true},
                                  {"origin", "__file__", true},
                                  {"parent", "__package__", true},
                                  {"submodule_search_locations", "__path__", false}};
    for (const Copy& c : copies) {
        Ref value = Ref::steal(PyObject_GetAttrString(spec, c.from));
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
            PyErr_Clear();
            continue;
        }
        if (value.get() == Py_None && !c.store_none) continue;
        if (PyDict_SetItemString(dict, c.to, value.get()) < 0) return nullptr;
    }
    return module.release();
}

// On 3.11, which has no slot for multiple interpreters, the owner check in module_create is the
// only guard.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#ifdef Py_mod_multiple_interpreters
    // The module keeps process-wide state: the interpreter refuses it in a
    // subinterpreter itself, before the create step runs.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

// The size 0 means no per-module memory, as everything lives in the process-wide `state`. No
// traverse, clear or free function is given, so destroying the module object does not release that
// state.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "Corvanta", docstring_module, 0, nullptr, module_slots,
    nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace corvanta

// Returns the definition, not a module: this is multi-phase initialisation, in which the import
// system then runs module_create and module_exec from the slots.
PyMODINIT_FUNC PyInit_Corvanta(void) {
    return PyModuleDef_Init(&corvanta::module_def);
}
