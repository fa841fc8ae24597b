# The shared part of the interception benchmarks (mitm_bench.sh,
# mitm_h2_bench.sh), run behind lib.sh's prelude (BENCH_PARTS): one folder of
# files and processes per run, the certificates, the local nginx TLS origin
# under NAME, the program with or without NAME on its [MITM] host list, and
# mitmdump as a regular intercepting proxy to the same origin.
#
#   lab = MitmLab("mitm_bench", veyra, addon)
#       a fresh temporary folder (lab.T), removed at exit unless KEEP=1;
#       every process started through the lab is stopped at exit.
#   lab.path(name), lab.write(name, text)
#   lab.start(name, argv, port, env=None)   a process logging to NAME.log,
#       in a session of its own, once `port` accepts (30 s at most)
#   lab.stop(proc)
#   lab.make_certificates()   the origin's CA and certificate for NAME
#       (lab.origin_ca), and the interception CA (lab.mitm_ca, and as the
#       program's base64 PKCS#12 text)
#   lab.start_nginx(server="", http="", http2=False)   nginx on a free port
#       (lab.origin_port), TLS for NAME, serving lab.path("www"); `server`
#       and `http` are added to its server and http blocks
#   lab.start_veyra(intercepted)   the program with NAME:origin_port on its
#       host list, or another name only; a fresh home (and certificate
#       folder) each time
#   lab.start_mitmdump(options=())   mitmdump with the addon (NAME at
#       127.0.0.1), verifying the origin against its CA; (proc, port);
#       its CA is lab.mitmdump_ca
import base64 as _base64
import random as _random
import shutil as _shutil
import tempfile as _tempfile


class MitmLab:
    NAME = "www.test.local"
    PASSPHRASE = "bench-passphrase"

    def __init__(self, tool, veyra, addon):
        self.tool = tool
        self.veyra = veyra
        self.addon = addon
        self.T = _tempfile.mkdtemp(prefix="veyra-%s-" % tool.replace("_", "-"))
        self.procs = []
        self.origin_port = None
        self._veyra_count = 0
        self._mitmdump_count = 0
        self.mitmdump_conf = self.path("mitmproxy")
        self.mitmdump_ca = _os.path.join(self.mitmdump_conf, "mitmproxy-ca-cert.pem")
        _atexit.register(self.cleanup)

    def require(self, *tools):
        if not _os.access(self.veyra, _os.X_OK):
            _sys.exit("%s: %s is missing (build the veyra target)" % (self.tool, self.veyra))
        for tool in tools:
            if not _shutil.which(tool):
                _sys.exit("%s: %s is missing (bash scripts/install-deps.sh)" % (self.tool, tool))

    def cleanup(self):
        for p in reversed(self.procs):
            stop_group(p)
        if _os.environ.get("KEEP") != "1":
            _shutil.rmtree(self.T, ignore_errors=True)
        else:
            print("  files kept in %s" % self.T)

    def path(self, name):
        return _os.path.join(self.T, name)

    def write(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)
        return self.path(name)

    def openssl(self, *args):
        r = _subprocess.run(["openssl", *args], cwd=self.T, capture_output=True, text=True,
                            timeout=120)
        if r.returncode != 0:
            _sys.exit("%s: openssl %s failed:\n%s" % (self.tool, args[0], r.stderr[-2000:]))

    def wait_port(self, name, p, port):
        deadline = _time.time() + 30
        while True:
            try:
                _socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return
            except OSError:
                if p.poll() is not None or _time.time() > deadline:
                    with open(self.path(name + ".log"), errors="replace") as f:
                        tail = f.read()[-2000:]
                    _sys.exit("%s: %s did not start:\n%s" % (self.tool, name, tail))
                _time.sleep(0.05)

    def start(self, name, argv, port, env=None):
        log = open(self.path(name + ".log"), "ab")
        p = _subprocess.Popen(argv, stdout=log, stderr=_subprocess.STDOUT,
                              stdin=_subprocess.DEVNULL, start_new_session=True, cwd=self.T,
                              env=env)
        self.procs.append(p)
        self.wait_port(name, p, port)
        return p

    def stop(self, p):
        stop_group(p)
        self.procs.remove(p)

    # --- certificates -------------------------------------------------------
    def make_certificates(self):
        ca_ext = ["-addext", "basicConstraints=critical,CA:TRUE",
                  "-addext", "keyUsage=critical,keyCertSign,cRLSign"]
        # The origin's own small PKI: a CA and a server certificate for NAME.
        self.openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj",
                     "/CN=Veyra bench origin CA", "-keyout", "origin-ca.key", "-out",
                     "origin-ca.pem", *ca_ext)
        self.openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + self.NAME,
                     "-keyout", "origin.key", "-out", "origin.csr")
        self.write("origin.ext",
                   "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                   "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:%s\n" % self.NAME)
        self.openssl("x509", "-req", "-in", "origin.csr", "-CA", "origin-ca.pem", "-CAkey",
                     "origin-ca.key", "-CAcreateserial", "-days", "30", "-extfile", "origin.ext",
                     "-out", "origin.pem")
        # The interception CA, handed to the program as base64 PKCS#12 text.
        # Its serial number must fit a signed 64-bit integer: the certificate
        # store files its leaves under that number and, with a longer one
        # (OpenSSL's default is 20 random bytes), cannot work and intercepts
        # nothing.
        self.openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj",
                     "/CN=Veyra bench interception CA", "-set_serial",
                     str(_random.randrange(1, 2 ** 62)), "-keyout", "mitm-ca.key", "-out",
                     "mitm-ca.pem", *ca_ext)
        self.openssl("pkcs12", "-export", "-inkey", "mitm-ca.key", "-in", "mitm-ca.pem", "-out",
                     "mitm-ca.p12", "-passout", "pass:" + self.PASSPHRASE)
        with open(self.path("mitm-ca.p12"), "rb") as f:
            self.ca_p12 = _base64.b64encode(f.read()).decode()
        self.origin_ca = self.path("origin-ca.pem")
        self.mitm_ca = self.path("mitm-ca.pem")

    # --- the origin -----------------------------------------------------------
    def start_nginx(self, server="", http="", http2=False):
        _os.makedirs(self.path("www"), exist_ok=True)
        self.origin_port = free_port()
        T = self.T
        conf = self.write("nginx.conf", """
user root root;
worker_processes 2;
pid %(T)s/nginx.pid;
error_log %(T)s/nginx-error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path %(T)s/nb; proxy_temp_path %(T)s/np; fastcgi_temp_path %(T)s/nf;
  uwsgi_temp_path %(T)s/nu; scgi_temp_path %(T)s/ns;
  default_type application/octet-stream;
%(http)s
  server {
    listen 127.0.0.1:%(port)d ssl%(h2)s;
    server_name %(name)s;
    ssl_certificate %(T)s/origin.pem;
    ssl_certificate_key %(T)s/origin.key;
    root %(T)s/www;
%(server)s
  }
}
""" % {"T": T, "port": self.origin_port, "name": self.NAME, "h2": " http2" if http2 else "",
       "server": server, "http": http})
        return self.start("nginx", ["nginx", "-p", T, "-c", conf, "-g", "daemon off;"],
                          self.origin_port)

    # --- the proxies ----------------------------------------------------------
    # The program trusts the origin through SSL_CERT_FILE (the default store
    # of OpenSSL honours it) rather than with skip-server-cert-verify = true:
    # it then verifies the origin's chain and name as it does in use, and as
    # mitmdump does with ssl_verify_upstream_trusted_ca, so both pay for the
    # same work. The name reaches 127.0.0.1 through the [Host] section; the
    # profile's DNS server is 127.0.0.1, where nothing answers, so a lookup
    # that slipped past the mapping fails instead of leaving the machine. A
    # host list entry without a port covers port 443 only, hence
    # NAME:origin_port. The two profiles differ in the host list alone.
    def veyra_profile(self, listed_host):
        return ("\n[Host]\n%s = 127.0.0.1\n\n[MITM]\nenable = true\nhostname = %s:%d\n"
                "skip-server-cert-verify = false\nca-p12 = %s\nca-passphrase = %s\n"
                % (self.NAME, listed_host, self.origin_port, self.ca_p12, self.PASSPHRASE))

    def start_veyra(self, intercepted):
        # A name of its own each time: a fresh home, so a fresh certificate folder.
        self._veyra_count += 1
        name = "%s-%d" % ("mitm" if intercepted else "tunnel", self._veyra_count)
        saved = _os.environ.get("SSL_CERT_FILE")
        _os.environ["SSL_CERT_FILE"] = self.origin_ca
        try:
            v = VeyraProcess(self.veyra, self.T, name, log=self.path("veyra-%s.log" % name),
                             extra=self.veyra_profile(self.NAME if intercepted
                                                      else "other.test.local"))
        finally:
            if saved is None:
                del _os.environ["SSL_CERT_FILE"]
            else:
                _os.environ["SSL_CERT_FILE"] = saved
        self.procs.append(v.proc)
        return v

    # mitmdump as a regular proxy, verifying the origin against its CA; its
    # own CA is made in its confdir at the first start and kept for later
    # starts. The addon points NAME at 127.0.0.1 (mitmdump would ask the
    # system resolver).
    def start_mitmdump(self, options=()):
        self._mitmdump_count += 1
        port = free_port()
        argv = ["mitmdump", "--listen-host", "127.0.0.1", "--listen-port", str(port), "-q",
                "-s", self.addon, "--set", "confdir=" + self.mitmdump_conf,
                "--set", "ssl_verify_upstream_trusted_ca=" + self.origin_ca,
                "--set", "termlog_verbosity=error", "--set", "flow_detail=0"]
        for option in options:
            argv += ["--set", option]
        p = self.start("mitmdump-%d" % self._mitmdump_count, argv, port,
                       env=dict(_os.environ, MITM_BENCH_HOST=self.NAME, HOME=self.T,
                                PYTHONDONTWRITEBYTECODE="1"))
        return p, port
