#!/usr/bin/env python3
"""Hostile clients against ovlen-daemon while a good client keeps working.

Each row of the table starts a daemon of its own (in a private runtime
directory, under the row's descriptor limit), starts the demo host over it
(ovlen-demo --daemon: the good client), lets it connect, then runs one
hostile episode beside it: connections past the connection and descriptor
limits, idle connections past the hello deadline and filling the connection
limit (a second demo host started beside them), half frames before hello,
a client that never reads, clients whose calls are slow, a daemon whose I/O
is stalled (SIGSTOP, then SIGCONT). Per row it prints what happened to the
hostile client, the good client's result, the daemon's RSS (peak and after
the episode), its CPU share of one core, and its log lines, and checks them
against the row's bounds. Exit status 1 when a row fails a bound.

Every process it starts is bounded in time (--duration, timeouts) and ended
by its pid; only local sockets are used. The hostile clients speak the wire
protocol (docs/protocol.md) with a small MessagePack encoder of their own.

    scripts/hostile.py [--build build/default] [--rows a,b,...] [--list]
"""

import argparse
import errno
import json
import os
import resource
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

SERVICE = "{4F311F24-5ACA-4442-87FC-9331AC9E1F74}"  # the batcher's, which the demo uses
ECHO = "Echo"  # no handler of that name: the daemon answers with a copy of the payload


# --- MessagePack, as much as the rows need ---------------------------------

def pack(value):
    if value is None:
        return b"\xc0"
    if value is True:
        return b"\xc3"
    if value is False:
        return b"\xc2"
    if isinstance(value, int):
        if 0 <= value < 128:
            return bytes([value])
        if -32 <= value < 0:
            return struct.pack("b", value)
        if 0 <= value < 2 ** 32:
            return b"\xce" + struct.pack(">I", value)
        return b"\xd3" + struct.pack(">q", value)
    if isinstance(value, str):
        data = value.encode()
        if len(data) < 32:
            return bytes([0xA0 | len(data)]) + data
        return b"\xdb" + struct.pack(">I", len(data)) + data
    if isinstance(value, (list, tuple)):
        head = bytes([0x90 | len(value)]) if len(value) < 16 else b"\xdd" + struct.pack(">I", len(value))
        return head + b"".join(pack(v) for v in value)
    if isinstance(value, dict):
        head = bytes([0x80 | len(value)]) if len(value) < 16 else b"\xdf" + struct.pack(">I", len(value))
        return head + b"".join(pack(k) + pack(v) for k, v in value.items())
    raise TypeError(type(value))


def unpack(data, at=0):
    """(value, next offset); ext values come back as (type, bytes)."""
    b = data[at]
    at += 1
    if b < 0x80:
        return b, at
    if b >= 0xE0:
        return b - 256, at
    if 0x80 <= b <= 0x8F or b in (0xDE, 0xDF):
        n, at = (b & 0x0F, at) if b <= 0x8F else _length(data, at, 2 if b == 0xDE else 4)
        out = {}
        for _ in range(n):
            k, at = unpack(data, at)
            v, at = unpack(data, at)
            out[k] = v
        return out, at
    if 0x90 <= b <= 0x9F or b in (0xDC, 0xDD):
        n, at = (b & 0x0F, at) if b <= 0x9F else _length(data, at, 2 if b == 0xDC else 4)
        out = []
        for _ in range(n):
            v, at = unpack(data, at)
            out.append(v)
        return out, at
    if 0xA0 <= b <= 0xBF or b in (0xD9, 0xDA, 0xDB):
        n, at = (b & 0x1F, at) if b <= 0xBF else _length(data, at, {0xD9: 1, 0xDA: 2, 0xDB: 4}[b])
        return data[at:at + n].decode("utf-8", "replace"), at + n
    if b == 0xC0:
        return None, at
    if b in (0xC2, 0xC3):
        return b == 0xC3, at
    if b in (0xC4, 0xC5, 0xC6):
        n, at = _length(data, at, {0xC4: 1, 0xC5: 2, 0xC6: 4}[b])
        return data[at:at + n], at + n
    if b == 0xCB:
        return struct.unpack(">d", data[at:at + 8])[0], at + 8
    if b == 0xCA:
        return struct.unpack(">f", data[at:at + 4])[0], at + 4
    fixed = {0xCC: ">B", 0xCD: ">H", 0xCE: ">I", 0xCF: ">Q", 0xD0: ">b", 0xD1: ">h", 0xD2: ">i", 0xD3: ">q"}
    if b in fixed:
        size = struct.calcsize(fixed[b])
        return struct.unpack(fixed[b], data[at:at + size])[0], at + size
    fixext = {0xD4: 1, 0xD5: 2, 0xD6: 4, 0xD7: 8, 0xD8: 16}
    if b in fixext or b in (0xC7, 0xC8, 0xC9):
        if b in fixext:
            n = fixext[b]
        else:
            n, at = _length(data, at, {0xC7: 1, 0xC8: 2, 0xC9: 4}[b])
        kind = struct.unpack("b", data[at:at + 1])[0]
        return (kind, data[at + 1:at + 1 + n]), at + 1 + n
    raise ValueError("byte 0x%02x" % b)


def _length(data, at, size):
    return int.from_bytes(data[at:at + size], "big"), at + size


def frame(message):
    body = pack(message)
    return struct.pack(">I", len(body)) + body


def hello(msgid=1):
    return frame([0, msgid, "hello", [{"version": 1, "service": SERVICE, "pid": os.getpid()}]])


def call(msgid, payload):
    return frame([0, msgid, "call", [ECHO, payload]])


PING = frame([2, "ping", []])


class Peer:
    """One hostile connection: a non-blocking Unix socket and what it read."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.setblocking(False)
        self.inbuf = b""
        self.closed = False     # by the daemon (EOF or reset)
        self.answer = None      # "greeted", "refused:<code>", ...
        self.connected = False
        self.path = path
        self.connect()

    def connect(self):
        """Tries to connect; the daemon's queue of new connections may be full."""
        try:
            self.sock.connect(self.path)
            self.connected = True
        except (BlockingIOError, InterruptedError):
            pass
        except OSError as e:
            if e.errno not in (errno.EAGAIN, errno.EINPROGRESS):
                self.closed = True
        return self.connected

    def fileno(self):
        return self.sock.fileno()

    def send_all(self, data, timeout=2.0):
        """False when the daemon closed the connection or took nothing in time."""
        deadline = time.monotonic() + timeout
        view = memoryview(data)
        while view:
            try:
                n = self.sock.send(view)
                view = view[n:]
            except BlockingIOError:
                if time.monotonic() >= deadline:
                    return False
                select.select([], [self.sock], [], 0.05)
            except OSError:
                self.closed = True
                return False
        return True

    def send_some(self, data):
        """Bytes the socket took now; -1 once the daemon closed it."""
        try:
            return self.sock.send(data)
        except BlockingIOError:
            return 0
        except OSError:
            self.closed = True
            return -1

    def read(self):
        """Reads what is there; returns the whole frames' messages."""
        out = []
        while True:
            try:
                chunk = self.sock.recv(1 << 20)
            except BlockingIOError:
                break
            except OSError:
                self.closed = True
                break
            if not chunk:
                self.closed = True
                break
            self.inbuf += chunk
        while len(self.inbuf) >= 4:
            size = struct.unpack(">I", self.inbuf[:4])[0]
            if len(self.inbuf) < 4 + size:
                break
            body, self.inbuf = self.inbuf[4:4 + size], self.inbuf[4 + size:]
            try:
                out.append(unpack(body)[0])
            except (ValueError, IndexError):
                out.append(None)
        return out

    def close(self):
        self.sock.close()


def pump(peers, seconds, on_message=None):
    """Reads every peer for `seconds`; calls on_message(peer, message)."""
    deadline = time.monotonic() + seconds
    poller = select.poll()
    by_fd = {}
    for p in peers:
        if not p.closed:
            poller.register(p.fileno(), select.POLLIN)
            by_fd[p.fileno()] = p
    while by_fd and time.monotonic() < deadline:
        for fd, _ in poller.poll(50):
            peer = by_fd.get(fd)
            if peer is None:
                continue
            for message in peer.read():
                if on_message:
                    on_message(peer, message)
            if peer.closed:
                poller.unregister(fd)
                del by_fd[fd]


def note_hello_answer(peer, message):
    if peer.answer is not None or not isinstance(message, list) or len(message) != 4 or message[0] != 1:
        return
    error = message[2]
    peer.answer = "greeted" if error is None else "refused:%s" % (error[0] if isinstance(error, list) else error)


def tally(peers):
    counts = {"connected": sum(p.connected for p in peers),
              "greeted": sum(p.answer == "greeted" for p in peers),
              "refused": sum(bool(p.answer and p.answer.startswith("refused")) for p in peers),
              "closed_by_daemon": sum(p.closed for p in peers)}
    return counts


# --- the daemon and its figures --------------------------------------------

class Daemon:
    def __init__(self, exe, args, runtime, log_path, max_files=None, duration=120, stderr_pipe=False):
        self.log_path = log_path
        self.path = os.path.join(runtime, "ovlen", SERVICE + ".sock")
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
        # AddressSanitizer keeps freed memory in a quarantine (256 MiB by
        # default) and hands it back to the system only now and then: a
        # small quarantine, returned often, lets RSS show the daemon's own.
        asan = "quarantine_size_mb=16:allocator_release_to_os_interval_ms=200"
        env["ASAN_OPTIONS"] = (env["ASAN_OPTIONS"] + ":" + asan) if env.get("ASAN_OPTIONS") else asan

        def limit():
            if max_files:
                resource.setrlimit(resource.RLIMIT_NOFILE, (max_files, max_files))

        self.log = open(log_path, "wb")
        # With stderr_pipe, standard error is a pipe that a thread copies into
        # the log until close_stderr (as `ovlen-daemon 2>&1 | head -1`).
        self.proc = subprocess.Popen([exe, "--duration", str(duration)] + args, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE if stderr_pipe else self.log, env=env, preexec_fn=limit)
        self.pid = self.proc.pid
        self.copier = None
        if stderr_pipe:
            self.stop_copying = threading.Event()
            self.copier = threading.Thread(target=self._copy_stderr, daemon=True)
            self.copier.start()

    def _copy_stderr(self):
        fd = self.proc.stderr.fileno()
        while not self.stop_copying.is_set():
            if select.select([fd], [], [], 0.05)[0]:
                chunk = os.read(fd, 1 << 16)
                if not chunk:
                    break
                self.log.write(chunk)
                self.log.flush()
        self.proc.stderr.close()  # the reader is gone: the daemon's next line meets EPIPE

    def close_stderr(self):
        """Closes the only reader of the daemon's standard error."""
        self.stop_copying.set()
        self.copier.join()

    def wait_for_line(self, part, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(part in line for line in self.lines()):
                return True
            if self.proc.poll() is not None:
                return False
            time.sleep(0.02)
        return False

    def lines(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace").splitlines()

    def cpu_s(self):
        """CPU seconds so far; 0 once the daemon has ended (the row fails on that)."""
        try:
            with open("/proc/%d/stat" % self.pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            return 0.0
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def status_kib(self, key):
        try:
            with open("/proc/%d/status" % self.pid) as f:
                for line in f:
                    if line.startswith(key + ":"):
                        return int(line.split()[1])
        except OSError:
            pass
        return -1

    def statistics(self):
        if self.proc.poll() is not None:  # never signal a pid that is no longer ours
            return "(the daemon has ended, status %s)" % self.proc.returncode
        before = sum("statistics: " in line for line in self.lines())
        os.kill(self.pid, signal.SIGUSR1)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            found = [line for line in self.lines() if "statistics: " in line]
            if len(found) > before:
                return found[-1].split("statistics: ", 1)[1]
            time.sleep(0.02)
        return "(no statistics line)"

    def stop(self):
        if self.copier is not None and not self.stop_copying.is_set():
            self.close_stderr()
        if self.proc.poll() is None:
            os.kill(self.pid, signal.SIGCONT)
            os.kill(self.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.kill(self.pid, signal.SIGKILL)
                self.proc.wait()
        self.log.close()


class Episode:
    """What the daemon did over the hostile episode, and over its hold phase
    (the part at the limit, once the hostile connections are in place)."""

    def __init__(self, daemon):
        self.daemon = daemon
        # The good client's own cost, for comparison: one second alone.
        cpu, t = daemon.cpu_s(), time.monotonic()
        time.sleep(1.0)
        self.cpu_alone_pct = 100.0 * (daemon.cpu_s() - cpu) / (time.monotonic() - t)
        self.rss_base = daemon.status_kib("VmRSS")
        self.cpu0, self.t0, self.lines0 = daemon.cpu_s(), time.monotonic(), len(daemon.lines())
        self.hold = None

    def hold_start(self):
        self.hold = [self.daemon.cpu_s(), time.monotonic(), len(self.daemon.lines())]

    def hold_end(self):
        cpu, t, lines = self.hold
        wall = time.monotonic() - t
        self.hold = {"cpu_pct": 100.0 * (self.daemon.cpu_s() - cpu) / wall,
                     "lines_per_s": (len(self.daemon.lines()) - lines) / wall, "s": wall}

    def end(self):
        wall = time.monotonic() - self.t0
        self.cpu_pct = 100.0 * (self.daemon.cpu_s() - self.cpu0) / wall
        self.lines = len(self.daemon.lines()) - self.lines0
        self.wall = wall


# --- the hostile episodes ----------------------------------------------------

def raise_own_limit(n):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = max(soft, n + 64)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, max(hard, want)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def open_peers(path, count, patience=5.0):
    """`count` connections; those the daemon's full queue turns away are
    tried again for up to `patience` s."""
    raise_own_limit(count)
    peers = []
    try:
        for _ in range(count):
            peers.append(Peer(path))
    except OSError as e:  # out of descriptors of our own: as many as we could
        print("hostile: %d connections opened: %s" % (len(peers), e), file=sys.stderr)
    deadline = time.monotonic() + patience
    waiting = [p for p in peers if not p.connected and not p.closed]
    while waiting and time.monotonic() < deadline:
        time.sleep(0.02)
        waiting = [p for p in waiting if not p.connect() and not p.closed]
    return peers


def documented_limit(max_files):
    """The connections served at once under a descriptor limit, as
    docs/protocol.md section 7 states it: 512, or the limit less 64 (less
    half, under 128) when that is lower."""
    return min(512, max_files - min(64, max_files // 2))


def open_now(daemon):
    """Connections the daemon serves now, from its statistics line."""
    text = daemon.statistics()
    try:
        return int(text.split(" connections open", 1)[0].split()[-1])
    except (ValueError, IndexError):
        return None


def flood_past_limit(ctx, count, hold, limit=None):
    """`count` connections that each say hello, then stay idle for `hold` s
    (the row's heartbeat is long enough for that). With a connection
    `limit`, exactly the places the good client leaves under it must be
    greeted, and the others turned away (answered "too many connections",
    or closed before their hello for a newer one); without, the descriptors
    run out first."""
    before = open_now(ctx.daemon)
    peers = open_peers(ctx.daemon.path, count, patience=3.0)
    for p in peers:
        if p.connected:
            p.send_all(hello(), timeout=0.2)
    pump(peers, 3.0 if count < 5000 else 8.0, note_hello_answer)
    ctx.episode.hold_start()
    pump(peers, hold)
    ctx.episode.hold_end()
    counts = tally(peers)
    for p in peers:
        p.close()
    text = "%(connected)d connected, %(greeted)d greeted, %(refused)d refused (error 5)" % counts
    if limit is None:
        return counts["greeted"] > 0, text
    if before is None:
        return False, text + "; the connections open before are unknown"
    want = limit - before
    turned_away = counts["connected"] - counts["greeted"]
    ok = counts["greeted"] == want and turned_away > 0
    return ok, text + "; want exactly %d greeted (limit %d, %d open before)" % (want, limit, before)


def flood_descriptors(ctx, count, hold):
    """`count` silent connections past the daemon's descriptor limit, held
    `hold` s (within the hello deadline); then the daemon must accept again."""
    peers = open_peers(ctx.daemon.path, count)
    time.sleep(0.5)
    ctx.episode.hold_start()
    pump(peers, hold)
    ctx.episode.hold_end()
    counts = tally(peers)
    for p in peers:
        p.close()
    paused = ctx.daemon.wait_for_line("Too many open files", 1)
    late = Peer(ctx.daemon.path)
    late.send_all(hello())
    pump([late], 5.0, note_hello_answer)
    again = late.answer == "greeted"
    late.close()
    return paused and again, "%d connected, descriptors ran out: %s, a new client greeted afterwards: %s" % (
        counts["connected"], "yes" if paused else "no", "yes" if again else "no")


def demo_beside(ctx, name, seconds):
    """A second demo host over the daemon for `seconds`: its summary's verdict."""
    summary_path = os.path.join(ctx.work, name + ".beside.json")
    env = dict(os.environ, XDG_RUNTIME_DIR=ctx.runtime)
    with open(os.path.join(ctx.work, name + ".beside.err"), "wb") as err:
        demo = subprocess.Popen([os.path.join(ctx.bin_dir, "ovlen-demo"), "--daemon", "--duration", str(seconds),
                                 "--ids", "100", "--rate", "5", "--no-events", "--quiet", "--json", summary_path],
                                stdout=subprocess.DEVNULL, stderr=err, env=env)
        try:
            demo.wait(seconds + 60)
        except subprocess.TimeoutExpired:
            os.kill(demo.pid, signal.SIGKILL)
            demo.wait()
    return good_result(summary_path, "no-loss")


def idle_fill_the_limit(ctx, count, demo_s):
    """`count` connections that never say hello, past the connection limit
    and within their hello deadline; a demo host started beside them must
    connect and lose nothing (the oldest connections without hello yield
    their places to newcomers)."""
    peers = open_peers(ctx.daemon.path, count)
    pump(peers, 1.0)
    ctx.episode.hold_start()
    ok, text = demo_beside(ctx, "idle-fill-the-limit", demo_s)
    ctx.episode.hold_end()
    counts = tally(peers)
    for p in peers:
        p.close()
    return ok, "%d connected without hello, %d closed by the daemon; a demo beside them: %s" % (
        counts["connected"], counts["closed_by_daemon"], text)


def idle(ctx, count, wait):
    """`count` connections that never say anything."""
    peers = open_peers(ctx.daemon.path, count)
    start = time.monotonic()
    pump(peers, wait)
    took = time.monotonic() - start
    counts = tally(peers)
    for p in peers:
        p.close()
    return counts["closed_by_daemon"] == count, "%d of %d closed by the daemon within %.1f s" % (
        counts["closed_by_daemon"], count, took)


def half_frames(ctx, count, announce, sent, wait):
    """`count` connections that announce a first frame of `announce` bytes
    and send `sent` of them, then nothing."""
    peers = open_peers(ctx.daemon.path, count)
    for p in peers:
        p.send_all(struct.pack(">I", announce) + b"\x90" * sent, timeout=0.5)
    pump(peers, wait)
    counts = tally(peers)
    for p in peers:
        p.close()
    return counts["closed_by_daemon"] == count, "%d of %d (%d of %d bytes each) closed by the daemon" % (
        counts["closed_by_daemon"], count, sent, announce)


def never_reads(ctx, calls, size, wait):
    """One client that sends `calls` echo calls of `size` bytes and never
    reads the answers."""
    peer = Peer(ctx.daemon.path)
    peer.send_all(hello())
    payload = "x" * size
    data = b"".join(call(2 + i, payload) for i in range(calls))
    sent = 0
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline and not peer.closed and sent < len(data):
        n = peer.send_some(data[sent:sent + (1 << 20)])
        if n > 0:
            sent += n
        else:
            select.select([], [peer.sock], [], 0.05)
    # The daemon closes it at its queue bound; what it wrote before ends in
    # an EOF (or a reset) once read.
    closed_line = ctx.daemon.wait_for_line("write queue", max(0.1, deadline - time.monotonic()) + 5)
    end = time.monotonic() + 10
    while not peer.closed and time.monotonic() < end:
        select.select([peer.sock], [], [], 0.1)
        peer.read()
        peer.inbuf = b""
    peer.close()
    return closed_line and peer.closed, "sent %.0f of %.0f MiB; closed by the daemon at its queue bound: %s" % (
        sent / 2 ** 20, len(data) / 2 ** 20, "yes" if closed_line and peer.closed else "no")


def slow_calls(ctx, count, size, seconds):
    """`count` connections (more than the handler threads) each keeping two
    echo calls of `size` bytes in flight for `seconds`."""
    peers = open_peers(ctx.daemon.path, count)
    payload = "y" * size
    answered = [0] * count
    msgid = [10] * count
    for i, p in enumerate(peers):
        p.send_all(hello())
        for _ in range(2):
            msgid[i] += 1
            p.send_all(call(msgid[i], payload), timeout=10)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        ready, _, _ = select.select([p for p in peers if not p.closed], [], [], 0.05)
        for p in ready:
            i = peers.index(p)
            for message in p.read():
                if isinstance(message, list) and message[0] == 1 and message[1] > 10:
                    answered[i] += 1
                    msgid[i] += 1
                    p.send_all(call(msgid[i], payload), timeout=10)
    closed = sum(p.closed for p in peers)
    for p in peers:
        p.close()
    return closed == 0 and min(answered) > 0, "%d connections, %d calls of %d MiB answered (fewest %d), %d closed" % (
        count, sum(answered), size >> 20, min(answered), closed)


def stderr_closed(ctx, count, seconds):
    """The daemon's standard error closed under it, then `count` clients whose
    malformed frames it logs, a statistics request (SIGUSR1) and SIGPIPE
    itself; for `seconds` afterwards the daemon must live on."""
    ctx.daemon.close_stderr()
    for _ in range(count):
        bad = Peer(ctx.daemon.path)
        bad.send_all(hello() + struct.pack(">I", 1) + b"\xc1")
        pump([bad], 2.0)
        bad.close()
    os.kill(ctx.daemon.pid, signal.SIGUSR1)
    os.kill(ctx.daemon.pid, signal.SIGPIPE)
    time.sleep(seconds)
    status = ctx.daemon.proc.poll()
    return status is None, "standard error closed, %d malformed frames, SIGUSR1 and SIGPIPE: the daemon %s" % (
        count, "lives" if status is None else "ended with status %s" % status)


def stall(ctx, seconds):
    """The daemon stopped (its I/O and everything else) for `seconds`."""
    os.kill(ctx.daemon.pid, signal.SIGSTOP)
    time.sleep(seconds)
    os.kill(ctx.daemon.pid, signal.SIGCONT)
    time.sleep(0.5)
    return True, "daemon stopped %.1f s, then continued" % seconds


# --- a flooding daemon --------------------------------------------------------

class FloodingDaemon:
    """A daemon, as the demo sees it, that sends "DataReady" callbacks as fast
    as the socket takes them, whatever the protocol asks of daemons. It sits
    in front of the row's ovlen-daemon, on a socket of its own (in a runtime
    directory of its own), and passes everything on both ways whole frames at
    a time; on the connection that subscribes (a "GetData" send: the
    batcher's) it fills every pause of the daemon's traffic with notices of
    the demo's types and of one nobody subscribed, while flooding is on."""

    CHUNK = 2000  # notices per write

    def __init__(self, daemon_path, work, types):
        self.daemon_path = daemon_path
        self.runtime = tempfile.mkdtemp(prefix="rt-flood-", dir=work)
        os.chmod(self.runtime, 0o700)
        os.mkdir(os.path.join(self.runtime, "ovlen"), 0o700)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        old = os.umask(0o177)
        try:
            self.listener.bind(os.path.join(self.runtime, "ovlen", SERVICE + ".sock"))
        finally:
            os.umask(old)
        self.listener.listen(16)
        self.listener.setblocking(False)
        # Every notice frame has the same size (the types are small integers).
        notices = [frame([2, "callback", [SERVICE, "DataReady", t]]) for t in list(range(1, types + 1)) + [9]]
        self.notice_size = len(notices[0])
        self.chunk = b"".join(notices[i % len(notices)] for i in range(self.CHUNK))
        self.flooding = False
        self.flood_bytes = 0  # of notices the client's socket took
        self.pairs = []       # [client socket, daemon socket, state]
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def sent(self):
        return self.flood_bytes // self.notice_size

    def flood_for(self, seconds):
        t0, sent0 = time.monotonic(), self.sent()
        self.flooding = True
        time.sleep(seconds)
        self.flooding = False
        wall = time.monotonic() - t0
        n = self.sent() - sent0
        return n > 0, "%d DataReady notices in %.1f s (%.0f/s) on the batcher's connection" % (n, wall, n / wall)

    def stop(self):
        self.stopping = True
        self.thread.join(5)
        for c, d, _ in self.pairs:
            c.close()
            d.close()
        self.listener.close()

    def _run(self):
        while not self.stopping:
            readers = [self.listener] + [x for c, d, _ in self.pairs for x in (c, d)]
            writers = [c for c, d, st in self.pairs if st["out"] or st["rest"] or (self.flooding and st["batcher"])]
            writers += [d for c, d, st in self.pairs if st["up"]]
            r, w, _ = select.select(readers, writers, [], 0.05)
            if self.listener in r:
                self._accept()
            for pair in list(self.pairs):
                c, d, st = pair
                try:
                    if c in r:
                        self._from_client(c, st)
                    if d in r:
                        self._from_daemon(d, st)
                    if d in w and st["up"]:
                        st["up"] = st["up"][d.send(st["up"]):]
                    if c in w:
                        self._to_client(c, st)
                except OSError:
                    st["closed"] = True
                if st["closed"]:
                    c.close()
                    d.close()
                    self.pairs.remove(pair)

    def _accept(self):
        try:
            c, _ = self.listener.accept()
        except BlockingIOError:
            return
        d = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        d.connect(self.daemon_path)
        c.setblocking(False)
        d.setblocking(False)
        # up: for the daemon; in, down: partial frames read; out: the daemon's
        # whole frames for the client; rest: what of the current write is left.
        self.pairs.append([c, d, {"up": b"", "in": b"", "down": b"", "out": [], "rest": b"", "rest_notices": False,
                                  "batcher": False, "closed": False}])

    @staticmethod
    def _frames(buffer):
        """(whole frames, what is left)."""
        out = []
        while len(buffer) >= 4:
            size = struct.unpack(">I", buffer[:4])[0]
            if len(buffer) < 4 + size:
                break
            out.append(buffer[:4 + size])
            buffer = buffer[4 + size:]
        return out, buffer

    def _from_client(self, c, st):
        chunk = c.recv(1 << 16)
        if not chunk:
            st["closed"] = True
            return
        st["up"] += chunk
        frames, st["in"] = self._frames(st["in"] + chunk)
        for f in frames:
            try:
                m = unpack(f[4:])[0]
            except (ValueError, IndexError):
                continue
            if isinstance(m, list) and len(m) == 3 and m[1] == "send" and m[2] and m[2][0] == "GetData":
                st["batcher"] = True

    def _from_daemon(self, d, st):
        chunk = d.recv(1 << 16)
        if not chunk:
            st["closed"] = True
            return
        frames, st["down"] = self._frames(st["down"] + chunk)
        st["out"].extend(frames)

    def _to_client(self, c, st):
        # A write started goes on to its end; then the daemon's frames; the
        # notices only when none waits.
        if not st["rest"]:
            if st["out"]:
                st["rest"], st["rest_notices"] = b"".join(st["out"]), False
                st["out"] = []
            elif self.flooding and st["batcher"]:
                st["rest"], st["rest_notices"] = self.chunk, True
            else:
                return
        n = c.send(st["rest"])
        st["rest"] = st["rest"][n:]
        if st["rest_notices"]:
            self.flood_bytes += n


def flood_window(ctx, seconds):
    """The flooding daemon on for `seconds`, while the demo stalls its window."""
    return ctx.front.flood_for(seconds)


def window_records(summary):
    """The demo's window queue over the flood: nothing dropped, a handful of
    records waiting at most, the notices folded, the stalls made."""
    peak = summary.get("records_waiting_peak", -1)
    ok = (summary.get("records_dropped", -1) == 0 and 0 < peak <= 8 and summary.get("records_folded", 0) > 0
          and summary.get("window_stalls", 0) >= 3)
    return ok, ("records posted %d, folded %d, dropped %d, at most %d waiting; %d window stalls of %d ms, "
                "DataReady to listener p99 %s us, max %s us") % (
        summary.get("records_posted", 0), summary.get("records_folded", 0), summary.get("records_dropped", -1),
        peak, summary.get("window_stalls", 0), summary.get("stall_window_ms", 0),
        summary.get("data_ready_p99_us", "?"), summary.get("data_ready_max_us", "?"))

# --- big clients: memory given back, and the budget per client ------------

GET_DATA_BATCH = 65536  # rows per "GetData", about 1 MiB of frame at 8-byte parameters


def get_data_frames(first_key, count, param_bytes=8):
    """"GetData" frames subscribing `count` keys of type 3 from `first_key`,
    each with a str parameter of `param_bytes` bytes."""
    frames = []
    key_of = struct.Struct(">HQ")
    param = pack("p" * param_bytes)
    for start in range(0, count, GET_DATA_BATCH):
        n = min(GET_DATA_BATCH, count - start)
        keys = b"".join(key_of.pack(0xD704, first_key + start + i) for i in range(n))
        elements = b"\xdd" + struct.pack(">I", 3 * n) + b"\x03" * n + keys + param * n
        batch = pack(12)[0:1] + pack([[0, n], [0, 3]])
        body = (b"\x93" + pack(2) + pack("send") + b"\x92" + pack("GetData") +
                b"\x93" + batch + elements)
        frames.append(struct.pack(">I", len(body)) + body)
    return frames


def control_call(peer, msgid, name, timeout=10.0):
    """A control request on `peer`; its [result, reply], None on no answer."""
    if not peer.send_all(frame([0, msgid, "call", [name, None]])):
        return None
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and not peer.closed:
        select.select([peer.sock], [], [], 0.05)
        for message in peer.read():
            if isinstance(message, list) and len(message) == 4 and message[0] == 1 and message[1] == msgid:
                return message[3] if message[2] is None else None
    return None


def live_topics(peer, msgid):
    """The asking client's live topics (OvlenDaemon.Totals), -1 when unknown."""
    answer = control_call(peer, msgid, "OvlenDaemon.Totals")
    try:
        return int.from_bytes(answer[1][2][4][1], "big")
    except (TypeError, IndexError, KeyError):
        return -1


def big_client(path, frames, want, daemon, timeout=20.0):
    """A raw client that sends `frames` and waits until the daemon has
    `want` of its topics (or the daemon closed it); returns the peer, its
    live topics and the daemon's highest RSS meanwhile."""
    peer = Peer(path)
    peer.send_all(hello())
    pump([peer], 1.0, note_hello_answer)
    peak = daemon.status_kib("VmRSS")
    for f in frames:
        if not peer.send_all(f, timeout=timeout):
            break
        peer.read()
        peak = max(peak, daemon.status_kib("VmRSS"))
    deadline = time.monotonic() + timeout
    live, msgid = -1, 100
    while time.monotonic() < deadline and not peer.closed:
        msgid += 1
        live = live_topics(peer, msgid)
        peak = max(peak, daemon.status_kib("VmRSS"))
        if live >= want:
            break
        time.sleep(0.05)
    return peer, live, peak


def settle_rss(daemon, seconds):
    """The daemon's RSS once it has stopped falling (at most `seconds`)."""
    deadline = time.monotonic() + seconds
    last = daemon.status_kib("VmRSS")
    while time.monotonic() < deadline:
        time.sleep(0.25)
        now = daemon.status_kib("VmRSS")
        if abs(now - last) < 256:
            return now
        last = now
    return daemon.status_kib("VmRSS")


def big_clients_leave(ctx, rounds, keys, params, bound_kib, sanitized):
    """`rounds` raw clients one after another, each subscribing `keys` keys
    with `params`-byte parameters and hanging up without "bye": after each,
    the daemon's RSS must come back within `bound_kib` of where it was
    before the first. A sanitizer's allocator keeps memory of its own (and
    the shadow of it): there the RSS after each round must stay within
    `bound_kib` of where the first left it."""
    daemon = ctx.daemon
    frames = get_data_frames(1 << 40, keys, params)
    base = ctx.episode.rss_base
    figures, ok = [], True
    for _ in range(rounds):
        peer, live, peak = big_client(daemon.path, frames, keys, daemon)
        peer.close()
        # (The first round under a sanitizer has no bound to reach: 3 s.)
        after = rss_within(daemon, base + bound_kib, 3.0 if sanitized and not figures else 6.0)
        figures.append("%.0f/%.0f" % (peak / 1024.0, after / 1024.0))
        if sanitized and len(figures) == 1:
            base = after
        ok = ok and live == keys and after - base <= bound_kib
    return ok, "%d rounds of %d keys (%d-byte parameters), without bye; RSS MB peak/after: %s (before %.1f)" % (
        rounds, keys, params, " ".join(figures), ctx.episode.rss_base / 1024.0)


def wait_for_file_line(path, part, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(path, "rb") as f:
                if part.encode() in f.read():
                    return True
        except OSError:
            pass
        time.sleep(0.05)
    return False


def rss_within(daemon, limit_kib, seconds):
    """The daemon's RSS once at most `limit_kib`, or after `seconds`."""
    deadline = time.monotonic() + seconds
    while True:
        rss = daemon.status_kib("VmRSS")
        if rss <= limit_kib or time.monotonic() >= deadline:
            return rss
        time.sleep(0.1)


def past_budget(ctx, keys, budget_mib, params=8):
    """A raw client subscribing `keys` keys under a budget of `budget_mib`
    MiB: the daemon must take what fits, refuse the rest and tell it (a
    "refused" notification naming the rows and their keys), log it and
    count it; the connection stays."""
    daemon = ctx.daemon
    first = 1 << 40
    peer = Peer(daemon.path)
    peer.send_all(hello())
    pump([peer], 1.0, note_hello_answer)
    refused_rows, ranges = 0, []
    for f in get_data_frames(first, keys, params):
        peer.send_all(f, timeout=10.0)
    # What fits: the budget over the daemon's count per topic (256 bytes
    # and the parameter's string, 2 or 4 bytes a character, with its length
    # and terminator).
    fits = [(budget_mib << 20) // (256 + unit * params + 6) for unit in (4, 2)]
    deadline = time.monotonic() + 15.0
    live, msgid = -1, 100
    while time.monotonic() < deadline and not peer.closed:
        msgid += 1
        if not peer.send_all(frame([0, msgid, "call", ["OvlenDaemon.Totals", None]])):
            break
        answer = None
        until = time.monotonic() + 5.0
        while answer is None and time.monotonic() < until and not peer.closed:
            select.select([peer.sock], [], [], 0.05)
            for m in peer.read():
                if isinstance(m, list) and len(m) == 3 and m[0] == 2 and m[1] == "refused":
                    cells = m[2][1][2]
                    refused_rows += int.from_bytes(cells[0][1], "big")
                    ranges.append((int.from_bytes(cells[1][1], "big"), int.from_bytes(cells[2][1], "big")))
                elif isinstance(m, list) and len(m) == 4 and m[0] == 1 and m[1] == msgid:
                    answer = m
        try:
            live = int.from_bytes(answer[3][1][2][4][1], "big")
        except (TypeError, IndexError):
            live = -1
        if live >= 0 and live + refused_rows == keys:
            break
        time.sleep(0.05)
    told_range = (min(r[0] for r in ranges), max(r[1] for r in ranges)) if ranges else None
    logged = wait_for_file_line(os.path.join(ctx.work, "client-budget.engine.log"),
                                "GetData rows refused, over the client's budget of %d MiB" % budget_mib, 3.0)
    stats = daemon.statistics()
    counted = ("over a client's budget: %d GetData rows refused" % refused_rows) in stats
    still_open = not peer.closed
    peer.close()
    ok = (live in fits and refused_rows == keys - live and told_range == (first + live, first + keys - 1)
          and logged and counted and still_open)
    return ok, ("%d keys under a %d MiB budget: %d taken (%s fit), %d refused and told, keys %s; logged: %s, "
                "counted: %s, connection kept: %s") % (
        keys, budget_mib, live, " or ".join(map(str, fits)), refused_rows,
        "0x%x-0x%x" % told_range if told_range else "none", "yes" if logged else "no",
        "yes" if counted else "no", "yes" if still_open else "no")

# --- the table ---------------------------------------------------------------

MiB = 1024
# The daemon's memory per connection (README, docs/protocol.md section 7.1):
# about 8 KiB while idle, and after connections close about 4 KiB per
# connection of the peak stays (reused by later ones). The bounds allow
# twice that, plus 8 MiB.
IDLE_KIB = 16
KEPT_KIB = 8
SLACK = 8 * MiB


def rows(scale):
    """name, daemon args, descriptor limit, demo seconds, episode, bounds.
    Bounds: rss_peak / rss_after in KiB over the daemon's RSS before the
    episode; hold_cpu_pct (over the good client's own share) and
    hold_lines_per_s at the limit; lines per episode (one per connection
    closed, and one more for those past hello, which are logged when they
    connect); good: what the good client must show. `scale` widens the memory bounds for a sanitizer's
    runtime."""
    def mem(peak, after):
        return {"rss_peak": scale * (peak + SLACK), "rss_after": scale * (after + SLACK)}

    def conns(n):
        return mem(n * IDLE_KIB, n * KEPT_KIB)

    return [
        # ulimit -n 512: at most 448 connections served; 700 try.
        ("connection-limit", ["--heartbeat-ms", "10000"], 512, 10,
         lambda c: flood_past_limit(c, 700, 2.5, limit=documented_limit(512)),
         dict(conns(448), hold_cpu_pct=5, hold_lines_per_s=5, lines=2 * 448 + 10)),
        # ulimit -n 1024: 512 places, 3,000 connections that never say hello
        # (deadline 20 s) and a demo host started beside them for 3 s.
        ("idle-fill-the-limit", ["--hello-deadline-ms", "20000"], 1024, 8,
         lambda c: idle_fill_the_limit(c, 3000, 3),
         dict(conns(512), lines=512 + 40)),
        # No connection limit: the descriptors (128) run out first.
        ("descriptor-limit", ["--max-connections", "0"], 128, 8,
         lambda c: flood_descriptors(c, 300, 2.0),
         dict(conns(128), hold_cpu_pct=5, hold_lines_per_s=5, lines=300 + 10)),
        ("idle-past-hello-deadline", ["--hello-deadline-ms", "1000"], None, 7,
         lambda c: idle(c, 300, 3.0),
         dict(conns(300), lines=300 + 10)),
        # Within the 64 KiB first-frame limit: held until the deadline.
        ("half-frames-before-hello", ["--hello-deadline-ms", "1000"], None, 7,
         lambda c: half_frames(c, 50, 60000, 30000, 3.0),
         dict(mem(50 * (IDLE_KIB + 64 + 64), 50 * KEPT_KIB), lines=50 + 10)),
        # Past it: closed on the header, the body never waited for.
        ("oversized-first-frame", [], None, 5,
         lambda c: half_frames(c, 50, 4 << 20, 65536, 2.0),
         dict(mem(50 * (IDLE_KIB + 64 + 64), 50 * KEPT_KIB), lines=50 + 10)),
        # Write queue 8 MiB: at most twice that queued, 16 MiB of frames
        # waiting for the handler, and one frame being read.
        ("never-reads", ["--write-queue-mib", "8", "--queue-grace-ms", "1000"], None, 9,
         lambda c: never_reads(c, 100, 1 << 20, 6.0),
         dict(mem(2 * 8 * MiB + 16 * MiB + 16 * MiB, 0), lines=10)),
        # Six connections, four handler threads, 2 MiB echoes two at a time.
        ("slow-calls", ["--handler-threads", "4"], None, 8,
         lambda c: slow_calls(c, 6, 2 << 20, 4.0),
         dict(mem(160 * MiB, 0), lines=20)),
        # Within the heartbeat's 3.5 s: nobody notices but the latency.
        ("io-stalled-2s", [], None, 6, lambda c: stall(c, 2.0),
         dict(mem(0, 0), lines=10, good="no-loss")),
        # Past it: the good client drops the connection and comes back.
        ("io-stalled-5s", [], None, 12, lambda c: stall(c, 5.0),
         dict(mem(0, 0), lines=20, good="recovered")),
        # `ovlen-daemon 2>&1 | head -1`: the log lines go nowhere, the
        # daemon and the good client go on.
        ("stderr-closed", [], None, 8, lambda c: stderr_closed(c, 5, 2.0),
         dict(mem(0, 0), lines=10, stderr_pipe=True)),
        # Three clients of 250,000 topics, one after another, that hang up
        # without bye: each time the daemon gives the memory back (within
        # 8 MiB of where it was; its allocator's arenas kept tens of MB).
        # Under a sanitizer, whose allocator keeps what it likes: no growth.
        ("big-clients-leave", [], None, 12,
         lambda c: big_clients_leave(c, 3, 250000, 8, scale * SLACK * (2 if scale > 1 else 1), scale > 1),
         dict(mem(160 * MiB, 0 if scale == 1 else 160 * MiB), lines=20)),
        # 200,000 subscriptions under a budget of 16 MiB: about 60,000 taken,
        # the rest refused, told, logged once and counted; the good client
        # and the connection go on.
        ("client-budget", ["--client-budget-mib", "16", "--log-file", "{work}/client-budget.engine.log"], None, 8,
         lambda c: past_budget(c, 200000, 16),
         dict(mem(64 * MiB, 24 * MiB), lines=10)),
    ]


def window_flood_rows(scale):
    """A daemon that floods the host with "DataReady" as fast as the
    socket takes them, while the host's window thread stops pumping 200 ms of
    every second. The good client must lose nothing, and its window queue
    hold a handful of records at most. Bounds beyond rows(): front, the
    flooding daemon in front of the row's daemon; demo_args; check, of the
    good client's summary."""
    return [
        ("flooding-daemon", [], None, 8, lambda c: flood_window(c, 5.0),
         dict(mem_bounds(scale, 0, 0), lines=10, good="no-loss", front=FloodingDaemon,
              demo_args=["--stall-window", "200"], check=window_records)),
    ]


def extra_rows(scale):
    """Rows run only when named: the full-size descriptor case (12,000
    connections against a limit of 8,192 descriptors)."""
    return [
        ("connection-limit-12k", ["--heartbeat-ms", "60000", "--max-connections", "0"], 8192, 30,
         lambda c: flood_past_limit(c, 12000, 5.0),
         dict(mem_bounds(scale, 8192 * IDLE_KIB, 8192 * KEPT_KIB), hold_cpu_pct=5, hold_lines_per_s=5,
              lines=2 * 8192 + 10)),
    ]


def mem_bounds(scale, peak, after):
    return {"rss_peak": scale * (peak + SLACK), "rss_after": scale * (after + SLACK)}


class Context:
    pass


def good_result(path, expect):
    try:
        with open(path) as f:
            summary = json.load(f)
    except (OSError, ValueError):
        return False, "no summary"
    lost = summary.get("kept_updates_lost", -1)
    losses = summary.get("daemon_losses", -1)
    text = "ok=%s, %d updates, lost %d, daemon losses %d, recoveries %d, echoes %d/%d" % (
        summary.get("ok"), summary.get("updates_received", 0), lost, losses, summary.get("daemon_recoveries", 0),
        summary.get("sync_echoes_ok", 0), summary.get("per_key_fetches", 0))
    ok = bool(summary.get("ok")) and lost == 0 and summary.get("keys_without_data", 1) == 0
    if expect == "recovered":
        ok = ok and losses >= 1 and summary.get("daemon_recoveries", 0) >= losses
    else:
        ok = ok and losses == 0 and summary.get("rpc_connection_losses", 0) == 0
    return ok, text


def run_row(row, bin_dir, work):
    name, args, max_files, demo_s, action, bounds = row
    args = [a.replace("{work}", work) for a in args]  # a row's files go in the work directory
    runtime = tempfile.mkdtemp(prefix="rt-", dir=work)
    os.chmod(runtime, 0o700)
    log_path = os.path.join(work, name + ".log")
    daemon = Daemon(os.path.join(bin_dir, "ovlen-daemon"), args + ["--rate", "500"], runtime, log_path, max_files,
                    stderr_pipe=bounds.get("stderr_pipe", False))
    demo = None
    front = None
    try:
        if not daemon.wait_for_line("listening on", 30):
            return {"name": name, "ok": False, "hostile": "the daemon did not start", "good": "", "failed": ["start"]}
        summary_path = os.path.join(work, name + ".json")
        if bounds.get("front"):
            front = bounds["front"](daemon.path, work, 4)
        env = dict(os.environ, XDG_RUNTIME_DIR=front.runtime if front else runtime)
        demo = subprocess.Popen([os.path.join(bin_dir, "ovlen-demo"), "--daemon", "--duration", str(demo_s + 1),
                                 "--ids", "100", "--rate", "5", "--no-events", "--quiet", "--json", summary_path]
                                + bounds.get("demo_args", []),
                                stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, name + ".demo.err"), "wb"),
                                env=env)
        daemon.wait_for_line(" connected (service", 15)
        time.sleep(0.5)  # subscribed and fed
        ctx = Context()
        ctx.daemon, ctx.bin_dir, ctx.runtime, ctx.work = daemon, bin_dir, runtime, work
        ctx.front = front
        ctx.episode = Episode(daemon)
        hostile_ok, hostile = action(ctx)
        ctx.episode.end()
        rss_peak = daemon.status_kib("VmHWM")
        # Freed memory goes back once the closes are over (a tick or two of
        # the daemon's beats, a second or so each here).
        time.sleep(3.0)
        rss_after = daemon.status_kib("VmRSS")
        try:
            demo.wait(demo_s + 60)
        except subprocess.TimeoutExpired:
            os.kill(demo.pid, signal.SIGKILL)
            demo.wait()
        good_ok, good = good_result(summary_path, bounds.get("good", "no-loss"))
        if bounds.get("check"):
            try:
                with open(summary_path) as f:
                    check_ok, check = bounds["check"](json.load(f))
            except (OSError, ValueError):
                check_ok, check = False, "no summary"
            good_ok, good = good_ok and check_ok, good + "; " + check
        stats = daemon.statistics()
        ep = ctx.episode
        failed = []
        if any("Sanitizer" in line and ("ERROR" in line or "WARNING" in line) for line in daemon.lines()):
            failed.append("sanitizer report (%s)" % log_path)
        if not hostile_ok:
            failed.append("hostile")
        if not good_ok:
            failed.append("good client")
        if rss_peak - ep.rss_base > bounds["rss_peak"]:
            failed.append("rss peak")
        if rss_after - ep.rss_base > bounds["rss_after"]:
            failed.append("rss after")
        if ep.lines > bounds["lines"]:
            failed.append("log lines")
        if ep.hold is not None:
            if ep.hold["cpu_pct"] - ep.cpu_alone_pct > bounds.get("hold_cpu_pct", 100):
                failed.append("cpu at the limit")
            if ep.hold["lines_per_s"] > bounds.get("hold_lines_per_s", 1e9):
                failed.append("log lines at the limit")
        return {"name": name, "ok": not failed, "failed": failed, "hostile": hostile, "good": good,
                "rss_base_kib": ep.rss_base, "rss_peak_kib": rss_peak, "rss_after_kib": rss_after,
                "cpu_pct": ep.cpu_pct, "cpu_alone_pct": ep.cpu_alone_pct, "hold": ep.hold, "lines": ep.lines, "episode_s": ep.wall,
                "bounds": bounds, "statistics": stats}
    finally:
        if demo is not None and demo.poll() is None:
            os.kill(demo.pid, signal.SIGKILL)
            demo.wait()
        if front is not None:
            front.stop()
        daemon.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build/default", help="the build directory (its bin/ is used)")
    parser.add_argument("--rows", default="", help="comma-separated row names (default: all)")
    parser.add_argument("--list", action="store_true", help="list the rows and exit")
    parser.add_argument("--json", default="", help="also write the results to this file")
    parser.add_argument("--keep", action="store_true", help="keep the logs (printed where)")
    options = parser.parse_args()
    bin_dir = os.path.join(options.build, "bin")
    flavour = os.path.basename(os.path.normpath(options.build))
    sanitized = flavour in ("asan", "tsan")
    scale = {"asan": 4, "tsan": 8}.get(flavour, 1)
    table = rows(scale) + window_flood_rows(scale)
    if flavour == "asan":
        # Its runtime needs descriptors of its own to check a pointer, so a
        # daemon out of them fails its own checks.
        table = [r for r in table if r[0] != "descriptor-limit"]
    if options.list:
        for r in table:
            print(r[0])
        for r in extra_rows(scale):
            print(r[0] + " (only when named)")
        return 0
    wanted = [n for n in options.rows.split(",") if n]
    table = [r for r in table + extra_rows(scale) if r[0] in wanted] if wanted else table
    for exe in ("ovlen-daemon", "ovlen-demo"):
        if not os.access(os.path.join(bin_dir, exe), os.X_OK):
            print("hostile: %s not built in %s" % (exe, bin_dir), file=sys.stderr)
            return 2
    work = tempfile.mkdtemp(prefix="ovlen-hostile-")
    results = []
    try:
        for row in table:
            result = run_row(row, bin_dir, work)
            results.append(result)
            print_row(result)
            sys.stdout.flush()
    finally:
        if options.keep:
            print("hostile: logs in %s" % work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    if options.json:
        with open(options.json, "w") as f:
            json.dump(results, f, indent=2)
    bad = [r["name"] for r in results if not r["ok"]]
    print("hostile: %d rows, %d failed%s" % (len(results), len(bad), (": " + ", ".join(bad)) if bad else ""))
    return 1 if bad else 0


def print_row(r):
    print("== %s: %s" % (r["name"], "ok" if r["ok"] else "FAILED (" + ", ".join(r["failed"]) + ")"))
    print("   hostile: %s" % r["hostile"])
    print("   good client: %s" % r["good"])
    if "rss_peak_kib" not in r:
        return
    mib = lambda k: k / 1024.0
    hold = r["hold"]
    cpu = ("CPU %.1f%% of a core over %.1f s" % (r["cpu_pct"], r["episode_s"]) if r["episode_s"] >= 0.2
           else "CPU not measured (%.2f s episode)" % r["episode_s"])
    print("   daemon RSS: %.1f MiB before, peak %.1f, after %.1f (bounds +%.0f / +%.0f MiB); %s; %d log lines" % (
        mib(r["rss_base_kib"]), mib(r["rss_peak_kib"]), mib(r["rss_after_kib"]), mib(r["bounds"]["rss_peak"]),
        mib(r["bounds"]["rss_after"]), cpu, r["lines"]))
    if hold:
        print("   at the limit (%.1f s): CPU %.1f%% of a core (%.1f%% with the good client alone before), "
              "%.1f log lines/s" % (hold["s"], hold["cpu_pct"], r["cpu_alone_pct"], hold["lines_per_s"]))
    print("   statistics: %s" % r["statistics"])


if __name__ == "__main__":
    sys.exit(main())
