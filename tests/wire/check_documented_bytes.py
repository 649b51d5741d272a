#!/usr/bin/env python3
"""Every byte example of docs/protocol.md is one the wire tests check: each
frame (a hex block or inline hex starting with its 4-byte length) must be a
hex string of MessagesTest.cpp, each variant of the table in section 8 one
of VariantCodecTest.cpp. Hex strings there may be split over C++ literals.

    check_documented_bytes.py SOURCE_ROOT
"""

import os
import re
import sys


def test_hex(path):
    """The hex strings of a test source, adjacent literals joined."""
    text = open(path, encoding="utf-8").read()
    found = set()
    for run in re.finditer(r'((?:"[0-9a-f ]+"\s*)+)', text):
        found.add(" ".join("".join(re.findall(r'"([0-9a-f ]+)"', run.group(1))).split()))
    return found


def documented(doc):
    """(frames, variants) of the document."""
    hex_line = re.compile(r"^( +)((?:[0-9a-f]{2}\s+)*[0-9a-f]{2})\s*$")
    frames, lines, i = [], doc.split("\n"), 0
    while i < len(lines):
        first = hex_line.match(lines[i])
        if first and first.group(2).startswith("00 00 00"):
            parts, i = [first.group(2)], i + 1
            # A frame's continuation lines are indented deeper than its first.
            while i < len(lines) and hex_line.match(lines[i]) \
                    and len(hex_line.match(lines[i]).group(1)) > len(first.group(1)):
                parts.append(hex_line.match(lines[i]).group(2))
                i += 1
            frames.append(" ".join(" ".join(parts).split()))
        else:
            i += 1
    frames += [" ".join(h.split()) for h in re.findall(r"`(00 00 00 [0-9a-f ]+)`", doc)]
    variants = [" ".join(h.split()) for h in re.findall(r"^\|[^|]+\| `([0-9a-f ]+)` \|$", doc, re.M)]
    return frames, variants


def main():
    root = sys.argv[1]
    doc = open(os.path.join(root, "docs", "protocol.md"), encoding="utf-8").read()
    frames, variants = documented(doc)
    messages = test_hex(os.path.join(root, "tests", "wire", "MessagesTest.cpp"))
    codec = test_hex(os.path.join(root, "tests", "wire", "VariantCodecTest.cpp"))
    missing = [f for f in frames if f not in messages] + [v for v in variants if v not in codec]
    for example in missing:
        print("not checked by the wire tests: " + example, file=sys.stderr)
    if not frames or not variants:
        print("no examples found: the document's layout changed", file=sys.stderr)
        return 1
    print("%d frames and %d variants of docs/protocol.md, each checked" % (len(frames), len(variants)))
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
