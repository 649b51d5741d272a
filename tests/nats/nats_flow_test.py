#!/usr/bin/env python3
"""ovlen-daemon with its NATS source, end to end: a nats-server of the test's
own (a temporary directory, a free loopback port, stopped by its pid), the
daemon on a private runtime directory, a host speaking the daemon's protocol
(examples/python/ovlen_client.py) and a publisher speaking NATS's text
protocol.

    nats_flow_test.py PATH/TO/ovlen-daemon PATH/TO/nats-server PATH/TO/ovlen-nats-publish
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "examples", "python"))
import ovlen_client as oc  # noqa: E402

DAEMON = NATS_SERVER = PUBLISH = None
DEADLINE = 15.0  # seconds any one wait may take


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop(process):
    """Ends the process by its pid; its exit status."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    return process.returncode


class NatsServer:
    def __init__(self, directory, port, *extra):
        self.port = port
        self.log = os.path.join(directory, "nats-server-%d.log" % port)
        self.process = subprocess.Popen([NATS_SERVER, "-a", "127.0.0.1", "-p", str(port), "-l", self.log] + list(extra),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end:
            try:
                socket.create_connection(("127.0.0.1", port), 0.2).close()
                return
            except OSError:
                if self.process.poll() is not None:
                    raise RuntimeError("nats-server exited: see %s" % self.log)
                time.sleep(0.02)
        raise RuntimeError("nats-server did not listen")

    def close(self):
        stop(self.process)


class Publisher:
    """NATS's text protocol, enough to publish: each publish is flushed
    through a PING, so that the server has it when the call returns."""

    def __init__(self, port, token=None):
        self.sock = socket.create_connection(("127.0.0.1", port), DEADLINE)
        self.buffer = b""
        self.line()  # INFO
        auth = ',"auth_token":"%s"' % token if token else ""
        self.sock.sendall(b'CONNECT {"verbose":false,"pedantic":false%s}\r\n' % auth.encode())

    def line(self):
        while b"\r\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("nats-server closed the publisher")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line

    def publish(self, subject, payload):
        data = payload.encode()
        self.sock.sendall(b"PUB %s %d\r\n%s\r\nPING\r\n" % (subject.encode(), len(data), data))
        while self.line() != b"PONG":
            pass

    def close(self):
        self.sock.close()


class Host:
    """One client of the daemon: subscribes keys, fetches on every notice,
    keeps each key's latest entry and the events heard."""

    def __init__(self, service):
        self.connection = oc.Connection(oc.endpoint(service))
        self.connection.request("hello", [{"version": oc.PROTOCOL_VERSION, "service": service,
                                           "pid": os.getpid()}], self.on_message)
        self.pending = []
        self.latest = {}
        self.events = []
        self.mirq = []

    def on_message(self, message):
        _, method, params = message
        if method == "callback" and params[1] in ("DataReady", "DataReady2"):
            self.pending.append(params[2])
        elif method == "callback" and params[1] == "MirqStatus":
            self.mirq.append(oc.decode(params[2]) & 0xFFFFFFFF)
        elif method in ("daemon_quit", "agent_failed", "agent_initialized"):
            self.events.append(method)

    def subscribe(self, rows):
        """rows: (type, key, params)"""
        self.connection.notify("send", ["GetData", oc.table(rows, lambda r: [r[0], oc.ui8(r[1]), r[2]])])

    def source_stats(self):
        hresult, reply = self.connection.request("call", ["OvlenDaemon.SourceStats", None], self.on_message)
        return oc.decode(reply)["elements"] if hresult == 0 and reply is not None else (hresult, reply)

    def ask_mirq(self):
        self.connection.notify("send", ["GetMirqStatus", 0])

    def cancel(self, keys):
        self.connection.notify("send", ["CancelTopics", oc.table(keys, lambda k: [oc.ui8(k), True])])

    def fetch(self, function_type):
        envelope = oc.array(oc.VT_VARIANT, [(0, 2)], [function_type, 0])
        hresult, reply = self.connection.request("call", ["GetUpdatedData", envelope], self.on_message)
        if hresult != 0 or reply is None:
            return
        data = oc.decode(reply)
        (_, columns), (_, entries) = data["bounds"]
        cells = data["elements"]
        for e in range(entries):
            key, value, sequence, micros = cells[e * columns:e * columns + 4]
            self.latest[key] = (value, sequence, micros)

    def pump(self, seconds):
        end = time.monotonic() + seconds
        while True:
            message = self.connection.receive(max(0.0, min(0.05, end - time.monotonic())))
            if message is not None and message[0] == 2:
                self.on_message(message)
            while self.pending:
                self.fetch(self.pending.pop(0))
            if time.monotonic() >= end:
                return

    def wait_for(self, condition, publish=None):
        """Pumps until condition() holds; `publish` is called every 100 ms
        meanwhile (a subscription reaches the bus a moment after GetData)."""
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end:
            if publish:
                publish()
            self.pump(0.1)
            if condition():
                return True
        return condition()

    def close(self):
        self.connection.notify("bye", ["done"])
        self.connection.sock.close()


def key(function_type, identifier):
    return ((function_type << 28 | (os.getpid() & 0x0FFFFFFF)) << 32) | identifier


class NatsFlowTest(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="ovlen-nats-flow-")
        os.chmod(self.directory, 0o700)
        os.environ["XDG_RUNTIME_DIR"] = self.directory
        self.service = "nats-flow-%d" % os.getpid()
        self.port = free_port()
        self.closers = []

    def tearDown(self):
        failure = None
        for close in reversed(self.closers):
            try:
                close()
            except Exception as e:  # every process is still stopped
                failure = failure or e
        shutil.rmtree(self.directory, ignore_errors=True)
        if failure:
            raise failure

    def start_bus(self, *extra):
        bus = NatsServer(self.directory, self.port, *extra)
        self.closers.append(bus.close)
        return bus

    def start_daemon(self, *extra):
        self.daemon_log = os.path.join(self.directory, "daemon.log")
        self.engine_log = os.path.join(self.directory, "engine.log")
        with open(self.daemon_log, "w") as log:
            daemon = subprocess.Popen([DAEMON, "--service", self.service, "--duration", "60", "--stats-every", "1",
                                       "--log-file", self.engine_log, "--heartbeat-ms", "600000",
                                       "--source", "nats", "--nats-url", "nats://127.0.0.1:%d" % self.port,
                                       "--nats-subject", "4=quotes.{0}.bid"] + list(extra),
                                      stdout=log, stderr=subprocess.STDOUT)
        # A daemon stopped in order exits 0 (not so after a sanitizer's report).
        self.closers.append(lambda: self.assertEqual(0, stop(daemon), self.log_text()))
        sock = os.path.join(self.directory, "ovlen", self.service + ".sock")
        end = time.monotonic() + DEADLINE
        while not os.path.exists(sock):
            self.assertIsNone(daemon.poll(), self.log_text())
            self.assertLess(time.monotonic(), end, "the daemon did not listen")
            time.sleep(0.02)
        return daemon

    def log_text(self):
        """The daemon's standard error and its log file."""
        text = ""
        for path in (self.daemon_log, self.engine_log):
            if os.path.exists(path):
                with open(path, errors="replace") as log:
                    text += log.read()
        return text

    def host(self):
        host = Host(self.service)
        self.closers.append(host.close)
        return host

    def publisher(self, token=None):
        publisher = Publisher(self.port, token)
        self.closers.append(publisher.close)
        return publisher

    def test_values_flow_from_publishes_to_fetches(self):
        self.start_bus()
        self.start_daemon()
        host = self.host()
        plain, quote, refused = key(3, 1), key(4, 2), key(3, 3)
        host.subscribe([(3, plain, "flow.plain"), (4, quote, "ACME"), (3, refused, "flow.*")])
        publisher = self.publisher()

        # Decimal text on the default template's subject.
        self.assertTrue(host.wait_for(lambda: host.latest.get(plain, (None,))[0] == 12.5,
                                      lambda: publisher.publish("flow.plain", "12.5")), host.latest)
        # A JSON object with its time, through type 4's template.
        self.assertTrue(host.wait_for(lambda: host.latest.get(quote, (None,))[0] == 7.0,
                                      lambda: publisher.publish("quotes.ACME.bid",
                                                                '{"value": 7, "time": 1700000000000000}')))
        self.assertEqual(1700000000000000, host.latest[quote][2])
        # A bad payload changes nothing; the next good one is taken.
        publisher.publish("flow.plain", "not a number")
        publisher.publish("flow.plain", '{"value": "13"}')
        publisher.publish("flow.plain", "13")
        self.assertTrue(host.wait_for(lambda: host.latest[plain][0] == 13.0))
        # The refused topic got nothing, and the log names it and why.
        self.assertNotIn(refused, host.latest)
        log = self.log_text()
        self.assertIn("topic %d refused: the subject has a wildcard" % refused, log)
        self.assertEqual(1, log.count("subject flow.plain: bad payload"), log)  # once a minute at most

        # A second host's topic on the same subject gets the last value at
        # once, through the same bus subscription.
        other = self.host()
        shared = key(3, 4)
        other.subscribe([(3, shared, "flow.plain")])
        self.assertTrue(other.wait_for(lambda: other.latest.get(shared, (None,))[0] == 13.0), other.latest)
        self.wait_for_log("subjects subscribed 2, topics refused 1")
        self.assertRegex(self.log_text(), r"bad payloads 2\b")
        # The same figures through the control request: connected, messages
        # in, bytes, bad payloads, subjects, refused, failed, reconnections.
        stats = host.source_stats()
        self.assertEqual([1, 2, 0], [stats[0], stats[4], stats[7]], stats)
        self.assertEqual([2, 1, 0], [stats[3], stats[5], stats[6]], stats)
        self.assertGreaterEqual(stats[1], 5, stats)

        # The subject's subscription goes with its last topic, of either host.
        host.cancel([plain])
        host.pump(0.2)
        self.wait_for_log("subjects subscribed 2,")
        other.cancel([shared])
        other.pump(0.2)
        self.wait_for_log("subjects subscribed 1,")

    def wait_for_log(self, text):
        """Waits for a statistics line (one a second) with `text`."""
        end = time.monotonic() + DEADLINE
        while text not in self.last_stats():
            self.assertLess(time.monotonic(), end, self.log_text())
            time.sleep(0.1)

    def last_stats(self):
        lines = [line for line in self.log_text().splitlines() if "nats: " in line]
        return lines[-1] if lines else ""

    def test_every_key_ends_with_the_last_value_published_for_its_subject(self):
        self.start_bus()
        self.start_daemon()
        host = self.host()
        subjects = 200
        keys = {"pub.%d" % n: key(3, n) for n in range(subjects)}
        host.subscribe([(3, k, subject) for subject, k in keys.items()])
        self.wait_for_log("subjects subscribed %d," % subjects)
        last_file = os.path.join(self.directory, "last")
        publish = subprocess.Popen([PUBLISH, "--nats-url", "nats://127.0.0.1:%d" % self.port, "--subject", "pub.{n}",
                                    "--subjects", str(subjects), "--count", "20000", "--rate", "0", "--json",
                                    "--last-file", last_file], stdout=subprocess.DEVNULL)
        self.closers.append(lambda: stop(publish))
        while publish.poll() is None:
            host.pump(0.05)
        self.assertEqual(0, publish.returncode)
        with open(last_file) as lines:
            expected = {keys[subject]: float(value) for subject, value in (line.split() for line in lines)}
        self.assertEqual(subjects, len(expected))
        def stale():
            return [(k, host.latest.get(k), v) for k, v in expected.items() if host.latest.get(k, (None,))[0] != v]
        self.assertTrue(host.wait_for(lambda: not stale()), stale()[:5])
        self.wait_for_log("messages in 20000")

    def test_a_daemon_started_with_the_bus_down_serves_once_it_is_up(self):
        self.start_daemon()
        host = self.host()
        topic = key(3, 1)
        host.subscribe([(3, topic, "late.topic")])
        host.ask_mirq()
        self.assertTrue(host.wait_for(lambda: host.mirq == [BUS_UNREACHABLE]), host.mirq)
        self.assertEqual({}, host.latest)
        self.start_bus()
        self.assertTrue(host.wait_for(lambda: "agent_initialized" in host.events and host.mirq[-1:] == [0]),
                        (host.events, host.mirq))
        publisher = self.publisher()
        self.assertTrue(host.wait_for(lambda: host.latest.get(topic, (None,))[0] == 5.0,
                                      lambda: publisher.publish("late.topic", "5")), host.latest)

    def test_the_bus_going_and_coming_back_is_the_agent_failing_and_starting(self):
        bus = self.start_bus()
        self.start_daemon()
        host = self.host()
        topic = key(3, 1)
        host.subscribe([(3, topic, "again.topic")])
        publisher = self.publisher()
        self.assertTrue(host.wait_for(lambda: host.latest.get(topic, (None,))[0] == 1.0,
                                      lambda: publisher.publish("again.topic", "1")))
        host.ask_mirq()
        self.assertTrue(host.wait_for(lambda: host.mirq == [0]), host.mirq)
        publisher.close()
        bus.close()
        self.assertTrue(host.wait_for(lambda: host.events == ["agent_failed"]), host.events)
        host.ask_mirq()
        self.assertTrue(host.wait_for(lambda: host.mirq == [0, 1]), host.mirq)  # pending while it is away
        self.start_bus()
        self.assertTrue(host.wait_for(lambda: host.events == ["agent_failed", "agent_initialized"]), host.events)
        self.assertTrue(host.wait_for(lambda: host.mirq == [0, 1, 0]), host.mirq)
        # The subscription was made again on the new connection.
        publisher = self.publisher()
        self.assertTrue(host.wait_for(lambda: host.latest[topic][0] == 2.0,
                                      lambda: publisher.publish("again.topic", "2")))
        self.wait_for_log("reconnections 1")

    def test_a_token_from_a_file_is_used_and_never_shown(self):
        token = "s3cret-%d" % os.getpid()
        token_file = os.path.join(self.directory, "token")
        with open(token_file, "w") as out:
            out.write(token + "\n")
        self.start_bus("--auth", token)
        self.start_daemon("--nats-token-file", token_file)
        host = self.host()
        topic = key(3, 1)
        host.subscribe([(3, topic, "secure.topic")])
        publisher = self.publisher(token)
        self.assertTrue(host.wait_for(lambda: host.latest.get(topic, (None,))[0] == 3.0,
                                      lambda: publisher.publish("secure.topic", "3")))
        self.wait_for_log("connected")
        self.assertNotIn(token, self.log_text())
        help_text = subprocess.run([DAEMON, "--help"], capture_output=True, text=True, timeout=DEADLINE).stdout
        self.assertNotIn(token, help_text)

    def test_bad_options_are_refused_at_start_in_one_line(self):
        secret_file = os.path.join(self.directory, "secret")
        with open(secret_file, "w") as out:
            out.write("hush-hush")
        missing = os.path.join(self.directory, "missing")
        cases = [
            (["--source", "nats"], "--nats-url"),
            (["--source", "bus"], "--source"),
            (["--source", "nats", "--nats-url", "http://127.0.0.1:4222"], "--nats-url"),
            (["--source", "nats", "--nats-url", "nats://127.0.0.1:99999"], "--nats-url"),
            (["--source", "nats", "--nats-url", "nats://me:pw@127.0.0.1:4222"], "--nats-url"),
            (["--source", "nats", "--nats-url", "127.0.0.1:1,"], "--nats-url"),
            (["--source", "nats", "--nats-url", "127.0.0.1:1", "--nats-subject", "3=a.*"], "--nats-subject"),
            (["--source", "nats", "--nats-url", "127.0.0.1:1", "--nats-subjects", missing], "--nats-subjects"),
            (["--source", "nats", "--nats-url", "127.0.0.1:1", "--nats-token-file", missing], "--nats-token-file"),
            (["--source", "nats", "--nats-url", "127.0.0.1:1", "--nats-user", "u"], "--nats-password-file"),
            (["--source", "nats", "--nats-url", "127.0.0.1:1", "--nats-ca", secret_file], "--nats-ca"),
            (["--source", "nats", "--nats-url", "127.0.0.1:1", "--nats-cert", secret_file, "--nats-key",
              secret_file], "--nats-cert"),
            (["--nats-url"], "--nats-url"),
            (["--nats-url", "127.0.0.1:1"], "--source nats"),
            (["--source", "sim", "--nats-kv", "DEMO"], "--source nats"),
        ]
        for args, named in cases:
            result = subprocess.run([DAEMON, "--service", self.service] + args, capture_output=True, text=True,
                                    timeout=DEADLINE)
            self.assertEqual(2, result.returncode, (args, result.stderr))
            lines = result.stderr.strip().splitlines()
            self.assertEqual(1, len(lines), (args, result.stderr))
            self.assertIn(named, lines[0], args)
            self.assertNotIn("hush-hush", result.stderr, args)


BUS_UNREACHABLE = 0x800704C9


if __name__ == "__main__":
    DAEMON, NATS_SERVER, PUBLISH = sys.argv[1], sys.argv[2], sys.argv[3]
    unittest.main(argv=sys.argv[:1])
