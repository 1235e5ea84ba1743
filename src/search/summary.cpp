// The search's report lines, its score arrays and choice, and the close: the
// Corvanta call with the best values and the search's part of its info.
#include <cmath>

#include "../capi/call.h"
#include "../capi/globals.h"
#include "locals.h"

namespace corvanta::search {
namespace {

const Text t_heading{"=== SVM参数搜索 ==="};
const Text t_best{"最优参数: "}, t_score_head{"最优平均得分 ("}, t_score_middle{"): "},
    t_plus_minus{" ± "}, t_elapsed{"搜索用时: "}, t_seconds{" 秒"}, t_format_2f{".2f"};
const Text t_no_finite{"没有一组候选参数的平均得分 ("}, t_no_finite_tail{") 是有限数, 无法选出最优参数: "};
const Text t_cause_MAPE{"MAPE 除以真实值, 验证块的目标值含0时为inf或NaN"},
    t_cause_R2{"验证块的目标值都相同时 R2 无定义"},
    t_cause_values{"目标值或预测值含有inf或NaN"};
const Text t_MAPE{"MAPE"}, t_R2{"R2"};
const Text t_naive_head{"朴素预测的平均得分 ("}, t_naive_mean{"): 训练折均值 "},
    t_naive_last{", 前一样本 "};
const Text t_not_better{"提示: 最优参数的平均得分不优于朴素预测; 模型没有比朴素预测学到更多"};
const Text t_failed_head{"提示: "}, t_failed_middle{" 组候选参数失败, 第一个错误: "};
const Text t_outside_head{"提示: 测试集中 "},
    t_outside_tail{"% 的样本有特征超出训练集的范围; 在训练范围之外只有 linear 和 poly 核沿趋势外推, "
                   "rbf 和 sigmoid 核的预测趋于常数"},
    t_format_1f{".1f"};
const Text t_halving{"halving"}, t_exhaustive{"exhaustive"};
const Text t_note_head{"参数搜索的结果: 最优参数 "}, t_note_score{", 平均得分 ("},
    t_note_middle{") "}, t_note_tail{"; 可把这些参数加入options直接调用Corvanta"};
const Name n_array{"array"}, n_mean{"mean"}, n_std{"std"}, n_axis{"axis"}, n_tolist{"tolist"},
    n_Corvanta{"Corvanta"}, n_add_note{"add_note"};
const Name n_candidates{"candidates"}, n_foldScores{"foldScores"}, n_meanScore{"meanScore"},
    n_stdScore{"stdScore"}, n_rank{"rank"}, n_best{"best"}, n_bestOptions{"bestOptions"},
    n_scoring{"scoring"}, n_folds{"folds"}, n_errors{"errors"}, n_search{"search"},
    n_baselines{"baselines"}, n_mean_name{"mean"}, n_persistence{"persistence"},
    n_beatsBaselines{"beatsBaselines"}, n_failures{"failures"}, n_firstFailure{"firstFailure"},
    n_outsideRange{"outsideRange"}, n_strategy{"strategy"}, n_rounds{"rounds"};
const Tuple kw_axis{&n_axis};

// `np.<func>(scores, axis=1)`
Ref per_candidate(PyObject* func, PyObject* scores) {
    Ref f = global_attr(k::np, func);
    // The names in kw_axis belong to the last values in the argument list, so k::one is passed as
    // axis and scores stays positional. Averaging along axis 1 collapses the folds and leaves one
    // number per candidate.
    return f ? call(f.get(), {scores, k::one}, kw_axis) : nullptr;
}

// True when mean `a` beats mean `b`; NaN beats nothing and everything beats NaN.
bool better(double a, double b, bool maximise) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    // Both comparisons are strict, so equal means beat neither way. choose relies on this to keep
    // the earlier of two tied candidates, ranks to give ties the same rank, and beats_baselines to
    // count a tie with a naive forecast as not better.
    return maximise ? a > b : a < b;
}

// What the measure cannot score, the likely cause when no mean is finite.
PyObject* no_finite_cause(const Locals& S) {
    // The comparisons need no error check: read_search_options has already accepted the scoring
    // only as an exact str from its own list. The returned text is a borrowed constant.
    if (PyUnicode_Compare(S.scoring.get(), t_MAPE) == 0) return t_cause_MAPE;
    if (PyUnicode_Compare(S.scoring.get(), t_R2) == 0) return t_cause_R2;
    return t_cause_values;
}

// No arbitrary best: a ValueError naming the measure and the likely cause.
bool refuse_no_finite(const Locals& S) {
    return raise_joined(PyExc_ValueError,
                        {t_no_finite, S.scoring.get(), t_no_finite_tail, no_finite_cause(S)}, 432);
}


// When this share of the test part's samples or more lies outside the
// training range, the report says which kernels can follow it there.
constexpr double kOutsideShare = 0.25;

double average(const std::vector<double>& xs) {
    double sum = 0;
    for (double x : xs) sum += x;
    // No scores give NaN, which better treats as beaten by any number, so an empty baseline cannot
    // make the model look worse.
    return xs.empty() ? std::nan("") : sum / static_cast<double>(xs.size());
}

// True when the chosen model's mean beats both naive forecasts'.
bool beats_baselines(const Locals& S) {
    // Needs S.best to be a valid index, so it may run only after choose has succeeded. With MSE, a
    // best mean of 2.0 against naive means of 5.0 and 2.0 gives false, because the second
    // comparison is a tie.
    const double best = S.means[static_cast<size_t>(S.best)];
    return better(best, average(S.base_mean), S.maximise) && better(best, average(S.base_last), S.maximise);
}

Ref shown_float(double value, PyObject* spec) {
    Ref number = Ref::steal(PyFloat_FromDouble(value));
    return number ? format(number.get(), spec) : nullptr;
}

// The naive forecasts' scores beside the best's, and what went wrong or
// may go wrong: failed candidates, a test part outside the training range.
bool report_checks(const Locals& S) {
    // Each step runs only when the one before gave a value, so a null at the end means an
    // exception is already pending. The caller adds the traceback entry.
    Ref a = shown_float(average(S.base_mean), k::format_4f);
    Ref b = a ? shown_float(average(S.base_last), k::format_4f) : nullptr;
    Ref text = b ? join({t_naive_head, S.scoring.get(), t_naive_mean, a.get(), t_naive_last, b.get()}) : nullptr;
    if (!text || !print_line(text.get())) return false;
    if (!beats_baselines(S) && !print_line(t_not_better)) return false;
    // Candidates may fail without ending the search as long as one has a finite mean; the report
    // then gives their number and the first message. S.first_failure must be set whenever the
    // count is not zero, since join uses it.
    if (S.failed_count) {
        Ref count = decimal(S.failed_count);
        text = count ? join({t_failed_head, count.get(), t_failed_middle, S.first_failure.get()}) : nullptr;
        if (!text || !print_line(text.get())) return false;
    }
    // S.outside is a fraction and is multiplied by 100 only for printing: 0.25 just reaches the
    // limit and is shown as 25.0.
    if (S.outside >= kOutsideShare) {
        Ref percent = shown_float(S.outside * 100, t_format_1f);
        text = percent ? join({t_outside_head, percent.get(), t_outside_tail}) : nullptr;
        if (!text || !print_line(text.get())) return false;
    }
    return true;
}

}  // namespace

bool print_heading(Locals&) { return print_line(t_heading) || failed(389); }


// Turns the flat fold scores of S.all into a candidates-by-folds array, derives the means and
// deviations, and sets S.best. After a true return S.best is a valid index, which report_best,
// beats_baselines and finish depend on; after a false return an exception is pending.
bool choose(Locals& S) {
    Pass& all = S.all;
    const Py_ssize_t n = PyList_GET_SIZE(all.candidates.get());
    Ref flat = float_list(all.scores);
    Ref array = flat ? global_attr(k::np, n_array) : nullptr;
    Ref scores = array ? call(array.get(), {flat.get()}) : nullptr;
    Ref shape = scores ? Ref::steal(Py_BuildValue("(nl)", n, S.nfolds)) : nullptr;
    // The scores must lie candidate by candidate, with exactly n * nfolds of them, or reshape
    // raises. With 3 candidates and 5 folds, flat position 7 becomes row 1, column 2: the third
    // fold of the second candidate.
    S.foldScores = shape ? call_method(scores.get(), k::reshape, {shape.get()}) : nullptr;
    if (!S.foldScores) return failed(430);
    S.meanScore = per_candidate(n_mean, S.foldScores.get());
    S.stdScore = S.meanScore ? per_candidate(n_std, S.foldScores.get()) : nullptr;
    Ref means = S.stdScore ? call_method(S.meanScore.get(), n_tolist) : nullptr;
    if (!means) return failed(431);
    // Cleared first so that the vector holds one mean per current candidate; ranks takes its
    // length as the number of candidates.
    S.means.clear();
    for (Py_ssize_t i = 0; i < n; ++i) S.means.push_back(PyFloat_AsDouble(PyList_GET_ITEM(means.get(), i)));
    // The best finite mean: an infinite or NaN one says the measure could not
    // score the candidate, not that it is best or worst.
    S.best = -1;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const double mean = S.means[static_cast<size_t>(i)];
        // The first finite mean is taken as it comes, and later ones must be strictly better. With
        // MSE means of NaN, 4.0, 3.0, 3.0 the choice moves from index 1 to 2 and stays there.
        if (std::isfinite(mean) &&
            (S.best < 0 || better(mean, S.means[static_cast<size_t>(S.best)], S.maximise)))
            S.best = i;
    }
    if (S.best >= 0) return true;
    // Nothing to choose: the first failure speaks when every candidate failed.
    bool every_failed = true;
    // A non-null message marks a failed candidate. One candidate without a message is enough to
    // blame the measure instead, because that candidate was fitted and still got no finite mean.
    for (const Ref& m : all.messages) every_failed = every_failed && m;
    if (every_failed) return raise_first_failure(S, 432);
    return refuse_no_finite(S);
}

bool report_best(Locals& S) {
    // A borrowed reference, valid while S.all.candidates keeps its list. PyList_GET_ITEM does not
    // check the index, so S.best must not be negative here.
    PyObject* best = PyList_GET_ITEM(S.all.candidates.get(), S.best);
    Ref options = shown(best);
    Ref text = options ? join({t_best, options.get()}) : nullptr;
    if (!text || !print_line(text.get())) return failed(440);
    Ref mean = Ref::steal(PySequence_GetItem(S.meanScore.get(), S.best));
    Ref std = mean ? Ref::steal(PySequence_GetItem(S.stdScore.get(), S.best)) : nullptr;
    Ref m = std ? format(mean.get(), k::format_4f) : nullptr;
    Ref s = m ? format(std.get(), k::format_4f) : nullptr;
    text = s ? join({t_score_head, S.scoring.get(), t_score_middle, m.get(), t_plus_minus, s.get()})
             : nullptr;
    if (!text || !print_line(text.get())) return failed(441);
    // The clock is read before the search figure is drawn and before the final Corvanta call, so
    // the printed time covers neither.
    Ref end = now();
    Ref elapsed = end ? Ref::steal(PyNumber_Subtract(end.get(), S.start.get())) : nullptr;
    Ref seconds = elapsed ? format(elapsed.get(), t_format_2f) : nullptr;
    text = seconds ? join({t_elapsed, seconds.get(), t_seconds}) : nullptr;
    if (!text || !print_line(text.get())) return failed(442);
    if (!report_checks(S) || !print_line(k::empty)) return failed(443);
    return true;
}

namespace {

// 1 + the number of candidates whose mean beats this one's: ties share the lower rank.
Ref ranks(const Locals& S) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(S.means.size());
    Ref list = Ref::steal(PyList_New(n));
    if (!list) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        long rank = 1;
        // Compares each pair, so the work grows with the square of the number of candidates. With
        // MSE means of 3.0, 2.0, 2.0 the ranks are 3, 1, 1. A NaN mean is beaten by every mean
        // that is a number, so NaN candidates share the last rank.
        for (Py_ssize_t j = 0; j < n; ++j)
            rank += better(S.means[static_cast<size_t>(j)], S.means[static_cast<size_t>(i)], S.maximise);
        PyObject* value = PyLong_FromLong(rank);
        if (!value) return nullptr;
        // The list takes over the reference to value, so it is not released here. Slots not yet
        // filled are null, which the list's own cleanup accepts if a later step returns early.
        PyList_SET_ITEM(list.get(), i, value);
    }
    Ref array = global_attr(k::np, n_array);
    return array ? call(array.get(), {list.get()}) : nullptr;
}

// Gives (candidate index, message) pairs for the failed candidates only, in candidate order; the
// list is empty when none failed.
Ref errors(const Locals& S) {
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (size_t i = 0; i < S.all.messages.size(); ++i) {
        const Ref& m = S.all.messages[i];
        if (!m) continue;
        Ref entry = Ref::steal(Py_BuildValue("(nO)", static_cast<Py_ssize_t>(i), m.get()));
        if (!entry || PyList_Append(list.get(), entry.get()) < 0) return nullptr;
    }
    return list;
}

// {"mean": fold scores, "persistence": fold scores}, float64 arrays.
Ref baselines(const Locals& S) {
    Ref array = global_attr(k::np, n_array);
    Ref a = array ? float_list(S.base_mean) : nullptr;
    Ref b = a ? float_list(S.base_last) : nullptr;
    Ref mean = b ? call(array.get(), {a.get()}) : nullptr;
    Ref last = mean ? call(array.get(), {b.get()}) : nullptr;
    Ref out = last ? Ref::steal(PyDict_New()) : nullptr;
    if (!out || PyDict_SetItem(out.get(), n_mean_name, mean.get()) < 0 ||
        PyDict_SetItem(out.get(), n_persistence, last.get()) < 0)
        return nullptr;
    return out;
}

bool search_info(Locals& S) {
    // A new list, so that adding or removing entries in the returned information leaves
    // S.all.candidates alone. The copy is shallow: the candidate dicts themselves are shared.
    Ref candidates = Ref::steal(PyList_GetSlice(S.all.candidates.get(), 0, PY_SSIZE_T_MAX));
    Ref rank = candidates ? ranks(S) : nullptr;
    Ref best = rank ? Ref::steal(PyLong_FromSsize_t(S.best)) : nullptr;
    Ref errs = best ? errors(S) : nullptr;
    Ref naive = errs ? baselines(S) : nullptr;
    Ref failures = naive ? Ref::steal(PyLong_FromSsize_t(S.failed_count)) : nullptr;
    Ref outside = failures ? Ref::steal(PyFloat_FromDouble(S.outside)) : nullptr;
    S.search_info = outside ? Ref::steal(PyDict_New()) : nullptr;
    if (!S.search_info) return failed(450);
    PyObject* first = S.first_failure ? S.first_failure.get() : Py_None;
    PyObject* beats = beats_baselines(S) ? Py_True : Py_False;
    PyObject* strategy = S.halving ? t_halving.get() : t_exhaustive.get();
    // The table only borrows its values; the Refs above and S keep them alive until the dictionary
    // has taken its own references.
    const std::pair<const Name&, PyObject*> entries[] = {
        {n_candidates, candidates.get()}, {n_foldScores, S.foldScores.get()},
        {n_meanScore, S.meanScore.get()}, {n_stdScore, S.stdScore.get()},
        {n_rank, rank.get()},             {n_best, best.get()},
        {n_bestOptions, S.bestOptions.get()}, {n_scoring, S.scoring.get()},
        {n_folds, S.folds.get()},         {n_errors, errs.get()},
        {n_baselines, naive.get()},       {n_beatsBaselines, beats},
        {n_failures, failures.get()},     {n_firstFailure, first},
        {n_outsideRange, outside.get()},  {n_strategy, strategy},
        {n_rounds, S.rounds.get()},
    };
    for (const auto& [name, value] : entries)
        if (PyDict_SetItem(S.search_info.get(), name, value) < 0) return failed(450);
    return true;
}

// "参数搜索的结果: 最优参数 {...}, 平均得分 (MSE) 3288.8390; ..."
Ref best_note(const Locals& S) {
    // Without a choice or its mean there is nothing to report. This returns null with no exception
    // set, which note_best accepts.
    if (S.best < 0 || !S.meanScore) return nullptr;
    Ref options = shown(PyList_GET_ITEM(S.all.candidates.get(), S.best));
    Ref mean = options ? Ref::steal(PySequence_GetItem(S.meanScore.get(), S.best)) : nullptr;
    Ref m = mean ? format(mean.get(), k::format_4f) : nullptr;
    return m ? join({t_note_head, options.get(), t_note_score, S.scoring.get(), t_note_middle, m.get(),
                     t_note_tail})
             : nullptr;
}

}  // namespace

void note_best(const Locals& S) {
    PyObject *t, *v, *tb;
    // The pending exception is taken aside because best_note calls into Python, which must not
    // happen with an error set. Normalizing makes value a real exception instance, which add_note
    // needs.
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    Ref type = Ref::steal(t), value = Ref::steal(v), trace = Ref::steal(tb);
    // The note is an addition: when it cannot be made, the error stays as it was.
    Ref note = value ? best_note(S) : nullptr;
    // Exceptions have add_note from Python 3.11 on; on older versions the call raises
    // AttributeError, which is cleared here like any other failure of the note.
    if (!note || !call_method(value.get(), n_add_note, {note.get()})) PyErr_Clear();
    PyErr_Restore(type.release(), value.release(), trace.release());
}

bool finish(Locals& S, Ref& triple) {
    S.bestOptions = Ref::steal(PyDict_Copy(PyList_GET_ITEM(S.all.candidates.get(), S.best)));
    // A copy of the options with the best values; the caller's dict is only read.
    S.merged = S.bestOptions ? Ref::steal(PyDict_Copy(S.run.options.get())) : nullptr;
    // The best values replace the caller's: options {C: 1, kernel: 'rbf'} with best {C: 10} give
    // {C: 10, kernel: 'rbf'}. Search keys such as folds remain in the copy, and
    // workflow::read_options does not look them up.
    if (!S.merged || PyDict_Update(S.merged.get(), S.bestOptions.get()) < 0) return failed(460);
    // Done before the final call, so a failure in building the information is reported without
    // first paying for another fit.
    if (!search_info(S)) return false;
    Ref corvanta = lookup_global(n_Corvanta);
    // Passes X and Y as the caller gave them, not the flattened Y in S.run, so Corvanta makes its
    // own checks and split again.
    triple = corvanta ? call(corvanta.get(), {S.X.get(), S.Y.get(), S.merged.get()}) : nullptr;
    if (!triple) return failed(461);
    // Position 2 is the information dictionary, as workflow::results packs it. The entry is added
    // in place, so the triple needs no rebuilding; on failure the triple is dropped so that no
    // result goes out beside an exception.
    Ref info = Ref::steal(PySequence_GetItem(triple.get(), 2));
    if (!info || PyObject_SetItem(info.get(), n_search, S.search_info.get()) < 0) {
        triple = nullptr;
        return failed(462);
    }
    return true;
}

}  // namespace corvanta::search
