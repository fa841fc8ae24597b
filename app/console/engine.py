"""The engine for the console's browser tests: the built program on a loopback-only profile,
a page origin on loopback, and a bounded curl loop through the engine's HTTP proxy so the views
have traffic, connections and DNS records to show. Everything is stopped by PID."""

import http.server
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

from procs import die_with_parent, kill_group

LISTENING = re.compile(r"Listening: HTTP proxy on 127\.0\.0\.1:(\d+), SOCKS5 proxy on 127\.0\.0\.1:(\d+)")

# Names that only the profile's [Host] entries answer; nothing is asked of any resolver.
ORIGIN_NAME = "origin.veyra.test"
GROUP = "Exit"

PROFILE = """[General]
loglevel = info
interface = 127.0.0.1
port = 0
socks-interface = 127.0.0.1
socks-port = 0
dns-server = 127.0.0.1
external-http-controller = 127.0.0.1:{control}
http-api-web-dashboard = true

[Proxy]
Blocked = REJECT

[Proxy Group]
{group} = select, DIRECT, Blocked

[Rule]
DOMAIN-SUFFIX,veyra.test,{group}
FINAL,DIRECT

[Host]
{origin_name} = 127.0.0.1
{extra_hosts}
[URL Rewrite]
^http://old\\.veyra\\.test/ http://{origin_name}/ 302
{extra_rewrites}"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class _Origin(http.server.BaseHTTPRequestHandler):
    """Small pages, and /slow that trickles bytes so a connection stays open for a while."""
    protocol_version = "HTTP/1.1"
    stop = None

    def do_GET(self):
        if self.path.startswith("/slow"):
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(1024 * 60))
            self.end_headers()
            try:
                for _ in range(60):  # at most a minute per connection
                    if self.stop.is_set():
                        break
                    self.wfile.write(b"x" * 1024)
                    self.wfile.flush()
                    self.stop.wait(1.0)
            except OSError:
                pass
            self.close_connection = True
            return
        body = b"<html><body>veyra console test origin</body></html>" * 20
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Engine:
    """veyra on a temporary HOME; `base_url` is where the console is served.

    dev_server: path of scripts/console-dev.py to serve the console files of `worktree` from disk
    in front of the engine (while the engine in use does not embed them yet).
    extra_hosts / extra_rewrites: lines added to the profile's [Host] / [URL Rewrite].
    """

    def __init__(self, program, dev_server=None, worktree=None, extra_hosts="",
                 extra_rewrites="", workdir=None):
        self.program = program
        self.dev_server = dev_server
        self.worktree = worktree
        self.extra_hosts = extra_hosts
        self.extra_rewrites = extra_rewrites
        self._own_dir = workdir is None
        self.dir = workdir or tempfile.mkdtemp(prefix="veyra-console-")
        self.proc = None
        self.dev_proc = None
        self.origin = None
        self.origin_thread = None
        self.stop_event = threading.Event()
        self.traffic_thread = None
        self.curl_procs = set()
        self.curl_lock = threading.Lock()
        self.token = None
        self.http_port = self.socks_port = None

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()

    # -- start ---------------------------------------------------------------------------------

    def start(self, timeout=60.0):
        _Origin.stop = self.stop_event
        self.origin = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Origin)
        self.origin.daemon_threads = True
        self.origin_port = self.origin.server_address[1]
        self.origin_thread = threading.Thread(target=self.origin.serve_forever, daemon=True)
        self.origin_thread.start()

        self.control_port = free_port()
        profile = PROFILE.format(control=self.control_port, group=GROUP, origin_name=ORIGIN_NAME,
                                 extra_hosts=self.extra_hosts, extra_rewrites=self.extra_rewrites)
        self.profile_path = os.path.join(self.dir, "test.conf")
        with open(self.profile_path, "w", encoding="utf-8") as f:
            f.write(profile)
        env = dict(os.environ, HOME=self.dir, XDG_CONFIG_HOME=os.path.join(self.dir, "config"))
        for k in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                  "ALL_PROXY"):
            env.pop(k, None)
        self.log_path = os.path.join(self.dir, "veyra.log")
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen([self.program, "--profile", self.profile_path],
                                         stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                         env=env, start_new_session=True,
                                         preexec_fn=die_with_parent)
        deadline = time.monotonic() + timeout
        while True:
            m = LISTENING.search(self.output())
            if m:
                self.http_port, self.socks_port = int(m.group(1)), int(m.group(2))
                break
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("veyra did not start listening:\n" + self.output()[-4000:])
            time.sleep(0.05)
        while self.token is None:
            for root, _, files in os.walk(self.dir):
                if "control-token" in files:
                    with open(os.path.join(root, "control-token"), encoding="utf-8") as f:
                        self.token = f.read().strip() or None
                    # The token lies at the top of the share folder the debug view browses.
                    self.share_dir = root
            if self.token is None:
                if time.monotonic() > deadline:
                    raise RuntimeError("no control-token file under " + self.dir)
                time.sleep(0.05)
        self._wait_http("http://127.0.0.1:%d/version" % self.control_port, deadline)

        if self.dev_server:
            self.dev_port = free_port()
            with open(os.path.join(self.dir, "dev-server.log"), "wb") as log:
                self.dev_proc = subprocess.Popen(
                    ["/usr/bin/python3", self.dev_server, self.worktree, str(self.dev_port),
                     str(self.control_port)], stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                    start_new_session=True, preexec_fn=die_with_parent)
            self.base_url = "http://127.0.0.1:%d" % self.dev_port
            self._wait_http(self.base_url + "/version", deadline)
        else:
            self.base_url = "http://127.0.0.1:%d" % self.control_port

    def _wait_http(self, url, deadline):
        while True:
            try:
                with _opener().open(url, timeout=2) as r:
                    r.read()
                    return
            except urllib.error.HTTPError:
                return  # it answers
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError("nothing answers at " + url)
                time.sleep(0.1)

    def output(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    # -- traffic -------------------------------------------------------------------------------

    def curl(self, url, extra=(), max_time=10, wait=True):
        """curl through the engine's HTTP proxy; never through any other proxy."""
        args = ["curl", "-s", "-o", "/dev/null", "--max-time", str(max_time), "--noproxy", "",
                "-x", "http://127.0.0.1:%d" % self.http_port] + list(extra) + [url]
        p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True)
        with self.curl_lock:
            self.curl_procs.add(p)
        if not wait:
            return p
        try:
            p.wait(timeout=max_time + 5)
        except subprocess.TimeoutExpired:
            kill_group(p)
        with self.curl_lock:
            self.curl_procs.discard(p)
        return p.returncode

    def start_traffic(self, duration=300.0):
        """A loop of short requests plus one slow download at a time, for at most `duration`."""
        def loop():
            end = time.monotonic() + duration
            slow = None
            while not self.stop_event.is_set() and time.monotonic() < end:
                if slow is None or slow.poll() is not None:
                    if slow is not None:
                        with self.curl_lock:
                            self.curl_procs.discard(slow)
                    slow = self.curl("http://%s:%d/slow" % (ORIGIN_NAME, self.origin_port),
                                     extra=["--limit-rate", "4k"], max_time=65, wait=False)
                self.curl("http://%s:%d/page" % (ORIGIN_NAME, self.origin_port), max_time=5)
                self.curl("http://127.0.0.1:%d/direct" % self.origin_port, max_time=5)
                self.stop_event.wait(0.5)
        self.traffic_thread = threading.Thread(target=loop, daemon=True)
        self.traffic_thread.start()

    def raw_proxy_request(self, data, timeout=5.0):
        """Sends raw bytes to the HTTP proxy and returns what comes back (bounded)."""
        with socket.create_connection(("127.0.0.1", self.http_port), timeout=timeout) as s:
            s.sendall(data)
            out = b""
            try:
                while len(out) < 65536:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    out += chunk
            except socket.timeout:
                pass
            return out

    # -- control API ---------------------------------------------------------------------------

    def api(self, method, path, body=None, token=True, timeout=30):
        """The envelope's data of a control API call; raises on a failure status."""
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.control_port, path),
                                     method=method,
                                     data=None if body is None else json.dumps(body).encode())
        if token:
            req.add_header("Authorization", "Bearer " + self.token)
        if body is not None:
            req.add_header("Content-Type", "application/json")
        with _opener().open(req, timeout=timeout) as r:
            env = json.loads(r.read(16 * 1024 * 1024))
        if not env.get("ok"):
            raise RuntimeError("%s %s: %s" % (method, path, env))
        return env.get("data")

    # -- stop ----------------------------------------------------------------------------------

    def stop(self):
        self.stop_event.set()
        with self.curl_lock:
            procs = list(self.curl_procs)
            self.curl_procs.clear()
        for p in procs:
            kill_group(p, grace=5)
        if self.traffic_thread is not None:
            self.traffic_thread.join(15)
        kill_group(self.dev_proc)
        kill_group(self.proc, grace=30)
        if self.origin is not None:
            self.origin.shutdown()
            self.origin.server_close()
            self.origin = None
        if self._own_dir and os.environ.get("VEYRA_KEEP_TEST_DIR") is None:
            shutil.rmtree(self.dir, ignore_errors=True)


def _opener():
    return urllib.request.build_opener(urllib.request.ProxyHandler({}))


if __name__ == "__main__":
    # By hand: python3 engine.py PROGRAM [DEV_SERVER WORKTREE] -- prints the address and
    # token, keeps the engine with its traffic running until interrupted.
    e = Engine(sys.argv[1], *(sys.argv[2:4] if len(sys.argv) > 3 else ()))
    with e:
        e.start_traffic()
        print("%s/?token=%s" % (e.base_url, e.token), flush=True)
        try:
            while e.proc.poll() is None:
                time.sleep(1)
        except KeyboardInterrupt:
            pass
