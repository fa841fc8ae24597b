"""mitmdump addon of bench/mitm_bench.sh: the benchmark's origin name is
served on loopback, and no other name is ever looked up.

mitmdump resolves the host of a CONNECT itself (the system resolver); the
benchmark may not ask it. The server_connect hook runs before mitmdump opens
the upstream connection, so pointing the address at 127.0.0.1 there keeps
the name as the TLS server name (and for verifying the origin's certificate)
while the connection goes to the loopback origin. Any other name is refused.

    MITM_BENCH_HOST   the origin's name (www.test.local)
"""

import os

HOST = os.environ.get("MITM_BENCH_HOST", "www.test.local")


class LoopbackOrigin:
    def server_connect(self, data):
        host, port = data.server.address
        if host == HOST:
            data.server.address = ("127.0.0.1", port)
        elif host not in ("127.0.0.1", "::1"):
            data.server.error = "mitm_bench_addon: %s is not the benchmark's origin" % host


addons = [LoopbackOrigin()]
