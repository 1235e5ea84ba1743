# Sourced by .ci/run and tools/build_wheels.sh.
#
# find_python VERSION (such as 3.12) prints the path of an interpreter of that
# version: `pythonVERSION` on the PATH when it runs and is that version (a
# pyenv shim of a version that is installed but not selected does not run),
# otherwise the newest pyenv installation VERSION.N. Returns 1 when there is
# neither.
find_python() {
    local version=$1 exe root dir
    if exe=$(command -v "python$version") &&
        [[ $("$exe" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null) == "$version" ]]; then
        echo "$exe"
        return 0
    fi
    if command -v pyenv >/dev/null 2>&1 && root=$(pyenv root 2>/dev/null); then
        # Plain releases only (3.13.0, not 3.13.0t or 3.13-dev), newest first.
        for dir in $(ls -d "$root/versions/$version".* 2>/dev/null |
                grep -E "/$version\.[0-9]+\$" | sort -V -r); do
            if [[ -x $dir/bin/python$version ]]; then
                echo "$dir/bin/python$version"
                return 0
            fi
        done
    fi
    return 1
}
