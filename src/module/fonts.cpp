#include "fonts.h"

#include <Python.h>

#include "../capi/call.h"
#include "../capi/constants.h"
#include "../capi/globals.h"
#include "../capi/imports.h"
#include "../capi/ref.h"
#include "../capi/state.h"

namespace corvanta {
namespace {

// Installed as <directory of the extension>/Corvanta-fonts/; the hyphen keeps
// the directory from being importable as a package.
const Text t_font_dir{"Corvanta-fonts"};
const Text t_regular{"CorvantaSansSC-Regular.ttf"}, t_bold{"CorvantaSansSC-Bold.ttf"};
const Text t_family{"Corvanta Sans SC"}, t_font_family{"font.family"};
const Name n_font_manager{"matplotlib.font_manager"}, n_fontManager{"fontManager"};
const Name n_addfont{"addfont"}, n_os_path{"os.path"}, n_dirname{"dirname"}, n_join{"join"};
const Name n_realpath{"realpath"};
const Name n_file{"__file__"}, n_module_name{"Corvanta"}, n_rcParams{"rcParams"};

// Replaces the pending error of registering `path` by an ImportError that names
// the file and keeps the original as its cause. Errors that are not about the
// file (MemoryError, KeyboardInterrupt) pass unchanged.
void font_error(PyObject* path) {
    if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError))
        return;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    Ref type = Ref::steal(t), cause = Ref::steal(v), trace = Ref::steal(tb);
    if (trace) PyException_SetTraceback(cause.get(), trace.get());
    Ref message = Ref::steal(PyUnicode_FromFormat(
        "cannot register the figure font '%U' with matplotlib: %s: %S", path,
        Py_TYPE(cause.get())->tp_name, cause.get()));
    if (!message) return;
    PyErr_SetImportError(message.get(), n_module_name, path);
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    type = Ref::steal(t);
    Ref error = Ref::steal(v);
    trace = Ref::steal(tb);
    if (!error) {
        PyErr_NoMemory();
        return;
    }
    PyException_SetContext(error.get(), Ref(cause).release());
    PyException_SetCause(error.get(), cause.release());
    PyErr_Restore(type.release(), error.release(), trace.release());
}

// The directory the font files are installed in, beside the module's __file__
// with symlinks resolved: an install may link the extension from elsewhere.
Ref font_directory(PyObject* os_path) {
    PyObject* file = PyDict_GetItemWithError(state.ns, n_file);
    // A spec without an origin leaves no __file__, or None in it.
    if (!file || !PyUnicode_Check(file)) {
        if (PyErr_Occurred()) return nullptr;
        Ref message = Ref::steal(
            PyUnicode_FromString("cannot find the figure fonts: the module has no __file__"));
        if (message) PyErr_SetImportError(message.get(), n_module_name, nullptr);
        return nullptr;
    }
    Ref real = call_method(os_path, n_realpath, {file});
    Ref here = real ? call_method(os_path, n_dirname, {real.get()}) : nullptr;
    return here ? call_method(os_path, n_join, {here.get(), t_font_dir}) : nullptr;
}

}  // namespace

bool register_figure_fonts() {
    Ref os_path = import_module(n_os_path);
    Ref font_manager = import_module(n_font_manager);
    if (!os_path || !font_manager) return false;
    Ref manager = getattr(font_manager.get(), n_fontManager);
    Ref directory = manager ? font_directory(os_path.get()) : nullptr;
    if (!directory) return false;
    for (PyObject* name : {t_regular.get(), t_bold.get()}) {
        Ref path = call_method(os_path.get(), n_join, {directory.get(), name});
        if (!path) return false;
        if (!call_method(manager.get(), n_addfont, {path.get()})) {
            font_error(path.get());
            return false;
        }
    }
    // The family comes after what is there, so the chosen font stays the first
    // choice for every glyph it has.
    Ref rc = global_attr(k::plt, n_rcParams);
    Ref current = rc ? Ref::steal(PyObject_GetItem(rc.get(), t_font_family)) : nullptr;
    // A str, which a setting that bypassed matplotlib's validation can leave,
    // is one family, not a list of letters.
    Ref families = !current                        ? nullptr
                   : PyUnicode_Check(current.get()) ? new_list({current.get()})
                                                    : Ref::steal(PySequence_List(current.get()));
    if (!families) return false;
    const int present = PySequence_Contains(families.get(), t_family);
    if (present < 0 || (!present && PyList_Append(families.get(), t_family) < 0)) return false;
    return PyObject_SetItem(rc.get(), t_font_family, families.get()) == 0;
}

}  // namespace corvanta
