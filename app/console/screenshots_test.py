#!/usr/bin/python3
"""Screenshots of the web console's views compared with the approved pictures in screens/.

Every view (the nine of the sidebar, the connection history and the debug view) is shot at
1280x800 in English, Arabic (right to left) and Japanese (CJK) and compared with ImageMagick's
`compare -metric AE` under a small fuzz. On a mismatch the new picture and the difference image
stay in the test's folder, named in the failure message.

    screenshots_test.py --veyra build/test/app/veyra            compare
    screenshots_test.py --veyra build/test/app/veyra --approve  write screens/*.png from this run

The pictures must not depend on the run, so the test re-runs itself, as root, in namespaces of
its own (util-linux unshare): a network namespace, where the engine, the page origin and Chromium
get fixed ports on a loopback nobody else uses; a mount namespace with a private tmpfs at a fixed
path for the engine's home, so every path it shows is the same, and a hosts file of its own; and
a PID namespace, so nothing it started outlives it even when CTest kills it at its timeout. The
traffic is a fixed set of requests made before the first picture, no loop. What still changes
from run to run (times, durations, byte counts, ids, memory, the traffic chart, log lines) is
marked by the console as `.num` or is a log line; the test stops the page's timers, replaces
those texts with a fixed placeholder and paints them over with a grey box before each shot, and
shows the engine's random run folder under a fixed name. Without root the test is skipped
(exit status 77).
"""

import argparse
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from procs import kill_group  # noqa: E402  (after the path is set)

SCREENS = os.path.join(HERE, "screens")

# Inside the test's own namespaces these are free by construction and show the same every run.
ROOT = "/run/veyra-console-shots"
ORIGIN_PORT = 18000
HTTP_PORT = 18080
SOCKS_PORT = 18081
CONTROL_PORT = 18090
ORIGIN_NAME = "origin.veyra.test"
NAMESPACE_MARK = "VEYRA_SHOTS_IN_NAMESPACE"
SKIPPED = 77  # CTest's SKIP_RETURN_CODE for this test

# A small fuzz absorbs anti-aliasing noise only; a missing column, another language or a moved
# panel changes thousands of pixels.
FUZZ = "2%"
ALLOWED_PIXELS = 25

PROFILE = """[General]
loglevel = info
interface = 127.0.0.1
port = {http}
socks-interface = 127.0.0.1
socks-port = {socks}
dns-server = 127.0.0.1
external-http-controller = 127.0.0.1:{control}
http-api-web-dashboard = true

[Proxy]
Blocked = REJECT

[Proxy Group]
Exit = select, DIRECT, Blocked

[Rule]
DOMAIN-SUFFIX,veyra.test,Exit
DOMAIN,blocked.example,REJECT
FINAL,DIRECT

[Host]
{origin} = 127.0.0.1

[URL Rewrite]
^http://old\\.veyra\\.test/ http://{origin}:{origin_port}/ 302
""".format(http=HTTP_PORT, socks=SOCKS_PORT, control=CONTROL_PORT, origin=ORIGIN_NAME,
           origin_port=ORIGIN_PORT)

# Paints over what changes between runs, once NORMALISE_JS has given it fixed texts; a chart
# keeps its box and hides its drawing. No transition or caret may be caught half-way.
MASK_CSS = """
.num, .log-time, .log-message, .shot-lines {
  color: transparent !important; background: #8a8a8a !important;
  text-shadow: none !important; border-color: transparent !important;
}
.num *, .log-message * { visibility: hidden !important; }
*, *::before, *::after {
  transition: none !important; animation: none !important; caret-color: transparent !important;
}
"""

# Runs before the console's script: the page's timers can be held while a picture is taken,
# so no refresh redraws the view between normalising it and capturing it.
FREEZE_JS = """
(() => {
  const setI = window.setInterval.bind(window), setT = window.setTimeout.bind(window);
  window.__shotFrozen = false;
  window.__shotHeld = [];
  window.setInterval = (fn, ms, ...args) => setI(() => {
    if (!window.__shotFrozen && typeof fn === "function") fn(...args);
  }, ms);
  window.setTimeout = (fn, ms, ...args) => setT(() => {
    if (typeof fn !== "function") return;
    if (window.__shotFrozen) window.__shotHeld.push(() => fn(...args));
    else fn(...args);
  }, ms);
  window.__shotThaw = () => {
    window.__shotFrozen = false;
    const held = window.__shotHeld.splice(0);
    for (const fn of held) setT(fn, 0);
  };
})();
"""

# Replaces every live text by one placeholder, so widths do not follow the values, and each line
# of the debug log viewer by one word, keeping their count; swaps the engine's made-up names for
# fixed ones; puts log lines in the order of their level and section (the engine's threads log
# their start lines in either order; the messages are hidden anyway); and marks the drawn view
# so that a later redraw is noticed.
NORMALISE_JS = """
((replacements) => {
  const view = document.querySelector("#content > .view");
  if (!view) return false;
  for (const el of document.querySelectorAll(".num, .log-time, .log-message")) {
    if (el.parentElement && el.parentElement.closest(".num")) continue;
    if (el.querySelector("svg, canvas, table, div")) continue;
    el.textContent = el.classList.contains("log-message") ? "message" : "0000";
  }
  if (view.dataset.view === "debug") {
    for (const pre of view.querySelectorAll("pre")) {
      pre.textContent = pre.textContent.split("\\n").map(() => "line").join("\\n");
      pre.classList.add("shot-lines");
    }
  }
  const walker = document.createTreeWalker(view, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    for (const [from, to] of replacements) {
      if (from && n.nodeValue.includes(from)) n.nodeValue = n.nodeValue.split(from).join(to);
    }
  }
  for (const area of new Set([...view.querySelectorAll(".log-line")].map((l) => l.parentNode))) {
    const lines = [...area.children].filter((l) => l.classList.contains("log-line"));
    const key = (l) => l.innerText;
    lines.sort((a, b) => (key(a) < key(b) ? -1 : key(a) > key(b) ? 1 : 0));
    area.append(...lines);
    area.scrollTop = 0;
  }
  if (document.activeElement && document.activeElement !== document.body) {
    document.activeElement.blur();
  }
  view.dataset.shot = "normalised";
  return true;
})(%s)
"""

STILL_NORMALISED_JS = """
(() => {
  const view = document.querySelector("#content > .view");
  return !!view && view.dataset.shot === "normalised";
})()
"""


def _view_ready(name, extra="true"):
    return """
(() => {
  const c = document.querySelector("#content");
  if (!c || c.querySelector(".panel.loading")) return false;
  if (c.querySelector(".panel.error")) return "error: " + c.innerText;
  const v = c.querySelector(".view[data-view='%s']");
  if (!v) return false;
  return (%s) ? "ok" : false;
})()""" % (name, extra)


def _has_text(text):
    return "v.innerText.includes(%s)" % json.dumps(text)


# name, the nav button (None: reached otherwise), a readiness check on the drawn view `v`.
VIEWS = [
    ("overview", "overview", "v.querySelectorAll('.card').length >= 8"),
    ("traffic", "traffic", "v.querySelector('.chart svg') !== null && "
                           "v.querySelectorAll('table tr').length >= 3"),
    ("connections", "connections", _has_text(ORIGIN_NAME)),
    ("connections-history", None, "v.querySelectorAll('tbody tr').length >= 3"),
    ("dns", "dns", "v.querySelector('.toolbar') !== null"),
    ("policies", "policies",
     _has_text("Exit") + " && (v.querySelector('select') || {}).length >= 2"),
    ("rules", "rules", _has_text("DOMAIN-SUFFIX,veyra.test,Exit")),
    ("diagnostics", "diagnostics", "v.querySelectorAll('.card').length >= 6"),
    ("config", "config", "(v.querySelector('textarea') || {}).value && "
                         "v.querySelector('textarea').value.includes('[General]')"),
    ("logs", "logs", "v.querySelectorAll('.log-line').length >= 1"),
    ("debug", None, "v.querySelectorAll('tbody tr').length >= 1"),
    ("debug-viewer", None, "[...v.querySelectorAll('pre')].some((e) => e.textContent.length > 0)"),
]


# -- the namespaces ----------------------------------------------------------------------------

def enter_namespaces(argv):
    """Re-executes this script in namespaces of its own; returns only when it cannot."""
    if os.environ.get(NAMESPACE_MARK) == "1":
        return None
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return "needs root and unshare for its own network, mount and PID namespaces"
    env = dict(os.environ, **{NAMESPACE_MARK: "1"})
    # --kill-child: when CTest kills unshare at the timeout, the script (the namespace's first
    # process) dies with it, and the kernel stops everything else in the PID namespace.
    args = ["unshare", "--net", "--mount", "--propagation", "private", "--pid", "--fork",
            "--kill-child", "--mount-proc", "/usr/bin/python3", "-B",
            os.path.abspath(__file__)] + argv
    os.execvpe("unshare", args, env)


def prepare_namespace():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    os.makedirs(ROOT, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1g,mode=0755", "veyra-shots", ROOT],
                   check=True)
    # The DNS view lists the hosts file; the machine's own names must not reach the pictures.
    hosts = os.path.join(ROOT, "hosts")
    with open(hosts, "w", encoding="ascii") as f:
        f.write("127.0.0.1 localhost\n::1 localhost\n")
    subprocess.run(["mount", "--bind", hosts, "/etc/hosts"], check=True)


# -- the engine and its traffic ----------------------------------------------------------------

class _Origin(http.server.BaseHTTPRequestHandler):
    """A small page, and /hold: headers and a few bytes, then open until the test ends."""
    protocol_version = "HTTP/1.1"
    server_version = "origin"
    sys_version = ""
    stop = None

    def do_GET(self):
        if self.path.startswith("/hold"):
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(1 << 20))
            self.end_headers()
            try:
                self.wfile.write(b"x" * 1024)
                self.wfile.flush()
                self.stop.wait(600)
            except OSError:
                pass
            self.close_connection = True
            return
        body = b"<html><body>veyra console screenshot origin</body></html>\n" * 16
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def date_time_string(self, timestamp=None):
        return "Thu, 01 Jan 2026 00:00:00 GMT"  # the same byte counts every run

    def log_message(self, *args):
        pass


def _opener():
    return urllib.request.build_opener(urllib.request.ProxyHandler({}))


class ShotEngine:
    """veyra on the fixed profile under ROOT, the origin, and the fixed requests."""

    def __init__(self, program):
        self.program = program
        self.proc = None
        self.origin = None
        self.hold = None
        self.stop_event = threading.Event()
        self.token = None
        self.base_url = "http://127.0.0.1:%d" % CONTROL_PORT

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self, timeout=60.0):
        _Origin.stop = self.stop_event
        self.origin = http.server.ThreadingHTTPServer(("127.0.0.1", ORIGIN_PORT), _Origin)
        self.origin.daemon_threads = True
        threading.Thread(target=self.origin.serve_forever, daemon=True).start()

        home = os.path.join(ROOT, "home")
        for d in ("home", "home/config", "tmp"):
            os.makedirs(os.path.join(ROOT, d), exist_ok=True)
        self.profile_path = os.path.join(home, "veyra.conf")
        with open(self.profile_path, "w", encoding="utf-8") as f:
            f.write(PROFILE)
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": home, "LANG": "C.UTF-8",
               "TZ": "UTC", "XDG_CONFIG_HOME": os.path.join(home, "config"),
               "TMPDIR": os.path.join(ROOT, "tmp")}
        for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if k in os.environ:
                env[k] = os.environ[k]
        self.log_path = os.path.join(ROOT, "veyra.log")
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen([self.program, "--profile", self.profile_path],
                                         stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                         env=env, cwd=home, start_new_session=True)
        deadline = time.monotonic() + timeout
        while self.token is None:
            for root, _, files in os.walk(home):
                if "control-token" in files:
                    with open(os.path.join(root, "control-token"), encoding="utf-8") as f:
                        self.token = f.read().strip() or None
            if self.token is None:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("veyra gave no control-token:\n" + self.output()[-4000:])
                time.sleep(0.05)
        while True:
            try:
                self.api("GET", "/api/status")
                break
            except (OSError, RuntimeError):
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("the control API does not answer:\n"
                                       + self.output()[-4000:])
                time.sleep(0.1)

    def output(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def api(self, method, path, body=None):
        req = urllib.request.Request(self.base_url + path, method=method,
                                     data=None if body is None else json.dumps(body).encode())
        req.add_header("Authorization", "Bearer " + self.token)
        if body is not None:
            req.add_header("Content-Type", "application/json")
        with _opener().open(req, timeout=30) as r:
            envelope = json.loads(r.read(16 << 20))
        if not envelope.get("ok"):
            raise RuntimeError("%s %s: %s" % (method, path, envelope))
        return envelope.get("data")

    def _curl(self, url, extra=(), wait=True):
        args = ["curl", "-s", "-o", "/dev/null", "--max-time", "600" if not wait else "10",
                "--noproxy", "", "-x", "http://127.0.0.1:%d" % HTTP_PORT] + list(extra) + [url]
        p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True)
        if wait:
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                kill_group(p)
        return p

    def make_traffic(self):
        """Three finished requests for the history, then one held open for the current list."""
        self._curl("http://%s:%d/page" % (ORIGIN_NAME, ORIGIN_PORT))
        self._curl("http://127.0.0.1:%d/direct" % ORIGIN_PORT)
        self._curl("http://old.veyra.test/")
        deadline = time.monotonic() + 20
        while len(self.api("GET", "/api/connections/history?limit=200")["connections"]) < 3:
            if time.monotonic() > deadline:
                raise RuntimeError("the three requests did not reach the history")
            time.sleep(0.1)
        self.hold = self._curl("http://%s:%d/hold" % (ORIGIN_NAME, ORIGIN_PORT), wait=False)
        while not self.api("GET", "/api/connections")["connections"]:
            if time.monotonic() > deadline:
                raise RuntimeError("the held connection does not show")
            time.sleep(0.1)

    def engine_log(self):
        return (self.api("GET", "/api/status").get("paths") or {}).get("log") or ""

    def replacements(self):
        """Texts the engine makes up per run (its run folder, its log named by the start time),
        with what the pictures show instead."""
        log = self.engine_log()
        run_folder = os.path.basename(os.path.dirname(log))
        out = [[os.path.basename(log), "veyra.log"]] if log else []
        return out + [[run_folder, "RunFolder"]] if run_folder else out

    def stop(self):
        self.stop_event.set()
        kill_group(self.hold, grace=5)
        kill_group(self.proc, grace=30)
        if self.origin is not None:
            self.origin.shutdown()
            self.origin.server_close()
            self.origin = None


# -- pictures ----------------------------------------------------------------------------------

def compare(approved, actual, diff):
    """Number of differing pixels under the fuzz, or an error text."""
    r = subprocess.run(["compare", "-metric", "AE", "-fuzz", FUZZ, approved, actual, diff],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    if r.returncode not in (0, 1):
        return None, r.stderr.strip()
    try:
        return int(float(r.stderr.strip().split()[0])), None
    except (ValueError, IndexError):
        return None, r.stderr.strip()


class Shooter:
    """One browser on the console: puts a view in a language on screen, masked, as a PNG."""

    def __init__(self, engine, browser):
        self.engine = engine
        self.browser = browser
        self.page = browser.page
        self.page.send("Page.addScriptToEvaluateOnNewDocument", {"source": FREEZE_JS})
        self.language = None
        self.at_debug = None

    def open(self, language, debug):
        p = self.page
        p.reset()
        p.navigate("%s/%s?token=%s" % (self.engine.base_url, "debug" if debug else "",
                                       self.engine.token))
        p.wait_until("typeof QV !== 'undefined' && "
                     "document.querySelector('#status.connected') !== null", 30,
                     message="the console connected")
        p.evaluate("""(() => { const s = document.querySelector('#lang');
            s.value = %s; s.dispatchEvent(new Event('change', {bubbles: true})); })()"""
                   % json.dumps(language))
        p.wait_until("document.documentElement.lang === %s && localStorage.getItem('qv_locale')"
                     " === %s" % (json.dumps(language), json.dumps(language)), 20,
                     message="language " + language)
        # The change draws the view again; let that finish before anything is clicked.
        p.wait_requests_settled(30)
        time.sleep(0.3)
        p.wait_requests_settled(30)
        self.language, self.at_debug = language, debug

    def show(self, name, nav):
        p = self.page
        debug = name.startswith("debug")
        # The viewer's walk starts from a fresh listing, not from one normalised for a shot.
        if self.at_debug != debug or self.language is None or name == "debug-viewer":
            self.open(self.language, debug)
        if nav:
            p.click("#nav button[data-view=%s]" % nav)
        elif name == "connections-history":
            p.click("#nav button[data-view=connections]")
            self._wait_ready("connections", dict((v[0], v[2]) for v in VIEWS)["connections"])
            # No live refresh may redraw the tabs between pressing and releasing the button.
            p.evaluate("window.__shotFrozen = true")
            p.wait_requests_settled(30)
            time.sleep(0.3)
            p.click(".view[data-view=connections] .tabs .tab:nth-child(2)")
        elif name == "debug-viewer":
            self._open_log_viewer()
        # Away from every control, so no hover style depends on where the last click was.
        p.send("Input.dispatchMouseEvent", {"type": "mouseMoved", "x": 1279, "y": 0})

    def _open_log_viewer(self, timeout=60):
        """Into the run folder, then View on the engine's log; each step is taken again
        while the viewer is not open, as a click can land while the listing is redrawn."""
        p = self.page
        log = self.engine.engine_log()
        step = """(() => {
  for (const e of document.querySelectorAll("[data-shot-click]")) {
    e.removeAttribute("data-shot-click");
  }
  const v = document.querySelector("#content > .view[data-view='debug']");
  if (!v || document.querySelector("#content .panel.loading")) return null;
  if ([...v.querySelectorAll("pre")].some((e) => e.textContent.length > 0)) return "open";
  const buttons = [...v.querySelectorAll("button")];
  const view = [...v.querySelectorAll("tr")].filter((r) => r.innerText.includes(%s))
    .flatMap((r) => [...r.querySelectorAll("button")])
    .find((b) => b.textContent === QV.t("debug.view"));
  const target = view || buttons.find((b) => b.textContent === %s);
  if (!target) return null;
  target.dataset.shotClick = "1";
  return "click";
})()""" % (json.dumps(os.path.basename(log)),
           json.dumps(os.path.basename(os.path.dirname(log)) + "/"))
        deadline = time.monotonic() + timeout
        while True:
            state = p.evaluate(step)
            if state == "open":
                return
            if state == "click":
                try:
                    p.click("[data-shot-click]", timeout=5)
                except TimeoutError:
                    pass  # redrawn under the click; look again
            if time.monotonic() > deadline:
                raise AssertionError("the log viewer did not open on " + log)
            p.wait_requests_settled(30)
            time.sleep(0.3)

    def _wait_ready(self, view, check, timeout=30):
        state = self.page.wait_until(_view_ready(view, check), timeout,
                                     message="the %s view drawn with its data" % view)
        if state != "ok":
            raise AssertionError("the %s view: %s" % (view, state))

    def shot(self, name, nav, check, path):
        p = self.page
        self.show(name, nav)
        view = "debug" if name.startswith("debug") else (nav or "connections")
        for attempt in range(4):
            self._wait_ready(view, check)
            p.evaluate("window.__shotFrozen = true")
            # Let an answer already under way land before the view is normalised.
            p.wait_requests_settled(20)
            time.sleep(0.3)
            p.wait_requests_settled(20)
            self._wait_ready(view, check, timeout=10)
            mark = p.mark()
            if not p.evaluate(NORMALISE_JS % json.dumps(self.engine.replacements())):
                continue
            style = p.evaluate("""(() => { const s = document.createElement('style');
                s.id = 'shot-mask'; s.textContent = %s; document.head.append(s);
                return new Promise((ok) => requestAnimationFrame(() =>
                    requestAnimationFrame(() => ok(true)))); })()""" % json.dumps(MASK_CSS))
            assert style
            p.screenshot(path)
            still = p.evaluate(STILL_NORMALISED_JS) and p.mark() == mark
            p.evaluate("document.querySelector('#shot-mask')?.remove(); window.__shotThaw()")
            if still:
                return
        raise AssertionError("the %s view kept redrawing while it was shot" % name)


class ScreenshotTest(unittest.TestCase):
    program = None
    approve = False

    @classmethod
    def setUpClass(cls):
        # Imported here: the script may be started by any python3, which then only re-runs it
        # under /usr/bin/python3, where python3-websockets is.
        import cdp
        cls.out = tempfile.mkdtemp(prefix="veyra-shots-")
        cls.engine = ShotEngine(cls.program)
        cls.browser = cdp.Browser(lang="en-US", width=1280, height=800,
                                  workdir=os.path.join(ROOT, "chromium"))
        try:
            cls.engine.start()
            cls.engine.make_traffic()
            cls.browser.start()
            cls.shooter = Shooter(cls.engine, cls.browser)
        except BaseException:
            cls._stop()
            raise

    @classmethod
    def _stop(cls):
        try:
            cls.browser.close()
        finally:
            cls.engine.stop()

    @classmethod
    def tearDownClass(cls):
        cls._stop()
        if not os.listdir(cls.out):
            os.rmdir(cls.out)

    def _language(self, language):
        self.shooter.open(language, False)
        failures = []
        for name, nav, check in VIEWS:
            with self.subTest(view=name, language=language):
                file = "%s-%s.png" % (name, language)
                actual = os.path.join(self.out, file)
                self.shooter.shot(name, nav, check, actual)
                problems = self.shooter.page.problems()
                self.shooter.page.reset()
                self.assertEqual(problems, [], "browser problems on " + file)
                approved = os.path.join(SCREENS, file)
                if self.approve:
                    os.makedirs(SCREENS, exist_ok=True)
                    shutil.move(actual, approved)
                    continue
                if not os.path.exists(approved):
                    failures.append("%s: no approved picture; this run's is %s" % (file, actual))
                    continue
                diff = os.path.join(self.out, file[:-4] + "-diff.png")
                pixels, error = compare(approved, actual, diff)
                if error is not None:
                    failures.append("%s: compare failed (%s); this run's picture is %s"
                                    % (file, error, actual))
                elif pixels > ALLOWED_PIXELS:
                    failures.append("%s: %d pixels differ (at most %d under fuzz %s); this run's "
                                    "picture is %s, the difference %s"
                                    % (file, pixels, ALLOWED_PIXELS, FUZZ, actual, diff))
                else:
                    os.remove(actual)
                    if os.path.exists(diff):
                        os.remove(diff)
        if failures:
            self.fail("\n".join(failures))

    def test_english(self):
        self._language("en")

    def test_arabic(self):
        self._language("ar")

    def test_japanese(self):
        self._language("ja")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--veyra", required=True, help="the built veyra program")
    parser.add_argument("--approve", action="store_true",
                        help="write the approved pictures from this run")
    args, rest = parser.parse_known_args()
    program = os.path.abspath(args.veyra)
    why_not = enter_namespaces(sys.argv[1:])
    if why_not:
        print("screenshots skipped: " + why_not)
        return SKIPPED
    prepare_namespace()
    ScreenshotTest.program = program
    ScreenshotTest.approve = args.approve
    result = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
