// The strategy: every candidate on every fold, or successive halving, whose
// early rounds score the space on the most recent training samples and keep
// the best third for the next round; the last round is an ordinary pass.
// Where the training part is too short for a round on fewer samples, the
// first round scores the space on the most recent folds instead, and the
// last one fits its candidates on the other folds only.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>

#include "../capi/call.h"
#include "../capi/globals.h"
#include "locals.h"

namespace corvanta::search {
namespace {

const Name n_strategy{"strategy"}, n_array{"array"}, n_samples{"samples"}, n_candidates{"candidates"},
    n_meanScore{"meanScore"}, n_kept{"kept"}, n_folds{"folds"};
const Text t_halving{"halving"}, t_exhaustive{"exhaustive"};
const Text t_bad_strategy{"选项 'strategy' 的值无效: "},
    t_want_strategy{" (可选: 'exhaustive', 'halving')"};
const Text t_round_head{"逐半筛选 "}, t_slash{"/"}, t_recent{" (最近 "}, t_whole{" (全部 "},
    t_round_tail{" 个训练样本)"}, t_other{" (其余 "}, t_folds_tail{" 折)"};

// A round keeps this share of its candidates.
constexpr Py_ssize_t kKeep = 3;
// The fewest samples an early round fits on, and the fewest candidates the
// last round scores: smaller subsets and shortlists chose worse models on the
// benchmark's ordered data sets.
constexpr Py_ssize_t kFewestSamples = 100, kFewestLast = 4;

// How many rounds: each earlier round has a third of the next one's samples
// and three times its candidates.
long count_rounds(Py_ssize_t samples, Py_ssize_t candidates, long folds) {
    long rounds = 1;
    Py_ssize_t scale = kKeep;
    while (samples / scale >= std::max<Py_ssize_t>(kFewestSamples, 10 * (folds + 1)) &&
           (candidates + scale - 1) / scale >= kFewestLast) {
        ++rounds;
        scale *= kKeep;
    }
    return rounds;
}

// "逐半筛选 1/3 (最近 678 个训练样本)", or with `folds`, "逐半筛选 1/2 (最近 3 折)"
// and "逐半筛选 2/2 (其余 2 折)".
Ref round_label(long round, long rounds, Py_ssize_t count, bool whole, bool folds = false) {
    Ref r = decimal(round), all = decimal(rounds), n = decimal(count);
    if (!r || !all || !n) return nullptr;
    PyObject* head = whole ? (folds ? t_other.get() : t_whole.get()) : t_recent.get();
    return join({t_round_head, r.get(), t_slash, all.get(), head, n.get(), folds ? t_folds_tail : t_round_tail});
}

// The mean fold score of each candidate of `pass`.
std::vector<double> pass_means(const Pass& pass) {
    const size_t n = static_cast<size_t>(PyList_GET_SIZE(pass.candidates.get()));
    const size_t folds = n ? pass.scores.size() / n : 0;
    std::vector<double> means(n);
    for (size_t c = 0; c < n; ++c) {
        double sum = 0;
        for (size_t f = 0; f < folds; ++f) sum += pass.scores[c * folds + f];
        means[c] = sum / static_cast<double>(folds);
    }
    return means;
}

// The best `keep` of `means` (non-finite last, ties to the first), in candidate order.
std::vector<Py_ssize_t> best_of(const std::vector<double>& means, Py_ssize_t keep, bool maximise) {
    std::vector<Py_ssize_t> order(means.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](Py_ssize_t a, Py_ssize_t b) {
        const double x = means[static_cast<size_t>(a)], y = means[static_cast<size_t>(b)];
        if (!std::isfinite(x) || !std::isfinite(y)) return std::isfinite(x) && !std::isfinite(y);
        return maximise ? x > y : x < y;
    });
    order.resize(static_cast<size_t>(std::min<Py_ssize_t>(keep, static_cast<Py_ssize_t>(order.size()))));
    std::sort(order.begin(), order.end());
    return order;
}

// {"samples": n, "folds": k, "candidates": [...], "meanScore": array, "kept": [indices]}
bool record_round(Locals& S, Py_ssize_t samples, Py_ssize_t folds, PyObject* candidates,
                  const std::vector<double>& means, const std::vector<Py_ssize_t>& kept) {
    Ref n = Ref::steal(PyLong_FromSsize_t(samples));
    Ref k = n ? Ref::steal(PyLong_FromSsize_t(folds)) : nullptr;
    Ref copy = k ? Ref::steal(PyList_GetSlice(candidates, 0, PY_SSIZE_T_MAX)) : nullptr;
    Ref flat = copy ? float_list(means) : nullptr;
    Ref array = flat ? global_attr(k::np, n_array) : nullptr;
    Ref scores = array ? call(array.get(), {flat.get()}) : nullptr;
    Ref indices = scores ? Ref::steal(PyList_New(0)) : nullptr;
    if (!indices) return false;
    for (Py_ssize_t i : kept) {
        Ref at = Ref::steal(PyLong_FromSsize_t(i));
        if (!at || PyList_Append(indices.get(), at.get()) < 0) return false;
    }
    Ref entry = Ref::steal(PyDict_New());
    if (!entry || PyDict_SetItem(entry.get(), n_samples, n.get()) < 0 ||
        PyDict_SetItem(entry.get(), n_folds, k.get()) < 0 ||
        PyDict_SetItem(entry.get(), n_candidates, copy.get()) < 0 ||
        PyDict_SetItem(entry.get(), n_meanScore, scores.get()) < 0 ||
        PyDict_SetItem(entry.get(), n_kept, indices.get()) < 0)
        return false;
    return PyList_Append(S.rounds.get(), entry.get()) == 0;
}

}  // namespace

bool read_strategy(Locals& S) {
    PyObject* given = PyDict_GetItemWithError(S.run.options.get(), n_strategy);
    if (!given && PyErr_Occurred()) return failed(387);
    // The default space is searched by halving; a given grid, exhaustively unless asked.
    if (!given) {
        S.halving = S.grid.get() == Py_None;
        return true;
    }
    const int halving = PyUnicode_CheckExact(given) ? PyUnicode_Compare(given, t_halving) : 1;
    const int exhaustive = PyUnicode_CheckExact(given) ? PyUnicode_Compare(given, t_exhaustive) : 1;
    if (PyErr_Occurred()) return failed(387);
    if (halving != 0 && exhaustive != 0)
        return raise_joined(PyExc_ValueError, {t_bad_strategy, shown(given).get(), t_want_strategy}, 387);
    S.halving = halving == 0;
    return true;
}

namespace {

// The round's pass done: its means recorded, its failures counted, the
// dropped candidates marked in S.reached, and the kept ones into `next`, with
// their places in S.space into `origin` (which held those of the round's).
bool end_round(Locals& S, const Pass& pass, Py_ssize_t samples, Py_ssize_t folds,
               std::vector<Py_ssize_t>& kept, Ref& next, std::vector<Py_ssize_t>& origin) {
    PyObject* candidates = pass.candidates.get();
    const std::vector<double> means = pass_means(pass);
    const Py_ssize_t total = PyList_GET_SIZE(candidates);
    kept = best_of(means, (total + kKeep - 1) / kKeep, S.maximise);
    if (!record_round(S, samples, folds, candidates, means, kept)) return failed(422);
    std::vector<bool> keeps(static_cast<size_t>(total), false);
    for (Py_ssize_t i : kept) keeps[static_cast<size_t>(i)] = true;
    count_failures(S, pass, keeps);
    for (size_t i = 0; i < keeps.size(); ++i)
        if (!keeps[i] && !std::isfinite(means[i])) S.reached[static_cast<size_t>(origin[i])] = kFailedEarly;
    next = Ref::steal(PyList_New(0));
    if (!next) return failed(422);
    std::vector<Py_ssize_t> next_origin;
    for (Py_ssize_t i : kept) {
        if (PyList_Append(next.get(), PyList_GET_ITEM(candidates, i)) < 0) return failed(422);
        next_origin.push_back(origin[static_cast<size_t>(i)]);
    }
    origin = std::move(next_origin);
    return true;
}

// The last round's candidates: their places in S.all.
void reach_last(Locals& S, const std::vector<Py_ssize_t>& origin) {
    for (size_t j = 0; j < origin.size(); ++j) S.reached[static_cast<size_t>(origin[j])] = static_cast<Py_ssize_t>(j);
}

// Two rounds over the folds: the space on the most recent half of them, then
// the kept third on the others. A candidate's fit on a fold is the same fit
// in either round, so the last round keeps the first one's scores.
bool fold_rounds(Locals& S, PyObject* space, Py_ssize_t samples, std::vector<Py_ssize_t>& origin) {
    const Py_ssize_t folds = PyList_GET_SIZE(S.fold_data.get());
    const Py_ssize_t recent = (folds + 1) / 2, other = folds - recent;
    Ref first_folds = Ref::steal(PyList_GetSlice(S.fold_data.get(), 0, other));
    Ref last_folds = first_folds ? Ref::steal(PyList_GetSlice(S.fold_data.get(), other, folds)) : nullptr;
    Ref label = last_folds ? round_label(1, 2, recent, false, true) : nullptr;
    if (!label) return failed(421);
    Pass first;
    if (!score_pass(S, space, label.get(), last_folds.get(), first)) return false;
    std::vector<Py_ssize_t> kept;
    Ref candidates;
    if (!end_round(S, first, samples, recent, kept, candidates, origin)) return false;
    reach_last(S, origin);
    if (!(label = round_label(2, 2, other, true, true))) return failed(423);
    Pass rest;
    if (!score_pass(S, candidates.get(), label.get(), first_folds.get(), rest)) return false;
    // Each kept candidate's row: the other folds, then the recent ones.
    Pass whole{candidates, {}, std::vector<Ref>(kept.size()), rest.first_error ? rest.first_error : first.first_error};
    whole.scores.reserve(kept.size() * static_cast<size_t>(folds));
    for (size_t c = 0; c < kept.size(); ++c) {
        const auto at = static_cast<size_t>(kept[c]);
        auto own = rest.scores.begin() + static_cast<std::ptrdiff_t>(c * static_cast<size_t>(other));
        auto early = first.scores.begin() + static_cast<std::ptrdiff_t>(at * static_cast<size_t>(recent));
        whole.scores.insert(whole.scores.end(), own, own + other);
        whole.scores.insert(whole.scores.end(), early, early + recent);
        // The message of the first failing fold.
        whole.messages[c] = rest.messages[c] ? rest.messages[c] : first.messages[at];
    }
    count_failures(S, whole, {});
    return append_pass(S, std::move(whole)) && choose(S);
}

}  // namespace

bool search_space(Locals& S, PyObject* space) {
    S.rounds = Ref::steal(PyList_New(0));
    if (!S.rounds) return failed(420);
    const Py_ssize_t samples = PyObject_Length(S.XTrain.get());
    if (samples < 0) return failed(420);
    const Py_ssize_t total = PyList_GET_SIZE(space);
    const long rounds = S.halving ? count_rounds(samples, total, S.nfolds) : 1;
    S.space = Ref::borrow(space);
    // The place in `space` of each candidate still in the search.
    std::vector<Py_ssize_t> origin(static_cast<size_t>(total));
    std::iota(origin.begin(), origin.end(), 0);
    S.reached.assign(origin.size(), kDropped);
    if (S.halving && rounds == 1 && (total + kKeep - 1) / kKeep >= kFewestLast)
        return fold_rounds(S, space, samples, origin);
    Ref candidates = Ref::borrow(space);
    Py_ssize_t scale = 1;
    for (long r = 1; r < rounds; ++r) scale *= kKeep;
    for (long r = 1; r < rounds; ++r, scale /= kKeep) {
        // The most recent samples: each fold still fits on samples before its block.
        const Py_ssize_t n = samples / scale;
        Ref from = Ref::steal(PyLong_FromSsize_t(samples - n));
        Ref X = from ? slice(S.XTrain.get(), from.get(), nullptr) : nullptr;
        Ref Y = X ? slice(S.YTrain.get(), from.get(), nullptr) : nullptr;
        Ref folds, label = Y ? round_label(r, rounds, n, false) : nullptr;
        int line = 421;
        if (!label || !fold_list(S, X.get(), Y.get(), folds, false, line)) return failed(line);
        Pass pass;
        if (!score_pass(S, candidates.get(), label.get(), folds.get(), pass)) return false;
        std::vector<Py_ssize_t> kept;
        if (!end_round(S, pass, n, S.nfolds, kept, candidates, origin)) return false;
    }
    reach_last(S, origin);
    Ref label = rounds > 1 ? round_label(rounds, rounds, samples, true) : nullptr;
    if (rounds > 1 && !label) return failed(423);
    return run_pass(S, candidates.get(), label.get()) && choose(S);
}

}  // namespace corvanta::search
