"""What the tests of the lzwpack command share: running it, the files and
processes a run must not leave behind, and the one check every run's
standard error goes through: no traceback, however the run ended."""

import os
import subprocess
import sys
import time
import uuid
from pathlib import Path

import lzwpack
from lzwpack import _lzw

from processes import run
from reference import random_bytes

TEXT = b"".join(path.read_bytes() for path in sorted(Path(lzwpack.__file__).parent.glob("*.py")))
RANDOM = random_bytes(100000, seed=6)
COMMAND = [sys.executable, "-m", "lzwpack"]


def assert_no_traceback(stderr):
    """An error is one line, never a traceback, nor the interpreter's
    complaint about an exception it could not raise (at exit, in a
    destructor)."""
    text = stderr.decode(errors="replace") if isinstance(stderr, bytes) else (stderr or "")
    assert "Traceback" not in text and "Exception ignored" not in text, text
    return text


def run_cli(*args, stdin=None, cwd=None, env=None, **options):
    """Runs the command; `stdin` is the bytes to give it or a file to read."""
    if hasattr(stdin, "fileno"):
        options["stdin"], stdin = stdin, None
    result = run(COMMAND + [str(arg) for arg in args], input=stdin, cwd=cwd,
                 env=env if env is not None else dict(os.environ), **options)
    assert_no_traceback(result.stderr)
    return result


def temporary_files(*directories):
    return [path for directory in directories for path in Path(directory).glob(".*.tmp")]


def processes_marked(marker):
    """Processes whose environment holds the marker: a run and its workers."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            environ = (entry / "environ").read_bytes()
        except OSError:
            continue
        if ("LZWPACK_TEST_RUN=%s" % marker).encode() in environ.split(b"\0"):
            found.append(int(entry.name))
    return found


def marked_env(**extra):
    marker = uuid.uuid4().hex
    env = dict(os.environ, LZWPACK_TEST_RUN=marker, **extra)
    return marker, env


def assert_nothing_left(marker, *directories):
    deadline = time.monotonic() + 10
    while processes_marked(marker) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not processes_marked(marker), "processes left behind"
    assert not temporary_files(*directories)


def first_line(stderr):
    text = assert_no_traceback(stderr)
    return text.splitlines()[0] if text else ""


def big_input(tmp_path, blocks=12):
    """Random blocks: packing them takes long enough to be interrupted."""
    path = tmp_path / "big"
    with open(path, "wb") as handle:
        for k in range(blocks):
            handle.write(random_bytes(_lzw.BLOCK_SIZE, seed=100 + k))
    return path


def start_pack(path, *options):
    marker, env = marked_env()
    process = subprocess.Popen(COMMAND + ["pack", str(path)] + [str(each) for each in options],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    return marker, process


def wait_for_output(directory, process, size=3):
    """Until the run has written more than `size` bytes to its temporary file."""
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and process.poll() is None:
        if any(path.stat().st_size > size for path in temporary_files(directory)):
            return
        time.sleep(0.01)
    raise AssertionError("the run never got under way: %r" % (process.communicate(),))
