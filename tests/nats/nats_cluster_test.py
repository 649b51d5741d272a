#!/usr/bin/env python3
"""ovlen-daemon's NATS source on a three-node nats-server cluster of the
test's own (loopback ports, a temporary directory each, JetStream, the
key-value bucket replicated on all three; every node stopped by its pid):
a publisher puts to the bucket through one node, daemons watch it through
the others, and nodes are killed under them.

    nats_cluster_test.py PATH/TO/ovlen-daemon PATH/TO/nats-server PATH/TO/ovlen-nats-publish PATH/TO/ovlen-demo

The failover timings (node killed to agent failed, to agent initialized, to
the latest value in the host) are printed, one line a round.
"""

import os
import signal
import subprocess
import sys
import time
import unittest

import nats_flow_test as flow
import nats_kv_test as kv
from nats_flow_test import key

DEMO = None
ELECTION = 30.0  # seconds a failover may take, a leader election with it
NODES = 3


class Cluster:
    def __init__(self, directory):
        self.directory = directory
        self.ports = [flow.free_port() for _ in range(NODES)]
        self.routes = [flow.free_port() for _ in range(NODES)]
        self.nodes = [None] * NODES
        for n in range(NODES):
            self.start(n)

    def url(self, n):
        return "nats://127.0.0.1:%d" % self.ports[n]

    def start(self, n):
        routes = ",".join("nats://127.0.0.1:%d" % self.routes[m] for m in range(NODES) if m != n)
        node = flow.NatsServer.__new__(flow.NatsServer)
        node.port = self.ports[n]
        node.log = os.path.join(self.directory, "node-%d.log" % n)
        node.process = subprocess.Popen(
            [flow.NATS_SERVER, "-a", "127.0.0.1", "-p", str(self.ports[n]), "-l", node.log, "-js",
             "-sd", os.path.join(self.directory, "js-%d" % n), "--server_name", "n%d" % n,
             "--cluster_name", "ovlen", "--cluster", "nats://127.0.0.1:%d" % self.routes[n], "--routes", routes],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.monotonic() + flow.DEADLINE
        while True:
            try:
                flow.socket.create_connection(("127.0.0.1", self.ports[n]), 0.2).close()
                break
            except OSError:
                if node.process.poll() is not None or time.monotonic() > end:
                    raise RuntimeError("node %d did not start: see %s" % (n, node.log))
                time.sleep(0.02)
        self.nodes[n] = node

    def kill(self, n):
        self.nodes[n].process.send_signal(signal.SIGKILL)
        self.nodes[n].process.wait()

    def close(self):
        for node in self.nodes:
            if node is not None:
                node.close()

    def stream_leader(self, through):
        """The node leading the bucket's stream, asked of node `through`."""
        bus = kv.Bus(self.ports[through])
        try:
            end = time.monotonic() + ELECTION
            while time.monotonic() < end:
                leader = bus.request("$JS.API.STREAM.INFO.KV_%s" % kv.BUCKET).get("cluster", {}).get("leader")
                if leader:
                    return int(leader[1:])
                time.sleep(0.2)
        finally:
            bus.close()
        raise RuntimeError("the bucket's stream has no leader")


class NatsClusterTest(unittest.TestCase):
    setUp, tearDown, log_text = flow.NatsFlowTest.setUp, flow.NatsFlowTest.tearDown, flow.NatsFlowTest.log_text

    def start_cluster(self):
        self.cluster = Cluster(self.directory)
        self.closers.append(self.cluster.close)
        # The bucket on all three once the cluster has its meta leader.
        end = time.monotonic() + ELECTION
        while subprocess.run([flow.PUBLISH, "--nats-url", self.cluster.url(0), "--kv", kv.BUCKET, "--kv-replicas",
                              str(NODES), "--count", "1", "--subjects", "1"], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, timeout=flow.DEADLINE).returncode != 0:
            self.assertLess(time.monotonic(), end, "the cluster did not make the bucket")
            time.sleep(0.3)

    def start_publisher(self, subjects, rate, pattern="kc.{n}", first=0):
        self.last_file = os.path.join(self.directory, "last")
        publisher = subprocess.Popen([flow.PUBLISH, "--nats-url", self.cluster.url(0), "--kv", kv.BUCKET,
                                      "--subject", pattern, "--first", str(first), "--subjects", str(subjects),
                                      "--rate", str(rate), "--duration", "600", "--last-file", self.last_file],
                                     stdout=subprocess.DEVNULL)
        self.closers.append(lambda: flow.stop(publisher))
        return publisher

    def stop_publisher(self, publisher, hosts=()):
        publisher.send_signal(signal.SIGTERM)
        while publisher.poll() is None:
            for host in hosts:
                host.pump(0.02)
            time.sleep(0.01)
        self.assertEqual(0, publisher.returncode)
        with open(self.last_file) as lines:
            return {name: float(value) for name, value in (line.split() for line in lines)}

    def start_daemon(self, node, service):
        log = os.path.join(self.directory, service + ".log")
        out = open(log, "w")
        self.closers.append(out.close)
        daemon = subprocess.Popen([flow.DAEMON, "--service", service, "--duration", "120", "--stats-every", "1",
                                   "--heartbeat-ms", "600000", "--source", "nats", "--nats-url",
                                   self.cluster.url(node), "--nats-kv", kv.BUCKET], stdout=out,
                                  stderr=subprocess.STDOUT)
        def stopped():
            with open(log) as text:
                self.assertEqual(0, flow.stop(daemon), text.read())
        self.closers.append(stopped)
        sock = os.path.join(self.directory, "ovlen", service + ".sock")
        end = time.monotonic() + flow.DEADLINE
        while not os.path.exists(sock):
            self.assertIsNone(daemon.poll(), log)
            self.assertLess(time.monotonic(), end, "the daemon did not listen")
            time.sleep(0.02)
        host = flow.Host(service)
        self.closers.append(host.close)
        return host

    def failover(self, node, host, keys, what):
        """Kills `node` under `host`'s daemon; the seconds from the kill to
        agent failed, to agent initialized, and to a value put after the kill
        in the host."""
        marker = keys["kc.0"]
        before = len(host.events)
        killed = time.monotonic()
        self.cluster.kill(node)
        times = {}
        end = killed + ELECTION
        while len(times) < 3 and time.monotonic() < end:
            host.pump(0.02)
            now = time.monotonic() - killed
            events = host.events[before:]
            if "agent_failed" in events:
                times.setdefault("failed", now)
            if "agent_initialized" in events[events.index("agent_failed") + 1:] if "agent_failed" in events else []:
                times.setdefault("initialized", now)
            if "initialized" in times and host.latest.get(marker, (0,))[0] > self.put_at_kill:
                times.setdefault("value", now)
        self.assertEqual(["agent_failed", "agent_initialized"], host.events[before:before + 2], what)
        self.assertEqual(3, len(times), (what, times))
        print("%s: agent failed %.2f s, agent initialized %.2f s, latest value %.2f s after the kill" %
              (what, times["failed"], times["initialized"], times["value"]), file=sys.stderr)

    def test_a_killed_node_and_a_killed_leader_leave_every_key_with_its_latest_value(self):
        self.start_cluster()
        keys = {"kc.%d" % n: key(3, n) for n in range(40)}
        hosts = []
        for node in (1, 2):
            host = self.start_daemon(node, "cluster-%d" % node)
            host.subscribe([(3, k, name) for name, k in keys.items()])
            hosts.append(host)
        # The publisher's values rise: one past the last seen before a kill
        # was put after it.
        publisher = self.start_publisher(len(keys), 400)
        for host in hosts:
            self.assertTrue(host.wait_for(lambda: len(host.latest) == len(keys)), host.latest)

        # Round 1: the node the first daemon is connected to.
        self.put_at_kill = max(value for value, _, _ in hosts[0].latest.values()) + len(keys)
        self.failover(1, hosts[0], keys, "daemon's node killed")
        self.cluster.start(1)  # back for the next round, catching up

        # Round 2: the node leading the bucket's stream, with a daemon on it.
        leader = self.cluster.stream_leader(2 if self.cluster.stream_leader(0) != 2 else 0)
        host = self.start_daemon(leader, "cluster-leader")
        host.subscribe([(3, k, name) for name, k in keys.items()])
        self.assertTrue(host.wait_for(lambda: len(host.latest) == len(keys)), host.latest)
        hosts.append(host)
        self.put_at_kill = max(value for value, _, _ in host.latest.values()) + len(keys)
        self.failover(leader, host, keys, "stream leader killed")

        held = self.stop_publisher(publisher, hosts)
        self.assertEqual(len(keys), len(held))
        # A daemon whose node went with the leader comes back on its own,
        # unwatched: it may take as long as a failover does.
        end = time.monotonic() + ELECTION
        for host in hosts:
            def stale():
                return [(n, host.latest.get(keys[n]), v) for n, v in held.items()
                        if host.latest.get(keys[n], (None,))[0] != v]
            while stale() and time.monotonic() < end:
                host.pump(0.1)
            self.assertFalse(stale(), stale()[:5])

    def test_twenty_daemons_each_with_a_demo_host(self):
        self.start_cluster()
        ids = 200
        publisher = self.start_publisher(ids, 2000, "field=last;id={n}", 1000)
        demos = []
        for d in range(20):
            runtime = os.path.join(self.directory, "run-%d" % d)
            os.mkdir(runtime, 0o700)
            env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
            log = open(os.path.join(runtime, "log"), "w")
            self.closers.append(log.close)
            daemon = subprocess.Popen([flow.DAEMON, "--duration", "120", "--quiet", "--source", "nats",
                                       "--nats-url", self.cluster.url(d % NODES), "--nats-kv", kv.BUCKET],
                                      env=env, stdout=log, stderr=subprocess.STDOUT)
            self.closers.append(lambda daemon=daemon: flow.stop(daemon))
            demo = subprocess.Popen([DEMO, "--daemon", "--ids", str(ids), "--duration", "8", "-q", "--values-file",
                                     os.path.join(runtime, "values")], env=env, stdout=log, stderr=subprocess.STDOUT)
            self.closers.append(lambda demo=demo: flow.stop(demo))
            demos.append((demo, runtime))
        time.sleep(5)  # the demos end 3 s after the publisher: the quiet time
        held = self.stop_publisher(publisher)
        expected = {name.split("=")[-1]: value for name, value in held.items()}
        self.assertEqual(ids, len(expected))
        for demo, runtime in demos:
            with open(os.path.join(runtime, "log")) as log:
                self.assertEqual(0, demo.wait(60), log.read())
            with open(os.path.join(runtime, "values")) as lines:
                got = {i: float(v) for i, v in (line.split() for line in lines)}
            stale = [(i, got.get(i), v) for i, v in expected.items() if got.get(i) != v]
            self.assertEqual([], stale[:5], runtime)


if __name__ == "__main__":
    flow.DAEMON, flow.NATS_SERVER, flow.PUBLISH, DEMO = sys.argv[1:5]
    unittest.main(argv=sys.argv[:1] + sys.argv[5:])
