#!/usr/bin/env python3
"""A small control-channel client for the channel's tests.

Frames are Base64 text of a compact JSON object, ended by the bytes
0xDB 0xBC. The server greets, asks for the password with code 2 after the
client's first packet, and answers a right password with code 1 (twice).

Usage:
  com_test_client.py ENDPOINT STEP...
  com_test_client.py ENDPOINT --idle N

ENDPOINT is unix:/path or tcp:host:port. Steps run in order:
  recv            read one frame and print its JSON on a line
  send:JSON       send the JSON object as one frame
  raw:HEX         send raw bytes
  close?          read until the server closes; print "closed" (or fail)
  sleep:SECONDS   wait without reading
  recvto:TEXT     read frames (printing each) until one whose JSON holds
                  TEXT; pushes arrive unasked, so their count is unknown
Every received packet is printed as one JSON line; a closed connection
prints "closed". --idle opens N connections that never send a byte and
prints how many the server greeted and how many it closed.
"""
import base64
import json
import selectors
import socket
import sys
import time

TERMINATOR = b"\xdb\xbc"
TIMEOUT = 90.0


def connect(endpoint):
    kind, _, rest = endpoint.partition(":")
    if kind == "unix":
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(rest)
    else:
        host, _, port = rest.rpartition(":")
        s = socket.create_connection((host.strip("[]"), int(port)))
    s.settimeout(TIMEOUT)
    return s


class Reader:
    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""
        self.closed = False

    def frame(self):
        while TERMINATOR not in self.buffer:
            try:
                chunk = self.sock.recv(65536)
            except (ConnectionResetError, socket.timeout):
                chunk = b""
            if not chunk:
                self.closed = True
                return None
            self.buffer += chunk
        body, _, self.buffer = self.buffer.partition(TERMINATOR)
        return json.loads(base64.b64decode(body, validate=True))


def encode(obj):
    text = json.dumps(obj, separators=(",", ":")).encode()
    return base64.b64encode(text) + TERMINATOR


def run(endpoint, steps):
    sock = connect(endpoint)
    reader = Reader(sock)
    for step in steps:
        if step == "recv":
            packet = reader.frame()
            if packet is None:
                print("closed", flush=True)
                return 0
            print(json.dumps(packet, sort_keys=True), flush=True)
        elif step.startswith("send:"):
            sock.sendall(encode(json.loads(step[5:])))
        elif step.startswith("raw:"):
            sock.sendall(bytes.fromhex(step[4:]))
        elif step.startswith("recvto:"):
            while True:
                packet = reader.frame()
                if packet is None:
                    print("closed", flush=True)
                    return 0
                line = json.dumps(packet, sort_keys=True)
                print(line, flush=True)
                if step[7:] in json.dumps(packet):
                    break
        elif step.startswith("sleep:"):
            time.sleep(float(step[6:]))
        elif step == "close?":
            while True:
                packet = reader.frame()
                if packet is None:
                    break
                print(json.dumps(packet, sort_keys=True), flush=True)
            print("closed", flush=True)
            return 0
        else:
            print("unknown step " + step, file=sys.stderr)
            return 2
    sock.close()
    return 0


def idle(endpoint, count):
    socks = [connect(endpoint) for _ in range(count)]
    print("connected %d" % count, flush=True)
    greeted = 0
    closed = 0
    selector = selectors.DefaultSelector()
    seen = {}
    for s in socks:
        selector.register(s, selectors.EVENT_READ)
    remaining = count
    while remaining:
        events = selector.select(TIMEOUT)
        if not events:
            break
        for key, _ in events:
            s = key.fileobj
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                chunk = b""
            if chunk:
                seen[s] = seen.get(s, b"") + chunk
                continue
            if TERMINATOR in seen.get(s, b""):
                greeted += 1
            closed += 1
            remaining -= 1
            selector.unregister(s)
            s.close()
    print("greeted %d closed %d" % (greeted, closed), flush=True)
    return 0


if __name__ == "__main__":
    if len(sys.argv) >= 4 and sys.argv[2] == "--idle":
        sys.exit(idle(sys.argv[1], int(sys.argv[3])))
    sys.exit(run(sys.argv[1], sys.argv[2:]))
