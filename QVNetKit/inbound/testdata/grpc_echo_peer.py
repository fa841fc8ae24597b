"""gRPC peers of the interception tests, on raw bytes (no generated code).

    grpc_echo_peer.py server PORT_FILE
        An echo service "veyra.test.Echo" on 127.0.0.1 (plaintext), a port of
        the system's choosing written to PORT_FILE once it serves:
          Unary    answers b"echo:" + the request, with the trailing
                   metadata x-echo-trailer: unary
          Split    answers the request as messages of 3 bytes each
          Chat     answers each request message with b"re:" + it, as it comes
          Big      answers N messages of 100 KiB (N: the request, decimal),
                   message i filled with the byte i % 251, with the trailing
                   metadata x-echo-trailer: big
          Refuse   aborts with PERMISSION_DENIED and details "refused: 100% on
                   purpose"
        It runs until it is stopped by its PID.

    grpc_echo_peer.py client PROXY_PORT TARGET ROOTS_PEM [CALL,...]
        Calls each method (or only the calls named) through the HTTP CONNECT proxy on 127.0.0.1:
        PROXY_PORT (gRPC resolves only the proxy's address; the target's name
        goes to the proxy in the CONNECT), over TLS trusting only ROOTS_PEM
        (Chat twice: all requests at once, then as "pingpong", each request
        sent only once the answer to the one before came), and prints one
        line per call, fields separated by tabs:
          NAME  status=CODE  details=TEXT  reply=...  metadata=...  trailer=...
        Every call has a deadline; exit status 0 when the client ran at all.
"""

import os
import sys
import threading

import grpc

SERVICE = "veyra.test.Echo"
CHUNK = 100 * 1024
REFUSAL = "refused: 100% on purpose"


def identity(data):
    return data


def serve(port_file):
    from concurrent import futures

    def unary(request, context):
        context.set_trailing_metadata((("x-echo-trailer", "unary"),))
        return b"echo:" + request

    def split(request, context):
        for at in range(0, len(request), 3):
            yield request[at:at + 3]

    def chat(requests, context):
        for message in requests:
            yield b"re:" + message

    def big(request, context):
        count = int(request.decode())
        context.set_trailing_metadata((("x-echo-trailer", "big"),))
        for i in range(count):
            yield bytes([i % 251]) * CHUNK

    def refuse(request, context):
        context.abort(grpc.StatusCode.PERMISSION_DENIED, REFUSAL)

    handlers = {
        "Unary": grpc.unary_unary_rpc_method_handler(unary, identity, identity),
        "Split": grpc.unary_stream_rpc_method_handler(split, identity, identity),
        "Chat": grpc.stream_stream_rpc_method_handler(chat, identity, identity),
        "Big": grpc.unary_stream_rpc_method_handler(big, identity, identity),
        "Refuse": grpc.unary_unary_rpc_method_handler(refuse, identity, identity),
    }
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=8))
    server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(SERVICE, handlers),))
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    with open(port_file + ".tmp", "w") as f:
        f.write("%d\n" % port)
    os.rename(port_file + ".tmp", port_file)
    server.wait_for_termination()


def metadata_text(pairs):
    return ",".join("%s:%s" % (k, v) for k, v in (pairs or ()) if not k.startswith("grpc-"))


def call_line(name, fn):
    try:
        fields = fn()
        fields.setdefault("status", "OK")
    except grpc.RpcError as e:
        fields = {"status": e.code().name, "details": e.details()}
    print("\t".join([name] + ["%s=%s" % kv for kv in sorted(fields.items())]), flush=True)


def client(proxy_port, target, roots_pem, only):
    with open(roots_pem, "rb") as f:
        roots = f.read()
    options = [("grpc.http_proxy", "http://127.0.0.1:%d" % proxy_port),
               ("grpc.enable_retries", 0),
               ("grpc.max_receive_message_length", 4 * 1024 * 1024)]
    channel = grpc.secure_channel(target, grpc.ssl_channel_credentials(root_certificates=roots),
                                  options=options)
    path = "/%s/" % SERVICE
    unary = channel.unary_unary(path + "Unary")
    split = channel.unary_stream(path + "Split")
    chat = channel.stream_stream(path + "Chat")
    big = channel.unary_stream(path + "Big")
    refuse = channel.unary_unary(path + "Refuse")

    def do_unary():
        reply, call = unary.with_call(b"hello through the middle", timeout=15)
        return {"reply": reply.decode(), "metadata": metadata_text(call.initial_metadata()),
                "trailer": metadata_text(call.trailing_metadata())}

    def do_split():
        call = split(b"abcdefghijklmnopq", timeout=15)
        parts = [m.decode() for m in call]
        return {"reply": "|".join(parts), "metadata": metadata_text(call.initial_metadata())}

    def do_chat():
        call = chat(iter([b"one", b"two", b"three"]), timeout=15)
        return {"reply": "|".join(m.decode() for m in call)}

    def do_pingpong():
        # Each message is sent only after the answer to the one before has
        # come back: a middle that held a stream's body until its end would
        # never let this finish.
        ready = threading.Condition()
        done = [False]

        def requests():
            for n in range(4):
                with ready:
                    ready.wait_for(lambda: len(got) >= n or done[0], timeout=15)
                    if done[0]:
                        return
                yield ("ping%d" % n).encode()

        got = []
        call = chat(requests(), timeout=15)
        try:
            for m in call:
                with ready:
                    got.append(m.decode())
                    ready.notify_all()
        finally:
            with ready:
                done[0] = True
                ready.notify_all()
        return {"reply": "|".join(got)}

    def do_big():
        count = 64
        call = big(str(count).encode(), timeout=45)
        received = 0
        intact = True
        for i, m in enumerate(call):
            received += len(m)
            intact = intact and m == bytes([i % 251]) * CHUNK
        return {"bytes": str(received), "intact": "yes" if intact else "no",
                "trailer": metadata_text(call.trailing_metadata())}

    def do_refuse():
        refuse(b"x", timeout=15)
        return {"status": "OK-unexpected"}

    for name, fn in (("unary", do_unary), ("split", do_split), ("chat", do_chat),
                     ("pingpong", do_pingpong), ("refuse", do_refuse), ("big", do_big)):
        if not only or name in only:
            call_line(name, fn)
    channel.close()


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "server":
        serve(sys.argv[2])
    elif len(sys.argv) in (5, 6) and sys.argv[1] == "client":
        client(int(sys.argv[2]), sys.argv[3], sys.argv[4],
               sys.argv[5].split(",") if len(sys.argv) == 6 else [])
    else:
        sys.exit(__doc__)
