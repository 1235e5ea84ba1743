"""Ctrl-C as a terminal sends it: SIGINT to the search's whole process group,
worker processes included, while fits are under way on threads or in joblib's
processes, exact and large-data. Each case runs under a driver process that
reaps the group's orphans, so that what is left of the group shows."""

import json
import os
import subprocess
import sys

import pytest

# Importable in the worker processes too, where joblib unpickles the fold
# task by its name here.
FIT_LOG = r"""
import os, threading, time

import sklearn.kernel_approximation
import sklearn.svm

plain = None


def note(event):
    with open(os.environ["FIT_LOG"], "a") as log:
        log.write(f"{event} {os.getpid()} {threading.get_ident()} {time.monotonic()!r}\n")


def score_fold(*args):
    import Corvanta
    note("start")
    result = (plain or Corvanta._score_fold)(*args)
    note("end")
    return result


# Every exact fit, and every large-data fit's feature map, logs that it begins.
for cls in (sklearn.svm.SVR, sklearn.kernel_approximation.Nystroem):
    def logged(self, *args, _fit=cls.fit, **kwargs):
        note("fit")
        return _fit(self, *args, **kwargs)
    cls.fit = logged
"""

SEARCH = r"""
import signal, sys, time
# A shell's background job starts with Ctrl-C ignored, and Python keeps it so.
signal.signal(signal.SIGINT, signal.default_int_handler)
from sklearn.datasets import make_friedman1
import Corvanta, fit_log
from Corvanta import CorvantaSearch

# Each fold task of the search logs its start and end.
fit_log.plain, Corvanta._score_fold = Corvanta._score_fold, fit_log.score_fold

samples, grid, options = SETUP
X, Y = make_friedman1(n_samples=samples, noise=1.0, random_state=0)
print("READY", flush=True)
try:
    CorvantaSearch(X, Y, grid, dict(options, figflag=False))
except KeyboardInterrupt:
    print("INTERRUPTED", repr(time.monotonic()), flush=True)
else:
    print("FINISHED", flush=True)
"""

DRIVER = r"""
import ctypes, json, os, signal, subprocess, sys, time

PR_SET_CHILD_SUBREAPER = 36
ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
script, log, target = sys.argv[1:]


def fits():
    try:
        with open(log) as f:
            return [line.split() for line in f if line.endswith("\n")]
    except FileNotFoundError:
        return []


def group_members(pgid):
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (FileNotFoundError, ProcessLookupError):
            continue
        if int(fields[2]) == pgid and fields[0] != "Z":
            found.append(int(pid))
    return found


child = subprocess.Popen([sys.executable, script], stdout=subprocess.PIPE, text=True,
                         start_new_session=True)
# A fit has ended, and the next fits are under way.
while not any(f[0] == "end" for f in fits()):
    if child.poll() is not None:
        break
    time.sleep(0.02)
first_end = max((float(f[3]) for f in fits() if f[0] == "end"), default=0.0)
time.sleep(0.1)
sent = time.monotonic()
# As a terminal sends Ctrl-C, to the whole group; or to the caller's process alone.
(os.killpg if target == "group" else os.kill)(child.pid, signal.SIGINT)
out, _ = child.communicate()
exited = time.monotonic()
# What is left of the group: orphans come to this process, which reaps them.
deadline = time.monotonic() + 60
while group_members(child.pid) and time.monotonic() < deadline:
    try:
        while os.waitpid(-1, os.WNOHANG)[0]:
            pass
    except ChildProcessError:
        pass
    time.sleep(0.05)
print(json.dumps({"out": out, "returncode": child.returncode, "sent": sent, "exited": exited,
                  "fits": fits(), "left": group_members(child.pid)}))
"""


def interrupt(tmp_path, samples, grid, options, target):
    (tmp_path / "fit_log.py").write_text(FIT_LOG)
    script = tmp_path / "search.py"
    script.write_text(SEARCH.replace("SETUP", repr((samples, grid, options))))
    log = tmp_path / "fits.log"
    path = os.pathsep.join(filter(None, [str(tmp_path), os.environ.get("PYTHONPATH")]))
    env = dict(os.environ, MPLBACKEND="Agg", FIT_LOG=str(log), PYTHONPATH=path, PYTHONFAULTHANDLER="1")
    proc = subprocess.run([sys.executable, "-c", DRIVER, str(script), str(log), target], env=env,
                          cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    return dict(json.loads(proc.stdout), stderr=proc.stderr)


# Options of the search, and who gets SIGINT: threads by default from 300
# training samples, two and all of joblib's processes. Fits long enough on the
# threads' 4,600 samples and the processes' 9,000 that a signal comes while
# some are under way, and large-data fits on 120,000 and 240,000.
CASES = {
    "threads": ({}, "group"),
    "threads-approx": ({"approx": 200}, "group"),
    "processes": ({"n_jobs": 2}, "group"),
    "processes-approx": ({"n_jobs": 2, "approx": 200}, "group"),
    "all-processes": ({"n_jobs": -1}, "group"),
    "threads-caller-only": ({}, "caller"),
    "processes-caller-only": ({"n_jobs": 2}, "caller"),
}


SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.parametrize("case", sorted(CASES))
def test_ctrl_c_stops_a_search_at_once(tmp_path, case):
    engine, target = CASES[case]
    if SANITIZED and "n_jobs" not in engine:
        pytest.skip("AddressSanitizer's own check fails (asan_thread.cpp, from its sigaltstack "
                    "interceptor) when the interpreter's exit ends a daemon thread with "
                    "pthread_exit, whose unwinding runs through the sanitized module's frames")
    options = dict(engine, folds=2)
    if "approx" in options:
        samples = 240000 if "n_jobs" in options else 120000
        grid = {"gamma": [2.0 ** k for k in range(-3, 5)], "C": [1.0, 8.0, 64.0, 512.0]}
    else:
        samples = 9000 if "n_jobs" in options else 4600
        grid = {"C": [2.0 ** k for k in range(4, 12)], "epsilon": [0.001, 0.002]}
    run = interrupt(tmp_path, samples, grid, options, target)
    lines = run["out"].split()
    # The caller gets KeyboardInterrupt, and the interpreter ends cleanly.
    assert lines[-2] == "INTERRUPTED", run["out"]
    assert run["returncode"] == 0, run["stderr"]
    caught, sent = float(lines[-1]), run["sent"]
    durations, open_tasks, late = [], {}, set()
    for event, pid, tid, t in run["fits"]:
        task, t = (pid, tid), float(t)
        if event == "start":
            open_tasks[task] = t
        elif event == "end" and task in open_tasks:
            durations.append(t - open_tasks.pop(task))
        elif event == "fit" and t >= caught:
            # No fit began once the search had the interrupt, but the one
            # that a task under way had passed its last check for.
            assert open_tasks[task] < caught and task not in late, run["fits"]
            late.add(task)
    # Fold tasks were under way and never ended: the caller did not wait for
    # them. It got the interrupt, and the process ended, in less time than a
    # fold task of the same run took.
    assert open_tasks, run["fits"]
    assert max(caught, run["exited"]) - sent < min(durations), (caught - sent, run["exited"] - sent,
                                                                durations)
    # No process of the group is left.
    assert run["left"] == [], run
