"""The web console in a real browser: headless Chromium driven over the DevTools protocol against
the program carrying traffic through its HTTP proxy.

    webconsole_test.py --veyra PATH [--dev-server console-dev.py [--tree DIR]] [unittest args]

With --dev-server the console files come from this tree through the dev server in front of the
engine (for a program that does not embed the console yet); otherwise the engine serves them.
"""

import argparse
import hashlib
import json
import os
import shutil
import signal
import socket
import sys
import threading
import time
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cdp  # noqa: E402
import engine  # noqa: E402

WORKTREE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
ARGS = None
ENGINE = None

VIEWS = ["overview", "traffic", "connections", "dns", "policies", "rules", "diagnostics", "config",
         "logs"]
LIVE = {"overview": ["/api/status", "/api/traffic"], "traffic": ["/api/traffic"],
        "connections": ["/api/connections"]}
LANGUAGES = ["en", "zh-Hans", "ja", "ko", "ar", "de", "fr", "th", "ru"]
LANGUAGE_NAMES = ["English", "简体中文", "日本語", "한국어", "العربية", "Deutsch", "Français", "ไทย",
                  "Русский"]

# Markup, both quotes and a right-to-left override: a page that built HTML from data would run
# the handler or at least grow an element.
HOSTILE = "<img/src/onerror=window.__pwn=1>\"'\u202e"
HOSTILE_SPACED = "<img src=x onerror=window.__pwn=1>\"'\u202e"
# [Host] names lose their blanks and stop at the first "=", so this one has neither.
HOSTILE_DNS = "h<b>b</b>\"'\u202e<img/src/onerror>.veyra.test"
HOSTILE_COMMENT = "c<img/src/onerror>"

EXTRA_HOSTS = "%s = 127.0.0.1 # %s\n" % (HOSTILE_DNS, HOSTILE_COMMENT)
EXTRA_REWRITES = "^http://%s/ http://%s/ 302\n" % (HOSTILE, engine.ORIGIN_NAME)
HOSTILE_REWRITE = EXTRA_REWRITES.strip()

# Static texts carry their key; a filled text never shows a placeholder.
PLACEHOLDER = r"/\{[A-Za-z0-9_]+\}/"


def fetch_table(code):
    url = ENGINE.base_url + "/assets/locales/%s.json" % code
    with engine._opener().open(url, timeout=10) as r:
        return json.loads(r.read(1 << 20))


def js(value):
    return json.dumps(value)


class ConsoleCase(unittest.TestCase):
    """Each test gets a fresh browser (fresh storage) on the one engine of the run."""

    lang = "en-US"

    def setUp(self):
        self.engine = ENGINE
        self.browser = cdp.Browser(lang=self.lang)
        try:
            self.browser.start()
        except BaseException:
            self.browser.close()
            raise
        self.addCleanup(self.browser.close)
        self.page = self.browser.page
        self.en = fetch_table("en")

    # -- helpers -------------------------------------------------------------------------------

    def url(self, path="/", **query):
        q = urllib.parse.urlencode(query)
        return self.engine.base_url + path + ("?" + q if q else "")

    def open(self, path="/", view="overview", **query):
        """Opens the console and waits until `view` is drawn with data from the engine."""
        self.page.navigate(self.url(path, **query))
        self.wait_view(view)

    def wait_view(self, view, timeout=15.0):
        self.page.wait_until(
            "(() => { const v = document.querySelector('#content .view[data-view=%s]');"
            " return v !== null && document.querySelector('#status.connected') !== null"
            " && !v.textContent.includes(%s); })()" % (view, js(self.en["ui.loading"])),
            timeout, message="view %s drawn" % view)

    def show(self, view):
        self.page.click("nav#nav button[data-view=%s]" % view)
        self.page.wait_until("document.querySelector('nav#nav button[data-view=%s]')"
                             ".classList.contains('active')" % view, 5)
        self.wait_view(view)

    def content_text(self):
        return self.page.evaluate("document.querySelector('#content').innerText")

    def wait_text(self, text, timeout=15.0, selector="#content"):
        self.page.wait_until("(document.querySelector(%s).innerText || '').includes(%s)"
                             % (js(selector), js(text)), timeout,
                             message="%s shows %r" % (selector, text))

    def open_with_stored_token(self, token):
        """Opens "/" with `token` already in the page's storage, as a browser that kept one."""
        seed = self.page.add_init_script("localStorage.setItem('qv_token', %s)" % js(token))
        try:
            self.page.navigate(self.url("/"))
        finally:
            self.page.remove_init_script(seed)

    def local(self, key):
        return self.page.evaluate("localStorage.getItem(%s)" % js(key))

    def login_open(self):
        return self.page.evaluate("!document.getElementById('login').hidden")

    def assert_clean(self, allow=()):
        self.page.wait_requests_settled()
        self.assertEqual(self.page.problems(allow), [])

    def assert_no_placeholders(self):
        left = self.page.evaluate(
            "['#sidebar', '#content'].map(s => document.querySelector(s).innerText)"
            ".join('\\n').match(%s)" % PLACEHOLDER)
        self.assertIsNone(left)

    def assert_token_stays_home(self):
        home = urllib.parse.urlsplit(self.engine.base_url)
        home = "%s://%s" % (home.scheme, home.netloc)
        requests = self.page.requests_since(0)
        self.assertTrue(requests)
        for r in requests:
            if r.url.startswith("data:") or r.url.startswith("blob:"):
                continue
            self.assertEqual(r.origin(), home, r.url)
            auth = r.header("Authorization")
            if auth is not None:
                self.assertEqual(auth, "Bearer " + self.engine.token, r.url)

    def nav_texts(self):
        return self.page.evaluate("[...document.querySelectorAll('nav#nav button[data-view]')]"
                                  ".map(b => [b.dataset.view, b.textContent.trim()])")


class PageAndAccess(ConsoleCase):

    def test_page_loads_at_each_address(self):
        for path, view in (("/", "overview"), ("/index.html", "overview"), ("/debug", "debug")):
            with self.subTest(path=path):
                self.page.reset()
                self.open(path, view, token=self.engine.token)
                self.assertEqual([v for v, _ in self.nav_texts()], VIEWS)
                self.assertFalse(self.login_open())
                self.assertEqual(self.page.evaluate("document.title"),
                                 self.en["app.title"].replace("{name}", self.page.evaluate(
                                     "document.getElementById('brand-name').textContent")))
                self.assert_clean()

    def test_wrong_token_shows_login_until_the_right_one(self):
        self.open_with_stored_token("wrong-token")
        self.page.wait_until("!document.getElementById('login').hidden", 15,
                             message="login overlay open")
        self.assertIsNone(self.local("qv_token"))  # a 401 forgets the stored token
        for attempt in range(1, 4):
            self.page.type("#login-token", "wrong-%d" % attempt)
            if attempt % 2:
                self.page.press("Enter")
            else:
                self.page.click("#login-submit")
            self.page._wait(lambda: sum(1 for r in self.page.requests
                                        if r.path == "/api/features" and r.status == 401)
                            >= attempt, 10, "401 of attempt %d" % attempt)
            self.page.wait_until(
                "document.getElementById('login-error').textContent.trim() === %s"
                " && document.getElementById('login-token').value === ''"
                " && !document.getElementById('login-token').disabled"
                % js(self.en["auth.invalidToken"]), 10,
                message="invalid-token message after attempt %d" % attempt)
            self.assertTrue(self.login_open())
        self.page.type("#login-token", self.engine.token)
        self.page.click("#login-submit")
        self.page.wait_until("document.getElementById('login').hidden", 10,
                             message="login overlay closed")
        self.wait_view("overview")
        self.assertEqual(self.local("qv_token"), self.engine.token)
        # One overlay served every call that met the first 401: one check per entry.
        self.assertEqual(self.page.count("/api/features"), 4)
        self.assert_clean(allow=[(None, None, 401)])
        # Nothing but the wrong tokens met a 401.
        for r in self.page.requests_since(0):
            if r.status == 401:
                self.assertNotEqual(r.header("Authorization"), "Bearer " + self.engine.token)

    def test_empty_entry_is_ignored_and_cancel_fails_the_view(self):
        for how in ("button", "Escape"):
            with self.subTest(cancel=how):
                self.open_with_stored_token("wrong-token")
                self.page.wait_until("!document.getElementById('login').hidden", 15)
                mark = self.page.mark()
                self.page.type("#login-token", "")
                self.page.click("#login-submit")
                time.sleep(0.5)  # a window for a request that must not come
                self.assertEqual(self.page.count("/api/features", mark), 0)
                self.assertTrue(self.login_open())
                if how == "button":
                    self.page.click("#login-cancel")
                else:
                    self.page.press("Escape")
                self.page.wait_until("document.getElementById('login').hidden", 10)
                self.wait_text(self.en["error.loadOverview"].replace(
                    "{message}", self.en["auth.cancelled"]))
                self.page.wait_until(
                    "document.querySelector('#status.disconnected') !== null", 10)

    def test_token_and_language_from_the_address(self):
        de = fetch_table("de")
        self.assertNotEqual(de["nav.overview"], self.en["nav.overview"])
        self.page.navigate(self.url("/", lang="de", token=self.engine.token, keep="1") + "#here")
        self.wait_view("overview")
        self.assertEqual(self.local("qv_token"), self.engine.token)
        loc = self.page.evaluate("[location.pathname, location.search, location.hash]")
        self.assertEqual(loc[0], "/")
        self.assertEqual(urllib.parse.parse_qs(loc[1][1:]), {"lang": ["de"], "keep": ["1"]})
        self.assertEqual(loc[2], "#here")
        self.assertEqual(self.page.evaluate("document.documentElement.lang"), "de")
        self.assertEqual(dict(self.nav_texts())["overview"], de["nav.overview"])
        self.assertEqual(self.local("qv_locale"), "de")
        # The token must not survive in the history either.
        hist = self.page.send("Page.getNavigationHistory")["entries"]
        self.assertNotIn(self.engine.token, json.dumps([h["url"] for h in hist]))

        self.page.reset()
        self.page.navigate(self.url("/"))
        self.wait_view("overview")
        self.assertFalse(self.login_open())
        self.assertEqual(dict(self.nav_texts())["overview"], de["nav.overview"])
        self.assert_clean()


class Languages(ConsoleCase):

    def test_each_language_changes_the_texts_and_is_remembered(self):
        self.open("/", token=self.engine.token)
        options = self.page.evaluate("[...document.querySelectorAll('select#lang option')]"
                                     ".map(o => [o.value, o.textContent.trim()])")
        self.assertEqual(options, [list(p) for p in zip(LANGUAGES, LANGUAGE_NAMES)])
        seen = set()
        for code in LANGUAGES[1:] + ["en"]:
            with self.subTest(code=code):
                table = fetch_table(code)
                mark = self.page.mark()
                self.page.evaluate("(() => { const s = document.querySelector('select#lang');"
                                   " s.value = %s; s.dispatchEvent(new Event('change',"
                                   " {bubbles: true})); })()" % js(code))
                self.page.wait_until("document.documentElement.lang === %s && "
                                     "localStorage.getItem('qv_locale') === %s"
                                     % (js(code), js(code)), 10, message="switched to " + code)
                want = [[v, table["nav." + v]] for v in VIEWS]
                self.page.wait_until("JSON.stringify([...document.querySelectorAll("
                                     "'nav#nav button[data-view]')].map(b => [b.dataset.view,"
                                     " b.textContent.trim()])) === %s" % js(json.dumps(
                                         want, ensure_ascii=False, separators=(",", ":"))), 10,
                                     message="nav in " + code)
                self.wait_view("overview")
                self.assertEqual(self.page.evaluate("document.documentElement.dir"),
                                 "rtl" if code == "ar" else "ltr")
                self.assertGreaterEqual(self.page.count("/version", mark), 1)
                # Numbers keep their own direction inside a right-to-left page.
                directions = self.page.evaluate(
                    "[...document.querySelectorAll('#content .num')]"
                    ".map(e => getComputedStyle(e).direction)")
                self.assertTrue(directions)
                self.assertEqual(set(directions), {"ltr"})
                self.assert_no_placeholders()
                seen.add(json.dumps(want))
        self.assertEqual(len(seen), len(LANGUAGES))  # every table has its own words
        self.assert_clean()

    def test_unknown_language_gives_english(self):
        self.open("/", token=self.engine.token, lang="xx")
        self.assertEqual(self.page.evaluate("document.documentElement.lang"), "en")
        self.assertEqual(self.page.count("/assets/locales/en.json"), 1)


class BrowserLanguageZhTW(ConsoleCase):
    lang = "zh-TW"

    def test_traditional_chinese_browser_gets_simplified(self):
        self.page.set_locale(self.lang)
        self.open("/", token=self.engine.token)
        self.assertEqual(self.page.evaluate("document.documentElement.lang"), "zh-Hans")
        self.assertEqual(self.local("qv_locale"), "zh-Hans")
        self.assertEqual(dict(self.nav_texts())["overview"], fetch_table("zh-Hans")["nav.overview"])


class BrowserLanguagePtBR(ConsoleCase):
    lang = "pt-BR"

    def test_portuguese_browser_gets_english(self):
        self.page.set_locale(self.lang)
        self.open("/", token=self.engine.token)
        self.assertEqual(self.page.evaluate("document.documentElement.lang"), "en")
        self.assertEqual(self.local("qv_locale"), "en")
        self.assertEqual(dict(self.nav_texts())["overview"], self.en["nav.overview"])


class Views(ConsoleCase):

    def test_every_view_renders_engine_data(self):
        self.open("/", token=self.engine.token)
        e = self.engine
        # What each view must show from this engine's profile and traffic.
        expect = {
            "overview": ["127.0.0.1:%d" % e.http_port],
            "traffic": ["DIRECT"],
            "connections": [engine.ORIGIN_NAME],
            "dns": [engine.ORIGIN_NAME],
            "policies": [engine.GROUP],
            "rules": ["DOMAIN-SUFFIX,veyra.test," + engine.GROUP, "old\\.veyra\\.test"],
            "diagnostics": [self.en["diagnostics.bundle"]],
            "config": [],
            "logs": ["Tunnel"],
        }
        for view in VIEWS:
            with self.subTest(view=view):
                self.show(view)
                for text in expect[view]:
                    self.wait_text(text)
                if view == "config":
                    self.page.wait_until(
                        "[...document.querySelectorAll('#content textarea')].some(t =>"
                        " t.value.includes('external-http-controller = 127.0.0.1:%d'))"
                        % e.control_port, 10, message="profile text in the editor")
                if view != "logs":  # log lines are the engine's own text
                    self.assert_no_placeholders()
        self.assert_clean()
        self.assert_token_stays_home()

    def test_live_views_poll_only_while_shown(self):
        self.open("/", token=self.engine.token)
        p = self.page
        polled = ["/api/status", "/api/traffic", "/api/connections", "/api/logs"]

        self.show("dns")
        mark = p.mark()
        time.sleep(4)  # a window in which nothing may poll
        self.assertEqual({k: p.count(k, mark) for k in polled}, {k: 0 for k in polled})

        for view in ("overview", "traffic", "connections"):
            with self.subTest(view=view):
                mark = p.mark()
                self.show(view)
                time.sleep(5)
                for path in polled:
                    n = p.count(path, mark)
                    if path in LIVE[view]:
                        self.assertTrue(3 <= n <= 8, "%s: %d requests in 5 s" % (path, n))
                    else:
                        self.assertEqual(n, 0, path)

        mark = p.mark()
        self.show("logs")
        time.sleep(6)
        n = p.count("/api/logs", mark)
        self.assertTrue(2 <= n <= 5, "%d log polls in 6 s" % n)
        for path in polled[:3]:
            self.assertEqual(p.count(path, mark), 0, path)
        since = [r.query for r in p.requests_since(mark) if r.path == "/api/logs"][1:]
        self.assertTrue(all("since=" in q for q in since), since)

        self.show("rules")
        mark = p.mark()
        time.sleep(4)
        self.assertEqual({k: p.count(k, mark) for k in polled}, {k: 0 for k in polled})
        self.assert_clean()

    def test_log_clear_draws_a_full_page_again(self):
        self.open("/", token=self.engine.token)
        p = self.page
        self.show("logs")
        p._wait(lambda: any("since=" in r.query for r in p.requests if r.path == "/api/logs"),
                10, "a poll with since=")
        p.click_text("#content button", self.en["common.clear"])
        mark = p.mark()
        p._wait(lambda: p.count("/api/logs", mark) >= 1, 10, "the poll after Clear")
        self.assertNotIn("since=", [r for r in p.requests_since(mark)
                                    if r.path == "/api/logs"][0].query)
        self.wait_text("Tunnel")  # the full page is drawn again
        self.assert_clean()

    def test_late_answer_is_not_drawn_into_another_view(self):
        self.open("/", token=self.engine.token)
        p = self.page
        for slow, other in (("dns", "policies"), ("connections", "rules")):
            with self.subTest(slow=slow):
                p.hold_answers("*/api/%s*" % slow)
                try:
                    p.click("nav#nav button[data-view=%s]" % slow)
                    p.wait_held()
                    self.show(other)
                finally:
                    p.release_answers()
                p.wait_requests_settled()
                time.sleep(0.5)  # the late answer's drawing would be a task away
                self.assertEqual(p.evaluate("[...document.querySelectorAll('#content .view')]"
                                            ".map(v => v.dataset.view)"), [other])
                self.assertTrue(p.evaluate("document.querySelector('nav#nav button"
                                           "[data-view=%s]').classList.contains('active')"
                                           % other))
        self.assert_clean()

    def test_first_load_costs_one_round(self):
        self.page.navigate(self.url("/", token=self.engine.token))
        self.wait_view("overview")
        self.page.wait_requests_settled()
        requests = self.page.requests_since(0)
        counts = {}
        for r in requests:
            counts[r.path] = counts.get(r.path, 0) + 1
        once = ["/", "/assets/app.css", "/assets/app.js", "/assets/locales/en.json", "/version"]
        for path in once:
            self.assertEqual(counts.pop(path, 0), 1, path)
        # The overview's own two calls; the refresh timer may have added a round already.
        status, traffic = counts.pop("/api/status", 0), counts.pop("/api/traffic", 0)
        self.assertGreaterEqual(status, 1)
        self.assertLessEqual(abs(status - traffic), 1)
        self.assertLessEqual(status, 3)
        self.assertEqual(counts, {})
        self.assert_clean()


class HostileContent(ConsoleCase):

    def hostile_connections(self):
        """Two connections under hostile hosts, held open while the engine fails to resolve
        them (some seconds: nothing answers DNS on loopback), and listed by the engine."""
        e = self.engine
        heads = ["CONNECT %s:80 HTTP/1.1\r\nHost: %s:80\r\n\r\n" % (HOSTILE, HOSTILE),
                 # A request line cannot carry blanks in a host; the Host header can.
                 "GET / HTTP/1.1\r\nHost: %s\r\n\r\n" % HOSTILE_SPACED]
        for head in heads:
            s = socket.create_connection(("127.0.0.1", e.http_port), timeout=5)
            self.addCleanup(s.close)
            s.sendall(head.encode())
        deadline = time.monotonic() + 10
        while True:
            hosts = [c.get("host") for c in e.api("GET", "/api/connections")["connections"]]
            if HOSTILE in hosts and HOSTILE_SPACED in hosts:
                return
            self.assertLess(time.monotonic(), deadline, hosts)
            time.sleep(0.1)

    def test_hostile_texts_are_shown_as_text(self):
        e = self.engine
        # A request the hostile rewrite answers leaves a closed connection, a rewrite hit and a
        # history entry under the hostile host.
        answer = e.raw_proxy_request(("GET http://%s/ HTTP/1.1\r\nHost: %s\r\n\r\n"
                                      % (HOSTILE, HOSTILE)).encode())
        self.assertTrue(answer.startswith(b"HTTP/1.1 302"), answer[:100])
        self.open("/", token=e.token)
        self.hostile_connections()
        checks = [("connections", [HOSTILE, HOSTILE_SPACED]),
                  ("dns", [HOSTILE_DNS, HOSTILE_COMMENT]),
                  ("rules", [HOSTILE_REWRITE]),
                  ("logs", [HOSTILE])]
        for view, texts in checks:
            with self.subTest(view=view):
                self.show(view)
                for text in texts:
                    self.wait_text(text)
                self.assert_inert()
        # The history tab holds the connection the rewrite answered.
        self.show("connections")
        self.page.click_text("#content button", self.en["connections.tabHistory"])
        self.wait_text(self.en["connections.tabHistory"])
        self.wait_text(HOSTILE)
        self.assert_inert()
        self.assert_clean()
        self.assert_token_stays_home()

    def assert_inert(self):
        time.sleep(0.3)  # an injected image's error handler runs a task later
        self.assertEqual(self.page.evaluate(
            "document.querySelectorAll('#content img, #content b, #sidebar img').length"), 0)
        self.assertIsNone(self.page.evaluate("window.__pwn === undefined ? null : window.__pwn"))


class DebugView(ConsoleCase):
    """The hidden file browser on the engine's share folder, with files the test puts there."""

    def setUp(self):
        super().setUp()
        self.folder = os.path.join(self.engine.share_dir, "console-test")
        os.makedirs(self.folder, exist_ok=True)
        self.addCleanup(shutil.rmtree, self.folder, True)

    def open_folder(self):
        self.open("/debug", "debug", token=self.engine.token)
        self.page.click_element(self.row_js("console-test/", "button"))
        self.wait_text("console-test")

    @staticmethod
    def row_js(name, inner="button"):
        """The first `inner` element in the table row of the entry `name`."""
        return ("(() => { const r = [...document.querySelectorAll('#content tr')].find(r =>"
                " r.cells.length && r.cells[0].textContent.trim() === %s);"
                " return r ? r.querySelector(%s) : null; })()" % (js(name), js(inner)))

    def action_js(self, name, key):
        return ("(() => { const r = [...document.querySelectorAll('#content tr')].find(r =>"
                " r.cells.length && r.cells[0].textContent.trim() === %s);"
                " return r ? [...r.querySelectorAll('button')].find(b =>"
                " b.textContent.trim() === %s) : null; })()" % (js(name), js(self.en[key])))

    def test_file_above_the_request_cap_downloads_in_parts(self):
        # One byte of the limit short of two parts would not test the joining.
        size = (128 << 20) + (1 << 20) + 123
        path = os.path.join(self.folder, "big.bin")
        digest = hashlib.sha256()
        with open(path, "wb") as f:
            left = size
            while left:
                block = os.urandom(min(left, 8 << 20))
                digest.update(block)
                f.write(block)
                left -= len(block)
        downloads = os.path.join(self.browser.dir, "downloads")
        self.browser.set_download_dir(downloads)
        self.open_folder()
        self.page.click_element(self.action_js("big.bin", "debug.download"))
        saved, name = self.page.wait_download(timeout=180)
        self.assertEqual(name, "big.bin")
        self.assertEqual(os.path.getsize(saved), size)
        with open(saved, "rb") as f:
            got = hashlib.sha256()
            for block in iter(lambda: f.read(8 << 20), b""):
                got.update(block)
        self.assertEqual(got.hexdigest(), digest.hexdigest())
        file_requests = [r for r in self.page.requests_since(0) if r.path == "/api/debug/file"]
        self.assertEqual([r.status for r in file_requests], [413, 206, 206])
        self.assertEqual([r.header("Range") for r in file_requests],
                         [None, "bytes=0-", "bytes=%d-" % (128 << 20)])
        self.assert_clean(allow=[("GET", "/api/debug/file", 413)])

    def test_large_log_pages_forward_and_back(self):
        # About 70 MiB of numbered lines; a page of 2000 of them is above the byte budget of one
        # answer, so every page comes back trimmed.
        line = "line %07d " + "x" * 388
        count = (70 << 20) // (len(line % 0) + 1)
        with open(os.path.join(self.folder, "big.log"), "w") as f:
            for start in range(0, count, 10000):
                f.write("".join(line % i + "\n" for i in range(start, min(count, start + 10000))))
        self.open_folder()
        p = self.page
        p.click_element(self.action_js("big.log", "debug.view"))
        out = "#content .view[data-view=debug] pre"

        def shown():
            p.wait_requests_settled()
            return p.wait_until("(() => { const e = document.querySelector(%s);"
                                " return e ? e.textContent.split('\\n') : null; })()" % js(out),
                                20, message="log lines shown")

        lines = shown()
        self.assertEqual(lines[-1], line % (count - 1))  # tail by default
        self.assertEqual(len(lines), 500)

        def choose(selector, value):
            p.evaluate("(() => { const e = document.querySelector(%s); e.value = %s;"
                       " e.dispatchEvent(new Event('change', {bubbles: true})); })()"
                       % (js(selector), js(value)))

        mark = p.mark()
        choose("#content select.debug-mode", "range")
        p.wait_until("document.querySelector('#content input.debug-offset') !== null", 10)
        choose("#content input.debug-lines", "5000")  # above the most, taken as the most
        p.wait_until("document.querySelector('#content input.debug-lines').value === '2000'", 10)
        first = shown()
        self.assertEqual(first[0], line % 0)
        self.assertLess(len(first), 2000)  # trimmed by the byte budget
        self.assertIn("limit=2000", p.requests_since(mark)[-1].query)

        offsets = [0]
        pages = [first]
        for _ in range(2):
            before = p.mark()
            p.click_text("#content button", self.en["debug.next"])
            p._wait(lambda: p.count("/api/debug/log", before) >= 1, 10, "next page request")
            offsets.append(offsets[-1] + len(pages[-1]))
            p.wait_until("document.querySelector(%s).textContent.startsWith(%s)"
                         % (js(out), js(line % offsets[-1])), 20,
                         message="page from line %d" % offsets[-1])
            pages.append(shown())
        before = p.mark()
        p.click_text("#content button", self.en["debug.prev"])
        back = offsets[-1] - 2000
        p.wait_until("document.querySelector(%s).textContent.startsWith(%s)"
                     % (js(out), js(line % back)), 20, message="page from line %d" % back)
        self.assertIn("offset=%d" % back, p.requests_since(before)[-1].query)

        choose("#content select.debug-mode", "head")
        p.wait_until("document.querySelector(%s).textContent.startsWith(%s)"
                     % (js(out), js(line % 0 + "\n" + line % 1)), 20)
        self.assert_clean()

    def test_sensitive_folder_offers_no_way_in(self):
        secret = os.path.join(self.engine.share_dir, "tailscale")
        os.makedirs(os.path.join(secret, "inner"), exist_ok=True)
        with open(os.path.join(secret, "state.conf"), "w") as f:
            f.write("secret")
        self.addCleanup(shutil.rmtree, secret, True)
        self.open("/debug", "debug", token=self.engine.token)
        self.wait_text("tailscale/")
        self.assertIsNone(self.page.evaluate(self.row_js("tailscale/", "button")))
        self.assertEqual(self.page.evaluate(self.row_js("tailscale/", "td:last-child")
                                            + ".textContent.trim()"),
                         self.en["debug.sensitiveLabel"])
        self.assert_clean()


def _interrupted(signum, frame):
    raise KeyboardInterrupt("signal %d" % signum)


def main():
    global ARGS, ENGINE
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--veyra", required=True)
    parser.add_argument("--dev-server")
    # The tree whose console files the dev server serves (this one unless told).
    parser.add_argument("--tree", default=WORKTREE)
    ARGS, rest = parser.parse_known_args()
    # A stop from outside (timeout) still stops the engine and the browsers through the finally
    # below and the tests' cleanups.
    signal.signal(signal.SIGTERM, _interrupted)
    ENGINE = engine.Engine(ARGS.veyra, dev_server=ARGS.dev_server, worktree=ARGS.tree,
                           extra_hosts=EXTRA_HOSTS, extra_rewrites=EXTRA_REWRITES)
    try:
        ENGINE.start()
        ENGINE.start_traffic(duration=900)
        # Data in every view before the first test looks: a few rounds of the curl loop.
        deadline = time.monotonic() + 30
        while not ENGINE.api("GET", "/api/connections")["connections"]:
            if time.monotonic() > deadline:
                raise RuntimeError("no connection through the engine:\n" + ENGINE.output()[-3000:])
            time.sleep(0.2)
        ok = False
        prog = unittest.main(argv=[sys.argv[0]] + rest, exit=False)
        ok = prog.result.wasSuccessful()
    finally:
        cdp.close_all()
        ENGINE.stop()
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
