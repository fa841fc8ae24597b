#!/usr/bin/env python3
"""Loopback peer of the relay's many-connection test and benchmark.

One process holds both ends the engine relays between: an echo server, and
the clients that connect to the engine's listener. So the engine's process
holds only its own descriptors and memory. Driven line by line on stdin:

  (start)            -> "echo <port>"      the echo server's port
  connect <port> <n> -> "ready <n>"        n clients connected to <port>, each
                                           has had "ping" echoed through it
                     -> "failed <n> <why>" when that did not happen in time
  close              -> "closed"           every client closed
  EOF                -> exit
"""

import resource
import selectors
import socket
import sys
import time

MAX_CONNECTING = 256
CONNECT_DEADLINE = 300.0


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    sel = selectors.DefaultSelector()
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(4096)
    server.setblocking(False)
    sel.register(server, selectors.EVENT_READ, ("accept", None))
    print("echo", server.getsockname()[1], flush=True)

    clients = []
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "connect":
            port, count = int(words[1]), int(words[2])
            ok, why = connect_all(sel, port, count, clients)
            if ok:
                print("ready", count, flush=True)
            else:
                print("failed", count, why, flush=True)
        elif words[0] == "close":
            for client in clients:
                try:
                    sel.unregister(client)
                except (KeyError, ValueError):
                    pass
                client.close()
            clients.clear()
            # Let the echo side see the ends too.
            pump(sel, 0.2)
            print("closed", flush=True)


def pump(sel, timeout, on_client=None):
    for key, _ in sel.select(timeout):
        kind, state = key.data
        sock = key.fileobj
        if kind == "accept":
            while True:
                try:
                    conn, _ = sock.accept()
                except BlockingIOError:
                    break
                conn.setblocking(False)
                sel.register(conn, selectors.EVENT_READ, ("echo", None))
        elif kind == "echo":
            try:
                data = sock.recv(65536)
            except ConnectionError:
                data = b""
            if data:
                sock.sendall(data)
            else:
                sel.unregister(sock)
                sock.close()
        elif on_client:
            on_client(key, sock, state)


def connect_all(sel, port, count, clients):
    pending = count
    connecting = 0
    done = 0
    deadline = time.monotonic() + CONNECT_DEADLINE

    def on_client(key, sock, state):
        nonlocal connecting, done
        if state["phase"] == "connecting":
            error = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if error:
                raise ConnectionError(error)
            sock.send(b"ping")
            state["phase"] = "waiting"
            sel.modify(sock, selectors.EVENT_READ, key.data)
        else:
            state["got"] += sock.recv(16)
            if state["got"] == b"ping":
                sel.unregister(sock)
                connecting -= 1
                done += 1

    try:
        while done < count:
            while pending > 0 and connecting < MAX_CONNECTING:
                sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                sock.setblocking(False)
                sock.connect_ex(("127.0.0.1", port))
                clients.append(sock)
                sel.register(sock, selectors.EVENT_WRITE,
                             ("client", {"phase": "connecting", "got": b""}))
                pending -= 1
                connecting += 1
            pump(sel, 0.5, on_client)
            if time.monotonic() > deadline:
                return False, "timeout"
    except OSError as error:
        return False, str(error).replace(" ", "_")
    return True, ""


if __name__ == "__main__":
    main()
