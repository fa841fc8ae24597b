"""Processes of the console tests: children that die with the test, and stopping a child's
whole process group. No dependency beyond the standard library, so every test script (and the
screenshot test before it re-runs itself) can load it."""

import ctypes
import os
import signal
import subprocess

_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def die_with_parent():
    """For Popen's preexec_fn: the child gets SIGKILL when the test process dies, even when it
    is killed itself and no cleanup of ours runs (a CTest timeout). Only a call into libc runs
    between fork and exec."""
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


def kill_group(proc, grace=5.0):
    """Stops a process started in a session of its own, children included."""
    if proc is None or proc.poll() is not None:
        return
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait(timeout=grace)
