#!/usr/bin/env python3
"""HTTP/2 peer of the engine's tests for what no gRPC server sends on
demand: over TLS with ALPN "h2" on 127.0.0.1, every request is answered
with RST_STREAM CANCEL (8), or, for a path starting "/status/", with the
response status 503 and no body.

usage: h2_reset_server.py PORT CERT_CHAIN KEY; prints "ready" once serving."""

import socket
import ssl
import sys
import threading

import h2.config
import h2.connection
import h2.events


def serve(conn):
    h2conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
    h2conn.initiate_connection()
    conn.sendall(h2conn.data_to_send())
    try:
        while True:
            data = conn.recv(65536)
            if not data:
                return
            for event in h2conn.receive_data(data):
                if isinstance(event, h2.events.RequestReceived):
                    path = dict(event.headers).get(b":path", b"")
                    if path.startswith(b"/status/"):
                        h2conn.send_headers(event.stream_id, [(":status", "503")], end_stream=True)
                    else:
                        h2conn.reset_stream(event.stream_id, 8)
                elif isinstance(event, h2.events.DataReceived):
                    h2conn.acknowledge_received_data(event.flow_controlled_length,
                                                     event.stream_id)
            conn.sendall(h2conn.data_to_send())
    except Exception:
        return
    finally:
        conn.close()


def main():
    port, chain, key = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(chain, key)
    context.set_alpn_protocols(["h2"])
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(16)
    print("ready", flush=True)
    while True:
        raw, _ = listener.accept()
        try:
            conn = context.wrap_socket(raw, server_side=True)
        except Exception:
            raw.close()
            continue
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
