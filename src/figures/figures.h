// The figure stage of Corvanta: the figure directory, four PNG figures, the
// closing line and the optional display.
#pragma once

#include <Python.h>

namespace corvanta::figures {

// Everything the stage reads; all borrowed from the workflow's locals.
struct Inputs {
    PyObject* figflag;
    PyObject* YTrainReal;
    PyObject* foreDataTrain;
    PyObject* YTestReal;
    PyObject* foreData;
    PyObject* indTrain;
    PyObject* indTest;
};

// Runs the stage; the caller has already found `figflag` true. On failure the
// traceback entry of Corvanta is added and false returned.
bool draw_all(const Inputs& in);

}  // namespace corvanta::figures
