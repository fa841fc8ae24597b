"""A small DevTools-protocol client for driving Debian's headless Chromium from tests.

The protocol runs on an asyncio loop in a thread of its own, so that tests (and a person at a
Python prompt) call plain blocking methods; every wait has a timeout and Chromium is always
stopped by its process group, whatever path the caller takes out.

    with Browser() as b:
        p = b.page
        p.navigate("http://127.0.0.1:8080/")
        p.wait_until("document.querySelector('#nav') !== null")
        p.click("button[data-view=dns]")
        print(p.problems())
"""

import asyncio
import base64
import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import urllib.parse

import websockets

from procs import die_with_parent, kill_group

CHROMIUM = "/usr/bin/chromium"

# Chromium phones home even in headless mode; these keep every name it would resolve from
# resolving and keep its own update and time traffic off the proxy under test, so nothing
# leaves the machine.
LOOPBACK_ONLY_FLAGS = [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-default-apps",
    "--disable-extensions",
    "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1 , EXCLUDE localhost",
    "--proxy-bypass-list=<-loopback>;*.google.com;*.googleapis.com;*.gvt1.com;*.gstatic.com",
]

_open_browsers = set()


def close_all():
    """Closes every browser still open (after an interrupted run skipped their cleanups)."""
    for b in list(_open_browsers):
        b.close()


DEVTOOLS_LINE = re.compile(r"DevTools listening on (ws://\S+)")


class CDPError(Exception):
    pass


class _Connection:
    """One websocket to the browser; page sessions share it (flattened sessions)."""

    def __init__(self, loop):
        self.loop = loop
        self.ws = None
        self.next_id = 0
        self.pending = {}
        self.listeners = []  # callables(method, params, session_id), run on the loop thread
        self.reader = None
        self.closed_error = None

    async def connect(self, url, timeout):
        self.ws = await asyncio.wait_for(
            websockets.connect(url, max_size=256 * 1024 * 1024, ping_interval=None,
                               open_timeout=timeout), timeout)
        self.reader = self.loop.create_task(self._read())

    async def _read(self):
        try:
            async for raw in self.ws:
                msg = json.loads(raw)
                if "id" in msg:
                    fut = self.pending.pop(msg["id"], None)
                    if fut is not None and not fut.done():
                        if "error" in msg:
                            fut.set_exception(CDPError("%s: %s" % (
                                msg["error"].get("message"), msg["error"].get("data", ""))))
                        else:
                            fut.set_result(msg.get("result", {}))
                else:
                    for listener in list(self.listeners):
                        listener(msg.get("method"), msg.get("params", {}), msg.get("sessionId"))
        except Exception as e:  # the browser went away; fail whoever still waits
            self.closed_error = e
        finally:
            for fut in self.pending.values():
                if not fut.done():
                    fut.set_exception(CDPError("connection closed"))
            self.pending.clear()

    async def send(self, method, params=None, session_id=None, timeout=30.0):
        if self.ws is None or self.reader is None or self.reader.done():
            raise CDPError("connection closed")
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session_id:
            msg["sessionId"] = session_id
        fut = self.loop.create_future()
        self.pending[self.next_id] = fut
        await self.ws.send(json.dumps(msg))
        try:
            return await asyncio.wait_for(fut, timeout)
        finally:
            self.pending.pop(msg["id"], None)

    async def close(self):
        if self.ws is not None:
            try:
                await asyncio.wait_for(self.ws.close(), 5)
            except Exception:
                pass
        if self.reader is not None:
            self.reader.cancel()


class Browser:
    """Headless Chromium on loopback with one page attached.

    lang: the browser language (navigator.language and Accept-Language), e.g. "zh-TW".
    """

    def __init__(self, lang="en-US", width=1280, height=800, extra_args=(), start_timeout=30.0,
                 workdir=None):
        self.lang = lang
        self.width, self.height = width, height
        self.extra_args = list(extra_args)
        self.start_timeout = start_timeout
        self._own_dir = workdir is None
        self.dir = workdir or tempfile.mkdtemp(prefix="veyra-chromium-")
        self.proc = None
        self.loop = None
        self.thread = None
        self.conn = None
        self.page = None
        self.ws_url = None

    # -- life cycle ----------------------------------------------------------------------------

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def start(self):
        _open_browsers.add(self)
        profile = os.path.join(self.dir, "profile")
        os.makedirs(profile, exist_ok=True)
        self.stderr_path = os.path.join(self.dir, "chromium.stderr")
        args = [CHROMIUM] + LOOPBACK_ONLY_FLAGS + [
            "--user-data-dir=" + profile,
            "--remote-debugging-port=0",
            "--remote-debugging-address=127.0.0.1",
            "--window-size=%d,%d" % (self.width, self.height),
            "--lang=" + self.lang,
            "--accept-lang=" + self.lang,
        ] + self.extra_args + ["about:blank"]
        env = dict(os.environ)
        env["LANGUAGE"] = self.lang.replace("-", "_")
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=err, start_new_session=True, env=env,
                                         preexec_fn=die_with_parent)
        self.ws_url = self._wait_devtools_url()

        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, name="cdp", daemon=True)
        self.thread.start()
        self.conn = _Connection(self.loop)
        self._run(self.conn.connect(self.ws_url, self.start_timeout), self.start_timeout + 5)
        self.page = self._attach_page()

    def _wait_devtools_url(self):
        deadline = time.monotonic() + self.start_timeout
        while time.monotonic() < deadline:
            with open(self.stderr_path, "rb") as f:
                m = DEVTOOLS_LINE.search(f.read().decode("utf-8", "replace"))
            if m:
                return m.group(1)
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise CDPError("Chromium gave no DevTools address: " + self.stderr_text()[-2000:])

    def stderr_text(self):
        try:
            with open(self.stderr_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def _attach_page(self):
        targets = self.send("Target.getTargets")["targetInfos"]
        pages = [t for t in targets if t["type"] == "page"]
        if pages:
            target_id = pages[0]["targetId"]
        else:
            target_id = self.send("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.send("Target.attachToTarget", {"targetId": target_id, "flatten": True})
        return Page(self, session["sessionId"], target_id)

    def close(self):
        _open_browsers.discard(self)
        try:
            if self.conn is not None and self.loop is not None and self.loop.is_running():
                try:
                    self._run(self.conn.close(), 10)
                except Exception:
                    pass
        finally:
            kill_group(self.proc)
            if self.loop is not None:
                self.loop.call_soon_threadsafe(self.loop.stop)
                if self.thread is not None:
                    self.thread.join(10)
                if not self.loop.is_running():
                    self.loop.close()
                self.loop = None
            if self._own_dir:
                shutil.rmtree(self.dir, ignore_errors=True)

    # -- plumbing ------------------------------------------------------------------------------

    def _run(self, coro, timeout):
        fut = asyncio.run_coroutine_threadsafe(coro, self.loop)
        try:
            return fut.result(timeout)
        except Exception:
            fut.cancel()
            raise

    def send(self, method, params=None, session_id=None, timeout=30.0):
        """One protocol command; returns its result or raises CDPError."""
        return self._run(self.conn.send(method, params, session_id, timeout), timeout + 5)

    def set_download_dir(self, path):
        """Lets downloads land in `path`, each under its download id (Page.wait_download)."""
        os.makedirs(path, exist_ok=True)
        self.download_dir = path
        self.send("Browser.setDownloadBehavior",
                  {"behavior": "allowAndName", "downloadPath": path, "eventsEnabled": True})


class Request:
    __slots__ = ("id", "url", "path", "query", "method", "headers", "extra_headers", "status",
                 "failed", "time", "resource_type")

    def __init__(self, rid, url, method, headers, resource_type):
        self.id = rid
        self.url = url
        u = urllib.parse.urlsplit(url)
        self.path = u.path
        self.query = u.query
        self.method = method
        self.headers = headers
        self.extra_headers = {}
        self.status = None
        self.failed = None
        self.time = time.monotonic()
        self.resource_type = resource_type

    def origin(self):
        u = urllib.parse.urlsplit(self.url)
        return "%s://%s" % (u.scheme, u.netloc)

    def header(self, name):
        """The header as sent, from either report Chromium gives (names ignore case)."""
        for source in (self.extra_headers, self.headers):
            for k, v in source.items():
                if k.lower() == name.lower():
                    return v
        return None

    def __repr__(self):
        return "<%s %s %s>" % (self.method, self.url, self.status)


class Page:
    """One attached page: commands, and a record of what it did since the last reset()."""

    def __init__(self, browser, session_id, target_id):
        self.browser = browser
        self.session = session_id
        self.target_id = target_id
        self.lock = threading.RLock()
        self.load_count = 0
        self.requests = []
        self._by_id = {}
        self.exceptions = []
        self.console_errors = []
        self.log_errors = []
        self.downloads = {}  # guid -> {"name", "state"}
        self.held = []  # (Fetch request id, url) of answers held back
        browser.conn.listeners.append(self._on_event)
        for domain in ("Page", "Runtime", "Network", "Log"):
            self.send(domain + ".enable")
        self.send("Page.setLifecycleEventsEnabled", {"enabled": True})
        self.set_viewport(browser.width, browser.height)

    # -- events (loop thread) ------------------------------------------------------------------

    def _on_event(self, method, params, session_id):
        if method and method.startswith("Browser.download"):
            self._on_download(method, params)
            return
        if session_id != self.session:
            return
        with self.lock:
            if method == "Page.loadEventFired":
                self.load_count += 1
            elif method == "Network.requestWillBeSent":
                r = params["request"]
                req = Request(params["requestId"], r["url"], r["method"], r.get("headers", {}),
                              params.get("type"))
                # A redirect reuses the id; keep both hops as separate requests.
                self._by_id[params["requestId"]] = req
                self.requests.append(req)
            elif method == "Network.requestWillBeSentExtraInfo":
                req = self._by_id.get(params["requestId"])
                if req is not None:
                    req.extra_headers = params.get("headers", {})
            elif method == "Network.responseReceived":
                req = self._by_id.get(params["requestId"])
                if req is not None:
                    req.status = params["response"]["status"]
            elif method == "Network.loadingFailed":
                req = self._by_id.get(params["requestId"])
                if req is not None:
                    req.failed = params.get("errorText") or "failed"
                    if params.get("canceled"):
                        req.failed = "canceled"
            elif method == "Fetch.requestPaused":
                self.held.append((params["requestId"], params["request"]["url"]))
            elif method == "Runtime.exceptionThrown":
                d = params["exceptionDetails"]
                text = d.get("text", "")
                exc = d.get("exception") or {}
                if exc.get("description"):
                    text += " " + exc["description"]
                self.exceptions.append(text)
            elif method == "Runtime.consoleAPICalled":
                if params.get("type") in ("error", "assert"):
                    parts = []
                    for a in params.get("args", []):
                        parts.append(str(a.get("value", a.get("description", ""))))
                    self.console_errors.append(" ".join(parts))
            elif method == "Log.entryAdded":
                e = params["entry"]
                if e.get("level") == "error":
                    self.log_errors.append({"text": e.get("text", ""), "url": e.get("url", "")})

    def _on_download(self, method, params):
        with self.lock:
            d = self.downloads.setdefault(params.get("guid"), {"name": None, "state": None})
            if method == "Browser.downloadWillBegin":
                d["name"] = params.get("suggestedFilename")
                d["url"] = params.get("url")
            elif method == "Browser.downloadProgress":
                d["state"] = params.get("state")

    # -- commands ------------------------------------------------------------------------------

    def send(self, method, params=None, timeout=30.0):
        return self.browser.send(method, params, self.session, timeout)

    def set_viewport(self, width=1280, height=800):
        self.send("Emulation.setDeviceMetricsOverride",
                  {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})

    def set_locale(self, locale):
        """The page's locale for Intl and navigator.language (and Accept-Language)."""
        self.send("Emulation.setLocaleOverride", {"locale": locale})
        ua = self.evaluate("navigator.userAgent")
        self.send("Network.setUserAgentOverride", {"userAgent": ua, "acceptLanguage": locale})

    def add_init_script(self, source):
        """JS run in every new document before its own scripts; returns an id to remove it."""
        return self.send("Page.addScriptToEvaluateOnNewDocument", {"source": source})["identifier"]

    def remove_init_script(self, identifier):
        self.send("Page.removeScriptToEvaluateOnNewDocument", {"identifier": identifier})

    def hold_answers(self, url_pattern):
        """Holds back the answers to requests matching `url_pattern` ("*" wildcards) until
        release_answers(), so a test can act while they are under way."""
        self.send("Fetch.enable", {"patterns": [{"urlPattern": url_pattern,
                                                 "requestStage": "Response"}]})

    def wait_held(self, count=1, timeout=10.0):
        self._wait(lambda: len(self.held) >= count, timeout, "%d held answers" % count)

    def release_answers(self):
        with self.lock:
            held, self.held = self.held, []
        for request_id, _ in held:
            self.send("Fetch.continueRequest", {"requestId": request_id})
        self.send("Fetch.disable")

    def navigate(self, url, timeout=30.0):
        """Loads `url` and waits for its load event."""
        with self.lock:
            start = self.load_count
        res = self.send("Page.navigate", {"url": url}, timeout)
        if res.get("errorText"):
            raise CDPError("navigation to %s failed: %s" % (url, res["errorText"]))
        self._wait(lambda: self.load_count > start, timeout, "load event of " + url)

    def reload(self, timeout=30.0):
        with self.lock:
            start = self.load_count
        self.send("Page.reload", {"ignoreCache": True}, timeout)
        self._wait(lambda: self.load_count > start, timeout, "load event after reload")

    def evaluate(self, expression, await_promise=True, timeout=30.0):
        """The value of a JS expression (JSON-able values only); a thrown error raises."""
        res = self.send("Runtime.evaluate", {
            "expression": expression, "returnByValue": True, "awaitPromise": await_promise,
            "userGesture": True}, timeout)
        if "exceptionDetails" in res:
            d = res["exceptionDetails"]
            desc = (d.get("exception") or {}).get("description") or d.get("text")
            raise CDPError("evaluate %r: %s" % (expression[:200], desc))
        return res["result"].get("value")

    def wait_until(self, expression, timeout=10.0, interval=0.1, message=None):
        """Polls a JS expression until it is truthy; returns its value or raises TimeoutError."""
        deadline = time.monotonic() + timeout
        last_error = None
        while True:
            try:
                value = self.evaluate(expression, timeout=max(1.0, timeout))
                if value:
                    return value
            except CDPError as e:  # the page may be between documents
                last_error = e
            if time.monotonic() >= deadline:
                raise TimeoutError("%s not true within %.1f s%s" % (
                    message or expression, timeout,
                    " (last error: %s)" % last_error if last_error else ""))
            time.sleep(interval)

    def _wait(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        while True:
            with self.lock:
                if predicate():
                    return
            if time.monotonic() >= deadline:
                raise TimeoutError("no %s within %.1f s" % (what, timeout))
            time.sleep(0.02)

    def text(self, selector):
        """The visible text (innerText) of the first match, or None."""
        return self.evaluate("(() => { const e = document.querySelector(%s);"
                             " return e ? e.innerText : null; })()" % json.dumps(selector))

    def exists(self, selector):
        return self.evaluate("document.querySelector(%s) !== null" % json.dumps(selector))

    _BOX = ("if (!e) return null; e.scrollIntoView({block: 'center', inline: 'center'});"
            " const r = e.getBoundingClientRect(); if (r.width === 0 || r.height === 0) return null;"
            " return {x: r.left + r.width / 2, y: r.top + r.height / 2};")

    def click(self, selector, timeout=10.0):
        """A real mouse click in the middle of the first visible match (waited for)."""
        box = self.wait_until("(() => { const e = document.querySelector(%s); %s })()"
                              % (json.dumps(selector), self._BOX), timeout,
                              message="visible " + selector)
        self._mouse_click(box)

    def click_text(self, selector, text, timeout=10.0):
        """Clicks the first visible match of `selector` whose trimmed text is `text`."""
        box = self.wait_until(
            "(() => { const e = [...document.querySelectorAll(%s)].find(e =>"
            " e.textContent.trim() === %s && e.getClientRects().length > 0); %s })()"
            % (json.dumps(selector), json.dumps(text), self._BOX), timeout,
            message="visible %s with text %r" % (selector, text))
        self._mouse_click(box)

    def click_element(self, expression, timeout=10.0, message=None):
        """Clicks the element a JS expression yields, once it is there and visible."""
        box = self.wait_until("(() => { const e = (%s); %s })()" % (expression, self._BOX),
                              timeout, message=message or expression)
        self._mouse_click(box)

    def wait_download(self, timeout=60.0):
        """Waits for a download to finish; returns (saved path, suggested name) and forgets it."""
        found = []

        def done():
            for guid, d in self.downloads.items():
                if d["state"] in ("completed", "canceled"):
                    found.append((guid, d))
                    return True
            return False
        self._wait(done, timeout, "finished download")
        guid, d = found[0]
        with self.lock:
            del self.downloads[guid]
        if d["state"] != "completed":
            raise CDPError("download %s was canceled" % d["name"])
        return os.path.join(self.browser.download_dir, guid), d["name"]

    def _mouse_click(self, box):
        for kind in ("mouseMoved", "mousePressed", "mouseReleased"):
            params = {"type": kind, "x": box["x"], "y": box["y"]}
            if kind != "mouseMoved":
                params.update(button="left", clickCount=1)
            self.send("Input.dispatchMouseEvent", params)

    def type(self, selector, text, clear=True, timeout=10.0):
        """Focuses an input and types `text` into it as keyboard input."""
        self.wait_until("document.querySelector(%s) !== null" % json.dumps(selector), timeout,
                        message="element " + selector)
        self.evaluate("(() => { const e = document.querySelector(%s); e.focus();"
                      " if (%s) { e.value = ''; } })()"
                      % (json.dumps(selector), "true" if clear else "false"))
        self.send("Input.insertText", {"text": text})

    def press(self, key):
        """Presses and releases a named key: "Enter", "Escape", "Tab"."""
        codes = {"Enter": 13, "Escape": 27, "Tab": 9, "Backspace": 8}
        base = {"key": key, "code": key, "windowsVirtualKeyCode": codes.get(key, 0)}
        down = dict(base, type="keyDown")
        if key == "Enter":
            down["text"] = "\r"
        self.send("Input.dispatchKeyEvent", down)
        self.send("Input.dispatchKeyEvent", dict(base, type="keyUp"))

    def screenshot(self, path):
        """Saves a PNG of the viewport."""
        data = self.send("Page.captureScreenshot", {"format": "png"})["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))
        return path

    # -- the record ----------------------------------------------------------------------------

    def reset(self):
        """Forgets what was recorded so far (requests, errors, downloads)."""
        with self.lock:
            self.requests = []
            self._by_id = {}
            self.exceptions = []
            self.console_errors = []
            self.log_errors = []

    def mark(self):
        """A point in the request record for requests_since()."""
        with self.lock:
            return len(self.requests)

    def requests_since(self, mark=0):
        with self.lock:
            return list(self.requests[mark:])

    def count(self, path, mark=0, method=None):
        """Requests sent to `path` (the address's path, without its query) since `mark`."""
        return sum(1 for r in self.requests_since(mark)
                   if r.path == path and (method is None or r.method == method))

    def wait_requests_settled(self, timeout=10.0):
        """Waits until every recorded request has an answer or a failure."""
        try:
            self._wait(lambda: all(r.status is not None or r.failed for r in self.requests),
                       timeout, "answer to every request")
        except TimeoutError as e:
            with self.lock:
                waiting = [r for r in self.requests if r.status is None and not r.failed]
            raise TimeoutError("%s; waiting: %s" % (e, waiting)) from None

    def problems(self, allow=()):
        """Everything that went wrong in the page since reset(), as texts.

        allow: (method or None, path, status) triples of expected failures, e.g.
        (None, "/api/status", 401) for a deliberately wrong token, a path of None for any path;
        Chromium's console line about an allowed status is dropped as well.
        """
        def allowed(r):
            return any((m is None or m == r.method) and (p is None or p == r.path)
                       and s == r.status for m, p, s in allow)

        out = []
        with self.lock:
            out += ["exception: " + e for e in self.exceptions]
            out += ["console error: " + e for e in self.console_errors]
            allowed_urls = set()
            for r in self.requests:
                if r.failed and r.failed != "canceled":
                    out.append("request failed: %s %s (%s)" % (r.method, r.url, r.failed))
                elif r.status is not None and r.status >= 400:
                    if allowed(r):
                        allowed_urls.add(r.url)
                    else:
                        out.append("HTTP %d: %s %s" % (r.status, r.method, r.url))
            for e in self.log_errors:
                if e["url"] in allowed_urls and "status of" in e["text"]:
                    continue
                if "status of" in e["text"] and any(
                        r.url == e["url"] and r.status and r.status >= 400 for r in self.requests):
                    continue  # already reported with its request
                out.append("log error: %s %s" % (e["text"], e["url"]))
        return out
