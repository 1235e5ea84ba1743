// The candidates: the caller's grid (a Mapping, or a list of them) checked and
// expanded in product order, or the default space of kernel, C, gamma and epsilon.
#include <cmath>

#include "../approx/approx.h"
#include "../capi/call.h"
#include "../capi/globals.h"
#include "../capi/imports.h"
#include "locals.h"

namespace corvanta::search {

const Name* const svr_keys[5] = {&workflow::key::kernel, &workflow::key::C, &workflow::key::gamma,
                                 &workflow::key::degree, &workflow::key::epsilon};

namespace {

const Name n_collections_abc{"collections.abc"}, n_Mapping{"Mapping"}, n_ndim{"ndim"},
    n_generic{"generic"}, n_item{"item"};
const Text t_not_dict{"参数网格 'grid' 必须是dict (或其他Mapping), 由它们组成的list, 或None, 而不是 "};
const Text t_item_head{"参数网格 'grid' 为list时, 其第 "},
    t_item_tail{" 项必须是dict (或其他Mapping), 而不是 "},
    t_no_items{"参数网格 'grid' 为list时不能为空"};
const Text t_not_pair{"参数网格的items()必须给出 (键, 值) 对, 而不是 "};
const Text t_unknown{"参数网格中的未知参数: "},
    t_allowed{" (可选: 'kernel', 'C', 'gamma', 'degree', 'epsilon', 'approx')"};
const Text t_key_head{"参数网格中 "},
    t_not_sequence{" 的候选值必须是一维序列 (list, tuple, range, 一维数组或Series), 而不是 "},
    t_not_1d{" 的候选值必须是一维的, 而不是 "}, t_dims{" 维的 "}, t_empty{" 的候选值为空"},
    t_nested{" 的候选值必须是一维的, 而不是嵌套的 "}, t_sep{": "}, t_ellipsis{"..."};
const Text t_repeated{"参数网格的items()给出了重复的键: "};
const Text t_too_many{"参数网格的候选组合太多: "}, t_groups{" 组 ("}, t_values{" 个值"},
    t_times{" × "}, t_space{" "}, t_limit{"), 上限为 1000000 组"},
    t_over_limit{"超过上限 1000000 组"};

// More candidates than this are refused before any is made: a million
// candidates already take gigabytes and days of fits.
constexpr Py_ssize_t kMaxCandidates = 1000000;
// A value longer than this is cut in messages.
constexpr Py_ssize_t kShownChars = 80;

// The default space, in exponents of two stepping by 2, and the tube widths
// of the scaled target. The linear kernel is the one that follows a trend
// past the training range; its C stops at 2**5, as libsvm's linear fits at
// larger C took minutes on a few thousand samples. A tube of 0.1 of the
// target's range is too wide for heavy-tailed targets; one of 0.001 made the
// slowest fits and no better model (benchmarks/README.md).
constexpr int kSpaceC[2] = {-3, 11}, kSpaceLinearC[2] = {-3, 5}, kSpaceGamma[2] = {-9, 1};
constexpr double kSpaceEpsilon[] = {0.01, 0.03, 0.1};

constexpr int kApproxKey = 5;

// The index of `key` among the regressor's option keys (kApproxKey for
// `approx`), or -1; -2 when a comparison raised.
int known_key(PyObject* key) {
    if (!PyUnicode_Check(key)) return -1;
    for (int i = 0; i < 6; ++i) {
        const int eq = PyUnicode_Compare(key, (i < 5 ? *svr_keys[i] : workflow::key::approx).get());
        if (eq == -1 && PyErr_Occurred()) return -2;
        if (eq == 0) return i;
    }
    return -1;
}

// Every candidate value of `approx` is checked before the first fit.
bool check_approx_values(PyObject* values) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(values); ++i)
        if (!approx::check(PyTuple_GET_ITEM(values, i), approx::Source::Grid)) return failed(394);
    return true;
}

// Every combination of the value tuples in `lists`, the last varying fastest,
// as dicts of `keys`; appended to `out`.
bool expand(PyObject* keys, PyObject* lists, PyObject* out, int line) {
    const Py_ssize_t nkeys = PyTuple_GET_SIZE(keys);
    Py_ssize_t total = 1;
    for (Py_ssize_t k = 0; k < nkeys; ++k)
        if (__builtin_mul_overflow(total, PyTuple_GET_SIZE(PyTuple_GET_ITEM(lists, k)), &total) ||
            total > kMaxCandidates)
            return raise_joined(PyExc_ValueError, {t_too_many, t_over_limit}, line);
    std::vector<Py_ssize_t> at(static_cast<size_t>(nkeys), 0);
    for (Py_ssize_t c = 0; c < total; ++c) {
        Ref candidate = Ref::steal(PyDict_New());
        if (!candidate) return failed(line);
        for (Py_ssize_t k = 0; k < nkeys; ++k) {
            PyObject* values = PyTuple_GET_ITEM(lists, k);
            if (PyDict_SetItem(candidate.get(), PyTuple_GET_ITEM(keys, k),
                               PyTuple_GET_ITEM(values, at[static_cast<size_t>(k)])) < 0)
                return failed(line);
        }
        if (PyList_Append(out, candidate.get()) < 0) return failed(line);
        for (Py_ssize_t k = nkeys - 1; k >= 0; --k) {
            if (++at[static_cast<size_t>(k)] < PyTuple_GET_SIZE(PyTuple_GET_ITEM(lists, k))) break;
            at[static_cast<size_t>(k)] = 0;
        }
    }
    return true;
}

// A tuple of the floats 2**e for e in first, first + step, ... up to last.
Ref powers_of_two(double first, double last, double step) {
    std::vector<double> values;
    for (double e = first; e <= last + step / 4; e += step) values.push_back(std::exp2(e));
    Ref items = float_list(values);
    return items ? Ref::steal(PyList_AsTuple(items.get())) : nullptr;
}

// repr(value), cut to kShownChars characters.
Ref shown_short(PyObject* value) {
    Ref text = shown(value);
    if (!text || PyUnicode_GET_LENGTH(text.get()) <= kShownChars) return text;
    Ref head = Ref::steal(PyUnicode_Substring(text.get(), 0, kShownChars));
    return head ? join({head.get(), t_ellipsis}) : nullptr;
}

// 1 when the grid is a dict or another Mapping, 0 when not, -1 when the test raised.
int is_mapping(PyObject* grid) {
    if (PyDict_Check(grid)) return 1;
    Ref abc = import_module(n_collections_abc);
    Ref mapping = abc ? getattr(abc.get(), n_Mapping) : nullptr;
    return mapping ? PyObject_IsInstance(grid, mapping.get()) : -1;
}

// The grid's (key, values) pairs, read once: checking a value may run code
// that changes the grid.
bool grid_items(PyObject* grid, Ref& items) {
    const int mapping = is_mapping(grid);
    if (mapping < 0) return failed(392);
    if (!mapping) return raise_joined(PyExc_TypeError, {t_not_dict, type_name(grid).get()}, 392);
    items = Ref::steal(PyDict_CheckExact(grid) ? PyDict_Items(grid) : PyMapping_Items(grid));
    if (!items) return failed(392);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2)
            return raise_joined(PyExc_TypeError, {t_not_pair, shown_short(item).get()}, 392);
    }
    return true;
}

// `raise <type>("参数网格中 <name><middle><details>: <value>")`.
bool refuse_value(PyObject* type, PyObject* name, PyObject* middle, PyObject* details,
                  PyObject* value) {
    return raise_joined(type, {t_key_head, name, middle, details, t_sep, shown_short(value).get()},
                        394);
}

// How many values `value` holds for the key shown as `name`; an error naming
// both when it is not a non-empty 1-d sequence. Strings and bytes are
// sequences of characters, and sets and dicts have no order of values, so
// they are refused as a single value is.
bool value_count(PyObject* name, PyObject* value, Py_ssize_t& count) {
    if (PyUnicode_Check(value) || PyBytes_Check(value) || PyByteArray_Check(value) ||
        !PySequence_Check(value))
        return refuse_value(PyExc_TypeError, name, t_not_sequence, type_name(value).get(), value);
    // Arrays, Series and the like say how many axes they have.
    Ref ndim = Ref::steal(PyObject_GetAttr(value, n_ndim));
    if (!ndim && !PyErr_ExceptionMatches(PyExc_AttributeError)) return failed(394);
    PyErr_Clear();
    if (ndim) {
        const int one = PyObject_RichCompareBool(ndim.get(), k::one, Py_EQ);
        const int none = one == 0 ? PyObject_RichCompareBool(ndim.get(), k::zero, Py_EQ) : 0;
        if (one < 0 || none < 0) return failed(394);
        if (none) return refuse_value(PyExc_TypeError, name, t_not_sequence, type_name(value).get(), value);
        if (!one) {
            Ref dims = Ref::steal(PyObject_Str(ndim.get()));
            Ref details = dims ? join({dims.get(), t_dims, type_name(value).get()}) : nullptr;
            return refuse_value(PyExc_ValueError, name, t_not_1d, details.get(), value);
        }
    }
    count = PyObject_Length(value);
    if (count < 0) return failed(394);
    if (count == 0) return refuse_value(PyExc_ValueError, name, t_empty, k::empty, value);
    return true;
}

// Refuses a grid of more than kMaxCandidates candidates, from the value
// counts alone: nothing is expanded.
bool check_size(PyObject* names, const std::vector<Py_ssize_t>& counts) {
    Ref total = Ref::borrow(k::one.get());
    for (Py_ssize_t count : counts) {
        Ref n = Ref::steal(PyLong_FromSsize_t(count));
        total = n ? Ref::steal(PyNumber_Multiply(total.get(), n.get())) : nullptr;
        if (!total) return failed(395);
    }
    Ref limit = Ref::steal(PyLong_FromSsize_t(kMaxCandidates));
    const int over = limit ? PyObject_RichCompareBool(total.get(), limit.get(), Py_GT) : -1;
    if (over <= 0) return over == 0 || failed(395);
    // "N 组 ('C' 3000 个值 × 'gamma' 3000 个值)"
    Ref text = Ref::steal(PyObject_Str(total.get()));
    text = text ? join({t_too_many, text.get(), t_groups}) : nullptr;
    for (size_t k = 0; text && k < counts.size(); ++k) {
        Ref count = decimal(counts[k]);
        PyObject* sep = k ? t_times.get() : k::empty.get();
        text = count ? join({text.get(), sep, PyList_GET_ITEM(names, static_cast<Py_ssize_t>(k)),
                             t_space, count.get(), t_values})
                     : nullptr;
    }
    return raise_joined(PyExc_ValueError, {text.get(), t_limit}, 395);
}

// 1 when a candidate value is itself a sequence of values (a list, a tuple,
// an array of one axis or more), 0 when it is one value, -1 when asking raised.
int nested(PyObject* item) {
    if (PyUnicode_Check(item) || PyBytes_Check(item) || PyByteArray_Check(item) || !PySequence_Check(item))
        return 0;
    Ref ndim = Ref::steal(PyObject_GetAttr(item, n_ndim));
    if (!ndim) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 1;
    }
    const int none = PyObject_RichCompareBool(ndim.get(), k::zero, Py_EQ);
    return none < 0 ? -1 : !none;
}

// A new tuple of `value`'s items, NumPy scalars as the plain Python values
// that their item() gives, so that candidates, results and the report show
// 10.0 and not np.float64(10.0). Later changes of the caller's sequence do
// not reach the search.
bool plain_values(PyObject* name, PyObject* value, PyObject* generic, Ref& out) {
    Ref items = Ref::steal(PySequence_Tuple(value));
    if (!items) return failed(394);
    const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    // A sequence whose len() promised values that its iteration does not give.
    if (n == 0) return refuse_value(PyExc_ValueError, name, t_empty, k::empty, value);
    out = Ref::steal(PyTuple_New(n));
    if (!out) return failed(394);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyTuple_GET_ITEM(items.get(), i);
        const int scalar = PyObject_IsInstance(item, generic);
        Ref held = scalar > 0 ? call_method(item, n_item) : scalar == 0 ? Ref::borrow(item) : nullptr;
        const int inner = held ? nested(held.get()) : -1;
        if (inner < 0) return failed(394);
        // Each would be one candidate and fail at every fit.
        if (inner) return refuse_value(PyExc_ValueError, name, t_nested, type_name(held.get()).get(), value);
        PyTuple_SET_ITEM(out.get(), i, held.release());
    }
    return true;
}

// One Mapping of the grid checked: its keys in order and a tuple of value
// tuples, one per key.
bool check_grid(PyObject* grid, Ref& keys_out, Ref& lists) {
    Ref items;
    if (!grid_items(grid, items)) return false;
    const Py_ssize_t nkeys = PyList_GET_SIZE(items.get());
    Ref names = Ref::steal(PyList_New(0));
    if (!names) return failed(393);
    std::vector<Py_ssize_t> counts;
    unsigned seen = 0;  // the known keys met so far, one bit each
    for (Py_ssize_t i = 0; i < nkeys; ++i) {
        PyObject* key = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 0);
        PyObject* value = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 1);
        const int known = known_key(key);
        if (known == -2) return failed(393);
        Ref name = shown(key);
        if (!name || PyList_Append(names.get(), name.get()) < 0) return failed(393);
        if (known < 0) return raise_joined(PyExc_ValueError, {t_unknown, name.get(), t_allowed}, 393);
        // A key given twice: its second values would replace the first in every candidate.
        if (seen & (1u << known)) return raise_joined(PyExc_ValueError, {t_repeated, name.get()}, 393);
        seen |= 1u << known;
        Py_ssize_t count = 0;
        if (!value_count(name.get(), value, count)) return false;
        counts.push_back(count);
    }
    if (!check_size(names.get(), counts)) return false;
    Ref generic = global_attr(k::np, n_generic);
    Ref keys = Ref::steal(PyTuple_New(nkeys));
    Ref values = Ref::steal(PyTuple_New(nkeys));
    if (!generic || !keys || !values) return failed(395);
    for (Py_ssize_t i = 0; i < nkeys; ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        Ref plain;
        if (!plain_values(PyList_GET_ITEM(names.get(), i), PyTuple_GET_ITEM(item, 1), generic.get(),
                          plain))
            return false;
        if (known_key(PyTuple_GET_ITEM(item, 0)) == kApproxKey && !check_approx_values(plain.get()))
            return false;
        PyTuple_SET_ITEM(keys.get(), i, Py_NewRef(PyTuple_GET_ITEM(item, 0)));
        PyTuple_SET_ITEM(values.get(), i, plain.release());
    }
    keys_out = std::move(keys);
    lists = std::move(values);
    return true;
}

// Appends the keys of `keys` that `all` lacks, in order.
bool add_keys(Ref& all, PyObject* keys) {
    Ref list = Ref::steal(PySequence_List(all.get()));
    if (!list) return false;
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(keys); ++k) {
        const int there = PySequence_Contains(list.get(), PyTuple_GET_ITEM(keys, k));
        if (there < 0 || (!there && PyList_Append(list.get(), PyTuple_GET_ITEM(keys, k)) < 0)) return false;
    }
    all = Ref::steal(PyList_AsTuple(list.get()));
    return static_cast<bool>(all);
}

// `{"kernel": (kernel,), "C": ..., ["gamma": ...,] "epsilon": ...}` of the
// default space, as keys and value tuples.
bool space_part(PyObject* kernel, bool with_gamma, Ref& keys, Ref& lists) {
    Ref kernels = Ref::steal(PyTuple_Pack(1, kernel));
    const int* range = with_gamma ? kSpaceC : kSpaceLinearC;
    Ref Cs = kernels ? powers_of_two(range[0], range[1], 2) : nullptr;
    Ref gammas = Cs ? powers_of_two(kSpaceGamma[0], kSpaceGamma[1], 2) : nullptr;
    Ref eps = gammas ? float_list({std::begin(kSpaceEpsilon), std::end(kSpaceEpsilon)}) : nullptr;
    Ref epsilons = eps ? Ref::steal(PyList_AsTuple(eps.get())) : nullptr;
    if (!epsilons) return false;
    keys = with_gamma ? Ref::steal(PyTuple_Pack(4, workflow::key::kernel.get(), workflow::key::C.get(),
                                                workflow::key::gamma.get(), workflow::key::epsilon.get()))
                      : Ref::steal(PyTuple_Pack(3, workflow::key::kernel.get(), workflow::key::C.get(),
                                                workflow::key::epsilon.get()));
    lists = with_gamma ? Ref::steal(PyTuple_Pack(4, kernels.get(), Cs.get(), gammas.get(), epsilons.get()))
                       : Ref::steal(PyTuple_Pack(3, kernels.get(), Cs.get(), epsilons.get()));
    return keys && lists;
}

const Text t_linear{"linear"}, t_rbf{"rbf"};

bool default_space(Locals& S, PyObject* out) {
    S.keys = Ref::steal(PyTuple_New(0));
    if (!S.keys) return failed(396);
    for (const bool rbf : {false, true}) {
        Ref keys, lists;
        if (!space_part(rbf ? t_rbf.get() : t_linear.get(), rbf, keys, lists) || !add_keys(S.keys, keys.get()))
            return failed(397);
        if (!expand(keys.get(), lists.get(), out, 398)) return false;
    }
    return true;
}

// A list or tuple of Mappings: each expanded in turn, the keys in order of
// first appearance. 1 when `grid` is such a sequence, 0 when not, -1 on error.
int read_grid_list(Locals& S, PyObject* out) {
    if (!PyList_Check(S.grid.get()) && !PyTuple_Check(S.grid.get())) return 0;
    // A tuple of its own: checking a value may run code that changes the list.
    Ref parts = Ref::steal(PySequence_Tuple(S.grid.get()));
    if (!parts) return failed(392), -1;
    const Py_ssize_t nparts = PyTuple_GET_SIZE(parts.get());
    if (nparts == 0) return raise_joined(PyExc_ValueError, {t_no_items}, 392), -1;
    S.keys = Ref::steal(PyTuple_New(0));
    if (!S.keys) return failed(392), -1;
    for (Py_ssize_t i = 0; i < nparts; ++i) {
        PyObject* part = PyTuple_GET_ITEM(parts.get(), i);
        const int mapping = is_mapping(part);
        if (mapping < 0) return failed(392), -1;
        if (!mapping) {
            Ref at = decimal(i);
            return raise_joined(PyExc_TypeError, {t_item_head, at.get(), t_item_tail, type_name(part).get()},
                                392), -1;
        }
        Ref keys, lists;
        if (!check_grid(part, keys, lists)) return -1;
        if (!add_keys(S.keys, keys.get())) return failed(392), -1;
        if (!expand(keys.get(), lists.get(), out, 398)) return -1;
        if (PyList_GET_SIZE(out) > kMaxCandidates)
            return raise_joined(PyExc_ValueError, {t_too_many, t_over_limit}, 398), -1;
    }
    return 1;
}

}  // namespace

bool read_grid(Locals& S, Ref& first_pass) {
    first_pass = Ref::steal(PyList_New(0));
    if (!first_pass) return failed(391);
    if (S.grid.get() == Py_None) return default_space(S, first_pass.get());
    const int list = read_grid_list(S, first_pass.get());
    if (list != 0) return list > 0;
    Ref lists;
    if (!check_grid(S.grid.get(), S.keys, lists)) return false;
    return expand(S.keys.get(), lists.get(), first_pass.get(), 398);
}

}  // namespace corvanta::search
