#!/usr/bin/env python3
"""Serves the web console's files of a source tree from disk, the script assembled as the build
assembles it, and forwards every other path to a running engine's controller, so that a change
to the console can be tried (and its browser tests run, --dev-server) without rebuilding.

    console-dev.py TREE LISTEN_PORT ENGINE_CONTROL_PORT"""
import http.server, sys, os, urllib.request, urllib.error

root = os.path.join(sys.argv[1], "QVNetKit/control/console")
listen, engine = int(sys.argv[2]), int(sys.argv[3])

def read(p):
    with open(os.path.join(root, p), "rb") as f:
        return f.read()

def app_js():
    out = b'"use strict";\nconst QV_DEFAULTS = ' + read("locales/en.json") + b";\n"
    for p in ("core.js", "views-live.js", "views-tools.js", "debug.js"):
        if os.path.exists(os.path.join(root, "js", p)):
            out += read("js/" + p)
    return out

class H(http.server.BaseHTTPRequestHandler):
    def console(self):
        p = self.path.split("?")[0]
        if p in ("/", "/index.html", "/debug"):
            return read("index.html"), "text/html; charset=utf-8"
        if p == "/assets/app.css":
            return read("app.css"), "text/css; charset=utf-8"
        if p == "/assets/app.js":
            return app_js(), "application/javascript; charset=utf-8"
        if p.startswith("/assets/locales/") and p.endswith(".json"):
            lang = p[len("/assets/locales/"):-5]
            for c in (lang, "zh-Hans" if lang.startswith("zh") else None, lang[:2], "en"):
                if c and os.path.exists(os.path.join(root, "locales", c + ".json")):
                    return read("locales/%s.json" % c), "application/json; charset=utf-8"
        return None

    def handle_any(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else None
        c = self.console() if self.command == "GET" else None
        if c:
            self.send_response(200)
            self.send_header("Content-Type", c[1]); self.send_header("Content-Length", str(len(c[0])))
            self.end_headers(); self.wfile.write(c[0]); return
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (engine, self.path), data=body, method=self.command)
        for k in ("Authorization", "Content-Type", "Range"):
            if self.headers.get(k): req.add_header(k, self.headers[k])
        try:
            r = urllib.request.build_opener(urllib.request.ProxyHandler({})).open(req, timeout=30)
            status, headers, data = r.status, r.headers, r.read()
        except urllib.error.HTTPError as e:
            status, headers, data = e.code, e.headers, e.read()
        self.send_response(status)
        for k, v in headers.items():
            if k.lower() not in ("content-length", "connection", "transfer-encoding"):
                self.send_header(k, v)
        self.send_header("Content-Length", str(len(data))); self.end_headers(); self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_DELETE = handle_any
    def log_message(self, *a): pass

http.server.ThreadingHTTPServer(("127.0.0.1", listen), H).serve_forever()
