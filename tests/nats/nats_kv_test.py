#!/usr/bin/env python3
"""ovlen-daemon with its NATS source on a JetStream key-value bucket
(--nats-kv): a nats-server of the test's own with JetStream (a temporary
directory, a free loopback port, stopped by its pid), the daemon and a host
as in nats_flow_test.py.

    nats_kv_test.py PATH/TO/ovlen-daemon PATH/TO/nats-server PATH/TO/ovlen-nats-publish
"""

import json
import os
import subprocess
import sys
import time
import unittest

import nats_flow_test as flow
from nats_flow_test import key

BUCKET = "OVLENKV"


class Bus(flow.Publisher):
    """The text protocol again, with requests: puts are messages to a key's
    subject in the bucket's stream, and the JetStream API answers requests."""

    def __init__(self, port):
        self.sock = flow.socket.create_connection(("127.0.0.1", port), flow.DEADLINE)
        self.buffer = b""
        self.line()  # INFO
        self.sock.sendall(b'CONNECT {"verbose":false,"pedantic":false,"headers":true}\r\nSUB _INBOX.kvtest 1\r\n')
        self.requests = 0

    def put(self, name, payload):
        self.publish("$KV.%s.%s" % (BUCKET, name), payload)

    def delete(self, name):
        """A delete marker, as a key-value client writes one."""
        header = b"NATS/1.0\r\nKV-Operation: DEL\r\n\r\n"
        self.sock.sendall(b"HPUB $KV.%s.%s %d %d\r\n%s\r\nPING\r\n" % (BUCKET.encode(), name.encode(), len(header),
                                                                          len(header), header))
        while self.line() != b"PONG":
            pass

    def request(self, subject, payload=""):
        self.requests += 1
        data = payload.encode()
        self.sock.sendall(b"PUB %s _INBOX.kvtest %d\r\n%s\r\n" % (subject.encode(), len(data), data))
        while True:
            line = self.line()
            if line.startswith(b"MSG _INBOX.kvtest"):
                size = int(line.split()[-1])
                while len(self.buffer) < size + 2:
                    self.buffer += self.sock.recv(65536)
                body, self.buffer = self.buffer[:size], self.buffer[size + 2:]
                return json.loads(body)

    def consumers(self):
        return self.request("$JS.API.CONSUMER.NAMES.KV_%s" % BUCKET).get("consumers") or []


class NatsKvTest(unittest.TestCase):
    # The plain source's fixture, not its tests.
    setUp, tearDown, log_text, host = (flow.NatsFlowTest.setUp, flow.NatsFlowTest.tearDown,
                                       flow.NatsFlowTest.log_text, flow.NatsFlowTest.host)
    wait_for_log, last_stats = flow.NatsFlowTest.wait_for_log, flow.NatsFlowTest.last_stats

    def start_bus(self, *extra):
        return flow.NatsFlowTest.start_bus(self, "-js", "-sd", os.path.join(self.directory, "js"), *extra)

    def start_daemon(self, *extra):
        return flow.NatsFlowTest.start_daemon(self, "--nats-kv", BUCKET, *extra)

    def bus(self):
        bus = Bus(self.port)
        self.closers.append(bus.close)
        return bus

    def make_bucket(self, *extra):
        """Makes the bucket with the publisher (one put a key); its last file."""
        last = os.path.join(self.directory, "last")
        subprocess.run([flow.PUBLISH, "--nats-url", "nats://127.0.0.1:%d" % self.port, "--kv", BUCKET,
                        "--last-file", last] + list(extra), check=True, stdout=subprocess.DEVNULL,
                       timeout=flow.DEADLINE)
        with open(last) as lines:
            return {name: float(value) for name, value in (line.split() for line in lines)}

    def test_a_new_key_gets_its_current_value_and_then_its_changes(self):
        self.start_bus()
        held = self.make_bucket("--subject", "kv.{n}", "--subjects", "50", "--count", "120", "--rate", "0")
        self.assertEqual(50, len(held))
        self.start_daemon()
        host = self.host()
        keys = {"kv.%d" % n: key(3, n) for n in range(50)}
        keys["kv.none"] = key(3, 99)  # no value yet
        host.subscribe([(3, k, name) for name, k in keys.items()])
        # The current values come without a put.
        self.assertTrue(host.wait_for(lambda: all(host.latest.get(keys[n], (None,))[0] == v for n, v in held.items())),
                        host.latest)
        self.assertNotIn(keys["kv.none"], host.latest)
        bus = self.bus()
        bus.put("kv.none", "3.5")
        bus.put("kv.7", '{"value": 8.25, "time": 1700000000000000}')
        bus.put("kv.8", "not a number")  # bad: kv.8 keeps its value
        bus.delete("kv.9")  # deleted: kv.9 keeps its value too
        self.assertTrue(host.wait_for(lambda: host.latest.get(keys["kv.none"], (None,))[0] == 3.5 and
                                      host.latest[keys["kv.7"]][:3:2] == (8.25, 1700000000000000)), host.latest)
        self.wait_for_log("bad payloads 1,")
        self.assertEqual(held["kv.8"], host.latest[keys["kv.8"]][0])
        self.assertEqual(held["kv.9"], host.latest[keys["kv.9"]][0])
        time.sleep(1.2)  # a statistics line after the delete: it is no bad payload
        self.assertIn("bad payloads 1,", self.last_stats())
        # A second host's topic on a held key gets the value at once.
        other = self.host()
        other.subscribe([(3, key(3, 7), "kv.7")])
        self.assertTrue(other.wait_for(lambda: other.latest.get(key(3, 7), (None,))[0] == 8.25), other.latest)

    def test_a_lost_watcher_resumes_from_its_last_revision(self):
        self.start_bus()
        self.make_bucket("--subject", "kv.{n}", "--subjects", "300", "--count", "300", "--rate", "0")
        self.start_daemon()
        host = self.host()
        topic, other = key(3, 1), key(3, 2)
        host.subscribe([(3, topic, "kv.1"), (3, other, "kv.2")])
        self.assertTrue(host.wait_for(lambda: host.latest.get(other, (None,))[0] == 2.0), host.latest)
        bus = self.bus()
        bus.put("kv.1", "10")
        self.assertTrue(host.wait_for(lambda: host.latest[topic][0] == 10.0))
        self.wait_for_log("messages in 3 (")
        # The consumer goes as it would with the server that held it; the
        # puts meanwhile must come once the watcher is made again.
        names = bus.consumers()
        self.assertEqual(1, len(names), names)
        bus.request("$JS.API.CONSUMER.DELETE.KV_%s.%s" % (BUCKET, names[0]))
        bus.put("kv.1", "11")
        bus.put("kv.2", "12")
        self.assertTrue(host.wait_for(lambda: "agent_failed" in host.events), host.events)
        self.assertTrue(host.wait_for(lambda: host.events == ["agent_failed", "agent_initialized"]), host.events)
        self.assertTrue(host.wait_for(lambda: (host.latest[topic][0], host.latest[other][0]) == (11.0, 12.0)),
                        host.latest)
        # The two changes, not the bucket again.
        self.wait_for_log("watcher resumes 1")
        self.assertIn("messages in 5 (", self.last_stats())
        self.assertIn("watcher was lost", self.log_text())

    def test_the_bus_restarted_gives_every_key_its_latest_value(self):
        server = self.start_bus()
        self.make_bucket("--subject", "kv.{n}", "--subjects", "20", "--count", "20", "--rate", "0")
        self.start_daemon()
        host = self.host()
        keys = {"kv.%d" % n: key(3, n) for n in range(20)}
        host.subscribe([(3, k, name) for name, k in keys.items()])
        self.assertTrue(host.wait_for(lambda: len(host.latest) == 20), host.latest)
        server.close()
        self.assertTrue(host.wait_for(lambda: host.events == ["agent_failed"]), host.events)
        self.start_bus()
        bus = self.bus()
        bus.put("kv.3", "33")  # before or after the daemon is back: it must come
        self.assertTrue(host.wait_for(lambda: host.events == ["agent_failed", "agent_initialized"]), host.events)
        self.assertTrue(host.wait_for(lambda: host.latest[keys["kv.3"]][0] == 33.0), host.latest)
        # Every key was given its value again after the reconnection.
        self.assertTrue(all(host.latest[k][1] >= 2 for k in keys.values()), host.latest)
        self.wait_for_log("reconnections 1")

    def test_a_bucket_made_after_the_daemon_started_is_watched_once_it_is_there(self):
        self.start_bus()
        self.start_daemon()
        host = self.host()
        topic = key(3, 1)
        host.subscribe([(3, topic, "late.1")])
        end = time.monotonic() + flow.DEADLINE
        while "no such bucket; trying again" not in self.log_text():
            self.assertLess(time.monotonic(), end, self.log_text())
            host.pump(0.1)
        self.make_bucket("--subject", "late.{n}", "--first", "1", "--subjects", "1", "--count", "1", "--base", "4")
        self.assertTrue(host.wait_for(lambda: host.latest.get(topic, (None,))[0] == 4.0), self.log_text())
        self.assertEqual(1, self.log_text().count("no such bucket"))  # logged once, not at each try

    def test_bad_bucket_names_are_refused_at_start(self):
        for name in ["a.b", "a b", "*", ""]:
            for program, args in [(flow.DAEMON, ["--source", "nats", "--nats-url", "127.0.0.1:1", "--nats-kv", name]),
                                  (flow.PUBLISH, ["--nats-url", "127.0.0.1:1", "--kv", name])]:
                result = subprocess.run([program] + args, capture_output=True, text=True, timeout=flow.DEADLINE)
                self.assertEqual(2, result.returncode, (program, name, result.stderr))
                lines = result.stderr.strip().splitlines()
                self.assertEqual(1, len(lines), result.stderr)
                self.assertIn("--kv" if program == flow.PUBLISH else "--nats-kv", lines[0])



if __name__ == "__main__":
    flow.DAEMON, flow.NATS_SERVER, flow.PUBLISH = sys.argv[1], sys.argv[2], sys.argv[3]
    unittest.main(argv=sys.argv[:1] + sys.argv[4:])
