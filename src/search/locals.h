// The named values of one CorvantaSearch call, shared by its steps.
#pragma once

#include <Python.h>

#include <vector>

#include "../capi/constants.h"
#include "../capi/ref.h"
#include "../capi/traceback.h"
#include "../workflow/locals.h"

namespace corvanta::search {

// One pass over a list of candidates: what the fits found.
struct Pass {
    Ref candidates;           // list of dicts of the grid keys
    std::vector<double> scores;  // candidates x folds, row by row
    std::vector<Ref> messages;   // per candidate: the first failure's message, or null
    Ref first_error;             // the exception of the first failing fit in candidate order
};

// What became of a candidate that an early halving round dropped.
inline constexpr Py_ssize_t kDropped = -1, kFailedEarly = -2;

struct Locals {
    // Corvanta's inputs and options as Corvanta reads them, and numTrain.
    workflow::Locals run;
    Ref X, Y;                    // the caller's X and Y, for the final call
    Ref grid;                    // the caller's grid or None
    Ref folds, n_jobs, scoring;  // the search's own options
    long nfolds = 0;
    bool maximise = false;
    Ref names;                   // [scoring], the evaluator's name list
    Ref keys;                    // tuple of the grid keys, in the grid's order
    Ref XTrain, YTrain;          // the training part, raw units
    Ref fold_data;               // list of per-fold tuples handed to the workers
    Ref worker;                  // joblib.delayed(_score_fold)
    Ref start;                   // time.perf_counter() at the start
    Pass all;                    // every candidate scored so far, in order
    Ref foldScores, meanScore, stdScore;
    std::vector<double> means;
    Py_ssize_t best = -1;
    Ref bestOptions, merged, search_info;
    bool halving = false;        // the strategy: successive halving, else every candidate on every fold
    Ref rounds;                  // list of dicts, one per halving round before the last
    Ref space;                   // every candidate the strategy searched, in order
    // Per candidate of `space`: its place in `all`, or kDropped (kFailedEarly
    // when its score there was not finite) when an early round dropped it.
    std::vector<Py_ssize_t> reached;
    std::vector<double> base_mean, base_last;  // the naive forecasts' fold scores
    Py_ssize_t failed_count = 0;  // candidates that failed on some fold in their last pass
    Ref first_failure;            // the first one's message
    double outside = 0;           // share of the test part's samples outside the training range
};

// Adds CorvantaSearch's traceback entry for `line` to the pending exception.
inline bool failed(int line) {
    add_traceback("Corvanta.CorvantaSearch", line);
    return false;
}

// The option keys the regressor takes, in Corvanta's order.
extern const Name* const svr_keys[5];

// Steps, in the order they run; each returns false after adding its traceback entry.
bool read_search_options(Locals& S);
// The training part (S.XTrain, S.YTrain) against the folds and the measure,
// and the final call's test part; before any candidate is made.
bool check_training(Locals& S);
bool check_figure_folder(Locals& S);              // with figures on, `figure` is a folder or absent
bool read_grid(Locals& S, Ref& first_pass);       // first_pass: the whole space
bool read_strategy(Locals& S);                    // the option `strategy`, after the grid
// The folds of X and Y (a suffix of the training part) into `out`; with
// `baselines`, the naive forecasts are scored on them too. On failure, `line`
// is the step's traceback line.
bool fold_list(Locals& S, PyObject* X, PyObject* Y, Ref& out, bool baselines, int& line);
bool make_folds(Locals& S);
// The first measure of `names` on `truth` and `forecast`, as a fold is scored;
// false with the exception pending.
bool first_measure(PyObject* truth, PyObject* forecast, PyObject* names, double& out);
// The naive forecasts on one fold of the training part, appended to S.base_*.
bool score_baselines(Locals& S, PyObject* train, PyObject* test);
// The share of the test part's samples with a feature outside the training range.
bool check_test_range(Locals& S);
bool print_heading(Locals& S);
// Scores `candidates` on every fold of `fold_data` into `pass`; `label` names
// the pass in the report (null: the only pass).
bool score_pass(Locals& S, PyObject* candidates, PyObject* label, PyObject* fold_data, Pass& pass);
// Counts for the report the candidates of `pass` that failed on some fold,
// except those `kept` for a later pass, which count there.
void count_failures(Locals& S, const Pass& pass, const std::vector<bool>& kept);
// score_pass on the training part's folds, appended to S.all.
bool run_pass(Locals& S, PyObject* candidates, PyObject* label);
// `pass`, scored on every fold of the training part, appended to S.all.
bool append_pass(Locals& S, Pass&& pass);
// The space searched by the strategy, then the choice.
bool search_space(Locals& S, PyObject* space);
// The score arrays of S.all and its best candidate.
bool choose(Locals& S);
// Raises the first failing fit's own exception, with a note that every candidate failed.
bool raise_first_failure(const Locals& S, int line);
bool report_best(Locals& S);
bool draw_search_figure(Locals& S);
bool finish(Locals& S, Ref& triple);
// Adds to the pending exception a note of the best candidate and its mean
// score, so that a failure after the choice does not lose the search's result.
void note_best(const Locals& S);

// `time.perf_counter()`.
Ref now();

// A new list of the floats `values`, in order.
Ref float_list(const std::vector<double>& values);

// `value` shown as repr() shows it, and the name of its type, for messages.
Ref shown(PyObject* value);
Ref type_name(PyObject* value);

// `raise <type>(<pieces joined>)`; a null piece (one that could not be made,
// its exception pending) leaves that exception.
bool raise_joined(PyObject* type, std::initializer_list<PyObject*> pieces, int line);

}  // namespace corvanta::search
