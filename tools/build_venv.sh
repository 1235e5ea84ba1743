# Sourced by tools/sanitize.sh and tools/clang_check.sh.
#
# make_build_venv PYTHON DIR makes a virtual environment in DIR with the
# interpreter PYTHON and installs the build backend and NumPy (for its headers)
# in it: a build there with --no-build-isolation gets the compiler and flags it
# is given, not an isolated environment of its own.
make_build_venv() {
    local python=$1 venv=$2
    "$python" -m venv "$venv" &&
        "$venv/bin/python" -m pip install -q --upgrade pip &&
        "$venv/bin/python" -m pip install -q scikit-build-core ninja cmake numpy
}
