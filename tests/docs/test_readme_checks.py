"""The README checks' own parsing: a fault here would let the README drift
unseen (an option given to the wrong program, a figure taken for a word)
or fail CI on a README that holds."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))

import check_readme_common as common  # noqa: E402
import check_readme_options as options  # noqa: E402


class Labels(unittest.TestCase):
    def test_figures_go_and_words_stay(self):
        cases = [
            # units glued or after a space, which change with the size
            ("bytes: in 900 B, out 1.6 MiB", "bytes: in 15.3 KiB, out 40 KiB"),
            ("(answers hello, 384 us)", "(answers hello, 1.2 ms)"),
            ("  run   5.00s of 5.00s, 4 function types", "run 1.00s of 1.00s, 8 function types"),
            ("VT_UI8 0x10005BB0000003E8 (type 1, pid 23472)", "VT_UI8 0x3 (type 2, pid 7)"),
            ("about 1,070 bytes per subject", "about 12 bytes per subject"),
        ]
        for a, b in cases:
            self.assertEqual(common.label(a), common.label(b), (a, b))
        different = [
            ("lat p50 1us", "lat p99 1us"),  # a figure's name is a word
            ("keys with data 1000 of 1000", "keys with values 1000 of 1000"),
            ("1000 subscribed", "1000 s ubscribed"),
            ("VT_I4 1", "VT_I8 1"),
        ]
        for a, b in different:
            self.assertNotEqual(common.label(a), common.label(b), (a, b))

    def test_whole_samples_miss_no_line_and_excerpts_may(self):
        sample = ["ovlen-demo summary", "  run  5.00s of 5.00s"]
        output = ["ovlen-demo summary", "  run  1.00s of 1.00s", "  result  OK"]
        self.assertEqual(len(common.compare_labels("R:1", "p", sample, output, whole=True)), 1)
        self.assertEqual(common.compare_labels("R:1", "p", sample, output, whole=False), [])
        self.assertEqual(len(common.compare_labels("R:1", "p", sample + ["gone"], output, whole=False)), 1)


class Options(unittest.TestCase):
    def test_an_option_belongs_to_the_program_named_before_it(self):
        cases = [
            ("build/default/bin/ovlen-daemon --rate 200 &", [("--rate", "ovlen-daemon")]),
            ("ovlen-conformance --private-runtime -- build/default/bin/ovlen-daemon --quiet",
             [("--private-runtime", "ovlen-conformance"), ("--quiet", "ovlen-daemon")]),
            ("OVLEN_RPC_TRACE=/tmp/x.trc scripts/demo.sh --with-daemon --runs 3 | tail -1 --bytes",
             [("--with-daemon", "demo.sh"), ("--runs", "demo.sh"), ("--bytes", None)]),
            ("(cd build/default && cpack -G DEB) --json", [("--json", None)]),
            ("cmake --build --preset default --target ovlen-docs", []),
            ("ovlen-nats-publish --kv BUCKET [--kv-replicas N]",
             [("--kv", "ovlen-nats-publish"), ("--kv-replicas", "ovlen-nats-publish")]),
            ("--log-level", [("--log-level", None)]),
            ("ovlen-daemon 2>&1 | head -1", []),
        ]
        for segment, expected in cases:
            self.assertEqual(options.attribute(segment), expected, segment)

    def test_help_options_leave_out_another_programs(self):
        text = ("usage: ovlen-trace [options] FILE\n"
                "or by ovlen-daemon --trace FILE: time\n"
                "  -s, --service ID   the service\n"
                "      --width N      (ovlen-daemon, started separately) --raw\n"
                "      --log PATH     for ovlen-trace\n"
                "      --source S     a name at a line's end owns nothing on the next\n")
        longs, shorts = options.help_options(text)
        self.assertEqual(longs, {"--service", "--width", "--raw", "--log", "--source"})
        self.assertEqual(shorts, {"-s"})

    def test_code_comes_from_blocks_spans_and_option_tables(self):
        lines = [
            "Run `ovlen-top",
            "--watch` now.",
            "",
            "    ovlen-demo --daemon \\",
            "        --ids 5",
            "",
            "<!-- options: ovlen-trace -->",
            "| Option | What |",
            "|---|---|",
            "| `--width N`, `--full` | see `--keys` |",
            "",
            "```",
            "ovlen-daemon --tick 5",
            "```",
        ]
        segments, tables = options.code_segments(lines)
        self.assertIn((1, "ovlen-top --watch"), segments)
        self.assertIn((4, "    ovlen-demo --daemon          --ids 5"), segments)
        self.assertIn((13, "ovlen-daemon --tick 5"), segments)
        self.assertEqual(tables, [(10, "ovlen-trace", " `--width N`, `--full` ")])


if __name__ == "__main__":
    unittest.main()
