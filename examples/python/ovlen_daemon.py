#!/usr/bin/env python3
"""A data daemon written from docs/protocol.md alone.

It serves one service on this user's local socket (Linux): the hello with its
version and service rules, heartbeats and the silence bound, the data service
("GetData", "CancelTopics", "GetUpdatedData", "GetDataByID", "GetMirqStatus")
over a simulated source, "DataReady" and "MirqStatus" notices, the control
extension ("OvlenDaemon.*") that the demo and the end-to-end tests use, and
an orderly stop ("daemon_quit", then "bye") on SIGTERM, SIGINT or --duration.

    python3 ovlen_daemon.py [--service ID] [--rate R] [--duration S] [--quiet]

Values it does not interpret (a payload it echoes, a subscription's
parameters) are kept as they came: an ext type it does not know stays a
msgpack.ExtType and goes back byte for byte.

Needs python3-msgpack (Debian). One thread: asyncio.
"""

import argparse
import asyncio
import bisect
import os
import signal
import socket
import stat
import struct
import sys
import time

import msgpack

PROTOCOL_VERSION = 1
MAX_FRAME = 16 * 1024 * 1024
MAX_HELLO_FRAME = 64 * 1024
MAX_DEPTH = 32
MAX_DIMENSIONS = 8
BATCHER_SERVICE = "{4F311F24-5ACA-4442-87FC-9331AC9E1F74}"
SERVICE_CHARS = frozenset("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._{}-")
DAEMON_NAME = "ovlen_daemon.py 1"

# Error codes of a response (section 5).
E_VERSION, E_UNKNOWN_METHOD, E_BAD_PARAMS, E_HELLO_EXPECTED, E_TOO_MANY, E_WRONG_SERVICE = 1, 2, 3, 4, 5, 6

# HRESULTs as signed 32-bit integers.
S_OK, S_FALSE = 0, 1
E_NOTIMPL = -2147467263     # 0x80004001
E_INVALIDARG = -2147024809  # 0x80070057
E_FAIL = -2147467259        # 0x80004005

VT_I4, VT_R8, VT_BSTR, VT_ERROR, VT_BOOL, VT_VARIANT, VT_UI4, VT_UI8, VT_I8, VT_DATE = 3, 5, 8, 10, 11, 12, 19, 21, 20, 7
EXT_NULL, EXT_ERROR, EXT_UI4, EXT_UI8, EXT_I8, EXT_DATE, EXT_UTF16 = 1, 2, 3, 4, 5, 6, 7
EXT_LENGTHS = {EXT_NULL: 0, EXT_ERROR: 4, EXT_UI4: 4, EXT_UI8: 8, EXT_I8: 8, EXT_DATE: 8}

MAX_PRODUCE = 10000000
INT32 = range(-2 ** 31, 2 ** 31)
UINT32 = range(0, 2 ** 32)

quiet = False


def log(text, error=False):
    if error or not quiet:
        print("ovlen_daemon: " + text, file=sys.stderr, flush=True)


class Malformed(Exception):
    """A frame that breaks the malformed-frame rule: the connection closes."""


class BadParams(Malformed):
    """A request whose params have the wrong shape: error 3, then the close."""


# --- values (section 6) -------------------------------------------------------

def is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def ui8(value):
    return msgpack.ExtType(EXT_UI8, struct.pack(">Q", value))


def ui4(value):
    return msgpack.ExtType(EXT_UI4, struct.pack(">I", value))


def scode(value):
    return msgpack.ExtType(EXT_ERROR, struct.pack(">i", value))


def read_ui8(value):
    if isinstance(value, msgpack.ExtType) and value.code == EXT_UI8 and len(value.data) == 8:
        return struct.unpack(">Q", value.data)[0]
    return None


def read_scode(value):
    if isinstance(value, msgpack.ExtType) and value.code == EXT_ERROR and len(value.data) == 4:
        return struct.unpack(">i", value.data)[0]
    return None


# The scalar form of each element type of a typed array (section 6.2); a
# type this daemon does not know takes any scalar.
ELEMENT_FORMS = {
    VT_BOOL: lambda v: isinstance(v, bool),
    VT_I4: lambda v: is_int(v) and v in INT32,
    VT_R8: lambda v: isinstance(v, float),
    VT_BSTR: lambda v: isinstance(v, str) or (isinstance(v, msgpack.ExtType) and v.code == EXT_UTF16),
    VT_ERROR: lambda v: isinstance(v, msgpack.ExtType) and v.code == EXT_ERROR,
    VT_UI4: lambda v: isinstance(v, msgpack.ExtType) and v.code == EXT_UI4,
    VT_UI8: lambda v: isinstance(v, msgpack.ExtType) and v.code == EXT_UI8,
    VT_I8: lambda v: isinstance(v, msgpack.ExtType) and v.code == EXT_I8,
    VT_DATE: lambda v: isinstance(v, msgpack.ExtType) and v.code == EXT_DATE,
}


def canonical_ext(value):
    """Section 6: an ext 7 of valid UTF-16 is written as a str."""
    if value.code == EXT_UTF16:
        try:
            return value.data.decode("utf-16-be")
        except UnicodeDecodeError:
            return value  # an unpaired surrogate: ext 7 is its only form
    return value


def check_variant(value, depth):
    """`value` in its canonical form; raises Malformed unless it is a variant.
    `depth` counts the containers open around it (section 7)."""
    if value is None or isinstance(value, (bool, float, str)):
        return value
    if is_int(value):
        if value not in INT32:
            raise Malformed("an integer outside the int32 range in a variant")
        return value
    if isinstance(value, msgpack.ExtType):
        # A known ext needs its length; one this daemon does not know is
        # carried as it came (it never interprets it).
        want = EXT_LENGTHS.get(value.code)
        if want is not None and len(value.data) != want:
            raise Malformed("ext %d of %d bytes" % (value.code, len(value.data)))
        if value.code == EXT_UTF16 and len(value.data) % 2:
            raise Malformed("ext 7 of an odd length")
        if value.code < 0:
            raise Malformed("ext %d has no VARIANT mapping" % value.code)
        return canonical_ext(value)
    if isinstance(value, list):
        # [t, bounds, elements]: the array is one level, its bounds and its
        # elements one more, each bound pair two more.
        if depth + 3 > MAX_DEPTH:
            raise Malformed("nesting deeper than %d" % MAX_DEPTH)
        if len(value) != 3 or not is_int(value[0]) or not isinstance(value[1], list) \
                or not isinstance(value[2], list):
            raise Malformed("an array variant that is not [t, bounds, elements]")
        vt, bounds, elements = value
        if vt in (0, 1) or vt < 0:
            raise Malformed("array element type %d" % vt)
        if not 1 <= len(bounds) <= MAX_DIMENSIONS:
            raise Malformed("an array of %d dimensions" % len(bounds))
        count = 1
        for bound in bounds:
            if not isinstance(bound, list) or len(bound) != 2 or not is_int(bound[0]) or not is_int(bound[1]) \
                    or bound[0] not in INT32 or bound[1] not in UINT32 \
                    or (bound[1] > 0 and bound[0] + bound[1] - 1 not in INT32):
                raise Malformed("an array bound that is not [lbound, count]")
            count *= bound[1]
        if count != len(elements):
            raise Malformed("%d elements where the dimensions make %d" % (len(elements), count))
        if vt == VT_VARIANT:
            return [vt, bounds, [check_variant(element, depth + 2) for element in elements]]
        form = ELEMENT_FORMS.get(vt, lambda v: v is not None and not isinstance(v, (list, dict)))
        for element in elements:
            if not form(element):
                raise Malformed("an element of a VARTYPE %d array that is not of its type" % vt)
        if vt == VT_BSTR:
            return [vt, bounds, [canonical_ext(e) if isinstance(e, msgpack.ExtType) else e for e in elements]]
        return value
    raise Malformed("a %s has no VARIANT mapping" % type(value).__name__)


def array1(elements):
    """A one-dimensional VT_VARIANT array from 0."""
    return [VT_VARIANT, [[0, len(elements)]], list(elements)]


def table(columns, rows):
    """A table as the data reply lays it out: dimension 1 the columns,
    dimension 2 the rows, so a row's cells sit side by side."""
    cells = []
    for row in rows:
        cells.extend(row)
    return [VT_VARIANT, [[0, columns], [0, len(rows)]], cells]


def read_batch(value, columns):
    """A "GetData" or "CancelTopics" batch: dimension 1 the rows, dimension 2
    the columns, so cell (r, c) is element r + rows * c. None when malformed."""
    if not isinstance(value, list) or len(value) != 3 or value[0] != VT_VARIANT:
        return None
    bounds, cells = value[1], value[2]
    if len(bounds) != 2 or bounds[0][0] != 0 or bounds[1] != [0, columns]:
        return None
    rows = bounds[0][1]
    return [[cells[r + rows * c] for c in range(columns)] for r in range(rows)]


def read_envelope(value):
    """{VT_I4 type, payload}: (type, payload), or None."""
    if isinstance(value, list) and len(value) == 3 and value[0] == VT_VARIANT and value[1] == [[0, 2]] \
            and is_int(value[2][0]):
        return value[2][0], value[2][1]
    return None


def read_table(value, columns):
    """A table laid out as the data reply: its rows, or None."""
    if not isinstance(value, list) or len(value) != 3 or value[0] != VT_VARIANT:
        return None
    bounds, cells = value[1], value[2]
    if len(bounds) != 2 or bounds[0] != [0, columns] or bounds[1][0] != 0:
        return None
    return [cells[r * columns:(r + 1) * columns] for r in range(bounds[1][1])]


# --- the data service ---------------------------------------------------------

class Config:
    def __init__(self, rate=1000.0, tick_ms=5, mirq_delay_ms=200, mirq_script=None, echo=True):
        self.rate = rate
        self.tick_ms = tick_ms
        self.mirq_delay_ms = mirq_delay_ms
        self.mirq_script = mirq_script or []  # [(code, delay ms)]
        self.echo = echo

    def copy(self):
        return Config(self.rate, self.tick_ms, self.mirq_delay_ms, list(self.mirq_script), self.echo)


class Counters:
    FIELDS = ("produced", "notices", "fetches", "delivered", "live")

    def __init__(self):
        for field in self.FIELDS:
            setattr(self, field, 0)

    def value(self):
        return array1([ui8(getattr(self, field)) for field in self.FIELDS])


class KeyState:
    def __init__(self, key_type):
        self.type = key_type
        self.live = True
        self.produced = 0
        self.delivered = 0
        self.sequence = 0
        self.micros = 0
        self.value = 0.0

    def row(self, key):
        return [ui8(key), self.type, self.live, ui8(self.produced), ui8(self.delivered), ui8(self.sequence),
                ui8(self.micros), float(self.value)]


class Topic:
    def __init__(self, key_type, params, value, stats):
        self.type = key_type
        self.params = params
        self.value = value
        self.sequence = 0
        self.micros = 0
        self.pending = False
        self.stats = stats


class Client:
    """The connections of one process: one configuration, one set of counters
    and key figures, one round robin of the source."""

    def __init__(self, pid, config):
        self.pid = pid
        self.config = config.copy()
        self.connections = []
        self.totals = Counters()
        self.types = {}
        self.keys = {}
        self.message_counts = {}
        self.budget = 0.0
        self.cursor = None  # (connection id, key) of the last update
        self.order = None   # every live topic as (connection id, key), sorted; None: to be made

    def type_totals(self, key_type):
        return self.types.setdefault(key_type, Counters())

    def count(self, name):
        self.message_counts[name] = self.message_counts.get(name, 0) + 1

    def reset(self):
        for counters in [self.totals] + list(self.types.values()):
            live = counters.live
            counters.__init__()
            counters.live = live
        self.keys = {key: state for key, state in self.keys.items() if state.live}
        for state in self.keys.values():
            state.produced = state.delivered = 0
        self.message_counts = {}

    def pending_anywhere(self):
        return any(keys for connection in self.connections for keys in connection.pending.values())

    def produce(self, count, now_micros):
        """`count` updates, round robin over the live topics of every
        connection, connections by id and keys ascending."""
        if self.order is None:
            self.order = sorted((connection.id, key) for connection in self.connections for key in connection.topics)
        order = self.order
        if not order:
            return
        by_id = {connection.id: connection for connection in self.connections}
        start = 0
        if self.cursor is not None:
            start = bisect.bisect_right(order, self.cursor)
        for i in range(count):
            connection_id, key = order[(start + i) % len(order)]
            connection = by_id[connection_id]
            topic = connection.topics[key]
            connection.mark_pending(key, topic)
            topic.sequence += 1
            topic.value += ((key * 7919 + topic.sequence * 104729) % 2001 - 1000) * 1e-4
            topic.micros = now_micros
            state = topic.stats
            state.produced += 1
            state.sequence, state.micros, state.value = topic.sequence, now_micros, topic.value
            self.totals.produced += 1
            self.type_totals(topic.type).produced += 1
            self.cursor = (connection_id, key)


def now_micros():
    return time.time_ns() // 1000


# --- one connection -------------------------------------------------------------

class Connection:
    next_id = 1

    def __init__(self, daemon, reader, writer, pid):
        self.daemon = daemon
        self.reader = reader
        self.writer = writer
        self.pid = pid
        self.id = Connection.next_id
        Connection.next_id += 1
        self.client = None       # after hello
        self.service = None      # as the hello named it: the "first" of callbacks
        self.topics = {}         # key -> Topic
        self.pending = {}        # type -> set of keys updated since the last fetch
        self.outstanding = set()  # types whose notice waits for a fetch
        self.closed = False
        self.last_sent = self.last_heard = time.monotonic()

    def who(self):
        return "client pid %d" % self.pid

    # --- writing

    def send(self, message):
        if self.closed:
            return
        body = msgpack.packb(message, use_bin_type=True, strict_types=True)
        if len(body) > MAX_FRAME:
            raise OverflowError("a body of %d bytes" % len(body))
        self.writer.write(struct.pack(">I", len(body)) + body)
        self.last_sent = time.monotonic()
        if self.writer.transport.get_write_buffer_size() > 2 * self.daemon.args.write_queue_mib * 1024 * 1024:
            self.close("its write queue passed twice its bound", error=True)

    def callback(self, name, payload):
        self.send([2, "callback", [self.service, name, payload]])

    def answer(self, msgid, result):
        self.send([1, msgid, None, result])

    def error(self, msgid, code, text):
        self.send([1, msgid, [code, text], None])

    def close(self, why, error=False):
        if self.closed:
            return
        log("%s: %s; connection closed" % (self.who(), why), error)
        self.closed = True
        self.writer.close()

    # --- reading

    async def read_frame(self, limit):
        header = await self.reader.readexactly(4)
        (length,) = struct.unpack(">I", header)
        if length == 0 or length > limit:
            raise Malformed("a frame announces %d bytes (allowed 1 to %d)" % (length, limit))
        body = await self.reader.readexactly(length)
        self.last_heard = time.monotonic()
        try:
            message = msgpack.unpackb(body, raw=False, use_list=True)
        except Exception as failure:  # bad MessagePack, trailing bytes, a limit
            raise Malformed("not one MessagePack object (%s)" % failure)
        return decode_envelope(message)

    async def serve(self):
        try:
            try:
                kind, msgid, method, params = await asyncio.wait_for(
                    self.read_frame(MAX_HELLO_FRAME), self.daemon.args.hello_deadline_ms / 1000.0)
            except asyncio.TimeoutError:
                self.close("no valid hello within %d ms" % self.daemon.args.hello_deadline_ms, error=True)
                return
            if not self.hello(kind, msgid, method, params):
                return
            while not self.closed:
                kind, msgid, method, params = await self.read_frame(MAX_FRAME)
                self.handle(kind, msgid, method, params)
        except BadParams as failure:
            if failure.args[1] is not None:
                self.error(failure.args[1], E_BAD_PARAMS, "bad params")
            self.close("malformed message (%s)" % failure.args[0], error=True)
        except Malformed as failure:
            self.close("malformed message (%s)" % failure, error=True)
        except (asyncio.IncompleteReadError, ConnectionError):
            self.close("the peer closed the connection")
        except Exception as failure:  # a fault of this daemon: this connection goes, the others stay
            self.close("a message could not be handled (%r)" % failure, error=True)
        finally:
            self.closed = True
            self.daemon.drop(self)

    # --- hello (section 4.1)

    def hello(self, kind, msgid, method, params):
        if kind != 0 or method != "hello":
            if kind == 0:
                self.error(msgid, E_HELLO_EXPECTED, "hello expected")
            self.close("a message before hello", error=True)
            return False
        if self.daemon.full():
            self.error(msgid, E_TOO_MANY, "too many connections")
            self.close("too many connections", error=True)
            return False
        if len(params) != 1 or not isinstance(params[0], dict):
            raise BadParams("hello params are not [map]", msgid)
        fields = params[0]
        if not all(isinstance(k, str) for k in fields):
            raise BadParams("a hello key that is not a string", msgid)
        version = fields.get("version")
        if not is_int(version):
            raise BadParams("a hello without an integer version", msgid)
        if version != PROTOCOL_VERSION:
            self.error(msgid, E_VERSION, "unsupported protocol version")
            self.close("protocol version %d" % version, error=True)
            return False
        service, pid = fields.get("service"), fields.get("pid")
        if not isinstance(service, str) or not is_int(pid) or pid not in UINT32:
            raise BadParams("a version 1 hello without a string service and a uint32 pid", msgid)
        if service.lower() != self.daemon.args.service.lower():
            self.error(msgid, E_WRONG_SERVICE, "wrong service")
            self.close("a hello for service %s, not this daemon's" % service, error=True)
            return False
        self.service = service
        self.daemon.admit(self)
        self.answer(msgid, {"version": PROTOCOL_VERSION, "daemon": DAEMON_NAME,
                            "heartbeat_ms": self.daemon.args.heartbeat_ms, "heartbeat_misses": 3})
        log("%s connected (service %s)" % (self.who(), service))
        return True

    # --- after hello

    def handle(self, kind, msgid, method, params):
        if kind == 1:
            return  # the daemon asks nothing of a client
        if kind == 0 and method == "call":
            name, payload = call_params(params, msgid)
            self.call(msgid, name, payload)
        elif kind == 0:
            self.error(msgid, E_UNKNOWN_METHOD, "unknown method")
        elif method == "send":
            name, payload = call_params(params, None)
            self.post(name, payload)
        elif method == "bye":
            if len(params) != 1 or not isinstance(params[0], str):
                raise Malformed("bye params are not [reason]")
            log("%s said goodbye: %s" % (self.who(), params[0]))
            self.closed = True
            self.writer.close()
        elif method != "ping":
            log("%s: ignored the notification %s" % (self.who(), method))

    def call(self, msgid, name, payload):
        client = self.client
        handler = CONTROL.get(name)
        if handler is not None:
            client.count(name)
            inner = read_envelope(payload)
            hresult, reply = handler(self, inner[1] if inner is not None else payload)
        elif name == "GetUpdatedData":
            hresult, reply = self.get_updated_data(payload)
        elif name == "GetDataByID":
            hresult, reply = self.get_data_by_id(payload)
        elif name in ("GetData", "CancelTopics", "GetMirqStatus"):
            # Asynchronous messages sent synchronously: served all the same.
            hresult, reply = (S_OK if self.post(name, payload) else E_INVALIDARG), None
        else:
            client.count(name)
            hresult, reply = (S_OK, payload) if client.config.echo else (E_NOTIMPL, None)
        try:
            self.send([1, msgid, None, [hresult, reply]])
        except OverflowError:
            # A reply over the frame limit: the call fails with E_INVALIDARG.
            self.send([1, msgid, None, [E_INVALIDARG, None]])
        if name == "OvlenDaemon.Stop" and hresult == S_OK:
            self.daemon.stop("stopped by a client")

    def post(self, name, payload):
        """An asynchronous message; False when it was rejected."""
        if name == "GetData":
            return self.get_data(payload)
        if name == "CancelTopics":
            return self.cancel_topics(payload)
        if name == "GetMirqStatus":
            self.get_mirq_status()
        elif name == "GetUpdatedData":
            self.get_updated_data(payload)  # served, its reply dropped
        elif name == "GetDataByID":
            self.get_data_by_id(payload)
        else:
            self.client.count(name)  # a control request sent this way is only counted
        return True

    # --- the service (the data service part of the document)

    def notice(self, key_type):
        self.client.totals.notices += 1
        self.client.type_totals(key_type).notices += 1
        self.callback("DataReady", key_type)

    def add_pending(self, key_type, key):
        self.pending.setdefault(key_type, set()).add(key)
        if key_type not in self.outstanding:
            self.outstanding.add(key_type)
            self.notice(key_type)

    def mark_pending(self, key, topic):
        if not topic.pending:
            self.add_pending(topic.type, key)
            topic.pending = True

    def get_data(self, payload):
        rows = read_batch(payload, 3)
        if rows is None or not all(is_int(t) and read_ui8(k) is not None for t, k, _ in rows):
            log("GetData batch rejected: not rows x 3 columns of (VT_I4, VT_UI8, params)", error=True)
            return False
        client = self.client
        for key_type, key_value, params in rows:
            key = read_ui8(key_value)
            topic = self.topics.get(key)
            state = client.keys.get(key)
            if state is None:
                state = client.keys[key] = KeyState(key_type)
            if topic is None:
                topic = self.topics[key] = Topic(key_type, params, 100.0 + (key % 1000) / 10.0, state)
                client.order = None
                client.totals.live += 1
                client.type_totals(key_type).live += 1
            elif topic.type != key_type:
                client.type_totals(topic.type).live -= 1
                client.type_totals(key_type).live += 1
                if topic.pending:
                    self.pending[topic.type].discard(key)
                    self.add_pending(key_type, key)
            topic.type, topic.params, topic.stats = key_type, params, state
            state.type, state.live = key_type, True
            state.sequence, state.micros, state.value = topic.sequence, topic.micros, topic.value
        return True

    def cancel_topics(self, payload):
        rows = read_batch(payload, 2)
        if rows is None or not all(read_ui8(k) is not None and isinstance(f, bool) for k, f in rows):
            log("CancelTopics batch rejected: not rows x 2 columns of (VT_UI8, VT_BOOL)", error=True)
            return False
        for key_value, _ in rows:
            self.remove_topic(read_ui8(key_value))
        return True

    def remove_topic(self, key):
        topic = self.topics.pop(key, None)
        if topic is None:
            return  # an unknown key is ignored
        if topic.pending:
            self.pending[topic.type].discard(key)
        client = self.client
        client.order = None
        client.totals.live -= 1
        client.type_totals(topic.type).live -= 1
        if not any(key in other.topics for other in client.connections):
            topic.stats.live = False

    def get_updated_data(self, payload):
        envelope = read_envelope(payload)
        if envelope is None or not is_int(envelope[1]):
            log("GetUpdatedData rejected: not a {VT_I4, VT_I4} envelope", error=True)
            return E_INVALIDARG, None
        key_type, limit = envelope
        keys = sorted(self.pending.get(key_type, ()))
        take = keys if limit <= 0 else keys[:limit]
        if len(take) < len(keys):
            self.notice(key_type)  # what is left gets a notice of its own
        else:
            self.outstanding.discard(key_type)
        entries = []
        for key in take:
            self.pending[key_type].discard(key)
            topic = self.topics[key]
            topic.pending = False
            topic.stats.delivered += 1
            entries.append([ui8(key), float(topic.value), ui8(topic.sequence), ui8(topic.micros)])
        client = self.client
        for counters in (client.totals, client.type_totals(key_type)):
            counters.fetches += 1
            counters.delivered += len(entries)
        return (S_OK if entries else S_FALSE), table(4, entries)

    def get_data_by_id(self, payload):
        envelope = read_envelope(payload)
        key = read_ui8(envelope[1]) if envelope is not None else None
        if key is None:
            log("GetDataByID rejected: not a {VT_I4, VT_UI8} envelope", error=True)
            return E_INVALIDARG, None
        topic = self.topics.get(key)
        if topic is None:
            return S_FALSE, None
        return S_OK, table(4, [[ui8(key), float(topic.value), ui8(topic.sequence), ui8(topic.micros)]])

    def get_mirq_status(self):
        config = self.client.config
        script = config.mirq_script or [(S_FALSE, 0), (S_OK, config.mirq_delay_ms)]
        loop = asyncio.get_running_loop()
        at = 0
        for code, delay in script:
            at += delay
            loop.call_later(at / 1000.0, lambda c=code: self.callback("MirqStatus", scode(c)))


def nesting(value):
    """The most containers (arrays and maps) open at once in `value`."""
    deepest, stack = 0, [(value, 1)]
    while stack:
        item, depth = stack.pop()
        if isinstance(item, list):
            children = item
        elif isinstance(item, dict):
            children = [part for pair in item.items() for part in pair]
        else:
            continue
        deepest = max(deepest, depth)
        stack.extend((child, depth + 1) for child in children)
    return deepest


def decode_envelope(message):
    """Section 3: (kind, msgid, method, params) of a request or notification,
    (1, msgid, None, None) of a response."""
    if nesting(message) > MAX_DEPTH:
        raise Malformed("nesting deeper than %d" % MAX_DEPTH)
    if not isinstance(message, list) or len(message) not in (3, 4) or not is_int(message[0]):
        raise Malformed("not a message array")
    kind = message[0]
    if kind not in (0, 1, 2) or len(message) != (3 if kind == 2 else 4):
        raise Malformed("a message of kind %r and %d elements" % (kind, len(message)))
    if kind == 2:
        method, params, msgid = message[1], message[2], None
    else:
        msgid = message[1]
        if not is_int(msgid) or msgid not in UINT32:
            raise Malformed("a msgid that is not a uint32")
        if kind == 1:
            return kind, msgid, None, None
        method, params = message[2], message[3]
    if not isinstance(method, str) or not isinstance(params, list):
        raise Malformed("a method that is not a str or params that are not an array")
    return kind, msgid, method, params


def call_params(params, msgid):
    """[name: str, payload: variant] of "send" and "call"."""
    if len(params) != 2 or not isinstance(params[0], str):
        raise BadParams("params are not [name, payload]", msgid)
    try:
        return params[0], check_variant(params[1], 2)
    except Malformed as failure:
        raise BadParams(str(failure), msgid)


# --- the control extension --------------------------------------------------------

def config_value(config):
    script = None
    if config.mirq_script:
        script = table(2, [[scode(code), delay] for code, delay in config.mirq_script])
    return array1([float(config.rate), config.tick_ms, config.mirq_delay_ms, script])


def read_config(value):
    if not isinstance(value, list) or len(value) != 3 or value[0] != VT_VARIANT or value[1] != [[0, 4]]:
        return None
    rate, tick, delay, script = value[2]
    if not isinstance(rate, float) or rate < 0 or not is_int(tick) or tick < 1 or not is_int(delay) or delay < 0:
        return None
    steps = []
    if script is not None:
        rows = read_table(script, 2)
        if rows is None:
            return None
        for code, step in rows:
            if read_scode(code) is None or not is_int(step) or step < 0:
                return None
            steps.append((read_scode(code), step))
    return Config(rate, tick, delay, steps)


def control_get_config(connection, payload):
    return S_OK, config_value(connection.client.config)


def control_configure(connection, payload):
    config = read_config(payload)
    if config is None:
        return E_INVALIDARG, None
    config.echo = connection.client.config.echo
    connection.client.config = config
    return S_OK, None


def control_set_update_rate(connection, payload):
    if not isinstance(payload, float) or payload < 0:
        return E_INVALIDARG, None
    connection.client.config.rate = payload
    return S_OK, None


def none_payload(payload):
    return payload is None or payload == msgpack.ExtType(EXT_NULL, b"")


def control_reset_counters(connection, payload):
    if not none_payload(payload):
        return E_INVALIDARG, None
    connection.client.reset()
    return S_OK, None


def control_produce(connection, payload):
    count = read_ui8(payload)
    if count is None or count > MAX_PRODUCE:
        return E_INVALIDARG, None
    connection.client.produce(count, now_micros())
    return S_OK, None


def control_totals(connection, payload):
    if not none_payload(payload):
        return E_INVALIDARG, None
    return S_OK, connection.client.totals.value()


def control_type_totals(connection, payload):
    if not is_int(payload):
        return E_INVALIDARG, None
    return S_OK, connection.client.types.get(payload, Counters()).value()


def control_keys(connection, payload):
    if not none_payload(payload):
        return E_INVALIDARG, None
    keys = connection.client.keys
    return S_OK, table(8, [keys[key].row(key) for key in sorted(keys)])


def control_key(connection, payload):
    key = read_ui8(payload)
    if key is None:
        return E_INVALIDARG, None
    state = connection.client.keys.get(key)
    if state is None:
        return S_FALSE, None
    return S_OK, table(8, [state.row(key)])


def control_idle(connection, payload):
    return S_OK, not connection.client.pending_anywhere()


def control_client_count(connection, payload):
    return S_OK, ui4(len(connection.client.connections))


def control_message_count(connection, payload):
    if not isinstance(payload, str):
        return E_INVALIDARG, None
    return S_OK, ui8(connection.client.message_counts.get(payload, 0))


EVENTS = {"daemon-quit": "daemon_quit", "agent-failed": "agent_failed", "agent-initialized": "agent_initialized"}


def control_simulate(connection, payload):
    event = EVENTS.get(payload) if isinstance(payload, str) else None
    if event is None:
        return E_INVALIDARG, None
    # A simulated event: the connections stay open.
    for other in list(connection.client.connections):
        other.send([2, event, []])
    return S_OK, None


def control_stop(connection, payload):
    return S_OK, None  # the stop follows the reply


CONTROL = {
    "OvlenDaemon.GetConfig": control_get_config,
    "OvlenDaemon.Configure": control_configure,
    "OvlenDaemon.SetUpdateRate": control_set_update_rate,
    "OvlenDaemon.ResetCounters": control_reset_counters,
    "OvlenDaemon.Produce": control_produce,
    "OvlenDaemon.Totals": control_totals,
    "OvlenDaemon.TypeTotals": control_type_totals,
    "OvlenDaemon.Keys": control_keys,
    "OvlenDaemon.Key": control_key,
    "OvlenDaemon.Idle": control_idle,
    "OvlenDaemon.ClientCount": control_client_count,
    "OvlenDaemon.MessageCount": control_message_count,
    "OvlenDaemon.Simulate": control_simulate,
    "OvlenDaemon.Stop": control_stop,
}


# --- the daemon ----------------------------------------------------------------

def runtime_directory():
    """Section 1: the private directory of this user's daemon sockets."""
    runtime = os.environ.get("XDG_RUNTIME_DIR", "")
    tmp = os.environ.get("TMPDIR", "")
    if runtime.startswith("/") and os.path.isdir(runtime):
        directory = os.path.join(runtime, "ovlen")
    else:
        directory = os.path.join(tmp if tmp.startswith("/") else "/tmp", "ovlen-%d" % os.geteuid())
    try:
        os.mkdir(directory, 0o700)
    except FileExistsError:
        pass
    info = os.lstat(directory)
    if not stat.S_ISDIR(info.st_mode) or info.st_uid != os.geteuid() or stat.S_IMODE(info.st_mode) != 0o700:
        raise SystemExit("ovlen_daemon: %s is not a directory of this user with mode 0700" % directory)
    return directory


class Daemon:
    def __init__(self, args):
        self.args = args
        self.config = Config(args.rate, args.tick, args.mirq_delay, echo=not args.no_echo)
        self.clients = {}       # pid -> Client
        self.connections = set()
        self.stopped = asyncio.Event()
        self.stopping = False

    def full(self):
        served = sum(len(client.connections) for client in self.clients.values())
        return self.args.max_connections > 0 and served >= self.args.max_connections

    def admit(self, connection):
        client = self.clients.get(connection.pid)
        if client is None:
            client = self.clients[connection.pid] = Client(connection.pid, self.config)
        client.connections.append(connection)
        connection.client = client

    def drop(self, connection):
        self.connections.discard(connection)
        client = connection.client
        if client is None or connection not in client.connections:
            return
        for key in list(connection.topics):
            connection.remove_topic(key)
        client.connections.remove(connection)
        client.order = None
        if not client.connections:
            del self.clients[client.pid]
        log("%s disconnected" % connection.who())

    async def accept(self, reader, writer):
        sock = writer.get_extra_info("socket")
        pid, uid, _ = struct.unpack("3i", sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED,
                                                          struct.calcsize("3i")))
        if uid != os.geteuid():
            log("a client of uid %d refused" % uid, error=True)
            writer.close()
            return
        if self.stopping:
            writer.close()
            return
        connection = Connection(self, reader, writer, pid)
        self.connections.add(connection)
        await connection.serve()

    async def source(self):
        """Each client's share of updates, every tick, in chunks that let the
        connections be served in between. A rate this process cannot keep
        up with is met as far as it can: at most a quarter second of updates
        waits."""
        last = time.monotonic()
        while not self.stopping:
            ticks = [client.config.tick_ms for client in self.clients.values()] or [5]
            await asyncio.sleep(min(ticks) / 1000.0)
            now = time.monotonic()
            elapsed, last = now - last, now
            for client in list(self.clients.values()):
                rate = client.config.rate
                if rate <= 0 or not any(connection.topics for connection in client.connections):
                    client.budget = 0.0
                    continue
                client.budget = min(client.budget + rate * elapsed, max(1.0, rate * 0.25))
                count = int(client.budget)
                client.budget -= count
                while count > 0 and client.config.rate > 0 and client.connections:
                    chunk = min(count, 2000)
                    client.produce(chunk, now_micros())
                    count -= chunk
                    if count:
                        await asyncio.sleep(0)

    async def heartbeat(self):
        """Section 4.6: a ping after an idle interval; a silent peer closed."""
        interval = self.args.heartbeat_ms / 1000.0
        while not self.stopping:
            await asyncio.sleep(interval / 2)
            now = time.monotonic()
            for connection in list(self.connections):
                if connection.client is None or connection.closed:
                    continue
                if now - connection.last_heard >= 3 * interval:
                    connection.close("silent for %d ms" % ((now - connection.last_heard) * 1000), error=True)
                elif now - connection.last_sent >= interval:
                    connection.send([2, "ping", []])

    def stop(self, reason):
        """Section 4.5 and 4.7: daemon_quit and bye to everyone, then the end."""
        if self.stopping:
            return
        self.stopping = True
        for connection in list(self.connections):
            if connection.client is not None:
                connection.send([2, "daemon_quit", []])
                connection.send([2, "bye", [reason]])
            connection.closed = True
            connection.writer.close()
        log("stopped: %s" % reason)
        self.stopped.set()

    async def run(self):
        directory = runtime_directory()
        path = os.path.join(directory, self.args.service + ".sock")
        probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            probe.connect(path)
            probe.close()
            log("another daemon serves %s already" % self.args.service, error=True)
            return 1
        except OSError:
            probe.close()
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
        old = os.umask(0o177)  # the socket is 0600 from the start
        try:
            server = await asyncio.start_unix_server(self.accept, path, limit=MAX_FRAME + 4)
        finally:
            os.umask(old)
        log("listening on %s" % path)
        loop = asyncio.get_running_loop()
        for number in (signal.SIGTERM, signal.SIGINT):
            loop.add_signal_handler(number, self.stop, "signal %d" % number)
        if self.args.duration > 0:
            loop.call_later(self.args.duration, self.stop, "its duration passed")
        tasks = [asyncio.ensure_future(self.source()), asyncio.ensure_future(self.heartbeat())]
        await self.stopped.wait()
        server.close()
        for task in tasks:
            task.cancel()
        await asyncio.sleep(0.05)  # the goodbyes go out
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
        return 0


def main():
    global quiet
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-s", "--service", default=BATCHER_SERVICE)
    parser.add_argument("-r", "--rate", type=float, default=1000.0, help="updates per second of each client")
    parser.add_argument("--tick", type=int, default=5, help="the source's period in ms")
    parser.add_argument("--mirq-delay", type=int, default=200, help='ms from "pending" to "succeeded"')
    parser.add_argument("--heartbeat-ms", type=int, default=1000)
    parser.add_argument("--hello-deadline-ms", type=int, default=5000)
    parser.add_argument("--max-connections", type=int, default=512, help="0: no limit")
    parser.add_argument("--write-queue-mib", type=int, default=64)
    parser.add_argument("--no-echo", action="store_true", help="unknown sync messages get E_NOTIMPL")
    parser.add_argument("-d", "--duration", type=float, default=0, help="stop after S seconds (0: never)")
    parser.add_argument("--quiet", action="store_true", help="errors only")
    args = parser.parse_args()
    if not 1 <= len(args.service) <= 64 or not set(args.service) <= SERVICE_CHARS:
        parser.error("a service identifier is 1 to 64 characters of [A-Za-z0-9._{}-]")
    quiet = args.quiet
    return asyncio.run(Daemon(args).run())


if __name__ == "__main__":
    sys.exit(main())
