#!/usr/bin/env python3
"""A small client of ovlen-daemon, written from docs/protocol.md alone.

It connects to the daemon of a service over its local socket, says hello,
subscribes a few keys of one function type, prints the data the daemon
reports as it arrives, then cancels them and says goodbye.

    python3 ovlen_client.py [--service ID] [--type T] [--keys N] [--seconds S]

Needs python3-msgpack (Debian). Linux only: on Windows the daemon listens on
a named pipe instead.
"""

import argparse
import decimal
import os
import socket
import struct
import sys
import time

import msgpack

PROTOCOL_VERSION = 1
MAX_FRAME = 16 * 1024 * 1024
BATCHER_SERVICE = "{4F311F24-5ACA-4442-87FC-9331AC9E1F74}"

# VARTYPEs and the ext codes that carry the types msgpack has no exact form for.
VT_I4, VT_BOOL, VT_VARIANT, VT_UI8 = 3, 11, 12, 21
EXT_NULL, EXT_ERROR, EXT_UI4, EXT_UI8, EXT_I8, EXT_DATE, EXT_UTF16 = 1, 2, 3, 4, 5, 6, 7
EXT_I1, EXT_UI1, EXT_I2, EXT_UI2, EXT_INT, EXT_UINT, EXT_CY, EXT_DECIMAL, EXT_R4 = range(8, 17)
# The fixed-size integer and float exts: their struct format (big-endian).
EXT_FORMATS = {EXT_ERROR: ">i", EXT_UI4: ">I", EXT_UI8: ">Q", EXT_I8: ">q", EXT_DATE: ">d",
               EXT_I1: ">b", EXT_UI1: ">B", EXT_I2: ">h", EXT_UI2: ">H", EXT_INT: ">i", EXT_UINT: ">I",
               EXT_R4: ">f"}


# --- values ----------------------------------------------------------------

def ui8(value):
    return msgpack.ExtType(EXT_UI8, struct.pack(">Q", value))


def array(element_vt, bounds, elements):
    """A SAFEARRAY: element type, [lbound, count] per dimension (dimension 1
    first), elements in memory order (the first index varies fastest)."""
    return [element_vt, [[lower, count] for lower, count in bounds], elements]


def table(rows, columns_of_row):
    """A batch: dimension 1 runs over the rows, dimension 2 over the columns,
    so in memory the rows of one column sit side by side."""
    columns = len(columns_of_row(rows[0]))
    cells = [None] * (len(rows) * columns)
    for r, row in enumerate(rows):
        for c, cell in enumerate(columns_of_row(row)):
            cells[r + len(rows) * c] = cell
    return array(VT_VARIANT, [(0, len(rows)), (0, columns)], cells)


def decode(value):
    """msgpack value -> Python value (ext types unpacked, arrays as dicts)."""
    if isinstance(value, msgpack.ExtType):
        if value.code == EXT_NULL:
            return None
        if value.code in EXT_FORMATS:
            return struct.unpack(EXT_FORMATS[value.code], value.data)[0]
        if value.code == EXT_CY:
            # A currency: its 64-bit integer counts ten-thousandths.
            return decimal.Decimal(struct.unpack(">q", value.data)[0]).scaleb(-4)
        if value.code == EXT_DECIMAL:
            # Two reserved zero bytes, scale, sign, then the 96-bit integer.
            _, scale, sign, hi, lo = struct.unpack(">HBBIQ", value.data)
            if scale > 28 or sign not in (0, 0x80):
                raise ValueError("invalid DECIMAL")
            return decimal.Decimal((1 if sign else 0, tuple(int(d) for d in str(hi << 64 | lo)), -scale))
        if value.code == EXT_UTF16:
            return value.data.decode("utf-16-be", errors="surrogatepass")
        raise ValueError("unknown ext type %d" % value.code)
    if isinstance(value, list):
        vt, bounds, elements = value
        return {"vt": vt, "bounds": bounds, "elements": [decode(e) for e in elements]}
    return value


# --- the connection ----------------------------------------------------------

def endpoint(service):
    runtime = os.environ.get("XDG_RUNTIME_DIR")
    if runtime and os.path.isabs(runtime) and os.path.isdir(runtime):
        directory = os.path.join(runtime, "ovlen")
    else:
        tmp = os.environ.get("TMPDIR")
        base = tmp if tmp and os.path.isabs(tmp) else "/tmp"
        directory = os.path.join(base, "ovlen-%d" % os.geteuid())
    info = os.lstat(directory)
    # The same checks as the library's: ours, a directory, nobody else's.
    if not os.path.stat.S_ISDIR(info.st_mode) or info.st_uid != os.geteuid() or info.st_mode & 0o777 != 0o700:
        raise SystemExit("%s is not a private directory of this user" % directory)
    return os.path.join(directory, service + ".sock")


class Connection:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        creds = self.sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
        _, uid, _ = struct.unpack("3i", creds)
        if uid != os.geteuid():
            raise SystemExit("the daemon runs as uid %d, not as us" % uid)
        self.unpacker_buffer = b""
        self.next_id = 0

    def send(self, message):
        body = msgpack.packb(message, use_bin_type=True, strict_types=True)
        self.sock.sendall(struct.pack(">I", len(body)) + body)

    def receive(self, timeout):
        """The next message, or None when nothing came within `timeout`."""
        self.sock.settimeout(timeout)
        while True:
            if len(self.unpacker_buffer) >= 4:
                (length,) = struct.unpack(">I", self.unpacker_buffer[:4])
                if length == 0 or length > MAX_FRAME:
                    raise SystemExit("bad frame length %d" % length)
                if len(self.unpacker_buffer) >= 4 + length:
                    body = self.unpacker_buffer[4:4 + length]
                    self.unpacker_buffer = self.unpacker_buffer[4 + length:]
                    return msgpack.unpackb(body, raw=False, strict_map_key=False)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return None
            if not chunk:
                raise SystemExit("the daemon closed the connection")
            self.unpacker_buffer += chunk

    def request(self, method, params, on_notification):
        self.next_id += 1
        msgid = self.next_id
        self.send([0, msgid, method, params])
        while True:
            message = self.receive(10.0)
            if message is None:
                raise SystemExit("no answer to %s" % method)
            if message[0] == 1 and message[1] == msgid:
                if message[2] is not None:
                    raise SystemExit("%s failed: %r" % (method, message[2]))
                return message[3]
            if message[0] == 2:
                on_notification(message)

    def notify(self, method, params):
        self.send([2, method, params])


# --- the client --------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--service", default=BATCHER_SERVICE)
    parser.add_argument("--type", type=int, default=3, help="function type, 1..15")
    parser.add_argument("--keys", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=2.0)
    args = parser.parse_args()

    connection = Connection(endpoint(args.service))
    hello = connection.request("hello", [{"version": PROTOCOL_VERSION, "service": args.service,
                                          "pid": os.getpid()}], lambda m: None)
    print("connected to %s (protocol %d, heartbeat %d ms)" % (hello["daemon"], hello["version"],
                                                              hello["heartbeat_ms"]))

    # Keys as the function batcher composes them: type, process, identifier.
    pid_field = os.getpid() & 0x0FFFFFFF
    keys = [((args.type << 28 | pid_field) << 32) | (100 + i) for i in range(args.keys)]
    subscriptions = table(keys, lambda key: [args.type, ui8(key), "field=last"])
    connection.notify("send", ["GetData", subscriptions])

    received = 0

    def fetch(function_type):
        nonlocal received
        envelope = array(VT_VARIANT, [(0, 2)], [function_type, 0])
        hresult, reply = connection.request("call", ["GetUpdatedData", envelope], on_notification)
        if hresult != 0 or reply is None:
            return
        data = decode(reply)
        (_, columns), (_, entries) = data["bounds"]
        cells = data["elements"]
        for e in range(entries):
            key, value, sequence, micros = cells[e * columns:e * columns + 4]
            print("key %#x id %d = %.4f (update %d)" % (key, key & 0xFFFFFFFF, value, sequence))
            received += 1

    pending = []

    def on_notification(message):
        _, method, params = message
        if method == "callback" and params[1] in ("DataReady", "DataReady2"):
            pending.append(params[2])
        elif method in ("daemon_quit", "agent_failed", "agent_initialized"):
            print("event:", method)
        elif method == "bye":
            raise SystemExit("the daemon said goodbye: %s" % params[0])

    end = time.monotonic() + args.seconds
    while time.monotonic() < end:
        message = connection.receive(max(0.0, end - time.monotonic()))
        if message is not None and message[0] == 2:
            on_notification(message)
        while pending:
            fetch(pending.pop(0))

    cancellations = table(keys, lambda key: [ui8(key), True])
    connection.notify("send", ["CancelTopics", cancellations])
    connection.notify("bye", ["done"])
    connection.sock.close()
    print("%d entries received; cancelled %d keys" % (received, len(keys)))
    return 0 if received > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
