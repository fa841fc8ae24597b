# shellcheck shell=bash
# Sourced by the bench scripts that run the program itself. Their measuring
# is Python; `bench_python ARGS... <<'PY'` runs the Python on standard input
# behind the shared part below, as `python3 - ARGS...` would, in place of the
# shell (BENCH_TIMEOUT=seconds bounds it). BENCH_PARTS="FILE..." puts the
# Python of those files (shared by a family of scripts, such as
# mitm_common.py) between the shared part and the script's own.
#
# The shared part:
#   VeyraProcess(veyra, folder, name, proxy_line=None, log=None, extra="", general="")
#       the program at path `veyra` on a loopback-only profile of its own
#       (written to folder/veyra-NAME.conf, HOME in folder/home-NAME) that
#       sends every connection DIRECT, or to the one proxy of proxy_line,
#       with the lines of `general` added to its [General] section and the
#       sections of `extra` appended; .home is its HOME;
#       in a process group of its own; its log goes to the path `log`, or
#       nowhere. Waits (at most 30 s) for its "Listening:" line; the ports
#       are .http and .socks, the process .proc and .pid; .rss_kib() reads
#       its resident memory, .stop(timeout=10) ends it (so does the end of
#       the Python program).
#   stop_group(proc, timeout=10)
#       SIGTERM to proc's process group, SIGKILL after `timeout` seconds.
#   rss_kib(pid)       the resident memory of pid in KiB (0 once it is gone).
#   free_port()        a TCP port on 127.0.0.1 free at the moment of asking.

bench_prelude() {
    cat <<'PY'
import atexit as _atexit
import collections as _collections
import os as _os
import re as _re
import socket as _socket
import signal as _signal
import subprocess as _subprocess
import sys as _sys
import threading as _threading
import time as _time

_LISTENING = _re.compile(
    rb"Listening: HTTP proxy on [0-9.]+:(\d+), SOCKS5 proxy on [0-9.]+:(\d+)")

def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0

def free_port():
    s = _socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port

def stop_group(p, timeout=10):
    if p.poll() is None:
        try:
            _os.killpg(p.pid, _signal.SIGTERM)
        except ProcessLookupError:
            return
        try:
            p.wait(timeout=timeout)
        except _subprocess.TimeoutExpired:
            _os.killpg(p.pid, _signal.SIGKILL)
            p.wait()

class VeyraProcess:
    def __init__(self, veyra, folder, name, proxy_line=None, log=None, extra="", general=""):
        home = _os.path.join(folder, "home-" + name)
        _os.makedirs(home)
        self.home = home
        policy = "DIRECT"
        text = ("[General]\nloglevel = notify\ninterface = 127.0.0.1\nport = 0\n"
                "socks-interface = 127.0.0.1\nsocks-port = 0\ndns-server = 127.0.0.1\n" +
                general + "\n")
        if proxy_line:
            text += "[Proxy]\nP = %s\n\n" % proxy_line
            policy = "P"
        text += "[Rule]\nFINAL,%s\n" % policy
        text += extra
        profile = _os.path.join(folder, "veyra-%s.conf" % name)
        with open(profile, "w") as f:
            f.write(text)
        env = dict(_os.environ, HOME=home, XDG_CONFIG_HOME=_os.path.join(home, "config"))
        # The program runs in its own home, so a path relative to the caller's
        # folder would not find it.
        self.proc = _subprocess.Popen([_os.path.abspath(veyra), "--profile", profile], stdout=_subprocess.DEVNULL,
                                      stderr=_subprocess.PIPE, stdin=_subprocess.DEVNULL,
                                      start_new_session=True, env=env, cwd=home)
        self.pid = self.proc.pid
        # Not left behind when the measuring ends early.
        _atexit.register(self.stop)
        got = [None]
        last = _collections.deque(maxlen=40)
        sink = open(log, "ab") if log else None
        def pump():
            # Reads the log to its end, so the program never blocks on a full pipe.
            for line in self.proc.stderr:
                if got[0] is None:
                    last.append(line)
                    m = _LISTENING.search(line)
                    if m:
                        got[0] = int(m.group(1)), int(m.group(2))
                if sink:
                    sink.write(line)
                    sink.flush()
        _threading.Thread(target=pump, daemon=True).start()
        deadline = _time.time() + 30
        while got[0] is None:
            if self.proc.poll() is not None or _time.time() > deadline:
                _time.sleep(0.2)
                stop_group(self.proc)
                _sys.exit("veyra (%s) did not report its listeners:\n%s" % (
                    name, b"".join(last).decode(errors="replace")[-2000:]))
            _time.sleep(0.05)
        self.http, self.socks = got[0]

    def rss_kib(self):
        return rss_kib(self.pid)

    def stop(self, timeout=10):
        stop_group(self.proc, timeout)
PY
}

bench_python() {
    local program part
    program="$(bench_prelude)"
    for part in ${BENCH_PARTS:-}; do
        program+=$'\n'"$(cat "$part")"
    done
    program+=$'\n'"$(cat)"
    if [[ -n ${BENCH_TIMEOUT:-} ]]; then
        exec timeout -k 20 "$BENCH_TIMEOUT" python3 - "$@" <<<"$program"
    fi
    exec python3 - "$@" <<<"$program"
}
