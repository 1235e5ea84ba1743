"""run.py under every supported interpreter, and its ratios side by side.

    python benchmarks/versions.py                 # run.py --quick on 3.11, 3.12, 3.13
    python benchmarks/versions.py --full          # run.py without --quick
    python benchmarks/versions.py --only ok,fail  # passed on to run.py
    python benchmarks/versions.py --python 3.12=/path/to/venv/bin/python
    python benchmarks/versions.py --lookup-cache  # what the global-lookup cache saves

For each version found (`python3.X` on the PATH, else the newest pyenv
installation) a fresh virtual environment gets the project installed with
`pip install .`, unless --python names an interpreter whose environment has it
already. run.py then runs there, and the table shows its ratio column
(extension / plain Python on the same interpreter) per version; times are not
compared across versions. A version that is not installed is left out.

--lookup-cache builds the extension a second time with
CORVANTA_NO_LOOKUP_CACHE in another environment per version and shows the
ratios of the cases that read module globals with the cache and without it.
"""

import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
VERSIONS = ["3.11", "3.12", "3.13"]
CACHE_CASES = "ok,fail,eva1e3,nofig"


def find_python(version):
    """python<version> on the PATH when it is that version, else pyenv's newest."""
    exe = shutil.which(f"python{version}")
    if exe:
        probe = subprocess.run([exe, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                               capture_output=True, text=True)
        if probe.returncode == 0 and probe.stdout.strip() == version:
            return exe
    pyenv = shutil.which("pyenv")
    if pyenv:
        root = subprocess.run([pyenv, "root"], capture_output=True, text=True).stdout.strip()
        dirs = [d for d in glob.glob(os.path.join(root, "versions", version + ".*"))
                if re.fullmatch(re.escape(version) + r"\.\d+", os.path.basename(d))]
        for d in sorted(dirs, key=lambda d: int(d.rsplit(".", 1)[1]), reverse=True):
            exe = os.path.join(d, "bin", f"python{version}")
            if os.access(exe, os.X_OK):
                return exe
    return None


def make_env(python, where, defines=()):
    """A new venv at `where` with the project installed; returns its python."""
    subprocess.run([python, "-m", "venv", where], check=True)
    py = os.path.join(where, "bin", "python")
    pip = [py, "-m", "pip", "install", "-q"]
    subprocess.run(pip + ["--upgrade", "pip"], check=True)
    config = [f"-Ccmake.define.{d}=ON" for d in defines]
    # A build directory of its own, so that the two builds of one version do not share one.
    config.append(f"-Cbuild-dir={os.path.join(where, 'build')}")
    subprocess.run(pip + config + [ROOT], check=True, cwd=where)
    return py


def run_table(python, args):
    """Runs run.py; returns {case: {column: cell}} parsed from its table."""
    proc = subprocess.run([python, os.path.join(ROOT, "benchmarks", "run.py"), *args],
                          capture_output=True, text=True, cwd=ROOT)
    sys.stderr.write(proc.stdout)
    if proc.returncode != 0:
        sys.stderr.write(proc.stderr)
        raise SystemExit(f"run.py failed under {python} (exit status {proc.returncode})")
    lines = proc.stdout.splitlines()
    for i, line in enumerate(lines):
        if line.startswith("case") and "ratio" in line and i + 1 < len(lines) \
                and set(lines[i + 1].replace(" ", "")) == {"-"}:
            header = re.split(r"\s{2,}", line.strip())
            rows = {}
            for row in lines[i + 2:]:
                cells = re.split(r"\s{2,}", row.strip())
                if len(cells) < len(header) - 1:
                    break
                rows[cells[0]] = dict(zip(header, cells))
            return rows
    raise SystemExit("run.py printed no table")


def markdown(header, rows):
    out = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    out += ["| " + " | ".join(r) + " |" for r in rows]
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--full", action="store_true", help="run.py without --quick")
    parser.add_argument("--only", default="", help="case keys, passed on to run.py")
    parser.add_argument("--python", action="append", default=[], metavar="VERSION=PATH",
                        help="an interpreter with the project installed, for VERSION")
    parser.add_argument("--lookup-cache", action="store_true",
                        help="the extension with and without the global-lookup cache")
    args = parser.parse_args()

    given = dict(item.split("=", 1) for item in args.python)
    run_args = [] if args.full else ["--quick"]
    if args.lookup_cache:
        run_args += ["--only", args.only or CACHE_CASES]
    elif args.only:
        run_args += ["--only", args.only]

    results = {}
    with tempfile.TemporaryDirectory() as tmp:
        for version in VERSIONS:
            python = find_python(version)
            if python is None and version not in given:
                print(f"Python {version} not found, left out", file=sys.stderr)
                continue
            print(f"== Python {version}", file=sys.stderr)
            if args.lookup_cache:
                with_cache = make_env(python, os.path.join(tmp, f"{version}-cache"))
                without = make_env(python, os.path.join(tmp, f"{version}-nocache"),
                                   ["CORVANTA_NO_LOOKUP_CACHE"])
                results[version] = (run_table(with_cache, run_args),
                                    run_table(without, run_args))
            else:
                env_python = given.get(version) or make_env(python, os.path.join(tmp, version))
                results[version] = run_table(env_python, run_args)

    if not results:
        raise SystemExit("no supported Python found")
    versions = list(results)
    if args.lookup_cache:
        # Ratios, not times: the two builds run one after the other, and the
        # plain-Python side of each run carries whatever else the machine did.
        header = ["case"] + [f"{v} {side}" for v in versions for side in ("cached", "uncached")]
        cases = list(next(iter(results.values()))[0])
        rows = [[case] + [t[case]["ratio"] for v in versions for t in results[v]]
                for case in cases]
    else:
        header = ["case"] + versions
        cases = list(next(iter(results.values())))
        rows = [[case] + [results[v].get(case, {}).get("ratio", "") for v in versions]
                for case in cases]
    print(markdown(header, rows))
    return 0


if __name__ == "__main__":
    sys.exit(main())
