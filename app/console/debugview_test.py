"""The hidden debug view at "/debug": a file above the server's per-request cap downloaded through
the page in ranged parts, a 70 MiB log paged in the log viewer, and a sensitive folder.

    /usr/bin/python3 debugview_test.py --veyra PATH_OF_VEYRA [-k NAME]
"""

import base64
import hashlib
import json
import os
import re
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from actions_kit import Console, api_call, make_engine, program_from_argv, wait_for

PROGRAM = None

# The control server's per-request cap on a debug download (QVControlHTTPServer's
# debugDownloadLimit); a file above it must come in ranged parts.
DOWNLOAD_CAP = 128 * 1024 * 1024

# The log: numbered lines of 100 bytes, except lines 1001..3000 of 1000 bytes, so that a range
# page of 2000 lines there is cut by the server's 512 KiB answer budget.
SHORT, LONG = 100, 1000
LONG_FIRST, LONG_LAST = 1001, 3000
LOG_BYTES = 70 * 1024 * 1024
LONG_COUNT = LONG_LAST - LONG_FIRST + 1
LOG_LINES = (LONG_FIRST - 1) + LONG_COUNT + (LOG_BYTES - LONG_COUNT * LONG
                                             - (LONG_FIRST - 1) * SHORT) // SHORT
# The log viewer's panel: the parent of the row holding its mode list.
VIEWER = "document.querySelector('#content select.debug-mode')?.closest('.toolbar')?.parentElement"

LINE_RE = re.compile(r"^(\d{8}) Veyra-Log-Line x+$")


def log_line(n):
    size = LONG if LONG_FIRST <= n <= LONG_LAST else SHORT
    head = "%08d Veyra-Log-Line " % n
    return head + "x" * (size - len(head) - 1) + "\n"


def write_log(path):
    with open(path, "w", encoding="ascii") as f:
        batch = []
        for n in range(1, LOG_LINES + 1):
            batch.append(log_line(n))
            if len(batch) == 10000:
                f.write("".join(batch))
                batch = []
        f.write("".join(batch))


class DebugView(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="veyra-debugview-")
        cls.eng = cls.console = None
        try:
            cls.eng = make_engine(PROGRAM, os.path.join(cls.tmp, "engine"))
            cls.eng.start()
            cls.console = Console(cls.eng, os.path.join(cls.tmp, "downloads"))
            status, envelope = api_call(cls.eng, "GET", "/api/status")
            # The engine's Tmp folder holds its MitM folder.
            cls.tmp_root = os.path.dirname(envelope["data"]["paths"]["mitm"])
            cls.folder = os.path.join(cls.tmp_root, "acts")
            os.makedirs(cls.folder)
            status, envelope = api_call(cls.eng, "GET", "/api/debug/list?root=tmp&path=acts")
            if status != 200:
                raise RuntimeError("the tmp root is not where the test put its files: %s"
                                   % envelope)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.console is not None:
            cls.console.close()
        if cls.eng is not None:
            cls.eng.stop()
        if os.environ.get("VEYRA_KEEP_TEST_DIR") is None:
            shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.c = self.console
        self.page = self.c.page
        self.page.reset()

    def open_folder(self):
        """The debug page with the Tmp root's "acts" folder listed, reached by clicks."""
        self.c.open("/debug", "debug")
        self.page.click("#content [role=tablist] button[data-root=tmp]")
        self.page.wait_until("document.querySelector('#content [role=tablist] button.active')"
                             "?.dataset.root === 'tmp'", 15)
        link = self.c.mark("Array.from(document.querySelectorAll('#content tr button'))"
                           ".find((b) => b.textContent === 'acts/') || null")
        self.page.click(link)
        # The breadcrumb gained the folder.
        self.page.wait_until("Array.from(document.querySelectorAll('#content button'))"
                             ".some((b) => b.textContent === 'acts')", 15)

    def file_row(self, name):
        return self.c.mark("Array.from(document.querySelectorAll('#content tr')).find((r) =>"
                           " r.cells[0] && r.cells[0].textContent === %s) || null"
                           % json.dumps(name), timeout=15)

    # -- ranged download -------------------------------------------------------------------------

    def test_download_above_the_cap_arrives_in_ranged_parts(self):
        path = os.path.join(self.folder, "big.bin")
        size = DOWNLOAD_CAP + 1024 * 1024 + 4321
        # Sparse, with distinct bytes at the start, across the cap and at the end, so a part
        # lost, repeated or shifted changes the digest.
        with open(path, "wb") as f:
            f.truncate(size)
            for offset in (0, DOWNLOAD_CAP - 40000, size - 70000):
                f.seek(offset)
                f.write(os.urandom(65536))
        digest = hashlib.sha256()
        with open(path, "rb") as f:
            for block in iter(lambda: f.read(4 * 1024 * 1024), b""):
                digest.update(block)
        saved = None
        try:
            self.open_folder()
            row = self.file_row("big.bin")
            before = self.c.download_guids()
            mark = self.page.mark()
            start = self.c.toast_mark()
            self.page.click(self.c.button("Download", row))
            self.c.wait_toast(lambda t: t.startswith("Downloading ") and t.endswith(" in parts…"),
                              error=False, start=start)
            saved, name = self.c.wait_download(before, timeout=300)
            self.assertEqual(name, "big.bin")
            self.assertEqual(os.path.getsize(saved), size)
            sha = hashlib.sha256()
            with open(saved, "rb") as f:
                for block in iter(lambda: f.read(4 * 1024 * 1024), b""):
                    sha.update(block)
            self.assertEqual(sha.hexdigest(), digest.hexdigest())

            sent = [r for r in self.page.requests_since(mark) if r.path == "/api/debug/file"]
            plain = [r for r in sent if r.header("Range") is None]
            ranged = [r for r in sent if r.header("Range") is not None]
            self.assertEqual([r.status for r in plain], [413])
            self.assertEqual([r.header("Range") for r in ranged],
                             ["bytes=0-", "bytes=%d-" % DOWNLOAD_CAP])
            self.assertEqual([r.status for r in ranged], [206, 206])
            for r in sent:
                self.assertEqual(r.header("Authorization"), "Bearer " + self.eng.token)
            self.assertEqual(self.c.problems(allow=[("GET", "/api/debug/file", 413)]), [])
        finally:
            os.remove(path)
            if saved and os.path.exists(saved):
                os.remove(saved)

    # -- log viewer ------------------------------------------------------------------------------

    def shown(self):
        """Line numbers of the viewer's lines (every line checked for its content)."""
        text = self.page.evaluate("(%s)?.querySelector('pre')?.textContent ?? null" % VIEWER)
        if text is None:
            return None
        numbers = []
        for line in text.split("\n"):
            m = LINE_RE.match(line)
            self.assertIsNotNone(m, "not a line of the log: %r" % line[:120])
            n = int(m.group(1))
            self.assertEqual(line + "\n", log_line(n))
            numbers.append(n)
        return numbers

    def wait_page(self, first, what, last=None):
        """Waits for the viewer to show a page starting at line `first`; its line numbers."""
        def arrived():
            numbers = self.shown()
            if numbers and numbers[0] == first and (last is None or numbers[-1] == last):
                return numbers
            return None
        numbers = wait_for(arrived, 60, what)
        self.assertEqual(numbers, list(range(first, first + len(numbers))), what)
        return numbers

    def set_field(self, selector, value):
        """Types into a field of the viewer and leaves it, as a person does."""
        self.page.type(selector, str(value))
        self.page.evaluate("document.querySelector(%s).blur()" % json.dumps(selector))

    def choose_mode(self, mode):
        self.page.evaluate(
            "(() => { const s = document.querySelector('#content select.debug-mode');"
            " s.focus(); s.value = %s; s.dispatchEvent(new Event('change', {bubbles: true})); })()"
            % json.dumps(mode))

    def viewer_button(self, text):
        return self.c.mark("Array.from((%s)?.querySelectorAll('button') ?? []).find((b) =>"
                           " b.textContent.trim() === %s) || null" % (VIEWER, json.dumps(text)))

    def log_reads(self, mark):
        return [r for r in self.page.requests_since(mark) if r.path == "/api/debug/log"]

    def test_log_viewer_pages_a_70_mib_log(self):
        path = os.path.join(self.folder, "big.log")
        write_log(path)
        self.assertGreaterEqual(os.path.getsize(path), LOG_BYTES - SHORT)
        try:
            self.open_folder()
            row = self.file_row("big.log")
            mark = self.page.mark()
            self.page.click(self.c.button("View", row))
            numbers = self.wait_page(LOG_LINES - 499, "the tail", last=LOG_LINES)
            self.assertEqual(len(numbers), 500)

            self.choose_mode("head")
            self.assertEqual(len(self.wait_page(1, "the head", last=500)), 500)

            # Range from offset 0; with 2000 lines a page runs into the long lines and the
            # server's answer budget cuts it short. The line count changes while the range
            # answer is still held back: both changes must hold.
            self.page.hold_answers("*/api/debug/log*")
            self.choose_mode("range")
            self.page.wait_held()
            self.set_field("#content input.debug-lines", 2000)
            self.page.wait_held(2)
            self.page.release_answers()
            self.page.wait_until("document.querySelector('#content input.debug-offset') !== null",
                                 30)
            first_page = wait_for(lambda: (lambda n: n if n and len(n) > 500 else None)(
                self.shown()), 60, "a range page of up to 2000 lines")
            self.assertEqual(first_page[0], 1)
            self.assertLess(len(first_page), 2000)
            self.assertGreater(first_page[-1], LONG_FIRST)

            # Next advances by the lines shown, so nothing cut by the budget is skipped.
            self.page.click(self.viewer_button("Next"))
            second = self.wait_page(first_page[-1] + 1, "the page after the cut one")
            self.page.click(self.viewer_button("Next"))
            self.wait_page(second[-1] + 1, "the third page")
            # Prev goes back by the line count (2000), not below 0.
            self.page.click(self.viewer_button("Prev"))
            self.wait_page(max(0, len(first_page) + len(second) - 2000) + 1, "one page back")

            # Deep in the file: forward twice and back twice.
            self.set_field("#content input.debug-offset", 600000)
            self.wait_page(600001, "range at offset 600000", last=602000)
            self.page.click(self.viewer_button("Next"))
            self.wait_page(602001, "next from 600000", last=604000)
            self.page.click(self.viewer_button("Next"))
            self.wait_page(604001, "next again", last=606000)
            self.page.click(self.viewer_button("Prev"))
            self.wait_page(602001, "prev", last=604000)
            self.page.click(self.viewer_button("Prev"))
            self.wait_page(600001, "prev again", last=602000)

            # Every read asked the engine for what the page then showed.
            reads = self.log_reads(mark)
            self.assertTrue(all("root=tmp" in r.query and "path=acts%2Fbig.log" in r.query
                                for r in reads), [r.query for r in reads])
            self.assertIn("mode=range&offset=600000&limit=2000",
                          [r.query.split("path=acts%2Fbig.log&")[-1] for r in reads])

            # The filter works on the loaded lines only, ignoring case, with no request.
            mark = self.page.mark()
            self.page.type("#content input.debug-filter", "00601234 veyra-log")
            self.page.wait_until(
                "(() => { const p = (%s)?.querySelector('pre');"
                " return p && !p.textContent.includes('\\n'); })()" % VIEWER, 10)
            self.assertEqual(self.shown(), [601234])
            self.page.type("#content input.debug-filter", "no such line")
            self.page.wait_until("(%s).textContent.includes('No matching lines')" % VIEWER, 10)
            self.page.type("#content input.debug-filter", "n")
            self.page.press("Backspace")
            self.wait_page(600001, "the page again without a filter", last=602000)
            self.assertEqual(self.log_reads(mark), [])
            self.assertEqual(self.c.problems(), [])
        finally:
            os.remove(path)

    # -- sensitive folders -----------------------------------------------------------------------

    def test_sensitive_folder(self):
        secret = os.path.join(self.folder, "tailscale")
        os.makedirs(secret, exist_ok=True)
        with open(os.path.join(secret, "tailscaled.state"), "w") as f:
            f.write("not for the browser")
        with open(os.path.join(self.folder, "plain.txt"), "w") as f:
            f.write("plain")
        try:
            self.open_folder()
            row = self.file_row("tailscale/")
            self.assertEqual(self.page.evaluate(
                "(() => { const r = document.querySelector(%s); return {"
                " buttons: r.querySelectorAll('button').length,"
                " label: r.cells[4].textContent}; })()" % json.dumps(row)),
                {"buttons": 0, "label": "Sensitive"})
            self.assertIsNotNone(self.c.button("Download", self.file_row("plain.txt")))

            # The folder itself is out of reach of the page's clicks; what the engine answers
            # for it is drawn as its notice, with nothing to download or open.
            status, envelope = api_call(self.eng, "GET",
                                        "/api/debug/list?root=tmp&path=acts%2Ftailscale")
            self.assertEqual(status, 200)
            self.assertTrue(envelope["data"]["sensitive"])
            self.serve_listing(envelope)
            try:
                self.c.click_button("Refresh")
                self.page.wait_until(
                    "Array.from(document.querySelectorAll('#content div')).some((e) =>"
                    " e.textContent === %s)" % json.dumps("This folder contains sensitive credentials. Browsing and"
                                 " downloads are disabled."), 15)
                self.assertEqual(self.page.evaluate(
                    "Array.from(document.querySelectorAll('#content button')).filter((b) =>"
                    " ['Download', 'View'].includes(b.textContent.trim())).length"), 0)
            finally:
                self.page.send("Fetch.disable")
        finally:
            shutil.rmtree(secret)
            os.remove(os.path.join(self.folder, "plain.txt"))

    def test_access_token_file_never_reaches_the_page(self):
        # A fresh page starts on the Share root, where the engine keeps the token file.
        self.c.open("/debug", "debug")
        self.page.wait_until("document.querySelector('#content [role=tablist] button.active')"
                             "?.dataset.root === 'share'", 15)
        row = self.file_row("control-token")
        offered = self.page.evaluate(
            "Array.from(document.querySelector(%s).querySelectorAll('button')).map((b) =>"
            " b.textContent.trim())" % json.dumps(row))
        # Marked sensitive in the listing: no download is offered that could only be refused.
        self.assertEqual(offered, [])
        self.assertEqual(self.page.evaluate("document.querySelector(%s).cells[4].textContent"
                                            % json.dumps(row)), "Sensitive")
        self.assertEqual(self.c.problems(), [])

    def serve_listing(self, envelope):
        """Answers the page's next folder listings with `envelope` (DevTools Fetch domain)."""
        body = base64.b64encode(json.dumps(envelope).encode()).decode()
        conn = self.c.browser.conn
        session = self.page.session

        def on_event(method, params, session_id):
            if method != "Fetch.requestPaused" or session_id != session:
                return
            conn.loop.create_task(conn.send("Fetch.fulfillRequest", {
                "requestId": params["requestId"], "responseCode": 200,
                "responseHeaders": [{"name": "Content-Type", "value": "application/json"}],
                "body": body}, session))

        conn.listeners.append(on_event)
        self.addCleanup(conn.listeners.remove, on_event)
        self.page.send("Fetch.enable", {"patterns": [{"urlPattern": "*/api/debug/list*"}]})


if __name__ == "__main__":
    PROGRAM = program_from_argv()
    unittest.main(verbosity=2)
