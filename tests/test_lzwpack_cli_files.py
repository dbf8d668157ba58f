"""The lzwpack command and the files around it: inputs whose size says
nothing (procfs, sysfs, holes), outputs that are descriptors, standard
streams closed, too little memory, signals in a shell loop, symbolic
links, owners. Every byte is read, every output is written whole or
named in one line of error, and nothing is left behind."""

import errno
import os
import resource
import signal
import stat
import subprocess
import sys
import time
from pathlib import Path

import pytest

from processes import UNDER_ASAN, run

lzwpack = pytest.importorskip("lzwpack")
from lzwpack import _cli  # noqa: E402

from cli_support import (COMMAND, RANDOM, TEXT, assert_nothing_left, big_input,  # noqa: E402
                         first_line, marked_env, run_cli, temporary_files, wait_for_output)

pytestmark = pytest.mark.lzwpack

AS_ROOT = pytest.mark.skipif(os.geteuid() != 0, reason="needs root")


def names(directory):
    return sorted(path.name for path in directory.iterdir())


# ---------------------------------------------------------------------------
# Inputs whose size is no guide

@pytest.fixture
def proc_file():
    """A procfs file (st_size 0) of known, unchanging content of many pages
    (procfs gives a page a read): the environment of a process that waits."""
    content = b"DATA=" + TEXT.replace(b"\0", b" ") + b"\0"
    process = subprocess.Popen(["sleep", "600"], env={"DATA": content[5:-1].decode("latin-1")})
    path = "/proc/%d/environ" % process.pid
    try:
        deadline = time.monotonic() + 30
        while Path(path).read_bytes() != content:  # empty until exec is done
            assert time.monotonic() < deadline, Path(path).read_bytes()[:100]
            time.sleep(0.01)
        assert os.stat(path).st_size == 0
        yield path, content
    finally:
        process.kill()
        process.wait()


@pytest.mark.parametrize("fmt", ["Z", "cwlz"])
@pytest.mark.parametrize("how", ["named", "stdin"])
def test_a_procfs_file_is_packed_whole(tmp_path, proc_file, how, fmt):
    path, content = proc_file
    out = tmp_path / "out"
    if how == "named":
        result = run_cli("pack", path, "-o", out, "--format", fmt, "-f")
        report = result.stdout
    else:
        with open(path, "rb") as stdin, open(out, "wb") as stdout:
            result = run_cli("pack", "-c", "--format", fmt, stdin=stdin, stdout=stdout)
        report = result.stderr
    assert result.returncode == 0, result.stderr
    assert lzwpack.decompress(out.read_bytes()) == content
    assert (" %d -> " % len(content)).encode() in report


@pytest.mark.skipif(not os.path.exists("/sys/devices/system/cpu/possible"),
                    reason="needs sysfs")
def test_a_sysfs_file_that_reports_more_than_it_holds_is_packed_as_read(tmp_path):
    path = "/sys/devices/system/cpu/possible"
    with open(path, "rb") as handle:
        content = handle.read()
    assert 0 < len(content) < os.stat(path).st_size  # 4096 for a few bytes
    for fmt in ("Z", "cwlz"):
        result = run_cli("pack", path, "-c", "-q", "--format", fmt)
        assert result.returncode == 0 and result.stderr == b"", result.stderr
        assert lzwpack.decompress(result.stdout) == content


def test_a_file_of_holes_is_packed_whole_and_must_not_change(tmp_path, monkeypatch):
    # No block stored: its size is not trusted, and it is read to its end;
    # as any regular file it must not change meanwhile.
    source, out = tmp_path / "holes", tmp_path / "holes.Z"
    with open(source, "wb") as handle:
        handle.truncate(3 << 20)
    if os.stat(source).st_blocks:
        pytest.skip("this file system stores the holes")
    result = run_cli("pack", source, "-q")
    assert result.returncode == 0, result.stderr
    assert lzwpack.decompress(out.read_bytes()) == bytes(3 << 20)
    out.unlink()

    pack_stream = _cli.pack_stream

    def grow_then_pack(*args, **kwargs):
        # The codec's thread reads the file itself: it grows once opened.
        with open(source, "ab") as grow:
            grow.write(b"more")
        return pack_stream(*args, **kwargs)

    monkeypatch.setattr(_cli, "pack_stream", grow_then_pack)
    assert _cli.main(["pack", str(source), "-q"]) == 1
    assert names(tmp_path) == ["holes"]


# ---------------------------------------------------------------------------
# Outputs that are descriptors or devices

@pytest.fixture(params=["pipe", "file"])
def stdout_kind(request):
    return request.param


@pytest.fixture
def dev_stdout_kept():
    """Fails a test whose run replaced /dev/stdout, after putting the link
    back: the whole machine uses it."""
    before = os.readlink("/dev/stdout")
    yield
    if os.path.islink("/dev/stdout") and os.readlink("/dev/stdout") == before:
        return
    os.unlink("/dev/stdout")
    os.symlink(before, "/dev/stdout")
    pytest.fail("/dev/stdout was replaced (and is now put back)")


@pytest.mark.parametrize("target", ["/dev/stdout", "/dev/fd/1", "/proc/self/fd/1", "link"])
@pytest.mark.parametrize("force", [["-f"], []], ids=["force", "no-force"])
def test_an_output_naming_standard_output_is_written_through_it(tmp_path, stdout_kind,
                                                                target, force,
                                                                dev_stdout_kept):
    source = tmp_path / "a"
    source.write_bytes(TEXT)
    if target == "link":
        target = tmp_path / "link"
        os.symlink("/dev/stdout", target)
    marker, env = marked_env()
    command = COMMAND + ["pack", str(source), "-o", str(target)] + force
    if stdout_kind == "pipe":
        result = run(command, env=env)
        written = result.stdout
    else:
        # Written at the descriptor's offset, after what is there already:
        # opened anew, the path would start at 0.
        with open(tmp_path / "out", "wb") as stdout:
            stdout.write(b"before")
            stdout.flush()
            result = run(command, env=env, stdout=stdout)
        written = (tmp_path / "out").read_bytes()
        assert written.startswith(b"before")
        written = written[len(b"before"):]
    assert result.returncode == 0, result.stderr
    assert written == lzwpack.compress(TEXT)
    # The report goes to standard error, away from the data.
    assert first_line(result.stderr).startswith("packed %s -> %s: " % (source, target))
    if str(target).startswith(str(tmp_path)):
        assert os.readlink(target) == "/dev/stdout"
    assert sorted(names(tmp_path)) == sorted(["a"] + ["out"] * (stdout_kind == "file") +
                                             ["link"] * (target == tmp_path / "link"))
    assert_nothing_left(marker, tmp_path)


def test_an_output_naming_another_descriptor_is_written_through_it(tmp_path):
    (tmp_path / "a.Z").write_bytes(lzwpack.compress(RANDOM))
    reading, writing = os.pipe()
    with os.fdopen(reading, "rb") as pipe:
        try:
            process = subprocess.Popen(
                COMMAND + ["unpack", "a.Z", "-o", "/dev/fd/%d" % writing], cwd=tmp_path,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, pass_fds=(writing,))
        finally:
            os.close(writing)
        data = pipe.read()
    stdout, stderr = process.communicate(timeout=60)
    assert process.returncode == 0, stderr
    assert data == RANDOM
    assert stdout.startswith(b"unpacked a.Z -> /dev/fd/")  # not the data's way
    first_line(stderr)
    assert names(tmp_path) == ["a.Z"]


def test_a_device_named_as_output_and_standard_output_keeps_the_report_on_stdout(tmp_path):
    # The same device, not the same stream: `-o /dev/null > /dev/null` is
    # quiet, as the report goes where it always goes.
    (tmp_path / "a").write_bytes(TEXT)
    result = run_cli("pack", "a", "-o", os.devnull, cwd=tmp_path, stdout=subprocess.DEVNULL)
    assert result.returncode == 0 and result.stderr == b"", result.stderr
    assert names(tmp_path) == ["a"]


def test_a_closed_descriptor_as_output_is_named(tmp_path):
    result = run_cli("pack", "-", "-o", "/dev/fd/9", stdin=TEXT, cwd=tmp_path)
    assert result.returncode == 1
    assert first_line(result.stderr) == "lzwpack: error: /dev/fd/9: Bad file descriptor"
    assert names(tmp_path) == []


# ---------------------------------------------------------------------------
# Standard streams closed or unusable

def closing(*descriptors):
    return lambda: [os.close(each) for each in descriptors]


def read_only_stdout():
    null = os.open(os.devnull, os.O_RDONLY)
    os.dup2(null, 1)
    os.close(null)


@pytest.mark.parametrize("args, in_child, status, message", [
    (["pack", "-c", "a"], closing(1), 1, "lzwpack: error: (stdout): Bad file descriptor"),
    (["unpack", "-c", "a.Z"], closing(1), 1, "lzwpack: error: (stdout): Bad file descriptor"),
    (["pack", "-c", "a"], read_only_stdout, 1, "lzwpack: error: (stdout): Bad file descriptor"),
    (["pack", "-o", "out"], closing(0), 1, "lzwpack: error: (stdin): Bad file descriptor"),
    (["unpack", "-", "-o", "out"], closing(0), 1,
     "lzwpack: error: (stdin): Bad file descriptor"),
    # The report has nowhere to go; the output is made all the same.
    (["pack", "a", "-o", "out"], closing(1), 0, ""),
    (["pack", "a", "-o", "out"], read_only_stdout, 0, ""),
    (["pack", "a", "-o", "out"], closing(0, 1), 0, ""),
], ids=["pack-stdout-closed", "unpack-stdout-closed", "pack-stdout-read-only",
        "pack-stdin-closed", "unpack-stdin-closed", "report-stdout-closed",
        "report-stdout-read-only", "report-stdin-and-stdout-closed"])
def test_closed_standard_streams_are_named_in_one_line(tmp_path, args, in_child, status,
                                                       message):
    (tmp_path / "a").write_bytes(TEXT)
    (tmp_path / "a.Z").write_bytes(lzwpack.compress(TEXT))
    before = names(tmp_path)
    marker, env = marked_env()
    result = run_cli(*args, cwd=tmp_path, env=env, preexec_fn=in_child)
    assert result.returncode == status, result.stderr
    assert first_line(result.stderr) == message
    if status:
        assert names(tmp_path) == before
    else:
        assert lzwpack.decompress((tmp_path / "out").read_bytes()) == TEXT
    assert_nothing_left(marker, tmp_path)


@pytest.mark.parametrize("args", [["pack", "-c", "a"], ["pack", "-c", "missing"]],
                         ids=["report", "error"])
def test_with_standard_error_closed_nothing_else_goes_to_standard_output(tmp_path, args):
    # print() with no stream turns to standard output: the data's.
    (tmp_path / "a").write_bytes(TEXT)
    result = run_cli(*args, cwd=tmp_path, preexec_fn=closing(2))
    assert result.stdout == (lzwpack.compress(TEXT) if args[-1] == "a" else b"")
    assert result.returncode == (0 if args[-1] == "a" else 1)


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("args", [["-V"], ["--help"], ["unpack", "--help"], ["-l", "a.Z", "a.Z"]])
def test_what_is_buffered_is_written_before_the_exit(tmp_path, args):
    # The command's process ends without the interpreter's finalisation: what
    # print() left in the buffer of a pipe must be written first, and a last
    # write that fails is reported as the interpreter reports it.
    (tmp_path / "a.Z").write_bytes(lzwpack.compress(TEXT))
    buffered = {key: value for key, value in os.environ.items() if key != "PYTHONUNBUFFERED"}
    unbuffered = run_cli(*args, cwd=tmp_path, env=dict(buffered, PYTHONUNBUFFERED="1"))
    result = run_cli(*args, cwd=tmp_path, env=buffered)
    assert result.returncode == 0 and len(result.stdout) > 10
    assert result.stdout == unbuffered.stdout
    if args[0] != "-l":  # -l writes each line itself, and fails as the run's error
        with open("/dev/full", "wb") as full:
            failed = run(COMMAND + args, cwd=tmp_path, env=buffered, stdout=full)
        assert failed.returncode == 120
        assert b"Exception ignored" in failed.stderr and b"No space left" in failed.stderr


MARK = "print('marker', file=sys.stderr)"


@pytest.mark.parametrize("before, after", [
    ("atexit.register(lambda: %s)" % MARK, "pass"),
    ("threading.Thread(target=lambda: (time.sleep(0.2), %s)).start()" % MARK, "pass"),
    ("sys.setprofile(lambda *args: None)", "sys.setprofile(None); " + MARK),
    ("sys.settrace(lambda *args: None)", "sys.settrace(None); " + MARK),
], ids=["atexit", "thread", "profiler", "tracer"])
def test_the_quick_exit_leaves_the_exit_to_the_interpreter_when_something_waits_for_it(
        tmp_path, before, after):
    # A program that runs command() in its own process (cProfile, coverage,
    # a wrapper) keeps its atexit callbacks, its threads and what it does
    # once command() has raised SystemExit.
    (tmp_path / "a.Z").write_bytes(lzwpack.compress(TEXT))
    script = ("import atexit, sys, threading, time\n%s\n"
              "sys.argv = ['lzwpack', '-dc', 'a.Z']\n"
              "from lzwpack._cli import command\n"
              "try:\n    command()\nfinally:\n    %s\n" % (before, after))
    result = run([sys.executable, "-c", script], cwd=tmp_path)
    assert (result.returncode, result.stdout) == (0, TEXT)
    assert result.stderr.decode().split() == ["marker"]


def test_a_temporary_name_that_is_taken_is_drawn_again(tmp_path, monkeypatch):
    # Neither a file nor a link that holds the name drawn is opened: the
    # name is drawn again, as tempfile draws it.
    (tmp_path / "a").write_bytes(TEXT)
    kept = tmp_path / "kept"
    kept.write_bytes(b"kept")
    decoy = tmp_path / ".a.Z.000000000000.tmp"
    decoy.write_bytes(b"decoy")
    link = tmp_path / ".a.Z.010101010101.tmp"
    link.symlink_to(kept)
    draws = [bytes([each]) * 6 for each in (0, 1, 2)]
    monkeypatch.setattr(_cli.os, "urandom", lambda size: draws.pop(0))
    assert _cli.main(["pack", "-q", str(tmp_path / "a")]) == 0
    assert draws == []
    assert lzwpack.decompress((tmp_path / "a.Z").read_bytes()) == TEXT
    assert (decoy.read_bytes(), kept.read_bytes(), os.readlink(link)) == (b"decoy", b"kept",
                                                                         str(kept))
    assert sorted(path.name for path in tmp_path.iterdir()) == sorted(
        ["a", "a.Z", "kept", decoy.name, link.name])


# ---------------------------------------------------------------------------
# Too little memory to start the threads

def peak_of_a_small_run(tmp_path):
    """The address space a run of the command takes for a tiny input."""
    script = ("import sys\nfrom lzwpack._cli import main\n"
              "main(['pack', '-c', '-q', '-j', '1', %r])\n"
              "peak = [line for line in open('/proc/self/status') if line.startswith('VmPeak')]\n"
              "sys.stderr.write(peak[0].split()[1])\n" % str(tmp_path / "tiny"))
    (tmp_path / "tiny").write_bytes(b"abc")
    result = run([sys.executable, "-c", script])
    assert result.returncode == 0, result.stderr
    return int(result.stderr) << 10


@pytest.mark.address_limit
@pytest.mark.skipif(UNDER_ASAN, reason="ASan cannot run under an address-space limit")
# From threads that cannot start to buffers that cannot be allocated: the
# limits where, with an arena for each thread, glibc aborted the process
# in a new thread's set-up now and then (1 run in 7 at 64-80 MiB).
@pytest.mark.parametrize("command, limits_mib", [
    ("pack", (2, 8, 32, 64, 80, 96, 128)),
    ("unpack", (2, 8, 32, 64, 80, 96, 128)),
])
def test_too_little_memory_for_the_threads_is_one_line_naming_the_file(tmp_path, command,
                                                                       limits_mib):
    source = big_input(tmp_path, blocks=6)
    if command == "unpack":
        (tmp_path / "big.Z").write_bytes(lzwpack.compress(source.read_bytes(), jobs=4))
        source.unlink()
        source = tmp_path / "big.Z"
    base = peak_of_a_small_run(tmp_path)
    reached = set()
    for extra_mib in limits_mib:
        limit = base + (extra_mib << 20)
        marker, env = marked_env()
        result = run_cli(command, source, "-o", tmp_path / "out", "-j", "8", env=env,
                         preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS,
                                                               (limit, limit)))
        if result.returncode == 0:
            (tmp_path / "out").unlink()
            continue
        assert result.returncode == 1
        line = first_line(result.stderr)
        assert line in ("lzwpack: error: %s: out of memory" % source,
                        "lzwpack: error: %s: cannot start a thread: Resource temporarily "
                        "unavailable" % source), line
        reached.add(line.rsplit(": ", 1)[-1])
        assert names(tmp_path) == sorted(["tiny", source.name])
        assert_nothing_left(marker, tmp_path)
    assert reached, "no limit made the run fail"


# ---------------------------------------------------------------------------
# Signals

@pytest.mark.parametrize("jobs", [1, 3])
def test_ctrl_c_stops_a_shell_loop(tmp_path, jobs):
    # ^C at a terminal goes to the whole foreground group, the shell
    # included; bash then ends the loop only if its child died by SIGINT
    # (an exit status of 130 means the child dealt with it, and the loop
    # goes on).
    path = big_input(tmp_path)
    (tmp_path / "next").write_bytes(b"abc")
    marker, env = marked_env()
    loop = 'for f in big next; do "$@" pack -q -j %d "$f"; done' % jobs
    shell = subprocess.Popen(["bash", "-c", loop, "bash"] + COMMAND, cwd=tmp_path, env=env,
                             stderr=subprocess.PIPE, start_new_session=True)
    try:
        wait_for_output(tmp_path, shell)
        os.killpg(shell.pid, signal.SIGINT)
        stderr = shell.communicate(timeout=60)[1]
    finally:
        if shell.poll() is None:
            os.killpg(shell.pid, signal.SIGKILL)
            shell.wait()
    assert shell.returncode == -signal.SIGINT, stderr
    assert first_line(stderr) == ""
    assert names(tmp_path) == ["big", "next"]
    assert_nothing_left(marker, tmp_path)


@pytest.mark.parametrize("signum", [signal.SIGHUP, signal.SIGINT], ids=["SIGHUP", "SIGINT"])
def test_a_signal_ignored_from_the_start_stays_ignored(tmp_path, signum):
    # nohup's SIGHUP; the SIGINT of a job a script puts in the background.
    path = big_input(tmp_path, blocks=6)
    marker, env = marked_env()
    process = subprocess.Popen(COMMAND + ["pack", "-q", "-j", "2", str(path)], env=env,
                               stderr=subprocess.PIPE,
                               preexec_fn=lambda: signal.signal(signum, signal.SIG_IGN))
    try:
        wait_for_output(tmp_path, process)
        process.send_signal(signum)
        stderr = process.communicate(timeout=120)[1]
    finally:
        process.kill()
    assert process.returncode == 0, stderr
    assert lzwpack.decompress((tmp_path / "big.Z").read_bytes()) == path.read_bytes()
    assert_nothing_left(marker, tmp_path)


# ---------------------------------------------------------------------------
# Packed data from a terminal or a directory

@pytest.mark.parametrize("args", [["unpack", "-o", "out"], ["-dc"], ["-t"], ["-l"]])
@pytest.mark.parametrize("given", ["terminal", "directory"])
def test_packed_input_from_a_named_terminal_or_a_directory_is_refused(tmp_path, args, given):
    # Unpacking, -t and -l open their input alike; a terminal named is
    # refused before anything is read from it.
    (tmp_path / "dir").mkdir()
    controller, device = os.openpty()
    try:
        name = os.ttyname(device) if given == "terminal" else "dir"
        result = run_cli(*args, name, cwd=tmp_path, stdin=b"")
    finally:
        os.close(controller)
        os.close(device)
    message = ("compressed data not read from a terminal (use -f to force)"
               if given == "terminal" else "dir is a directory -- ignored")
    assert (result.returncode, result.stdout) == (1, b"")
    assert result.stderr.decode().splitlines() == ["lzwpack: error: " + message]
    assert names(tmp_path) == ["dir"]


# ---------------------------------------------------------------------------
# Symbolic links as input

@pytest.fixture
def linked(tmp_path):
    (tmp_path / "a").write_bytes(TEXT)
    (tmp_path / "a.Z").write_bytes(lzwpack.compress(RANDOM))
    os.symlink("a", tmp_path / "link")
    os.symlink("a.Z", tmp_path / "zlink.Z")
    os.symlink("missing", tmp_path / "dangling")
    (tmp_path / "other").write_bytes(b"abc")
    return tmp_path


@pytest.mark.parametrize("args", [["pack", "link"], ["unpack", "zlink.Z", "-o", "out"],
                                  ["pack", "dangling"], ["pack", "--rm", "link", "other"]])
def test_a_symbolic_link_as_input_is_ignored_without_force(linked, args):
    # As gzip; the other inputs are still done, as after a directory.
    before = names(linked)
    marker, env = marked_env()
    result = run_cli(*args, "-q", cwd=linked, env=env)
    assert result.returncode == 1
    link = [each for each in args if "link" in each or each == "dangling"][0]
    assert result.stderr.decode().splitlines() == [
        "lzwpack: error: %s is a symbolic link -- ignored" % link]
    if "other" in args:
        assert lzwpack.decompress((linked / "other.Z").read_bytes()) == b"abc"
        before = sorted(set(before) - {"other"} | {"other.Z"})
    assert names(linked) == before
    assert_nothing_left(marker, linked)


@pytest.mark.parametrize("command, link, made, data", [
    ("pack", "link", "link.Z", RANDOM), ("unpack", "zlink.Z", "zlink", RANDOM)])
def test_a_symbolic_link_is_read_with_force_and_rm_removes_the_link(linked, command, link,
                                                                    made, data):
    if command == "pack":
        (linked / "a").write_bytes(data)
    before = {name: (linked / name).read_bytes() for name in ("a", "a.Z")}
    result = run_cli(command, "-f", "--rm", "-q", link, cwd=linked)
    assert result.returncode == 0 and result.stderr == b"", result.stderr
    assert not os.path.lexists(linked / link)
    assert {name: (linked / name).read_bytes() for name in ("a", "a.Z")} == before
    packed = (linked / made).read_bytes()
    assert (lzwpack.decompress(packed) if command == "pack" else packed) == data
    assert stat.S_ISREG(os.lstat(linked / made).st_mode)


# ---------------------------------------------------------------------------
# Owner and group

@AS_ROOT
@pytest.mark.parametrize("command", ["pack", "unpack"])
def test_the_output_gets_the_inputs_owner_and_group(tmp_path, command):
    source = tmp_path / "a"
    source.write_bytes(TEXT if command == "pack" else lzwpack.compress(TEXT))
    os.chown(source, 12345, 12346)
    source.chmod(0o640)
    target = tmp_path / "out"
    result = run_cli(command, source, "-o", target, "-q")
    assert result.returncode == 0, result.stderr
    made = os.stat(target)
    assert (made.st_uid, made.st_gid, stat.S_IMODE(made.st_mode)) == (12345, 12346, 0o640)


@AS_ROOT
def test_an_owner_not_given_is_no_error_and_the_group_is_kept(tmp_path, monkeypatch):
    # As a user packing another's file: the owner cannot be given, a group
    # of one's own can.
    source = tmp_path / "a"
    source.write_bytes(TEXT)
    os.chown(source, 12345, 12346)
    fchown = os.fchown

    def no_other_owner(fd, uid, gid):
        if uid != -1:
            raise PermissionError(errno.EPERM, os.strerror(errno.EPERM))
        fchown(fd, uid, gid)

    monkeypatch.setattr(os, "fchown", no_other_owner)
    assert _cli.main(["pack", str(source), "-q"]) == 0
    made = os.stat(tmp_path / "a.Z")
    assert (made.st_uid, made.st_gid) == (os.geteuid(), 12346)
    assert lzwpack.decompress((tmp_path / "a.Z").read_bytes()) == TEXT
    assert not temporary_files(tmp_path)
