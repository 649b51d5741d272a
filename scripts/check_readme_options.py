#!/usr/bin/env python3
"""The README's options against the programs' --help, both ways:

- every long option a program's --help prints is named in the README for
  that program: in the program's options table (a table right after the
  marker `<!-- options: PROGRAM -->`, options in its first column), or in
  code where it follows the program's name (`ovlen-daemon --trace FILE`);
- every option the README names for a program exists in its --help, and
  every other long option in the README's code (code spans and blocks) is
  an option of one of the programs, or of an outside tool listed below.

  check_readme_options.py [--bin DIR]     # DIR: build/default/bin
"""

import argparse
import os
import re
import sys

import check_readme_common as common

NAME = "check_readme_options"

# The programs checked; demo.sh passes the options it does not know to
# ovlen-demo, so the README may name those for it too.
PROGRAMS = ["ovlen-daemon", "ovlen-demo", "ovlen-trace", "ovlen-top", "ovlen-conformance",
            "ovlen-nats-publish", "demo.sh"]
PASSES_TO = {"demo.sh": "ovlen-demo"}
PROGRAM = re.compile(r"^(?:\S*/)?(%s)(?:\.exe)?$" % "|".join(re.escape(p) for p in PROGRAMS))

# Commands whose options the README names but this check does not hold:
# after one of them, options are not looked at.
OUTSIDE_COMMANDS = re.compile(
    r"^(?:\S*/)?(cmake|ctest|cpack|pkg-config|c\+\+|g\+\+|git|taskset|python3|wine|nats-server|kill|head|"
    r"bench\.sh|hostile\.sh|fuzz\.sh|soak\.sh|test\.sh|consumer\.sh|valgrind\.sh|run_over_daemon\.sh|"
    r"ovlen_client\.py|ovlen_daemon\.py|bench_[a-z_]+|[a-z_]+_tests)$")
# Long options of outside tools that the README names in code without the
# tool's name before them.
OUTSIDE_OPTIONS = {
    "--benchmark_filter": "the benchmark programs",
    "--gtest_repeat": "the GoogleTest programs",
    "--preset": "cmake", "--build": "cmake", "--install": "cmake", "--prefix": "cmake", "--target": "cmake",
    "--repeat": "ctest",
    "--cflags": "pkg-config", "--libs": "pkg-config",
    "--rows": "scripts/hostile.sh", "--ci": "scripts/fuzz.sh",
    "--seconds": "examples/python/ovlen_client.py",
}

LONG = re.compile(r"--[A-Za-z][A-Za-z0-9_-]*")
OPTION_TOKEN = re.compile(r"^[\[(]*(--?[A-Za-z][A-Za-z0-9_-]*)")
SEPARATORS = {"|", "||", "&&", "&", ";", "--", "or"}


def help_options(text):
    """(long, short) options of a --help text. An option written after
    another program's name ("ovlen-daemon --trace FILE") is that one's."""
    longs, shorts = set(), set()
    for line in text.split("\n"):
        tokens = line.split()
        for i, tok in enumerate(tokens):
            if i > 0 and PROGRAM.match(tokens[i - 1].strip("(),")) and not tokens[i - 1].endswith(")"):
                continue
            longs.update(LONG.findall(tok))
        m = re.match(r"^\s+(-[A-Za-z]),\s", line)
        if m:
            shorts.add(m.group(1))
    return longs, shorts


def attribute(segment):
    """[(option, program or None)] for one line of code: an option belongs
    to the last program named before it, up to a shell separator, an
    outside command (None, 'outside') or the end."""
    out = []
    owner = None
    for raw in segment.split():
        tok = raw.strip("`")
        closes = tok.endswith(")") or tok.endswith(";")
        bare = tok.strip("()[];,")
        if bare in SEPARATORS or tok.startswith("#") or tok in SEPARATORS:
            owner = None
            continue
        if PROGRAM.match(bare):
            owner = PROGRAM.match(bare).group(1)
        elif OUTSIDE_COMMANDS.match(bare):
            owner = "outside"
        elif re.match(r"^[A-Z_][A-Z0-9_]*=", bare):
            pass  # an environment variable's value
        else:
            m = OPTION_TOKEN.match(tok)
            if m and not re.match(r"^--?\d", tok):
                if owner != "outside":
                    out.append((m.group(1), owner))
        if closes:
            owner = None
    return out


def code_segments(lines):
    """(line number, text) of every piece of code: each line of a fenced or
    indented block (lines ending in a backslash joined), each code span elsewhere
    (a span may run over a line break), and each table row after an
    options marker, as (line number, program, first cell)."""
    segments, tables = [], []
    in_block = False
    pending = None
    prose = []
    marker_program = None
    indented = False  # in a block of lines indented by four spaces
    for n, text in enumerate(lines, 1):
        if common.FENCE.match(text):
            in_block = not in_block
            prose.append((n, ""))
            continue
        indented = not in_block and text.startswith("    ") and (indented or not lines[n - 2].strip())
        if in_block or indented:
            if pending:
                pending = (pending[0], pending[1] + " " + text.rstrip("\\"))
            else:
                pending = (n, text.rstrip("\\"))
            if not text.endswith("\\"):
                segments.append(pending)
                pending = None
            prose.append((n, ""))
            continue
        m = common.MARKER.match(text)
        if m and m.group(1) == "options":
            marker_program = m.group(2)
        elif marker_program and text.startswith("|"):
            cells = text.strip().strip("|").split("|")
            if not re.match(r"^\s*:?-+:?\s*$", cells[0]) and "Option" not in cells[0]:
                tables.append((n, marker_program, cells[0]))
        elif marker_program and text.strip():
            marker_program = None
        prose.append((n, text))
    # Code spans in the prose, with the line each starts on.
    joined = ""
    starts = []
    for n, text in prose:
        starts.append((len(joined), n))
        joined += text + "\n"
    for m in re.finditer(r"`([^`]+)`", joined):
        if "\n\n" in m.group(1):
            continue
        line = max(n for off, n in starts if off <= m.start())
        segments.append((line, m.group(1).replace("\n", " ")))
    return segments, tables


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=os.path.join(common.ROOT, "build", "default", "bin"))
    args = parser.parse_args()

    helps = {}
    problems = []
    for program in PROGRAMS:
        if program == "demo.sh":
            cmd = [os.path.join(common.ROOT, "scripts", "demo.sh"), "--help"]
        else:
            cmd = [os.path.join(args.bin, program), "--help"]
        if not os.path.exists(cmd[0]):
            problems.append("%s: not built (build the default preset first)" % cmd[0])
            continue
        rc, out, _ = common.run(cmd, 300, merge=False)
        if rc != 0:
            problems.append("'%s --help' exited %d" % (program, rc))
            continue
        helps[program] = help_options(out)
    if problems:
        return common.finish(NAME, problems)

    own = {}
    for program, (longs, shorts) in helps.items():
        longs, shorts = set(longs), set(shorts)
        if program in PASSES_TO:
            longs -= helps[PASSES_TO[program]][0]
            shorts -= helps[PASSES_TO[program]][1]
        own[program] = (longs, shorts)

    def accepts(program, option):
        longs, shorts = helps[program]
        return option in (longs if option.startswith("--") else shorts)

    lines = common.read_readme()
    segments, tables = code_segments(lines)
    named = {p: set() for p in PROGRAMS}
    for n, program, cell in tables:
        if program not in helps:
            problems.append("README.md:%d: an options table of '%s', which is no program checked here" % (n, program))
            continue
        for m in re.finditer(r"(?<![\w-])(--?[A-Za-z][A-Za-z0-9_-]*)", cell):
            option = m.group(1)
            named[program].add(option)
            if not accepts(program, option):
                problems.append("README.md:%d: the table of %s names %s, which '%s --help' does not list"
                                % (n, program, option, program))
    every_long = set().union(*(h[0] for h in helps.values()))
    for n, text in segments:
        for option, owner in attribute(text):
            if owner is None:
                if option.startswith("--") and option not in every_long and option not in OUTSIDE_OPTIONS:
                    problems.append("README.md:%d: %s is an option of no program here (in no --help of %s)"
                                    % (n, option, ", ".join(PROGRAMS)))
                continue
            named[owner].add(option)
            if not accepts(owner, option) and not (owner in PASSES_TO and accepts(PASSES_TO[owner], option)):
                problems.append("README.md:%d: '%s' names %s for %s, which '%s --help' does not list"
                                % (n, text.strip(), option, owner, owner))
    for program in PROGRAMS:
        # --help: every program has it, and the README says so once.
        for option in sorted(own[program][0] - named[program] - {"--help"}):
            problems.append("README.md: '%s --help' lists %s, which the README names nowhere for %s "
                            "(add it to the table after <!-- options: %s -->)" % (program, option, program, program))
    if not problems:
        print("%s: %d options of %d programs, each in the README and its --help"
              % (NAME, sum(len(o[0]) for o in own.values()), len(PROGRAMS)))
    return common.finish(NAME, problems)


if __name__ == "__main__":
    sys.exit(main())
