// The named values of one Corvanta call, shared by its stages.
#pragma once

#include <Python.h>

#include "../capi/constants.h"
#include "../capi/ref.h"
#include "../capi/traceback.h"

namespace corvanta::workflow {

// Every value lives here for the whole call and is dropped when the call ends,
// whether it returns the triple or fails part way.
struct Locals {
    // Input checks and options.
    Ref X, Y, options;
    Ref rTrain, kernel, C, gamma, degree, epsilon, mapflag, figflag;
    Ref approx;  // None: the exact SVR; a count of components: the large-data regressor
    // Split and scaling.
    Ref scalerX, scalerY, X_scaled, Y_scaled, numTrain, XTrain, YTrain, XTest, YTest;
    // Training and prediction.
    Ref maker;  // the class that made the model
    Ref model, YPredTest, YPredTrain, foreData, foreDataTrain, YTestReal, YTrainReal;
    // Report and results.
    Ref indNames, indTrain, indTest, info;
};

// Option keys, which are also the regressor's keyword names.
namespace key {
extern const Name rTrain, kernel, C, gamma, degree, epsilon, mapflag, figflag, approx;
}

// Adds Corvanta's traceback entry for `line` to the pending exception.
inline bool failed(int line) {
    add_traceback("Corvanta.Corvanta", line);
    return false;
}

}  // namespace corvanta::workflow
