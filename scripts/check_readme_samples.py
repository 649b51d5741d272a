#!/usr/bin/env python3
"""Each sample output in the README against what the program prints today.
A sample is a fenced block after a marker `<!-- sample: NAME -->`; the check
runs NAME's program (quickly, bounded in time, with its own daemon and
runtime directory where it needs one) and compares the lines by their
labels, the text without its figures:

  demo    the block's `$ COMMAND` as it stands; the same lines both ways
  trace   ovlen-trace --keys of a host's trace over a daemon; each sample line is
          one of the trace's (the sample is an excerpt)
  top     ovlen-top beside two demo hosts on a daemon; the same lines both ways
  addin   checked by check_readme_example.py against the installed package

Every fenced block whose first line is `$ COMMAND` must be marked. The
README's claim that `scripts/demo.sh --json` prints JSON alone on standard
output is checked too.

  check_readme_samples.py [--bin DIR]     # DIR: build/default/bin
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import check_readme_common as common

NAME = "check_readme_samples"
SERVICE = "{4F311F24-5ACA-4442-87FC-9331AC9E1F74}"


class Daemon:
    """An ovlen-daemon of this check's own: a fresh runtime directory,
    bounded in time, ended by its pid."""

    def __init__(self, bin_dir, work):
        self.runtime = os.path.join(work, "run")
        os.makedirs(self.runtime, mode=0o700)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime)
        self.env.pop("OVLEN_RPC_TRANSPORT", None)
        self.proc = subprocess.Popen([os.path.join(bin_dir, "ovlen-daemon"), "--quiet", "--duration", "60"],
                                     env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        socket = os.path.join(self.runtime, "ovlen", SERVICE + ".sock")
        deadline = time.monotonic() + 10
        while not os.path.exists(socket):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                self.stop()
                raise RuntimeError("ovlen-daemon did not listen at %s within 10 s" % socket)
            time.sleep(0.05)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def sample_demo(block, bin_dir, work):
    command = block.lines[0][2:]
    rc, out, _ = common.run(["bash", "-c", command], 180)
    if rc != 0:
        return None, "'%s' exited %d:\n%s" % (command, rc, out)
    return out.split("\n"), None


def sample_trace(block, bin_dir, work):
    daemon = Daemon(bin_dir, work)
    try:
        trace = os.path.join(work, "host.trc")
        env = dict(daemon.env, OVLEN_RPC_TRACE=trace)
        rc, out, _ = common.run([os.path.join(bin_dir, "ovlen-demo"), "--daemon", "--duration", "1", "--ids", "1",
                                 "--types", "1", "--no-events", "--quiet"], 60, env=env)
    finally:
        daemon.stop()
    if rc != 0:
        return None, "the demo host over a daemon, traced, exited %d:\n%s" % (rc, out)
    rc, out, err = common.run([os.path.join(bin_dir, "ovlen-trace"), "--keys", trace], 60, merge=False)
    if rc != 0:
        return None, "ovlen-trace exited %d: %s" % (rc, err)
    return out.split("\n"), None


def sample_top(block, bin_dir, work):
    daemon = Daemon(bin_dir, work)
    hosts = []
    try:
        for _ in range(2):
            hosts.append(subprocess.Popen([os.path.join(bin_dir, "ovlen-demo"), "--daemon", "--duration", "6",
                                           "--quiet"], env=daemon.env, stdin=subprocess.DEVNULL,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        top = os.path.join(bin_dir, "ovlen-top")
        # Both hosts connected and subscribed before the screen is taken.
        deadline = time.monotonic() + 10
        while True:
            rc, out, _ = common.run([top, "--json", "--interval", "100"], 10, env=daemon.env, merge=False)
            clients = json.loads(out)["clients"] if rc == 0 else []
            if len(clients) == 2 and all(c["topics"] > 0 for c in clients):
                break
            if time.monotonic() > deadline:
                return None, "two demo hosts did not show in ovlen-top --json within 10 s: %s" % out
            time.sleep(0.1)
        rc, out, err = common.run([top, "--interval", "500"], 10, env=daemon.env, merge=False)
        if rc != 0:
            return None, "ovlen-top exited %d: %s" % (rc, err)
        return out.split("\n"), None
    finally:
        for h in hosts:
            h.kill()
            h.wait()
        daemon.stop()


# name: (how to get the output, whether the sample holds every line of it)
SAMPLES = {"demo": (sample_demo, True), "trace": (sample_trace, False), "top": (sample_top, True)}
ELSEWHERE = {"addin": "check_readme_example.py"}


def check_demo_json(lines):
    """`scripts/demo.sh --json` alone: JSON on standard output, nothing else."""
    where = next((n for n, l in enumerate(lines, 1) if "--json alone" in l), None)
    if where is None:
        return []
    rc, out, _ = common.run([os.path.join(common.ROOT, "scripts", "demo.sh"), "--json", "--duration", "1"], 120,
                            merge=False)
    try:
        summary = json.loads(out)
    except ValueError as e:
        return ["README.md:%d: 'scripts/demo.sh --json' printed more than JSON on standard output (%s), "
                "beginning: %s" % (where, e, out.split("\n")[0][:120])]
    if rc != 0 or not summary.get("ok"):
        return ["README.md:%d: 'scripts/demo.sh --json' exited %d (ok: %s)" % (where, rc, summary.get("ok"))]
    return []


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=os.path.join(common.ROOT, "build", "default", "bin"))
    args = parser.parse_args()

    lines = common.read_readme()
    problems = []
    checked = 0
    work = tempfile.mkdtemp(prefix="ovlen-readme-samples.")
    try:
        for block in common.blocks(lines):
            starts_with_command = bool(block.lines) and block.lines[0].startswith("$ ")
            if block.kind != "sample":
                if starts_with_command:
                    problems.append("%s: a sample ('%s') with no <!-- sample: NAME --> marker before it: mark it, "
                                    "or leave it out if it cannot be checked" % (block.where(), block.lines[0]))
                continue
            if block.value in ELSEWHERE:
                continue
            if block.value not in SAMPLES:
                problems.append("%s: no such sample as '%s' (known: %s)"
                                % (block.where(), block.value, ", ".join(sorted(SAMPLES))))
                continue
            produce, whole = SAMPLES[block.value]
            if block.value == "demo" and not starts_with_command:
                problems.append("%s: the demo sample must start with '$ COMMAND'" % block.where())
                continue
            directory = os.path.join(work, block.value)
            os.makedirs(directory)
            try:
                output, failure = produce(block, args.bin, directory)
            except RuntimeError as e:
                output, failure = None, str(e)
            if failure:
                problems.append("%s: the %s sample could not be made: %s" % (block.where(), block.value, failure))
                continue
            expected = block.lines[1:] if starts_with_command else block.lines
            problems += common.compare_labels(block.where(), "the %s sample's program" % block.value, expected,
                                              output, whole)
            checked += 1
        problems += check_demo_json(lines)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if not problems:
        print("%s: %d samples hold the lines their programs print" % (NAME, checked))
    return common.finish(NAME, problems)


if __name__ == "__main__":
    sys.exit(main())
