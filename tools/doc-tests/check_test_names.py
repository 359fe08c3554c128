#!/usr/bin/env python3
"""Checks that every test a design page cites exists.

A page cites a test as `Suite.Name` in backticks (a TEST, TEST_F or TEST_P of tests/), or a whole suite as
`Suite.*`. A citation that no test defines fails the check, naming the page and line, so a renamed or removed
test cannot leave a stale promise in the docs. Run by ctest (docs_test_names); needs no build.

Usage: check_test_names.py SOURCE_DIR [PAGE...]   (pages relative to SOURCE_DIR, default docs/architecture.md)
"""
import pathlib
import re
import sys

CITATION = re.compile(r"`([A-Z][A-Za-z0-9_]*)\.([A-Z][A-Za-z0-9_]*|\*)`")
DEFINITION = re.compile(r"^\s*(?:TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\(\s*(\w+)\s*,\s*(\w+)\s*\)", re.M)
SOURCES = ("*.cpp", "*.cc", "*.h")


def defined_tests(tests_dir):
    names, suites = set(), set()
    for pattern in SOURCES:
        for path in tests_dir.rglob(pattern):
            text = path.read_text(encoding="utf-8", errors="replace")
            for suite, name in DEFINITION.findall(text):
                names.add(f"{suite}.{name}")
                suites.add(suite)
    return names, suites


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    root = pathlib.Path(argv[1])
    pages = argv[2:] or ["docs/architecture.md"]
    names, suites = defined_tests(root / "tests")
    if not names:
        print(f"no tests found under {root / 'tests'}", file=sys.stderr)
        return 2
    missing, cited = [], 0
    for page in pages:
        path = root / page
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            for suite, name in CITATION.findall(line):
                cited += 1
                known = suite in suites if name == "*" else f"{suite}.{name}" in names
                if not known:
                    missing.append(f"{page}:{number}: `{suite}.{name}` names no test in tests/")
    for m in missing:
        print(m, file=sys.stderr)
    if cited == 0:
        print(f"{', '.join(pages)} cite no test: nothing checked", file=sys.stderr)
        return 1
    print(f"{cited} test citations checked, {len(missing)} unknown")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
