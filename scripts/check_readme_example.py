#!/usr/bin/env python3
"""The README's minimal add-in, as a reader would use it: its files (the
blocks marked `addin-file: NAME`) are written to a fresh directory, each
build block (`addin-build: cmake`, `addin-build: pkg-config`) is run there
with /opt/ovlen replaced by the installed package's prefix, then the command
of the `sample: addin` block is run and what it prints is compared with the
sample, line by line by their labels (the figures aside).

  check_readme_example.py --prefix DIR        # DIR: a `cmake --install` tree
  check_readme_example.py --extract-to DIR    # only write the files to DIR
"""

import argparse
import os
import shutil
import sys
import tempfile

import check_readme_common as common

NAME = "check_readme_example"
BUILDS = ("cmake", "pkg-config")


def parse_readme(lines):
    """(files {name: text}, builds {how: (where, script)}, sample block) or
    a list of problems."""
    files, builds, sample, problems = {}, {}, None, []
    for b in common.blocks(lines):
        if b.kind == "addin-file":
            files[b.value] = "\n".join(b.lines) + "\n"
        elif b.kind == "addin-build":
            builds[b.value] = (b.where(), "\n".join(b.lines) + "\n")
        elif b.kind == "sample" and b.value == "addin":
            sample = b
    for name in ("addin.cpp", "CMakeLists.txt"):
        if name not in files:
            problems.append("README.md: no block marked 'addin-file: %s' (the minimal add-in's file)" % name)
    for how in BUILDS:
        if how not in builds:
            problems.append("README.md: no block marked 'addin-build: %s'" % how)
    if sample is None or not sample.lines or not sample.lines[0].startswith("$ "):
        problems.append("README.md: no block marked 'sample: addin' that starts with '$ COMMAND'")
    return (files, builds, sample) if not problems else problems


def write_files(files, directory):
    for name, text in files.items():
        with open(os.path.join(directory, name), "w", encoding="utf-8") as f:
            f.write(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--prefix", help="the installed package")
    parser.add_argument("--extract-to", help="only write the add-in's files to this directory")
    args = parser.parse_args()
    if bool(args.prefix) == bool(args.extract_to):
        parser.error("give --prefix DIR or --extract-to DIR")

    parsed = parse_readme(common.read_readme())
    if isinstance(parsed, list):
        return common.finish(NAME, parsed)
    files, builds, sample = parsed
    if args.extract_to:
        os.makedirs(args.extract_to, exist_ok=True)
        write_files(files, args.extract_to)
        return 0

    prefix = os.path.realpath(args.prefix)
    if not os.path.isdir(os.path.join(prefix, "lib", "cmake", "OvlenFunctionBatcher")):
        return common.finish(NAME, ["%s: not an installed OvlenFunctionBatcher (no lib/cmake/OvlenFunctionBatcher)"
                                    % prefix])
    # As a reader's shell has it: no LD_LIBRARY_PATH to hide a missing rpath.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH", "OVLEN_RPC_TRANSPORT")}
    command = sample.lines[0][2:]
    problems = []
    work = tempfile.mkdtemp(prefix="ovlen-readme-addin.")
    try:
        for how in BUILDS:
            where, script = builds[how]
            directory = os.path.join(work, how)
            os.makedirs(directory)
            write_files(files, directory)
            script = script.replace("/opt/ovlen", prefix)
            rc, out, _ = common.run(["bash", "-euo", "pipefail", "-c", script], 600, env=env, cwd=directory)
            if rc != 0:
                problems.append("%s: the %s build of the minimal add-in failed (exit status %d):\n%s"
                                % (where, how, rc, out))
                continue
            rc, out, err = common.run(["bash", "-c", command], 60, env=env, cwd=directory, merge=False)
            what = "'%s' (built with %s)" % (command, how)
            if rc != 0:
                problems.append("%s: %s exited %d, printing:\n%s%s" % (sample.where(), what, rc, out, err))
                continue
            problems += common.compare_labels(sample.where(), what, sample.lines[1:], out.split("\n"), whole=True)
            if not problems:
                print("%s: %s: %d lines as the README shows" % (NAME, how, len(common.labels(out.split("\n")))))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return common.finish(NAME, problems)


if __name__ == "__main__":
    sys.exit(main())
