"""Helpers for tests that watch this process's memory or need a fresh one."""

import ctypes
import os
import signal
import subprocess
import sys
import textwrap

TESTS = os.path.dirname(os.path.abspath(__file__))

# Present when the sanitizer runtime is preloaded (scripts/sanitize.sh),
# in this process and in the children it starts. Its shadow memory and
# quarantine make resident sizes say nothing of the program's own.
UNDER_ASAN = hasattr(ctypes.CDLL(None), "__asan_init")


def virtual_size():
    """Bytes of address space the calling process has mapped."""
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")


def run(argv, input=None, timeout=300, env=None, **options):
    """subprocess.run(argv, capture_output=True), for Python children: one
    still running after `timeout` seconds gets SIGABRT, on which faulthandler
    prints its stack, and the test fails with that stack."""
    env = dict(os.environ if env is None else env, PYTHONFAULTHANDLER="1")
    options.setdefault("stdout", subprocess.PIPE)
    options.setdefault("stderr", subprocess.PIPE)
    options.setdefault("stdin", subprocess.PIPE if input is not None else None)
    process = subprocess.Popen(argv, env=env, **options)
    try:
        stdout, stderr = process.communicate(input, timeout=timeout)
    except subprocess.TimeoutExpired:
        process.send_signal(signal.SIGABRT)
        try:
            stdout, stderr = process.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            stdout, stderr = process.communicate()
        raise AssertionError("%s still running after %d s; its stack:\n%s" % (
            argv, timeout, stderr.decode(errors="replace")
            if isinstance(stderr, bytes) else stderr)) from None
    finally:
        # Also when the test itself is stopped (its own timeout, ^C): the
        # child goes with it.
        if process.poll() is None:
            process.kill()
            process.wait()
    return subprocess.CompletedProcess(argv, process.returncode, stdout, stderr)


def run_child(script):
    """Runs a script in a fresh interpreter that imports from the tests'
    folder (the reference, these helpers); returns its standard output."""
    path = os.pathsep.join(filter(None, [TESTS, os.environ.get("PYTHONPATH")]))
    done = run([sys.executable, "-c", textwrap.dedent(script)], timeout=600, text=True,
               env=dict(os.environ, PYTHONPATH=path))
    assert done.returncode == 0, done.stderr
    return done.stdout
