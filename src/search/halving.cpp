// The strategy: every candidate on every fold, or successive halving, whose
// early rounds score the space on the most recent training samples and keep
// the best third for the next round; the last round is an ordinary pass.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "../capi/call.h"
#include "../capi/globals.h"
#include "locals.h"

namespace corvanta::search {
namespace {

const Name n_strategy{"strategy"}, n_array{"array"}, n_samples{"samples"}, n_candidates{"candidates"},
    n_meanScore{"meanScore"}, n_kept{"kept"};
const Text t_halving{"halving"}, t_exhaustive{"exhaustive"};
const Text t_bad_strategy{"选项 'strategy' 的值无效: "},
    t_want_strategy{" (可选: 'exhaustive', 'halving')"};
const Text t_round_head{"逐半筛选 "}, t_slash{"/"}, t_recent{" (最近 "}, t_whole{" (全部 "},
    t_round_tail{" 个训练样本)"};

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

// "逐半筛选 1/3 (最近 678 个训练样本)"
Ref round_label(long round, long rounds, Py_ssize_t samples, bool whole) {
    Ref r = decimal(round), all = decimal(rounds), n = decimal(samples);
    return r && all && n ? join({t_round_head, r.get(), t_slash, all.get(), whole ? t_whole.get() : t_recent.get(),
                                 n.get(), t_round_tail})
                         : nullptr;
}

// The mean fold score of each candidate of `pass`.
std::vector<double> pass_means(const Pass& pass, Py_ssize_t folds) {
    std::vector<double> means(pass.scores.size() / static_cast<size_t>(folds));
    for (size_t c = 0; c < means.size(); ++c) {
        double sum = 0;
        for (Py_ssize_t f = 0; f < folds; ++f) sum += pass.scores[c * static_cast<size_t>(folds) + f];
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

// {"samples": n, "candidates": [...], "meanScore": array, "kept": [indices]}
bool record_round(Locals& S, Py_ssize_t samples, PyObject* candidates, const std::vector<double>& means,
                  const std::vector<Py_ssize_t>& kept) {
    Ref n = Ref::steal(PyLong_FromSsize_t(samples));
    Ref copy = n ? Ref::steal(PyList_GetSlice(candidates, 0, PY_SSIZE_T_MAX)) : nullptr;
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

bool search_space(Locals& S, PyObject* space) {
    S.rounds = Ref::steal(PyList_New(0));
    if (!S.rounds) return failed(420);
    const Py_ssize_t samples = PyObject_Length(S.XTrain.get());
    if (samples < 0) return failed(420);
    const long rounds = S.halving ? count_rounds(samples, PyList_GET_SIZE(space), S.nfolds) : 1;
    Ref candidates = Ref::borrow(space);
    S.space = Ref::borrow(space);
    // The place in `space` of each candidate still in the search.
    std::vector<Py_ssize_t> origin(static_cast<size_t>(PyList_GET_SIZE(space)));
    std::iota(origin.begin(), origin.end(), 0);
    S.reached.assign(origin.size(), kDropped);
    Py_ssize_t scale = 1;
    for (long r = 1; r < rounds; ++r) scale *= kKeep;
    for (long r = 1; r < rounds; ++r, scale /= kKeep) {
        // The most recent samples: each fold still fits on samples before its block.
        const Py_ssize_t n = samples / scale;
        Ref from = Ref::steal(PyLong_FromSsize_t(samples - n));
        Ref X = from ? slice(S.XTrain.get(), from.get(), nullptr) : nullptr;
        Ref Y = X ? slice(S.YTrain.get(), from.get(), nullptr) : nullptr;
        Ref folds, label = Y ? round_label(r, rounds, n, false) : nullptr;
        int line = 0;
        if (!label || !fold_list(S, X.get(), Y.get(), folds, false, line)) return failed(421);
        Pass pass;
        if (!score_pass(S, candidates.get(), label.get(), folds.get(), pass)) return false;
        const std::vector<double> means = pass_means(pass, S.nfolds);
        const Py_ssize_t total = PyList_GET_SIZE(candidates.get());
        const std::vector<Py_ssize_t> kept = best_of(means, (total + kKeep - 1) / kKeep, S.maximise);
        if (!record_round(S, n, candidates.get(), means, kept)) return failed(422);
        std::vector<bool> keeps(static_cast<size_t>(total), false);
        for (Py_ssize_t i : kept) keeps[static_cast<size_t>(i)] = true;
        count_failures(S, pass, keeps);
        for (size_t i = 0; i < keeps.size(); ++i)
            if (!keeps[i] && !std::isfinite(means[i])) S.reached[static_cast<size_t>(origin[i])] = kFailedEarly;
        Ref next = Ref::steal(PyList_New(0));
        if (!next) return failed(422);
        std::vector<Py_ssize_t> next_origin;
        for (Py_ssize_t i : kept) {
            if (PyList_Append(next.get(), PyList_GET_ITEM(candidates.get(), i)) < 0) return failed(422);
            next_origin.push_back(origin[static_cast<size_t>(i)]);
        }
        candidates = std::move(next);
        origin = std::move(next_origin);
    }
    for (size_t j = 0; j < origin.size(); ++j)
        S.reached[static_cast<size_t>(origin[j])] = static_cast<Py_ssize_t>(j);
    Ref label = rounds > 1 ? round_label(rounds, rounds, samples, true) : nullptr;
    if (rounds > 1 && !label) return failed(423);
    return run_pass(S, candidates.get(), label.get()) && choose(S);
}

}  // namespace corvanta::search
