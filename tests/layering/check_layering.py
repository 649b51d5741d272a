#!/usr/bin/env python3
"""Checks that every folder includes only what the README's layering table
lets it include, that every source folder has a row, and that every quoted
include names one header under one of the two include roots.

    check_layering.py SOURCE_ROOT
"""
import os
import re
import subprocess
import sys

ROOTS = ("include/ovlen/", "src/")  # the public root, the internal root
CHECKED = ("include/", "src/", "demo/")  # tests, benchmarks and fuzzers may include anything
BEGIN, END = "<!-- layering: begin -->", "<!-- layering: end -->"


def table(readme):
    text = open(readme, encoding="utf-8").read()
    if BEGIN not in text or END not in text:
        sys.exit(f"{readme}: no layering table between {BEGIN} and {END}")
    rows = {}
    for line in text[text.index(BEGIN):text.index(END)].splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) < 3 or not cells[0].startswith("`"):
            continue
        folder = cells[0].strip("`")
        rows[folder] = set(re.findall(r"`([^`]+/)`", cells[-1]))
    return rows


def main():
    os.chdir(sys.argv[1])
    rows = table("README.md")
    files = subprocess.run(["git", "ls-files"], capture_output=True, text=True, check=True).stdout.split()
    headers = {}
    for f in files:
        for root in ROOTS:
            if f.startswith(root) and f.endswith((".h", ".h.in")):
                headers.setdefault(f[len(root):].removesuffix(".in"), []).append(f)
    problems = []

    def row_of(path):
        best = None
        for folder in rows:
            if path.startswith(folder) and (best is None or len(folder) > len(best)):
                best = folder
        return best

    for name, places in sorted(headers.items()):
        if len(places) > 1:
            problems.append(f'"{name}" names {len(places)} headers: {", ".join(places)}')
    for f in files:
        if not f.startswith(CHECKED) or not f.endswith((".h", ".cpp", ".h.in")):
            continue
        own = row_of(f)
        if own is None:
            problems.append(f"{f}: its folder has no row in the layering table")
            continue
        text = open(f, encoding="utf-8").read()
        for number, line in enumerate(text.splitlines(), 1):
            m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
            if not m:
                continue
            name = m.group(1)
            if os.path.exists(os.path.join(os.path.dirname(f), name)):
                if name.startswith(".."):
                    problems.append(f"{f}:{number}: \"{name}\" climbs out of its folder")
                continue  # beside the file, in its own folder
            if name not in headers:
                problems.append(f"{f}:{number}: \"{name}\" is under neither include root")
                continue
            target = row_of(headers[name][0])
            if target != own and target not in rows[own]:
                problems.append(f"{f}:{number}: {own} may not include {target} (\"{name}\")")
    for folder in sorted({os.path.dirname(f) + "/" for f in files if f.startswith("src/") and f.endswith((".h", ".cpp"))}):
        if row_of(folder) is None:
            problems.append(f"{folder}: no row in the layering table")
    if problems:
        print("layering: " + str(len(problems)) + " problems", file=sys.stderr)
        print("\n".join(problems), file=sys.stderr)
        return 1
    print(f"layering: {len(rows)} folders, every include as the table says")
    return 0


if __name__ == "__main__":
    sys.exit(main())
