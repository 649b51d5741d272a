#!/usr/bin/env python3
"""Compiles lock_analysis_cases.cpp with the given compiler command and checks
that clang's lock analysis flags exactly the lines marked "expect:", each
with the text given there: so the annotations and -Wthread-safety are on.
    check_lock_analysis.py CASES.cpp COMPILER [FLAG...]
"""
import re
import subprocess
import sys


def main():
    cases, command = sys.argv[1], sys.argv[2:]
    expected = {}
    for number, line in enumerate(open(cases, encoding="utf-8"), 1):
        m = re.search(r"// expect: (.*)$", line)
        if m:
            expected[number] = m.group(1).strip()
    if not expected:
        sys.exit(f"{cases}: no expected errors")
    run = subprocess.run(command + ["-fsyntax-only", cases], capture_output=True, text=True)
    found = {}
    for line in run.stderr.splitlines():
        m = re.match(r".*?lock_analysis_cases\.cpp:(\d+):\d+: (?:error|warning): (.*)$", line)
        if m:
            found.setdefault(int(m.group(1)), []).append(m.group(2))
    problems = []
    for number, text in sorted(expected.items()):
        if not any(text in message for message in found.get(number, [])):
            problems.append(f"line {number}: no error \"{text}\" (got: {found.get(number)})")
    for number, messages in sorted(found.items()):
        if number not in expected:
            problems.append(f"line {number}: unexpected: {messages}")
    if run.returncode == 0:
        problems.append("the cases compiled without error")
    if problems:
        print("\n".join(problems + ["--- compiler output:", run.stderr]), file=sys.stderr)
        return 1
    print(f"lock analysis: {len(expected)} faults flagged, the correct uses pass")
    return 0


if __name__ == "__main__":
    sys.exit(main())
