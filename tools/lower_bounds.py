"""Prints a pip constraints file that pins the numerical libraries at the
oldest releases pyproject.toml allows.

    python tools/lower_bounds.py [pyproject.toml] > constraints.txt
    pip install -c constraints.txt ".[test]"

Each of NumPy, scikit-learn and matplotlib must appear among the project's
dependencies with a `>=` bound; the line for it is `name==bound`. Without a
bound there is nothing to test, so a missing one is an error rather than a
line left out.
"""

import re
import sys
import tomllib

LIBRARIES = ("numpy", "scikit-learn", "matplotlib")

# A requirement's name, then its version clauses up to an environment marker.
REQUIREMENT = re.compile(r"\s*([A-Za-z0-9][A-Za-z0-9._-]*)\s*(?:\[[^\]]*\])?\s*([^;]*)")


def normalized(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def lower_bounds(dependencies):
    """Maps each library of LIBRARIES to its `>=` version in dependencies."""
    bounds = {}
    for requirement in dependencies:
        match = REQUIREMENT.match(requirement)
        if not match or normalized(match[1]) not in LIBRARIES:
            continue
        for clause in match[2].split(","):
            clause = clause.strip()
            if clause.startswith(">="):
                bounds[normalized(match[1])] = clause[2:].strip()
    missing = [name for name in LIBRARIES if name not in bounds]
    if missing:
        raise SystemExit(f"no '>=' bound in the project's dependencies for {', '.join(missing)}")
    return bounds


def main(argv):
    path = argv[1] if len(argv) > 1 else "pyproject.toml"
    with open(path, "rb") as f:
        dependencies = tomllib.load(f)["project"]["dependencies"]
    for name, version in lower_bounds(dependencies).items():
        print(f"{name}=={version}")


if __name__ == "__main__":
    main(sys.argv)
