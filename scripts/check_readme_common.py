"""What the README checks share: the README's fenced blocks and the markers
before them, its code spans, and the label of an output line.

A marker is an HTML comment on the line before a fenced block, e.g.
`<!-- sample: demo -->`; it is invisible when the README is rendered.
"""

import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
README = os.path.join(ROOT, "README.md")

MARKER = re.compile(r"^<!--\s*([a-z-]+):\s*(.*?)\s*-->\s*$")
FENCE = re.compile(r"^(```|~~~)")

# A figure: a number (decimal, with a fraction or thousands, an exponent, or
# 0x hex) and its unit, glued or after one space (a unit changes with the
# size: 900 B, 1.2 KiB; 96 us, 1.2 ms). What is left of a line once its
# figures are taken out is its label.
FIGURE = re.compile(
    r"(?<![A-Za-z0-9_.])[-+]?(?:0x[0-9A-Fa-f]+|\d+(?:[.,]\d+)*(?:e[-+]?\d+)?)"
    r"(?: ?(?:%|[KMG]iB|B|ns|us|µs|ms|s|x)(?![A-Za-z0-9_]))?(?![A-Za-z0-9_])")


class Block:
    """A fenced block: its first line's number (1-based, the fence's), the
    marker before it (kind and value, or None) and its lines."""

    def __init__(self, line, kind, value, lines, info):
        self.line = line
        self.kind = kind
        self.value = value
        self.lines = lines
        self.info = info

    def where(self):
        return "README.md:%d" % self.line


def read_readme(path=README):
    with open(path, encoding="utf-8") as f:
        return f.read().split("\n")


def blocks(lines):
    """Every fenced block of the README, with the marker right above it."""
    found = []
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        fence = m.group(1)
        info = lines[i][len(fence):].strip()
        start = i
        j = i + 1
        while j < len(lines) and not lines[j].startswith(fence):
            j += 1
        kind = value = None
        if start > 0:
            mm = MARKER.match(lines[start - 1])
            if mm:
                kind, value = mm.group(1), mm.group(2)
        found.append(Block(start + 1, kind, value, lines[start + 1:j], info))
        i = j + 1
    return found


def markers(lines):
    """(line number, kind, value) of every marker, wherever it stands."""
    out = []
    for n, text in enumerate(lines, 1):
        m = MARKER.match(text)
        if m:
            out.append((n, m.group(1), m.group(2)))
    return out


def label(line):
    """The line without its figures, its spaces folded: what the check
    compares, so that a run's figures never matter but its words do."""
    return " ".join(FIGURE.sub("#", line).split())


def labels(lines):
    return [label(l) for l in lines if l.strip()]


def compare_labels(where, what, expected_lines, actual_lines, whole):
    """Problems between a README sample and a program's output, by label.
    whole: the output has no line the sample lacks (else the sample is an
    excerpt, each of its lines found in the output)."""
    expected = labels(expected_lines)
    actual = set(labels(actual_lines))
    problems = []
    for raw in expected_lines:
        if raw.strip() and label(raw) not in actual:
            problems.append("%s: %s prints no line like this README line: %s" % (where, what, raw.strip()))
    if whole:
        missing = sorted(actual - set(expected))
        for lab in missing:
            example = next(l for l in actual_lines if label(l) == lab)
            problems.append("%s: %s prints a line the README sample lacks: %s" % (where, what, example.strip()))
    return problems


def run(cmd, timeout, env=None, cwd=ROOT, merge=True):
    """Runs cmd (a list) with no standard input, bounded in time; returns
    (exit status, standard output, standard error); with merge, standard
    error goes into the output and the third is empty."""
    try:
        p = subprocess.run(cmd, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT if merge else subprocess.PIPE, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        return 124, (e.stdout or b"").decode("utf-8", "replace"), (e.stderr or b"").decode("utf-8", "replace")
    return p.returncode, p.stdout.decode("utf-8", "replace"), (p.stderr or b"").decode("utf-8", "replace")


def finish(name, problems):
    for p in problems:
        print("%s: %s" % (name, p), file=sys.stderr)
    if problems:
        print("%s: FAILED (%d problems)" % (name, len(problems)), file=sys.stderr)
        return 1
    print("%s: passed" % name)
    return 0
