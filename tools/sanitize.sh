#!/usr/bin/env bash
# Builds the extension with AddressSanitizer and UndefinedBehaviorSanitizer in a
# throwaway virtual environment and runs the whole test suite against that build.
# Fails when a test fails or when any sanitizer reports, in the test process or
# in any process that the tests start.
#
#   bash tools/sanitize.sh [pytest arguments]
#
# PYTHON picks the interpreter for the environment (default python3);
# SANITIZE_WORKERS the number of parallel test workers (default 4);
# KEEP_SANITIZE_DIR=1 keeps the build, the logs and the reports afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=build_venv.sh
. tools/build_venv.sh

python=${PYTHON:-python3}
work=$(mktemp -d "${TMPDIR:-/tmp}/corvanta-sanitize.XXXXXX")
if [[ -z ${KEEP_SANITIZE_DIR:-} ]]; then
    trap 'rm -rf "$work"' EXIT
else
    echo "sanitize: working directory $work"
fi

asan=$(g++ -print-file-name=libasan.so)
stdcxx=$(g++ -print-file-name=libstdc++.so)
if [[ ! -e $asan || ! -e $stdcxx ]]; then
    echo "sanitize: g++ has no libasan.so (Debian: apt-get install libasan8 libubsan1)" >&2
    exit 1
fi

start=$SECONDS
venv=$work/venv
# The flags below must reach this build, not one in an isolated environment.
make_build_venv "$python" "$venv"
py=$venv/bin/python
flags="-fsanitize=address,undefined -fno-omit-frame-pointer -g"
"$py" -m pip install -q --no-build-isolation \
    -C build-dir="$work/build" \
    -C cmake.build-type=RelWithDebInfo \
    -C cmake.define.CMAKE_CXX_FLAGS="$flags" \
    ".[test]"

# Found, not imported: without the runtime preloaded the build cannot load.
so=$(cd "$work" && "$py" -c 'import importlib.util; print(importlib.util.find_spec("Corvanta").origin)')
if ! readelf -d "$so" | grep -q 'NEEDED.*libasan'; then
    echo "sanitize: $so is not the sanitized build" >&2
    exit 1
fi
echo "sanitize: built $so in $((SECONDS - start)) s"

# Every process of the run, the tests' children included, inherits these. The
# runtime must come first in an interpreter that was built without it, and
# the C++ runtime must be there when it starts: otherwise ASan cannot hook
# __cxa_throw and aborts at the first C++ exception of any extension (the
# libraries' own, matplotlib's among them, throw and catch internally). The
# interpreter's own allocations go through malloc, so that ASan sees Python
# objects too; leak checking is off because the interpreter keeps memory on
# purpose until exit. ASan reports go to files, one per process, so that those
# of children whose output a test captures are not lost. UBSan, loaded beside
# ASan, writes to stderr whatever log_path says; halt_on_error makes the
# reporting process exit with status 1 at its first report, so a child's
# report fails the test that checks the child's status; pytest captures only
# at the level of sys.stdout and sys.stderr, so that a report of the test
# process itself reaches the log that is searched below.
reports=$work/reports
mkdir -p "$reports"
export LD_PRELOAD="$asan $stdcxx"
export PYTHONMALLOC=malloc
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export MPLBACKEND=Agg

start=$SECONDS
set +e
# Each test worker is an instrumented interpreter with the libraries loaded, far
# larger than a plain one (shadow memory, quarantine): a few workers, not one
# per core.
# Workers inherit the environment above; a worker that a sanitizer halts is
# reported by pytest-xdist as crashed, which fails the run.
"$py" -m pytest -q -p no:cacheprovider --capture=sys -n "${SANITIZE_WORKERS:-4}" "$@" 2>&1 |
    tee "$work/pytest.log"
status=${PIPESTATUS[0]}
set -e
unset LD_PRELOAD
echo "sanitize: test run took $((SECONDS - start)) s, pytest exit status $status"

pattern='ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|SUMMARY: (Address|UndefinedBehavior)Sanitizer'
reported=0
if grep -Eq "$pattern" "$work/pytest.log"; then
    reported=1
fi
for report in "$reports"/*; do
    [[ -e $report ]] || continue
    echo "sanitize: ---- $report"
    cat "$report"
    if grep -Eq "$pattern" "$report"; then
        reported=1
    fi
done
if ((reported)); then
    echo "sanitize: FAILED: sanitizer report" >&2
    exit 1
fi
if ((status != 0)); then
    echo "sanitize: FAILED: pytest exit status $status" >&2
    exit "$status"
fi
echo "sanitize: no sanitizer report"
