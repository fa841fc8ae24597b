"""The console's actions, each done by clicking in the page and then checked through the control
API itself (urllib with the token, as a user's script would), not only by what the page shows.

    /usr/bin/python3 actions_test.py --veyra PATH_OF_VEYRA [-k NAME]
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from actions_kit import (Console, DNSResponder, api_call, make_engine, program_from_argv,
                         use_dns_server, wait_for)
from engine import GROUP, ORIGIN_NAME, kill_group

PROGRAM = None
MODE_NAMES = {0: "Rule", 1: "Direct", 2: "Global"}


class ConsoleActions(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="veyra-acts-")
        cls.dns = DNSResponder()
        cls.eng = cls.browser = None
        try:
            use_dns_server(cls.dns.port)
            cls.eng = make_engine(PROGRAM, os.path.join(cls.tmp, "engine"))
            cls.eng.start()
            cls.eng.start_traffic(duration=600)
            cls.console = Console(cls.eng, os.path.join(cls.tmp, "downloads"))
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "console", None) is not None:
            cls.console.close()
        if cls.eng is not None:
            cls.eng.stop()
        cls.dns.close()
        if os.environ.get("VEYRA_KEEP_TEST_DIR") is None:
            shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.c = self.console
        self.page = self.c.page
        self.page.reset()
        # (method, path, status) of failures a test brings about on purpose.
        self.allowed = []

    def tearDown(self):
        if self.page.exists("#content"):
            self.assertEqual(self.c.problems(self.allowed), [])

    def api(self, method, path, body=None):
        status, envelope = api_call(self.eng, method, path, body)
        self.assertEqual(status, 200, "%s %s: %s" % (method, path, envelope))
        self.assertTrue(envelope.get("ok"), envelope)
        return envelope.get("data")

    def curl(self, url, max_time=10):
        """(HTTP status, redirect address) of one request through the engine's HTTP proxy."""
        out = subprocess.run(
            ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}", "--noproxy",
             "", "--max-time", str(max_time), "-x", "http://127.0.0.1:%d" % self.eng.http_port,
             url], stdin=subprocess.DEVNULL, capture_output=True, text=True,
            timeout=max_time + 10)
        code, _, location = out.stdout.partition(" ")
        return code, location.strip()

    # -- overview --------------------------------------------------------------------------------

    def test_outbound_mode_buttons(self):
        self.c.open()
        try:
            for mode in (2, 1, 0):
                start = self.c.toast_mark()
                self.c.click_button(MODE_NAMES[mode], "#content .mode-buttons")
                self.c.wait_toast("Outbound mode changed to %s" % MODE_NAMES[mode], error=False,
                                  start=start)
                self.assertEqual(self.api("GET", "/api/status")["outbound_mode"], mode)
                # The overview drew itself again with the new mode marked.
                self.page.wait_until(
                    "document.querySelector(\".mode-buttons button.active\")?.dataset.mode"
                    " === '%d'" % mode, 10)
        finally:
            api_call(self.eng, "PUT", "/api/mode", {"mode": 0})

    # -- policies --------------------------------------------------------------------------------

    def test_group_selection_applied(self):
        group = next(g for g in self.api("GET", "/api/policies")["selectable_groups"]
                     if g["name"] == GROUP)
        current = group["selected"]
        # The group's rejecting member, so that the choice shows in traffic as well.
        other = next(m["name"] for m in group["items"] if m.get("endpoint") == "REJECT")
        self.assertNotEqual(current, other)
        page_url = "http://%s:%d/page" % (ORIGIN_NAME, self.eng.origin_port)
        self.assertEqual(self.curl(page_url)[0], "200")
        self.c.open()
        self.c.show("policies")
        try:
            row = self.c.mark(
                "Array.from(document.querySelectorAll('#content tr')).find((r) =>"
                " r.cells[0] && r.cells[0].textContent.trim() === %s) || null" % json.dumps(GROUP))
            self.page.evaluate(
                "(() => { const s = document.querySelector(%s + ' select'); s.focus();"
                " s.value = %s; s.dispatchEvent(new Event('change', {bubbles: true})); })()"
                % (json.dumps(row), json.dumps(other)))
            start = self.c.toast_mark()
            self.page.click(row + " button")
            self.c.wait_toast("Policy for %s set to %s" % (GROUP, other), error=False,
                              start=start)
            wait_for(lambda: next(g for g in self.api("GET", "/api/policies")["selectable_groups"]
                                  if g["name"] == GROUP)["selected"] == other, 10,
                     "the group's new selection in /api/policies")
            # The reloaded view shows the new selection as current.
            self.page.wait_until(
                "Array.from(document.querySelectorAll('#content tr')).some((r) => r.cells[0]"
                " && r.cells[0].textContent.trim() === %s && r.cells[1].textContent.includes(%s))"
                % (json.dumps(GROUP), json.dumps(other)), 10)
            self.assertNotEqual(self.curl(page_url)[0], "200")
        finally:
            api_call(self.eng, "PUT", "/api/policies/" + GROUP, {"policy": current})

    # -- connections -----------------------------------------------------------------------------

    def test_close_live_connection(self):
        slow = self.eng.curl("http://%s:%d/slow-close" % (ORIGIN_NAME, self.eng.origin_port),
                             extra=["--limit-rate", "1k"], max_time=60, wait=False)
        try:
            def live_id():
                for c in self.api("GET", "/api/connections")["connections"]:
                    if c.get("path") == "/slow-close":
                        return str(c["id"])
                return None
            cid = wait_for(live_id, 20, "the slow download in /api/connections")
            self.c.open()
            self.c.show("connections")
            row = "#content tr[data-id='%s']" % cid
            self.page.wait_until("document.querySelector(%s) !== null" % json.dumps(row), 15)
            start = self.c.toast_mark()
            self.c.click_js(
                "Array.from(document.querySelectorAll(%s + ' button')).find((b) =>"
                " b.textContent.trim() === 'Close') || null" % json.dumps(row))
            self.c.wait_toast("Connection %s closed" % cid, error=False, start=start)
            wait_for(lambda: live_id() is None, 20, "the closed connection leaving /api/connections")
            # The download was cut: curl ends long before its minute, and not as a success.
            rc = slow.wait(timeout=30)
            self.assertNotEqual(rc, 0)
            self.page.wait_until("document.querySelector(%s) === null" % json.dumps(row), 15)
        finally:
            kill_group(slow)

    def test_har_export_downloads_a_har(self):
        self.c.open()
        self.c.show("connections")
        before = self.c.download_guids()
        start = self.c.toast_mark()
        self.c.click_button("Export HAR")
        toast = self.c.wait_toast(lambda t: t.startswith("Exported "), error=False, start=start)
        path, name = self.c.wait_download(before)
        self.assertEqual(toast["text"], "Exported " + name)
        self.assertTrue(name.endswith(".har"), name)
        with open(path, encoding="utf-8") as f:
            har = json.load(f)
        self.assertIsInstance(har["log"]["entries"], list)
        self.assertTrue(har["log"]["entries"], "the curl loop left no entry in the HAR")
        hosts = {e["request"]["url"].split("/")[2].split(":")[0] for e in har["log"]["entries"]}
        self.assertIn(ORIGIN_NAME, hosts)
        os.remove(path)

    # -- DNS ---------------------------------------------------------------------------------------

    def test_dns_clear_cache(self):
        name = "records" + ".veyra.test"
        self.assertEqual(self.curl("http://%s:%d/page" % (name, self.eng.origin_port))[0], "200")
        wait_for(lambda: any(r.get("domain") == name for r in self.api("GET", "/api/dns")["records"]),
                 15, "a DNS record for %s" % name)
        self.c.open()
        self.c.show("dns")
        self.page.wait_until("document.querySelector('#content').textContent.includes(%s)"
                             % json.dumps(name), 10)
        start = self.c.toast_mark()
        self.c.click_button("Clear Cache")
        self.c.wait_toast("DNS cache cleared", error=False, start=start)
        self.assertEqual(self.api("GET", "/api/dns")["records"], [])
        self.page.wait_until("!document.querySelector('#content').textContent.includes(%s)"
                             % json.dumps(name), 10)

    # -- rules -----------------------------------------------------------------------------------

    def family_block(self, label):
        return ("Array.from(document.querySelectorAll('#content .family')).find((f) =>"
                " f.querySelector('h4').textContent.trim().startsWith(%s)) || null"
                % json.dumps(label))

    def test_runtime_rewrite_added_and_removed(self):
        line = r"^http://acts\.veyra\.test/ http://%s/moved 302" % ORIGIN_NAME
        url = "http://acts.veyra.test/"
        self.c.open()
        self.c.show("rules")
        block = self.c.mark(self.family_block("URL Rewrite"))
        self.page.type(block + " input", line)
        start = self.c.toast_mark()
        self.page.click(block + " button.primary")
        self.c.wait_toast("Rule added", error=False, start=start)
        entries = self.api("GET", "/api/rewrites")["families"]["url-rewrite"]
        added = [e for e in entries if e["rule"] == line]
        self.assertEqual(len(added), 1, entries)
        # The engine applies it to traffic at once.
        self.assertEqual(self.curl(url), ("302", "http://%s/moved" % ORIGIN_NAME))

        # The view reloaded with the rule in its table and the field emptied; Remove takes it out.
        block = self.c.mark(self.family_block("URL Rewrite"))
        self.assertEqual(self.page.evaluate("document.querySelector(%s + ' input').value"
                                            % json.dumps(block)), "")
        remove = self.c.mark(
            "Array.from(document.querySelectorAll(%s + ' tr')).find((r) => r.cells[1] &&"
            " r.cells[1].textContent === %s)?.querySelector('button') || null"
            % (json.dumps(block), json.dumps(line)))
        self.page.click(remove)
        wait_for(lambda: not any(e["rule"] == line for e in
                                 self.api("GET", "/api/rewrites")["families"]["url-rewrite"]),
                 10, "the rule leaving /api/rewrites")
        self.assertNotEqual(self.curl(url)[0], "302")

    def test_bad_rewrite_line_shows_the_parser_message(self):
        bad = "this is no rewrite"
        self.allowed.append(("POST", "/api/rewrites/url-rewrite", 400))
        status, envelope = api_call(self.eng, "POST", "/api/rewrites/url-rewrite", {"rule": bad})
        self.assertEqual(status, 400)
        message = envelope["error"]["message"]
        before = self.api("GET", "/api/rewrites")["families"]["url-rewrite"]
        self.c.open()
        self.c.show("rules")
        block = self.c.mark(self.family_block("URL Rewrite"))
        self.page.type(block + " input", bad)
        start = self.c.toast_mark()
        self.page.click(block + " button.primary")
        self.c.wait_toast("Could not add the rule: " + message, error=True, start=start)
        self.assertEqual(self.api("GET", "/api/rewrites")["families"]["url-rewrite"], before)
        # The line stays in the field to be corrected.
        self.assertEqual(self.page.evaluate("document.querySelector(%s + ' input').value"
                                            % json.dumps(block)), bad)

    def test_mitm_host_added_and_removed(self):
        host = "*.mitm-acts.veyra.test"
        self.c.open()
        self.c.show("rules")
        section = self.c.mark(
            "Array.from(document.querySelectorAll('#content section, #content .section')).find("
            "(s) => s.querySelector('h2, h3')?.textContent.trim().startsWith('MitM')) || null")
        self.page.type(section + " input", host)
        self.page.click(section + " button.primary")
        wait_for(lambda: host in self.api("GET", "/api/rewrites")["mitm_hosts"], 10,
                 "the host in /api/rewrites mitm_hosts")
        remove = self.c.mark(
            "Array.from(document.querySelectorAll('#content tr')).find((r) => r.cells[0] &&"
            " r.cells[0].textContent === %s)?.querySelector('button') || null" % json.dumps(host))
        self.page.click(remove)
        wait_for(lambda: host not in self.api("GET", "/api/rewrites")["mitm_hosts"], 10,
                 "the host leaving /api/rewrites mitm_hosts")

    # -- diagnostics -----------------------------------------------------------------------------

    def probe_box(self):
        return self.page.evaluate("document.querySelector('#content pre.output').textContent")

    def test_probes_show_their_answer_as_indented_json(self):
        self.c.open()
        self.c.show("diagnostics")
        resolve_row = self.c.mark("document.querySelector('#content pre.output') &&"
                          " Array.from(document.querySelectorAll('#content .toolbar')).find((t) =>"
                          " Array.from(t.querySelectorAll('button')).some((b) =>"
                          " b.textContent.trim() === 'Resolve')) || null")
        self.page.type(resolve_row + " input", ORIGIN_NAME)
        self.page.click(self.c.button("Resolve", resolve_row))
        text = self.page.wait_until(
            "(() => { const t = document.querySelector('#content pre.output').textContent;"
            " return t.startsWith('{') ? t : null; })()", 30)
        data = json.loads(text)
        self.assertEqual(text, json.dumps(data, indent=2, ensure_ascii=False))
        self.assertEqual(data["domain"], ORIGIN_NAME)
        self.assertIn("127.0.0.1", data["ips"])

        row = self.c.mark("Array.from(document.querySelectorAll('#content .toolbar')).find((t) =>"
                          " Array.from(t.querySelectorAll('button')).some((b) =>"
                          " b.textContent.trim() === 'Ping')) || null")
        self.page.type(row + " input[type=text]", "127.0.0.1")
        self.page.click(self.c.button("Ping", row))
        text = self.page.wait_until(
            "(() => { const t = document.querySelector('#content pre.output').textContent;"
            " return t.includes('\"host\": \"127.0.0.1\"') ? t : null; })()", 30)
        data = json.loads(text)
        self.assertEqual(text, json.dumps(data, indent=2, ensure_ascii=False))
        # Whether ICMP is allowed here does not matter: the answer is shown either way.
        self.assertIn("result", data)

        # Empty fields: a toast, no request, and the last output stays.
        mark = self.page.mark()
        start = self.c.toast_mark()
        self.page.type(row + " input[type=text]", "")
        self.page.click(self.c.button("Ping", row))
        self.c.wait_toast("Enter a host first", error=True, start=start)
        start = self.c.toast_mark()
        self.page.type(resolve_row + " input", "   ")
        self.page.click(self.c.button("Resolve", resolve_row))
        self.c.wait_toast("Enter a domain first", error=True, start=start)
        self.assertEqual(self.page.count("/api/diagnostics/ping", mark), 0)
        self.assertEqual(self.page.count("/api/diagnostics/dns-query", mark), 0)
        self.assertEqual(self.probe_box(), text)

    def test_diagnostics_bundle_downloads_a_zip(self):
        self.c.open()
        self.c.show("diagnostics")
        before = self.c.download_guids()
        start = self.c.toast_mark()
        self.c.click_button("Download diagnostic bundle")
        toast = self.c.wait_toast(lambda t: t.startswith("Saved "), error=False, start=start,
                                  timeout=60)
        path, name = self.c.wait_download(before)
        self.assertEqual(toast["text"], "Saved " + name)
        self.assertTrue(name.endswith(".zip"), name)
        with zipfile.ZipFile(path) as z:
            self.assertIsNone(z.testzip())
            self.assertTrue(z.namelist())
        # The button is usable again.
        self.c.button("Download diagnostic bundle")
        os.remove(path)

    # -- config ----------------------------------------------------------------------------------

    def test_config_reload_refused_then_accepted(self):
        original = self.api("GET", "/api/config")["configuration"]
        generation = self.api("GET", "/api/health")["engineGeneration"]
        self.allowed.append(("PUT", "/api/config", 400))
        broken = original.replace("FINAL,DIRECT", "BOGUS-ACTS-RULE,x,y\nFINAL,DIRECT")
        self.assertNotEqual(broken, original)
        self.c.open()
        self.c.show("config")
        self.page.wait_until("document.querySelector('#content textarea').value.length > 0", 10)
        self.assertEqual(self.page.evaluate("document.querySelector('#content textarea').value"),
                         original)
        self.page.type("#content textarea", broken)
        start = self.c.toast_mark()
        self.c.click_button("Reload")
        toast = self.c.wait_toast(lambda t: t.startswith("Failed to reload config: "), error=True,
                                  start=start)
        self.assertIn("BOGUS-ACTS-RULE", toast["text"])
        # The engine's own error lines, as a script would get them for the same text.
        status, envelope = api_call(self.eng, "PUT", "/api/config", {"configuration": broken})
        self.assertEqual(status, 400)
        self.assertEqual(toast["text"], "Failed to reload config: " + envelope["error"]["message"])
        self.assertEqual(self.api("GET", "/api/config")["configuration"], original)
        self.assertEqual(self.api("GET", "/api/health")["engineGeneration"], generation)

        self.page.type("#content textarea", original)
        start = self.c.toast_mark()
        self.c.click_button("Reload")
        self.c.wait_toast("Configuration reloaded", error=False, start=start, timeout=60)
        self.assertEqual(self.api("GET", "/api/config")["configuration"], original)
        wait_for(lambda: self.api("GET", "/api/health")["engineGeneration"] != generation, 30,
                 "a new engine generation after the accepted reload")

    # -- logs ------------------------------------------------------------------------------------

    def log_lines(self):
        return self.page.evaluate(
            "Array.from(document.querySelectorAll('#content .log-line')).map((l) => l.textContent)")

    def test_logs_show_pause_resume_clear(self):
        self.c.open()
        self.c.show("logs")
        first = wait_for(self.log_lines, 15, "log lines")
        self.page.wait_until(
            "document.querySelector('#content .view').textContent.includes(%s)"
            % json.dumps("%d entries" % len(self.log_lines())), 10)
        self.assertRegex(first[0], r"^\d\d:\d\d:\d\d\.\d{3}\s*(FTL|WRN|NTF|INF|VER|DVR|DVG|\?)")

        # Pause and Resume flip the button's text; while paused new lines do not pull the area
        # to the bottom, and Resume scrolls there.
        self.c.click_button("Pause")
        self.c.button("Resume")
        count = len(self.log_lines())
        self.page.evaluate("document.querySelector('#content .log-lines').scrollTop = 0")
        self.api("PUT", "/api/mode", {"mode": 0})  # the engine logs the mode change
        wait_for(lambda: len(self.log_lines()) > count, 20, "a new log line while paused")
        self.assertEqual(self.page.evaluate(
            "document.querySelector('#content .log-lines').scrollTop"), 0)
        self.c.click_button("Resume")
        self.c.button("Pause")
        self.page.wait_until(
            "(() => { const a = document.querySelector('#content .log-lines');"
            " return a.scrollHeight - a.scrollTop - a.clientHeight <= 30; })()", 10)

        # Scrolling up pauses by itself (when the lines overflow the area).
        if self.page.evaluate("(() => { const a = document.querySelector('#content .log-lines');"
                              " return a.scrollHeight - a.clientHeight > 40; })()"):
            self.page.evaluate("(() => { const a = document.querySelector('#content .log-lines');"
                               " a.scrollTop = 0; a.dispatchEvent(new Event('scroll')); })()")
            self.c.button("Resume")
            self.c.click_button("Resume")

        # Clear empties the lines and forgets the newest timestamp: the next poll asks without
        # "since" and draws the full page again.
        shown = self.log_lines()
        mark = self.page.mark()
        self.c.click_button("Clear")
        self.assertEqual(self.log_lines(), [])
        self.page.wait_until("document.querySelector('#content .view').textContent"
                             ".includes('0 entries')", 5)
        again = wait_for(lambda: len(self.log_lines()) >= len(first) and self.log_lines(), 15,
                         "the full page after Clear")
        self.assertIn(shown[-1], again)
        polls = [r for r in self.page.requests_since(mark) if r.path == "/api/logs"]
        self.assertTrue(polls)
        self.assertNotIn("since=", polls[0].query)


if __name__ == "__main__":
    PROGRAM = program_from_argv()
    unittest.main(verbosity=2)
