// The stages of one Corvanta call, in the order they run. Each returns false
// after adding the traceback entry of its failing line.
#pragma once

#include "locals.h"

namespace corvanta::workflow {

// Refuses a missing or empty X or Y, flattens Y, resolves the eight options.
bool check_inputs(Locals& L);
bool read_options(Locals& L);
// With `approx`, the regressor's options refused as the exact fit refuses
// them, before anything is printed. Not the search's: its grid may replace them.
bool check_approx_options(Locals& L);

// `numTrain` from `rTrain` and the number of samples; also the search's training part.
bool count_training(Locals& L);

// Banner and echoes, scaling or copies, the leading training block and the rest.
bool split_and_scale(Locals& L);

// Fits the regressor, predicts both parts, returns them to the units of Y.
bool train_and_predict(Locals& L);

// Evaluates both parts, prints the report, runs the figure stage when asked.
bool report(Locals& L);

// The triple handed back to the caller, with the run information.
Ref results(Locals& L);

}  // namespace corvanta::workflow
