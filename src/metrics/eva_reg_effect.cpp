#include "eva_reg_effect.h"

#include "../module/call.h"
#include "../module/constants.h"
#include "../module/flatten.h"
#include "../module/globals.h"
#include "../module/traceback.h"
#include "arrays.h"
#include "sizes.h"

namespace corvanta::metrics {
namespace {

const Name n_zeros{"zeros"}, n_mean{"mean"}, n_abs{"abs"}, n_sqrt{"sqrt"}, n_sum{"sum"},
    n_nan{"nan"};
const Text t_MAE{"MAE"}, t_MSE{"MSE"}, t_RMSE{"RMSE"}, t_MAPE{"MAPE"}, t_R2{"R2"};
const Text t_unknown{"警告: 未知的评价指标 "};
const Int i_hundred{100};

bool failed(int line) {
    add_traceback("Corvanta.EvaRegEffect", line);
    return false;
}

PyObject* fail(int line) {
    failed(line);
    return nullptr;
}

Ref np_func(PyObject* name) { return global_attr(k::np, name); }

Ref subtract(PyObject* a, PyObject* b) { return Ref::steal(PyNumber_Subtract(a, b)); }

// `abs`, found as np.abs, is NumPy's own absolute, which may be given an output.
bool numpy_absolute(PyObject* abs) {
    const Ufuncs* u = ufuncs();
    return u && abs == u->absolute;
}

// Lets go of the by-value argument `arg` and hands back `result`. A parameter
// otherwise lives to the end of the caller's full expression, and its
// reference would stop the next step from reusing the array.
Ref instead(Ref& arg, Ref result) {
    arg = nullptr;
    return result;
}

Ref instead(Ref& arg, PyObject* result) { return instead(arg, Ref::steal(result)); }

// `a ** 2`; in place when `a` is this call's own temporary.
Ref square(Ref a) {
    if (!a) return nullptr;
    if (own_temporary(a.get()))
        return instead(a, PyNumber_InPlacePower(a.get(), k::two, Py_None));
    return instead(a, PyNumber_Power(a.get(), k::two, Py_None));
}

// `ufunc(a, out)` and `ufunc(a, b, out)`: NumPy writes the result into `out`
// and returns it, which leaves the result with the one reference the caller gets.
Ref into(PyObject* ufunc, PyObject* a, Ref out) {
    return instead(out, call(ufunc, {a, out.get()}));
}

Ref into(PyObject* ufunc, PyObject* a, PyObject* b, Ref out) {
    return instead(out, call(ufunc, {a, b, out.get()}));
}

// Vectors of this many bytes and more are worked in one array at a time. Two
// such arrays freed together lead the allocator to hand their pages back to
// the system, so that every call writes into fresh pages, and two take twice
// the cache: at 10^6 float64 samples a call in one array took 0.37 to 0.53 of
// plain Python's time against 0.6 in two, though it makes the difference
// twice. Below this size, where the arrays stay in the cache, fewer passes win.
constexpr Py_ssize_t one_array_bytes = Py_ssize_t{1} << 20;

// The operands of one call, and the difference and its square that its
// measures share while nothing but NumPy's arithmetic runs between them: both
// vectors exact float arrays, indValue an exact array, the name an exact str.
// Caller code (a name's __eq__, print) drops them.
//
// When both vectors also have one dtype, every elementwise result has it, and
// a finished temporary is kept as the spare: the next result is written into
// it instead of into fresh memory. The difference, its square and the spare,
// with what a measure holds, are never more than two large arrays, as in the
// expressions written out, and never more than one from one_array_bytes on.
struct Operands {
    Operands(PyObject* r, PyObject* f) : real(r), fore(f) {}

    PyObject* real;
    PyObject* fore;
    bool shared = false;
    const Ufuncs* pool = nullptr;               // set when results go into spares
    int limit = 2;                              // large arrays alive at once
    Py_ssize_t at = 0;                          // position being evaluated
    Py_ssize_t last_diff = -1, last_sq = -1;    // last positions that need them
    Py_ssize_t last_r2 = -1;                    // the last R2
    Ref diff, sq, spare;
    Ref absdiff;  // |real - fore| free of NaN, kept in one array for the next square
    bool sq_sum_finite = false;  // NumPy's mean of sq was finite
    Ref sq_sum;                  // NumPy's sum of sq, taken for a later R2

    bool diff_later() const {
        return limit > 1 && (last_diff > at || (last_sq > at && !sq));
    }
    int alive() const { return !!diff + !!sq + !!spare + !!absdiff; }
    bool in_slot(const Ref& a) const { return a.get() == diff.get() || a.get() == sq.get(); }

    // Keeps a finished array as the spare when a later result can go into it.
    void recycle(Ref a) {
        if (pool && !spare && a && reusable_as(a.get(), real)) spare = std::move(a);
    }

    // Releases what no later position needs.
    void trim() {
        if (last_sq <= at) {
            recycle(std::move(sq));
            recycle(std::move(absdiff));
        }
        if (!diff_later()) recycle(std::move(diff));
    }
    void drop() {
        diff = sq = spare = absdiff = sq_sum = nullptr;
        sq_sum_finite = false;
    }

    // Before the square gives way: the sum of it for a later R2, taken now by
    // `add.reduce`, as NumPy's sum takes it. No Python code runs in it and, as
    // NumPy's mean of the same elements added in the same way was finite, it
    // raises no floating-point flag: the earlier sum cannot show.
    void keep_sum_of_square() {
        if (!sq || !sq_sum_finite || last_r2 <= at || sq_sum) return;
        const Reductions* r = reductions();
        if (r) sq_sum = call(r->add_reduce, {sq.get(), Py_None});
        if (!sq_sum) PyErr_Clear();  // only memory can fail here; R2 will sum itself
    }

    // Makes room for one new array while `held` arrays outside the slots are
    // alive, giving up the absolute difference, `first`, then `second`, as
    // needed. Returns the memory the new array may take (the spare or an array
    // given up), or null.
    Ref room(int held, Ref& first, Ref& second) {
        Ref out = std::move(spare);
        for (Ref* slot : {&absdiff, &first, &second}) {
            if (alive() + held < limit) break;
            if (slot == &sq) keep_sum_of_square();
            Ref given_up = std::move(*slot);
            if (!out) out = std::move(given_up);
        }
        if (out && !(pool && reusable_as(out.get(), real))) out = nullptr;
        return out;
    }

    // Room for one new array beside `x`, an argument of the step.
    Ref room_beside(const Ref& x) { return room(in_slot(x) ? 0 : 1, sq, diff); }

    // `real - fore`; kept for later positions when `keep`.
    Ref difference(bool keep) {
        if (!shared) return subtract(real, fore);
        if (diff) return keep ? diff : std::move(diff);
        Ref out = room(0, sq, diff);
        Ref d = out ? into(pool->subtract, real, fore, std::move(out)) : subtract(real, fore);
        if (d && keep) diff = d;
        return d;
    }

    // `(real - fore) ** 2`
    Ref squared() {
        if (!shared) return square(subtract(real, fore));
        if (sq) return last_sq > at ? sq : std::move(sq);
        Ref s;
        if (absdiff) {  // |x|² is x² for every x but NaN
            s = square(std::move(absdiff));
        } else if (limit > 1 && last_diff > at) {
            Ref d = difference(true);
            if (!d) return nullptr;
            Ref out = room(0, sq, diff);
            s = out ? into(pool->square, d.get(), std::move(out)) : square(std::move(d));
        } else {
            s = square(difference(false));
        }
        if (s && last_sq > at) {
            sq = s;
            sq_sum_finite = false;
        }
        return s;
    }

    // `x / real`
    Ref quotient(Ref x) {
        if (!x) return nullptr;
        if (own_temporary(x.get()) && same_shape_and_dtype(x.get(), real))
            return instead(x, PyNumber_InPlaceTrueDivide(x.get(), real));
        Ref out = room_beside(x);
        if (out) return instead(x, into(pool->divide, x.get(), real, std::move(out)));
        return instead(x, PyNumber_TrueDivide(x.get(), real));
    }

    // `abs(x)` for the function `abs` found as np.abs. NumPy's own absolute
    // writes over x when x is ours, or into the spare.
    Ref absolute(PyObject* abs, Ref x) {
        if (!x) return nullptr;
        const bool numpy_abs = numpy_absolute(abs) && float_array(x.get());
        if (numpy_abs && own_temporary(x.get())) return instead(x, call(abs, {x.get(), x.get()}));
        Ref out = room_beside(x);
        if (numpy_abs && out) return instead(x, into(abs, x.get(), std::move(out)));
        out = nullptr;
        return instead(x, call(abs, {x.get()}));
    }

    // `(real - mean) ** 2`; the shared difference gives way first.
    Ref deviations(PyObject* mean) {
        Ref out = room(0, diff, sq);
        if (out && !scalar_of_type(mean, real)) out = nullptr;
        Ref dev = out ? into(pool->subtract, real, mean, std::move(out)) : subtract(real, mean);
        return square(std::move(dev));
    }
};

struct Unseen {
    void operator()(PyObject*, Ref&, PyObject*) const {}
};

// `f(make())`; `seen(f, arg, value)` may take the argument, which is
// recycled otherwise.
template <class MakeArg, class Seen = Unseen>
Ref reduce_by(Operands& op, PyObject* f, MakeArg make_arg, Seen seen = {}) {
    Ref arg = make_arg();
    if (!arg) return nullptr;
    Ref value = call(f, {arg.get()});
    if (value) seen(f, arg, value.get());
    op.recycle(std::move(arg));
    return value;
}

// `np.<func>(make())`, the function fetched before its argument is made.
template <class MakeArg, class Seen = Unseen>
Ref reduce(Operands& op, PyObject* func, MakeArg make_arg, Seen seen = {}) {
    Ref f = np_func(func);
    return f ? reduce_by(op, f.get(), make_arg, seen) : nullptr;
}

bool numpy_mean(PyObject* f) {
    const Reductions* r = reductions();
    return r && f == r->mean;
}

bool numpy_sum(PyObject* f) {
    const Reductions* r = reductions();
    return r && f == r->sum;
}

// `value` is a NumPy scalar of the array's dtype, and is neither NaN nor, with
// `or_infinite`, infinite.
bool number(PyObject* value, PyObject* array, bool or_infinite) {
    const int c = classify(value, array);
    return c != -1 && c != FP_NAN && (or_infinite || c != FP_INFINITE);
}

// `np.mean((real - fore) ** 2)`, noting whether NumPy's mean of the shared
// square was finite.
Ref mean_squared(Operands& op) {
    return reduce(op, n_mean, [&] { return op.squared(); },
                  [&](PyObject* mean, Ref& arg, PyObject* value) {
                      if (arg.get() == op.sq.get() && numpy_mean(mean) &&
                          mean_adds_in_own_type(arg.get()))
                          op.sq_sum_finite = number(value, arg.get(), false);
                  });
}

// `np.mean(np.abs(real - fore))`. In one array, the absolute difference is
// kept for the next square when both functions are NumPy's own and the mean
// shows that it holds no NaN.
Ref mae(Operands& op) {
    Ref abs;
    return reduce(
        op, n_mean,
        [&]() -> Ref {
            abs = np_func(n_abs);
            return abs ? op.absolute(abs.get(), op.difference(op.diff_later())) : nullptr;
        },
        [&](PyObject* mean, Ref& arg, PyObject* value) {
            if (op.limit == 1 && op.last_sq > op.at && numpy_absolute(abs.get()) &&
                numpy_mean(mean) && number(value, arg.get(), true) &&
                reusable_as(arg.get(), op.real))
                op.absdiff = std::move(arg);
        });
}

Ref rmse(Operands& op) {
    return reduce(op, n_sqrt, [&] { return mean_squared(op); });
}

// `np.mean(np.abs((real - fore) / real)) * 100`
Ref mape(Operands& op) {
    Ref mean = reduce(op, n_mean, [&]() -> Ref {
        Ref abs = np_func(n_abs);
        if (!abs) return nullptr;
        // The difference stays for later measures when the quotient can go
        // into the spare and its absolute value over the quotient.
        const bool keep = op.pool && numpy_absolute(abs.get()) && op.diff_later();
        return op.absolute(abs.get(), op.quotient(op.difference(keep)));
    });
    if (!mean) return nullptr;
    return Ref::steal(PyNumber_Multiply(mean.get(), i_hundred));
}

bool store(PyObject* array, PyObject* index, const Ref& value) {
    return value && PyObject_SetItem(array, index, value.get()) == 0;
}

// 1 when `name == text`, 0 when not, -1 when the comparison raised.
int is(PyObject* name, PyObject* text) {
    Ref eq = Ref::steal(PyObject_RichCompare(name, text, Py_EQ));
    return eq ? PyObject_IsTrue(eq.get()) : -1;
}

// Evaluates the measure `name` into position `index`; false after adding the entry.
bool evaluate(Operands& op, PyObject* name, PyObject* index, PyObject* out) {
    struct Measure {
        const Text& name;
        int test_line;
        int line;
        Ref (*value)(Operands&);
    };
    static const Measure simple[] = {
        {t_MAE, 356, 358, mae},
        {t_MSE, 359, 361, mean_squared},
        {t_RMSE, 362, 364, rmse},
        {t_MAPE, 365, 367, mape},
    };
    // Comparing anything but a str may run caller code that changes the data.
    if (!PyUnicode_CheckExact(name)) op.drop();
    for (const Measure& m : simple) {
        const int hit = is(name, m.name);
        if (hit < 0) return failed(m.test_line);
        if (hit) return store(out, index, m.value(op)) || failed(m.line);
    }
    const int r2 = is(name, t_R2);
    if (r2 < 0) return failed(368);
    if (r2) {
        // The sum taken before the square gave way, when np.sum is NumPy's own:
        // it would have taken the same sum of the same values.
        Ref sum = np_func(n_sum);
        if (!sum) return failed(370);
        Ref ss_res = std::move(op.sq_sum);
        if (!ss_res || !numpy_sum(sum.get()))
            ss_res = reduce_by(op, sum.get(), [&] { return op.squared(); });
        if (!ss_res) return failed(370);
        op.trim();
        Ref ss_tot = reduce(op, n_sum, [&]() -> Ref {
            Ref mean = reduce(op, n_mean, [&] { return Ref::borrow(op.real); });
            return mean ? op.deviations(mean.get()) : nullptr;
        });
        if (!ss_tot) return failed(371);
        Ref ratio = Ref::steal(PyNumber_TrueDivide(ss_res.get(), ss_tot.get()));
        if (!ratio || !store(out, index, Ref::steal(PyNumber_Subtract(k::one, ratio.get()))))
            return failed(372);
        return true;
    }
    op.drop();  // print runs caller code
    Ref shown = format(name, k::empty);
    Ref line = shown ? join({t_unknown, shown.get()}) : nullptr;
    if (!line || !print_line(line.get())) return failed(374);
    return store(out, index, np_func(n_nan)) || failed(375);
}

// Marks the last positions that need the difference or its square, so that
// each is released after its last use. Only a hint: entries are compared
// again, with Python semantics, when their turn comes.
void plan(Operands& op, PyObject* names) {
    const Text* uses_diff[] = {&t_MAE, &t_MAPE};
    const Text* uses_sq[] = {&t_MSE, &t_RMSE, &t_R2};
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names); ++i) {
        PyObject* name = PyList_GET_ITEM(names, i);
        if (!PyUnicode_CheckExact(name)) continue;
        if (PyUnicode_Compare(name, t_R2) == 0) op.last_r2 = i;
        for (const Text* t : uses_diff)
            if (PyUnicode_Compare(name, *t) == 0) op.last_diff = i;
        for (const Text* t : uses_sq)
            if (PyUnicode_Compare(name, *t) == 0) op.last_sq = i;
    }
}

}  // namespace

PyObject* eva_reg_effect(PyObject* realData, PyObject* foreData, PyObject* indNames) {
    Ref real = flatten(realData);
    if (!real) return fail(350);
    Ref fore = flatten(foreData);
    if (!fore) return fail(351);
    if (PyList_GET_SIZE(indNames) > 0 && !same_size(real.get(), fore.get())) return fail(352);

    Ref zeros = np_func(n_zeros);
    Ref count = zeros ? Ref::steal(PyLong_FromSsize_t(PyList_GET_SIZE(indNames))) : nullptr;
    Ref indValue = count ? call(zeros.get(), {count.get()}) : nullptr;
    if (!indValue) return fail(353);

    Operands op(real.get(), fore.get());
    op.shared = float_array(op.real) && float_array(op.fore) && exact_array(indValue.get());
    if (op.shared) {
        if (same_float_type(op.real, op.fore)) op.pool = ufuncs();
        if (op.pool && data_bytes(op.real) >= one_array_bytes) op.limit = 1;
        plan(op, indNames);
    }

    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(indNames); ++i) {
        // Comparisons may run Python code that shrinks the list: hold the entry.
        Ref name = Ref::borrow(PyList_GET_ITEM(indNames, i));
        Ref index = Ref::steal(PyLong_FromSsize_t(i));
        if (!index) return fail(356);
        op.at = i;
        if (!evaluate(op, name.get(), index.get(), indValue.get())) return nullptr;
        op.trim();
    }
    return indValue.release();
}

}  // namespace corvanta::metrics
