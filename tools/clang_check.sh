#!/usr/bin/env bash
# Builds the extension with clang++ in a throwaway virtual environment, once
# against libstdc++ and once against libc++, each with -Wall -Wextra -Wpedantic
# and -Werror, and runs the whole test suite against each build. Fails when a
# build warns or fails, or when a test fails.
#
#   bash tools/clang_check.sh [pytest arguments]
#
# PYTHON picks the interpreter for the environment (default python3);
# CLANG_CXX the compiler (default clang++); CLANG_STDLIBS the standard
# libraries, in order (default "libstdc++ libc++"); CLANG_WORKERS the number of
# parallel test workers (default: the suite's own, one per core);
# KEEP_CLANG_DIR=1 keeps the builds and the logs afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=build_venv.sh
. tools/build_venv.sh

python=${PYTHON:-python3}
cxx=${CLANG_CXX:-clang++}
read -r -a stdlibs <<<"${CLANG_STDLIBS:-libstdc++ libc++}"
work=$(mktemp -d "${TMPDIR:-/tmp}/corvanta-clang.XXXXXX")
if [[ -z ${KEEP_CLANG_DIR:-} ]]; then
    trap 'rm -rf "$work"' EXIT
else
    echo "clang: working directory $work"
fi

if ! command -v "$cxx" >/dev/null; then
    echo "clang: $cxx not found (Debian: apt-get install clang libc++-dev libc++abi-dev)" >&2
    exit 1
fi
for stdlib in "${stdlibs[@]}"; do
    if ! echo '#include <vector>
int main() { return std::vector<int>(1).front(); }' |
        "$cxx" -std=c++20 -stdlib="$stdlib" -x c++ - -o "$work/probe" 2>"$work/probe.log"; then
        cat "$work/probe.log" >&2
        echo "clang: $cxx cannot build with -stdlib=$stdlib (Debian: apt-get install libc++-dev libc++abi-dev)" >&2
        exit 1
    fi
done
echo "clang: $("$cxx" --version | head -n 1)"

start=$SECONDS
venv=$work/venv
# The compiler and flags below must reach this build, not one in an isolated
# environment.
make_build_venv "$python" "$venv"
py=$venv/bin/python
echo "clang: environment ready in $((SECONDS - start)) s"

failed=()
for stdlib in "${stdlibs[@]}"; do
    # Exported, not only passed to this build: the tests that build a wheel of
    # their own then build it with the same compiler and library.
    export CXX=$cxx CXXFLAGS="-Wpedantic -stdlib=$stdlib"
    start=$SECONDS
    log=$work/build-$stdlib.log
    "$py" -m pip uninstall -q -y Corvanta 2>/dev/null || true
    # A fresh build directory each time, so that every source is compiled.
    if ! "$py" -m pip install -v --no-build-isolation \
        -C build-dir="$work/build-$stdlib" \
        -C cmake.define.CORVANTA_WERROR=ON \
        ".[test]" >"$log" 2>&1; then
        grep -E -A6 'warning:|error:' "$log" >&2 || tail -n 40 "$log" >&2
        echo "clang: $stdlib: build FAILED (log above)" >&2
        failed+=("$stdlib")
        continue
    fi
    # -Werror makes any warning of the compiler fail the build; this also
    # catches one of the linker's.
    if grep -E 'warning:' "$log" >&2; then
        echo "clang: $stdlib: the build warned" >&2
        failed+=("$stdlib")
        continue
    fi

    # The module the tests will import, from where they run.
    so=$("$py" -c 'import Corvanta; print(Corvanta.__file__)')
    if [[ $so != "$venv"/* ]]; then
        echo "clang: the tests would import $so, not the build in $venv" >&2
        exit 1
    fi
    needed=$(readelf -d "$so" | grep NEEDED || true)
    case $stdlib in
        libc++) want='libc\+\+\.so' unwanted='libstdc\+\+\.so' ;;
        *) want='libstdc\+\+\.so' unwanted='libc\+\+\.so' ;;
    esac
    # The installed copy is stripped; the one in the build tree still names its compiler.
    built=$(echo "$work/build-$stdlib"/Corvanta.*.so)
    compiler=$(readelf -p .comment "$built" 2>&1 || true)
    if ! grep -q 'clang version' <<<"$compiler" ||
        ! grep -Eq "$want" <<<"$needed" || grep -Eq "$unwanted" <<<"$needed"; then
        echo "clang: $so is not a clang build against $stdlib:" >&2
        echo "$compiler" >&2
        echo "$needed" >&2
        exit 1
    fi
    echo "clang: $stdlib: built $so without a warning in $((SECONDS - start)) s"

    start=$SECONDS
    workers=()
    [[ -n ${CLANG_WORKERS:-} ]] && workers=(-n "$CLANG_WORKERS")
    if MPLBACKEND=Agg "$py" -m pytest -q -p no:cacheprovider "${workers[@]}" "$@"; then
        echo "clang: $stdlib: tests passed in $((SECONDS - start)) s"
    else
        echo "clang: $stdlib: tests FAILED after $((SECONDS - start)) s" >&2
        failed+=("$stdlib")
    fi
done

if ((${#failed[@]})); then
    echo "clang: FAILED: ${failed[*]}" >&2
    exit 1
fi
echo "clang: passed with ${stdlibs[*]}"
