#include "binding.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "../capi/constants.h"
#include "docstrings.h"
#include "../capi/ref.h"
#include "../capi/traceback.h"
#include "../metrics/eva_reg_effect.h"
#include "../search/search.h"
#include "../workflow/corvanta.h"

namespace corvanta {
namespace {

const Name p_X{"X"}, p_Y{"Y"}, p_options{"options"};
const Name p_realData{"realData"}, p_foreData{"foreData"}, p_indNames{"indNames"};
const Name p_grid{"grid"};

constexpr Py_ssize_t kMaxParams = 4;

struct Signature {
    const char* name;      // in argument messages
    const char* qualname;  // in traceback entries
    int line;
    Py_ssize_t count;      // parameters
    const Name* params[kMaxParams];
    Py_ssize_t required;   // leading parameters without default
    const char* too_few;   // count qualifiers
    const char* too_many;
};

const Signature corvanta_sig = {
    "Corvanta", "Corvanta.Corvanta", 26, 3, {&p_X, &p_Y, &p_options}, 2, "at least", "at most"};
const Signature eva_sig = {"EvaRegEffect", "Corvanta.EvaRegEffect", 329, 3,
                           {&p_realData, &p_foreData, &p_indNames}, 3, "exactly", "exactly"};
const Signature search_sig = {"CorvantaSearch", "Corvanta.CorvantaSearch", search::kLine, 4,
                              {&p_X, &p_Y, &p_grid, &p_options}, 2, "at least", "at most"};

// The text of "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", put
// together here: the generic formatter (one sprintf per number, one UTF-8 decode
// per piece) cost more than all the rest of a failing call.
void count_error(const Signature& sig, const char* qualifier, Py_ssize_t number, Py_ssize_t given) {
    char text[320];  // 200 + 8 bytes of text, two numbers, 40 of literals
    char* at = text;
    char* const end = text + sizeof text;
    const auto put = [&](std::string_view piece) {
        at = std::copy_n(piece.data(), std::min(piece.size(), static_cast<size_t>(end - at)), at);
    };
    // Decimal digits by hand: std::to_chars would export its digit table from the module.
    const auto put_number = [&](Py_ssize_t value) {
        char digits[24];
        char* d = std::end(digits);
        size_t rest = value < 0 ? 0 - static_cast<size_t>(value) : static_cast<size_t>(value);
        do {
            *--d = static_cast<char>('0' + rest % 10);
            rest /= 10;
        } while (rest);
        if (value < 0) *--d = '-';
        put(std::string_view(d, static_cast<size_t>(std::end(digits) - d)));
    };
    put(std::string_view(sig.name).substr(0, 200));
    put("() takes ");
    put(std::string_view(qualifier).substr(0, 8));
    put(" ");
    put_number(number);
    put(" positional arguments (");  // every number here is 2 to 4: always the plural
    put_number(given);
    put(" given)");
    Ref message = Ref::steal(PyUnicode_DecodeUTF8(text, at - text, "replace"));
    if (message) PyErr_SetObject(PyExc_TypeError, message.get());
}

// Index of the keyword named `param`: identity first, then equality.
// -1 when absent, -2 when a comparison raised.
Py_ssize_t find_keyword(PyObject* kwnames, PyObject* param) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < nkw; ++i)
        if (PyTuple_GET_ITEM(kwnames, i) == param) return i;
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        const int eq = PyObject_RichCompareBool(PyTuple_GET_ITEM(kwnames, i), param, Py_EQ);
        if (eq < 0) return -2;
        if (eq) return i;
    }
    return -1;
}

// 1 when `key` is a str equal to `param`, 0 when not, -1 when the comparison raised.
int same_text(PyObject* key, PyObject* param) {
    if (PyUnicode_GET_LENGTH(key) != PyUnicode_GET_LENGTH(param)) return 0;
    return PyObject_RichCompareBool(key, param, Py_EQ);
}

// Binds every keyword in call order; the first that fits no free parameter decides.
bool scan_keywords(const Signature& sig, PyObject* const* kwvalues, PyObject* kwnames,
                   Py_ssize_t n, PyObject** values) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t hit = -1;
        for (Py_ssize_t p = n; p < sig.count && hit < 0; ++p)
            if (key == sig.params[p]->get()) hit = p;
        if (hit < 0 && !PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", sig.name);
            return false;
        }
        for (Py_ssize_t p = n; p < sig.count && hit < 0; ++p) {
            const int eq = same_text(key, sig.params[p]->get());
            if (eq < 0) return false;
            if (eq) hit = p;
        }
        if (hit >= 0) {
            values[hit] = kwvalues[k];
            continue;
        }
        for (Py_ssize_t p = 0; p < n; ++p) {
            PyObject* param = sig.params[p]->get();
            const int eq = key == param ? 1 : PyObject_RichCompareBool(key, param, Py_EQ);
            if (eq < 0) return false;
            if (eq) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                             sig.name, key);
                return false;
            }
        }
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.name, key);
        return false;
    }
    return true;
}

// Fills `values` (defaults already in place); false with an exception set.
bool bind(const Signature& sig, PyObject* const* args, size_t nargsf, PyObject* kwnames,
          PyObject** values) {
    const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    if (n > sig.count) {
        count_error(sig, sig.too_many, sig.count, n);
        return false;
    }
    if (!kwnames && n < sig.required) {
        count_error(sig, sig.too_few, sig.required, n);
        return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i) values[i] = args[i];
    if (!kwnames) return true;

    PyObject* const* kwvalues = args + n;
    Py_ssize_t remaining = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t p = n; p < sig.count; ++p) {
        const bool required = p < sig.required;
        if (!required && remaining == 0) break;
        const Py_ssize_t at = find_keyword(kwnames, sig.params[p]->get());
        if (at == -2) return false;
        if (at >= 0) {
            values[p] = kwvalues[at];
            --remaining;
        } else if (required) {
            count_error(sig, sig.too_few, sig.required, p);
            return false;
        }
    }
    return remaining == 0 || scan_keywords(sig, kwvalues, kwnames, n, values);
}

PyObject* type_error(const char* param, const char* expected, PyObject* got) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 param, expected, Py_TYPE(got)->tp_name);
    return nullptr;
}

// Binds the arguments; false after adding the function's traceback entry.
bool bind_call(const Signature& sig, PyObject* const* args, size_t nargsf, PyObject* kwnames,
               PyObject** values) {
    if (bind(sig, args, nargsf, kwnames, values)) return true;
    add_traceback(sig.qualname, sig.line);
    return false;
}

// `options` is None or exactly a dict; false with the TypeError set.
bool options_ok(PyObject* options) {
    return options == Py_None || PyDict_CheckExact(options) ||
           type_error("options", "dict", options);
}

PyObject* corvanta_entry(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    PyObject* values[kMaxParams] = {nullptr, nullptr, Py_None};
    if (!bind_call(corvanta_sig, args, nargsf, kwnames, values) || !options_ok(values[2]))
        return nullptr;
    return workflow::corvanta(values[0], values[1], values[2]);
}

PyObject* eva_reg_effect_entry(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    PyObject* values[kMaxParams] = {nullptr, nullptr, nullptr};
    if (!bind_call(eva_sig, args, nargsf, kwnames, values)) return nullptr;
    if (!PyList_CheckExact(values[2])) return type_error("indNames", "list", values[2]);
    return metrics::eva_reg_effect(values[0], values[1], values[2]);
}

PyObject* search_entry(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    PyObject* values[kMaxParams] = {nullptr, nullptr, Py_None, Py_None};
    if (!bind_call(search_sig, args, nargsf, kwnames, values) || !options_ok(values[3]))
        return nullptr;
    return search::corvanta_search(values[0], values[1], values[2], values[3]);
}

}  // namespace

const FunctionDef corvanta_def = {"Corvanta", docstring_corvanta, corvanta_entry};
const FunctionDef eva_reg_effect_def = {"EvaRegEffect", docstring_eva_reg_effect,
                                        eva_reg_effect_entry};
const FunctionDef search_def = {"CorvantaSearch", docstring_search, search_entry};

}  // namespace corvanta
