#!/usr/bin/env python3
"""gRPC peer of the engine's tests, on grpcio with a generic handler (no
protoc step). Service "SERVICE" serves "Tun" and "TunMulti": each call is
joined to a new TCP connection to 127.0.0.1:TARGET, request messages (raw
protobuf, every field 1 is a chunk) are written to it and what it sends
back returns as messages of one field 1 each. Service "FAIL" ends every call
with status 14 UNAVAILABLE and the message "bridge down".

usage: grpc_test_server.py PORT CERT_CHAIN KEY TARGET_PORT
Listens on 127.0.0.1 and ::1 with TLS; prints "ready" once serving."""

import socket
import sys
import threading
from concurrent import futures

import grpc


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def read_varint(b, pos):
    value = shift = 0
    while True:
        if pos >= len(b) or shift > 63:
            raise ValueError("bad varint")
        c = b[pos]
        pos += 1
        value |= (c & 0x7F) << shift
        if not c & 0x80:
            return value, pos
        shift += 7


def chunks(body):
    pos = 0
    while pos < len(body):
        key, pos = read_varint(body, pos)
        wire = key & 7
        if wire == 2:
            n, pos = read_varint(body, pos)
            if key >> 3 == 1:
                yield body[pos:pos + n]
            pos += n
        elif wire == 0:
            _, pos = read_varint(body, pos)
        elif wire == 1:
            pos += 8
        elif wire == 5:
            pos += 4
        else:
            raise ValueError("unsupported wire type")


def main():
    port, chain, key, target = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])

    def bridge(requests, context):
        upstream = socket.create_connection(("127.0.0.1", target))

        def up():
            try:
                for message in requests:
                    for chunk in chunks(message):
                        upstream.sendall(chunk)
            except Exception:
                pass
            finally:
                try:
                    upstream.shutdown(socket.SHUT_WR)
                except OSError:
                    pass

        threading.Thread(target=up, daemon=True).start()
        try:
            while True:
                data = upstream.recv(65536)
                if not data:
                    break
                yield b"\x0a" + varint(len(data)) + data
        finally:
            upstream.close()

    def fail(requests, context):
        context.abort(grpc.StatusCode.UNAVAILABLE, "bridge down")

    handler = grpc.stream_stream_rpc_method_handler
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=128))
    server.add_generic_rpc_handlers((
        grpc.method_handlers_generic_handler(
            "SERVICE", {"Tun": handler(bridge), "TunMulti": handler(bridge)}),
        grpc.method_handlers_generic_handler(
            "FAIL", {"Tun": handler(fail), "TunMulti": handler(fail)}),
    ))
    with open(key, "rb") as k, open(chain, "rb") as c:
        credentials = grpc.ssl_server_credentials([(k.read(), c.read())])
    server.add_secure_port("127.0.0.1:%d" % port, credentials)
    server.add_secure_port("[::1]:%d" % port, credentials)
    server.start()
    print("ready", flush=True)
    server.wait_for_termination()


if __name__ == "__main__":
    main()
