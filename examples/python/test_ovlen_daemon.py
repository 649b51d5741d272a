#!/usr/bin/env python3
"""Checks of ovlen_daemon.py that the library's own runs over it do not make:
the hello rules, values carried as they came (canonical forms, ext types it
does not know), the heartbeat's silence bound and the orderly stop.

    python3 test_ovlen_daemon.py

Each test starts a daemon of its own in a private runtime directory, bounded
by --duration and ended by its pid.
"""

import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import msgpack

HERE = os.path.dirname(os.path.abspath(__file__))
SERVICE = "py-daemon-test"
ExtType = msgpack.ExtType


class Peer:
    """A raw connection: frames out, messages in."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.buffer = b""

    def send(self, message):
        self.send_body(msgpack.packb(message, use_bin_type=True, strict_types=True))

    def send_body(self, body):
        self.sock.sendall(struct.pack(">I", len(body)) + body)

    def receive_body(self, timeout=5.0):
        """The next frame body; None when the daemon closed the connection."""
        deadline = time.monotonic() + timeout
        while len(self.buffer) < 4 or len(self.buffer) < 4 + struct.unpack(">I", self.buffer[:4])[0]:
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                raise AssertionError("nothing came within %.1f s" % timeout)
            if not chunk:
                return None
            self.buffer += chunk
        length = struct.unpack(">I", self.buffer[:4])[0]
        body, self.buffer = self.buffer[4:4 + length], self.buffer[4 + length:]
        return body

    def receive(self, timeout=5.0, skip_pings=True):
        while True:
            body = self.receive_body(timeout)
            if body is None:
                return None
            message = msgpack.unpackb(body, raw=False)
            if not (skip_pings and message == [2, "ping", []]):
                return message

    def closed_within(self, timeout):
        try:
            while self.receive(timeout) is not None:
                pass
            return True
        except AssertionError:
            return False

    def hello(self, fields, msgid=1):
        self.send([0, msgid, "hello", [fields]])
        return self.receive()

    def close(self):
        self.sock.close()


class DaemonTest(unittest.TestCase):
    args = []

    def setUp(self):
        self.runtime = tempfile.mkdtemp(prefix="ovlen-pytest-")
        env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime)
        self.daemon = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "ovlen_daemon.py"), "--service", SERVICE, "--duration", "60",
             "--quiet", "--rate", "0"] + self.args, env=env)
        self.path = os.path.join(self.runtime, "ovlen", SERVICE + ".sock")
        for _ in range(200):
            if os.path.exists(self.path):
                break
            time.sleep(0.025)
        self.assertTrue(os.path.exists(self.path), "the daemon did not listen")

    def tearDown(self):
        if self.daemon.poll() is None:
            self.daemon.kill()
        self.daemon.wait(10)
        shutil.rmtree(self.runtime, ignore_errors=True)

    def peer(self):
        peer = Peer(self.path)
        self.addCleanup(peer.close)
        return peer

    def greeted(self):
        peer = self.peer()
        answer = peer.hello({"version": 1, "service": SERVICE, "pid": os.getpid()})
        self.assertIsNone(answer[2])
        return peer


class HelloTest(DaemonTest):
    def test_the_version_comes_first_then_the_types_then_the_service(self):
        cases = [
            ({"version": 2, "service": 7, "pid": "x"}, 1),
            ({"version": -1}, 1),
            ({"version": 2 ** 40}, 1),
            ({"version": "1", "service": SERVICE, "pid": 1}, 3),
            ({"service": SERVICE, "pid": 1}, 3),
            ({"version": 1, "service": 7, "pid": 1}, 3),
            ({"version": 1, "service": SERVICE, "pid": -1}, 3),
            ({"version": 1, "service": SERVICE}, 3),
            ({"version": 1, "service": "another", "pid": 1}, 6),
            ({"version": 1, "service": SERVICE.upper(), "pid": 1, "later": [1]}, None),
        ]
        for fields, code in cases:
            with self.subTest(fields=fields):
                peer = self.peer()
                answer = peer.hello(fields)
                if code is None:
                    self.assertIsNone(answer[2])
                    self.assertEqual(answer[3]["version"], 1)
                else:
                    self.assertEqual(answer[2][0], code)
                    self.assertTrue(peer.closed_within(5.0))

    def test_a_message_before_hello_is_answered_and_closed(self):
        peer = self.peer()
        peer.send([0, 3, "call", ["Echo", None]])
        self.assertEqual(peer.receive()[2][0], 4)
        self.assertTrue(peer.closed_within(5.0))


class ValuesTest(DaemonTest):
    def echo(self, peer, payload, msgid):
        peer.send([0, msgid, "call", ["Echo", payload]])
        answer = peer.receive()
        self.assertEqual(answer[:3], [1, msgid, None])
        return answer[3]

    def test_an_echo_is_canonical_and_keeps_what_it_does_not_know(self):
        peer = self.greeted()
        unknown = ExtType(99, b"\x01\x02\x03")
        lone = ExtType(7, bytes.fromhex("d8000041"))
        # An ext it does not know, in a variant array too, comes back byte for byte.
        self.assertEqual(self.echo(peer, unknown, 2), [0, unknown])
        self.assertEqual(self.echo(peer, [12, [[0, 2]], [unknown, 1]], 3), [0, [12, [[0, 2]], [unknown, 1]]])
        # ext 7 of valid UTF-16 comes back as a str; an unpaired surrogate stays ext 7.
        self.assertEqual(self.echo(peer, ExtType(7, "hé".encode("utf-16-be")), 4), [0, "hé"])
        self.assertEqual(self.echo(peer, [8, [[0, 2]], [lone, ExtType(7, b"")]], 5), [0, [8, [[0, 2]], [lone, ""]]])
        # A float 32 comes back as float 64, an ext 4 in an ext 8 header as fixext 8.
        body = msgpack.packb([0, 6, "call", ["Echo", 1.5]], use_bin_type=True, use_single_float=True)
        peer.send_body(body)
        self.assertIn(bytes.fromhex("cb3ff8000000000000"), peer.receive_body())
        peer.send_body(msgpack.packb([0, 7, "call", ["Echo", None]])[:-1] + bytes.fromhex("c708040000000000000001"))
        self.assertIn(bytes.fromhex("d7040000000000000001"), peer.receive_body())

    def test_a_value_without_a_mapping_closes_the_connection(self):
        for payload in [b"bin", {"a": 1}, [1, 2], 2 ** 31, ExtType(4, b"\x00")]:
            with self.subTest(payload=payload):
                peer = self.greeted()
                peer.send([0, 2, "call", ["Echo", payload]])
                self.assertEqual(peer.receive()[2][0], 3)
                self.assertTrue(peer.closed_within(5.0))
        # The daemon goes on serving.
        self.assertEqual(self.echo(self.greeted(), 1, 9), [0, 1])


class HeartbeatTest(DaemonTest):
    args = ["--heartbeat-ms", "100"]

    def test_an_idle_daemon_pings_and_a_silent_client_is_closed(self):
        peer = self.greeted()
        self.assertEqual(peer.receive(2.0, skip_pings=False), [2, "ping", []])
        started = time.monotonic()
        self.assertTrue(peer.closed_within(5.0))
        # Three intervals of silence, checked every half interval.
        self.assertLess(time.monotonic() - started, 2.0)


class StopTest(DaemonTest):
    def test_sigterm_says_daemon_quit_then_bye(self):
        peer = self.greeted()
        self.daemon.send_signal(signal.SIGTERM)
        self.assertEqual(peer.receive(), [2, "daemon_quit", []])
        self.assertEqual(peer.receive()[:2], [2, "bye"])
        self.assertTrue(peer.closed_within(5.0))
        self.assertEqual(self.daemon.wait(10), 0)


if __name__ == "__main__":
    unittest.main()
