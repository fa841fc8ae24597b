"""What the action and debug-view tests need beyond the engine harness and the DevTools client:
the program's path from the command line, a small DNS responder on loopback, a page logged in
with the token, the toasts the page showed, clicks on buttons found by their text, downloads
waited for, and the control API called the way a user's script calls it."""

import json
import os
import socket
import struct
import sys
import threading
import time
import urllib.error
import urllib.request

import engine as harness
from cdp import Browser

# Every name under this suffix that the profile's [Host] does not map is answered with
# 127.0.0.1 by the responder below; anything else is refused, so nothing reaches a real resolver.
DNS_SUFFIX = ".veyra.test"


def program_from_argv():
    """Takes "--veyra PATH" out of sys.argv (unittest sees the rest)."""
    args = sys.argv[1:]
    program = os.environ.get("VEYRA_PROGRAM")
    rest = []
    i = 0
    while i < len(args):
        if args[i] == "--veyra" and i + 1 < len(args):
            program = args[i + 1]
            i += 2
            continue
        rest.append(args[i])
        i += 1
    sys.argv[1:] = rest
    if not program or not os.access(program, os.X_OK):
        sys.exit("usage: %s --veyra PATH_OF_VEYRA [unittest args]" % sys.argv[0])
    return os.path.abspath(program)


class DNSResponder:
    """Answers A queries for names under DNS_SUFFIX with 127.0.0.1 (TTL 300), REFUSED otherwise."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.names = []
        self.stop_event = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stop_event.is_set():
            try:
                data, peer = self.sock.recvfrom(1500)
            except socket.timeout:
                continue
            except OSError:
                return
            answer = self._answer(data)
            if answer:
                try:
                    self.sock.sendto(answer, peer)
                except OSError:
                    pass

    def _answer(self, data):
        if len(data) < 12:
            return None
        qid, _, qdcount = struct.unpack("!HHH", data[:6])
        if qdcount != 1:
            return None
        labels, at = [], 12
        while at < len(data) and data[at] != 0:
            n = data[at]
            if n > 63 or at + 1 + n > len(data):
                return None
            labels.append(data[at + 1:at + 1 + n].decode("ascii", "replace"))
            at += 1 + n
        at += 1
        if at + 4 > len(data):
            return None
        qtype, _ = struct.unpack("!HH", data[at:at + 4])
        question = data[12:at + 4]
        name = ".".join(labels).lower()
        self.names.append(name)
        if not ("." + name).endswith(DNS_SUFFIX):
            return struct.pack("!HHHHHH", qid, 0x8185, 1, 0, 0, 0) + question  # REFUSED
        if qtype != 1:
            return struct.pack("!HHHHHH", qid, 0x8180, 1, 0, 0, 0) + question  # no data
        record = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 300, 4) + socket.inet_aton("127.0.0.1")
        return struct.pack("!HHHHHH", qid, 0x8180, 1, 1, 0, 0) + question + record

    def close(self):
        self.stop_event.set()
        self.thread.join(5)
        self.sock.close()


def make_engine(program, workdir):
    """The harness's engine; with VEYRA_CONSOLE_DEV=DEV_SERVER:TREE the console files of TREE are
    served from disk in front of it (for trying console changes without a rebuild)."""
    dev = os.environ.get("VEYRA_CONSOLE_DEV")
    os.makedirs(workdir)
    if dev:
        server, _, tree = dev.partition(":")
        return harness.Engine(program, dev_server=server, worktree=tree, workdir=workdir)
    return harness.Engine(program, workdir=workdir)


def use_dns_server(port):
    """Points the harness's profile at the responder (the profile names 127.0.0.1 on port 53)."""
    line = "dns-server = 127.0.0.1\n"
    if line not in harness.PROFILE:
        raise RuntimeError("the harness profile no longer holds %r" % line)
    harness.PROFILE = harness.PROFILE.replace(line, "dns-server = 127.0.0.1:%d\n" % port)


# -- the control API as a script calls it ----------------------------------------------------

def api_call(eng, method, path, body=None):
    """(status, envelope) of one call with the token; failure statuses are answers too."""
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (eng.control_port, path),
                                 method=method,
                                 data=None if body is None else json.dumps(body).encode())
    req.add_header("Authorization", "Bearer " + eng.token)
    if body is not None:
        req.add_header("Content-Type", "application/json")
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(req, timeout=30) as r:
            return r.status, json.loads(r.read(16 * 1024 * 1024))
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read(1024 * 1024) or b"null")


def wait_for(predicate, timeout, what, interval=0.2):
    """Polls a Python predicate until it returns something truthy (bounded)."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError("%s not seen within %.0f s" % (what, timeout))
        time.sleep(interval)


# -- the page ---------------------------------------------------------------------------------

# Installed before any page script runs: every toast the page shows is kept, so a test reads it
# after the toast has faded.
TOAST_RECORDER = """
window.__toasts = [];
new MutationObserver((records) => {
  for (const r of records) for (const n of r.addedNodes) {
    if (n.nodeType === 1 && n.classList.contains('toast'))
      window.__toasts.push({text: n.textContent, error: n.classList.contains('error')});
  }
}).observe(document, {childList: true, subtree: true});
"""


class Console:
    """A browser with the console open and logged in through the token in the address."""

    def __init__(self, eng, download_dir):
        self.eng = eng
        self.browser = Browser()
        self.browser.start()
        self.page = self.browser.page
        self.page.send("Page.addScriptToEvaluateOnNewDocument", {"source": TOAST_RECORDER})
        self.download_dir = download_dir
        self.browser.set_download_dir(download_dir)
        self._marks = 0

    def close(self):
        self.browser.close()

    def open(self, path="/", view="overview"):
        self.page.navigate("%s%s?token=%s" % (self.eng.base_url, path, self.eng.token))
        self.wait_view(view)

    def wait_view(self, view, timeout=20):
        self.page.wait_until(
            "document.querySelector('#content .view[data-view=%s]') !== null" % view, timeout,
            message="view " + view)

    def show(self, view):
        self.page.click("#nav button[data-view=%s]" % view)
        self.wait_view(view)

    def toasts(self):
        return self.page.evaluate("window.__toasts || []")

    def wait_toast(self, text, error=None, timeout=20, start=0):
        """The first toast from index `start` on whose text is `text` (or satisfies it when a
        callable), checked for its style when `error` is given."""
        def seen():
            for t in self.toasts()[start:]:
                if (text(t["text"]) if callable(text) else t["text"] == text):
                    return t
            return None
        toast = wait_for(seen, timeout, "toast %r (toasts: %r)" % (text, self.toasts()))
        if error is not None:
            assert toast["error"] == error, "toast %r has the wrong style" % toast
        return toast

    def toast_mark(self):
        return len(self.toasts())

    def mark(self, js_finder, timeout=10):
        """Tags the element a JS expression finds (null until found) and returns its selector."""
        self._marks += 1
        tag = "a%d" % self._marks
        self.page.wait_until(
            "(() => { const e = (%s); if (!e) return false; e.dataset.acts = %s; return true; })()"
            % (js_finder, json.dumps(tag)), timeout, message="element " + js_finder)
        return "[data-acts=%s]" % tag

    @staticmethod
    def button_finder(text, scope="#content"):
        return ("Array.from(document.querySelectorAll(%s)).flatMap((s) =>"
                " Array.from(s.querySelectorAll('button')))"
                ".find((b) => b.textContent.trim() === %s) || null"
                % (json.dumps(scope), json.dumps(text)))

    def button(self, text, scope="#content"):
        """Selector of the first button under `scope` whose text is `text`."""
        return self.mark(self.button_finder(text, scope))

    def click_js(self, js_finder, timeout=10):
        """A real mouse click on the element a JS expression finds, found and measured in one
        step, so a live view drawing itself again in between cannot leave a stale mark."""
        box = self.page.wait_until(
            "(() => { const e = (%s); if (!e) return null;"
            " e.scrollIntoView({block: 'center', inline: 'center'});"
            " const r = e.getBoundingClientRect();"
            " if (r.width === 0 || r.height === 0) return null;"
            " return {x: r.left + r.width / 2, y: r.top + r.height / 2}; })()" % js_finder,
            timeout, message="visible " + js_finder)
        for kind in ("mouseMoved", "mousePressed", "mouseReleased"):
            params = {"type": kind, "x": box["x"], "y": box["y"]}
            if kind != "mouseMoved":
                params.update(button="left", clickCount=1)
            self.page.send("Input.dispatchMouseEvent", params)

    def click_button(self, text, scope="#content"):
        self.click_js(self.button_finder(text, scope))

    def wait_download(self, before, timeout=60):
        """(saved path, name the page gave it) of the next download that completed after
        `before` (a set of download ids); the browser saves each under its id."""
        def done():
            with self.page.lock:
                for guid, d in self.page.downloads.items():
                    if guid not in before and d.get("state") == "completed":
                        return guid, d
                    if guid not in before and d.get("state") == "canceled":
                        raise AssertionError("download canceled: %r" % d)
            return None
        guid, d = wait_for(done, timeout, "a completed download")
        return os.path.join(self.download_dir, guid), d["name"]

    def problems(self, allow=()):
        return self.page.problems(allow=list(allow))

    def download_guids(self):
        with self.page.lock:
            return set(self.page.downloads)
