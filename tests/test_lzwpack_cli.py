"""The lzwpack command as users run it: names, outputs, refusals, and the
ugly cases (full disks, signals, files that change, terminals, broken
pipes), each of which must end with the right status and message, no
temporary file, no process left behind and no traceback."""

import contextlib
import ctypes
import fcntl
import functools
import io
import os
import random
import shutil
import signal
import stat
import subprocess
import sys
import tarfile
import termios
import threading
import time
import zlib

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from processes import UNDER_ASAN, run
from reference import random_bytes
from z_reference import (cwlz_file, every_decoder, forged_z, reference_codes, reference_words,
                         reference_z, z_code_stream)

lzwpack = pytest.importorskip("lzwpack")
from lzwpack import _cli, _lzw  # noqa: E402

from cli_support import (COMMAND, assert_nothing_left, big_input, first_line,  # noqa: E402
                         marked_env, run_cli, start_pack, wait_for_output)
from samples import RANDOM, TEXT  # noqa: E402

pytestmark = pytest.mark.lzwpack


@pytest.fixture
def text_file(tmp_path):
    path = tmp_path / "a.txt"
    path.write_bytes(TEXT)
    return path


# ---------------------------------------------------------------------------
# Everyday use

@pytest.mark.parametrize("fmt, suffix", [("Z", ".Z"), ("cwlz", ".lzw")])
@pytest.mark.parametrize("data", [b"", b"\x00", RANDOM], ids=["empty", "one-byte", "random"])
def test_round_trip_with_default_names_keeps_mode_and_times(tmp_path, data, fmt, suffix):
    original = tmp_path / "data.bin"
    original.write_bytes(data)
    # Permission bits are kept, setuid and setgid never.
    original.chmod(0o6640)
    os.utime(original, ns=(1_000_000_000_123, 1_500_000_000_456_789_000))
    packed = tmp_path / ("data.bin" + suffix)

    result = run_cli("pack", original, "--format", fmt)
    assert result.returncode == 0, result.stderr
    line, = result.stdout.decode().splitlines()
    assert "%d -> %d bytes" % (len(data), packed.stat().st_size) in line
    assert ("ratio -" if not data else "ratio ") in line
    assert stat.S_IMODE(packed.stat().st_mode) == 0o640
    assert packed.stat().st_mtime_ns == 1_500_000_000_456_789_000

    original.rename(tmp_path / "kept.bin")
    result = run_cli("unpack", packed, "-q")
    assert result.returncode == 0 and result.stdout == b"" and result.stderr == b""
    assert original.read_bytes() == data
    assert original.stat().st_mtime_ns == 1_500_000_000_456_789_000
    assert sorted(path.name for path in tmp_path.iterdir()) == sorted(
        ["kept.bin", "data.bin", packed.name])


@pytest.mark.parametrize("output", [["-o", "-"], ["-c"], []])
@pytest.mark.parametrize("given", [["-"], []], ids=["dash", "no-input"])
def test_standard_input_and_output(given, output):
    packed = run_cli("pack", *given, *output, stdin=TEXT)
    assert packed.returncode == 0, packed.stderr
    assert packed.stdout == lzwpack.compress(TEXT)
    assert b"packed (stdin) -> (stdout)" in packed.stderr
    unpacked = run_cli("unpack", *given, *output, stdin=packed.stdout)
    assert unpacked.returncode == 0, unpacked.stderr
    assert unpacked.stdout == TEXT


@pytest.mark.parametrize("umask", [0o022, 0o077, 0o002])
@pytest.mark.parametrize("command", ["pack", "unpack"])
def test_a_named_output_from_standard_input_gets_the_umask_mode(tmp_path, command, umask):
    # As gzip: 0666 less the umask, there being no input file to copy it from.
    out = tmp_path / "out"
    data = TEXT if command == "pack" else lzwpack.compress(TEXT)
    result = run_cli(command, "-", "-o", out, "-q", stdin=data,
                     preexec_fn=lambda: os.umask(umask))
    assert result.returncode == 0, result.stderr
    assert stat.S_IMODE(out.stat().st_mode) == 0o666 & ~umask


def test_the_output_is_the_same_for_any_number_of_jobs(tmp_path):
    # Three blocks, the last one short; the installed command as well.
    data = (TEXT * (2 * _lzw.BLOCK_SIZE // len(TEXT) + 1))[:2 * _lzw.BLOCK_SIZE] + RANDOM
    source = tmp_path / "data"
    source.write_bytes(data)
    installed = shutil.which("lzwpack", path=os.path.dirname(sys.executable))
    outputs = []
    for jobs in (1, 4):
        target = tmp_path / ("data.%d.Z" % jobs)
        command = [installed] if installed and jobs == 4 else COMMAND
        result = run(command + ["pack", str(source), "-o", str(target), "-j", str(jobs)])
        assert result.returncode == 0, result.stderr
        outputs.append(target.read_bytes())
    assert outputs[0] == outputs[1] == lzwpack.compress(data)
    for decoder, decode in every_decoder()[:2]:
        assert decode(outputs[0]) == data, decoder


def test_refuses_to_overwrite_unless_forced(text_file):
    target = text_file.parent / "a.txt.Z"
    target.write_bytes(b"precious")
    result = run_cli("pack", text_file)
    assert result.returncode == 1
    assert first_line(result.stderr) == "lzwpack: error: %s exists (use --force to overwrite)" \
        % target
    assert target.read_bytes() == b"precious"
    assert run_cli("pack", text_file, "--force").returncode == 0
    result = run_cli("unpack", target, "-o", text_file)
    assert result.returncode == 1 and b"exists" in result.stderr
    assert run_cli("unpack", target, "-o", text_file, "-f").returncode == 0
    assert text_file.read_bytes() == TEXT
    assert sorted(path.name for path in text_file.parent.iterdir()) == ["a.txt", "a.txt.Z"]


def test_a_pipe_as_output_is_written_not_replaced(tmp_path):
    # As /dev/null would be: renaming a temporary file over it replaces it.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    reader = subprocess.Popen(["cat", str(fifo)], stdout=subprocess.PIPE)
    result = run_cli("pack", "-", "-o", fifo, stdin=TEXT)
    assert result.returncode == 0, result.stderr
    assert reader.communicate(timeout=60)[0] == lzwpack.compress(TEXT)
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    assert sorted(path.name for path in tmp_path.iterdir()) == ["fifo"]


def test_in_process_runs_read_a_replaced_input_anew_and_leave_stdin_open(tmp_path, monkeypatch):
    source, target = tmp_path / "data", tmp_path / "data.Z"
    for data in (RANDOM, RANDOM[::-1]):
        (tmp_path / "new").write_bytes(data)
        os.replace(tmp_path / "new", source)  # a new file under the same name
        assert _cli.main(["pack", str(source), "-o", str(target), "-f", "-j", "1", "-q"]) == 0
        assert lzwpack.decompress(target.read_bytes()) == data
    stdin = io.TextIOWrapper(io.BytesIO(TEXT))
    monkeypatch.setattr(sys, "stdin", stdin)
    assert _cli.main(["pack", "-", "-o", str(target), "-f", "-q"]) == 0
    assert not stdin.closed and not stdin.buffer.closed
    assert lzwpack.decompress(target.read_bytes()) == TEXT


def test_help_says_what_a_z_file_cannot_tell():
    result = run_cli("--help")
    assert result.returncode == 0
    text = " ".join(result.stdout.decode().split())
    assert "cut short unpacks without error" in text and "cwlz" in text and "checksum" in text


@pytest.mark.parametrize("command", ["pack", "unpack"])
def test_command_help_says_the_input_is_kept_and_how_it_differs_from_gzip(command):
    result = run_cli(command, "--help")
    assert result.returncode == 0
    text = " ".join(result.stdout.decode().split())
    assert text.startswith("usage: lzwpack %s " % command)
    assert "keeping INPUT" in text and "keep INPUT (the default)" in text and "--rm" in text
    assert "Unlike gzip, the input is kept" in text
    assert "With no INPUT, standard input goes to standard output" in text


# ---------------------------------------------------------------------------
# Several inputs, and removing them

@pytest.mark.parametrize("command", ["pack", "unpack"])
def test_several_inputs_each_to_its_own_output_going_on_after_failures(tmp_path, command):
    datas = {"one": RANDOM, "two": b"", "three": TEXT}
    for name, data in datas.items():
        if command == "pack":
            (tmp_path / name).write_bytes(data)
        else:
            (tmp_path / (name + ".Z")).write_bytes(lzwpack.compress(data))
    (tmp_path / "dir").mkdir()
    (tmp_path / "plain").write_bytes(b"abc")
    suffix = ".Z" if command == "unpack" else ""
    bad = ["missing" + suffix, "dir"] + (["plain"] if command == "unpack" else [])
    names = ["one" + suffix] + bad + ["two" + suffix, "three" + suffix]
    before = sorted(path.name for path in tmp_path.iterdir())
    marker, env = marked_env()
    result = run_cli(command, "-q", *names, cwd=tmp_path, env=env)
    assert result.returncode == 1
    assert result.stderr.decode().splitlines() == [
        "lzwpack: error: missing%s: No such file or directory" % suffix,
        "lzwpack: error: dir is a directory -- ignored"] + (
        ["lzwpack: error: plain: unknown suffix (not .Z or .lzw): name the output with -o"]
        if command == "unpack" else [])
    made = ["%s.Z" % name for name in datas] if command == "pack" else list(datas)
    assert sorted(path.name for path in tmp_path.iterdir()) == sorted(before + made)
    for name, data in datas.items():
        if command == "pack":
            assert (tmp_path / (name + ".Z")).read_bytes() == lzwpack.compress(data)
        else:
            assert (tmp_path / name).read_bytes() == data
    assert_nothing_left(marker, tmp_path)


@pytest.mark.parametrize("options", [
    ["unpack", "-c"], ["-dc"], ["-cd"], ["-d", "-c"], ["-dcfk"], ["-dcN"],
    ["--decompress", "--stdout"], ["--uncompress", "-c"],
])
def test_several_inputs_unpack_to_standard_output_one_after_another(tmp_path, options):
    # As zcat; a .Z file is one stream, so packing several to one output
    # is refused below. The command reports each file; the gzip form is
    # quiet.
    names = []
    for k, data in enumerate([TEXT, b"", RANDOM]):
        names.append(tmp_path / ("%d.Z" % k))
        names[-1].write_bytes(lzwpack.compress(data))
    result = run_cli(*options, *names)
    assert result.returncode == 0, result.stderr
    assert result.stdout == TEXT + RANDOM
    if options[0] == "unpack":
        assert len(result.stderr.decode().splitlines()) == 3
    else:
        assert result.stderr == b""
    assert sorted(path.name for path in tmp_path.iterdir()) == ["0.Z", "1.Z", "2.Z"]


@pytest.mark.parametrize(
    "args, message",
    [
        (["pack", "a", "b", "-o", "out"], "-o names one output: with several INPUTs each gets "
                                          "its own"),
        (["unpack", "a.Z", "b.Z", "-o", "out"], "-o names one output"),
        (["pack", "a", "b", "-c"], "-c takes one INPUT: .Z files one after another do not "
                                   "unpack as one"),
        (["pack", "a", "b", "-o", "-"], "-c takes one INPUT"),
        (["pack", "--rm", "-"], "--rm does not apply to standard input"),
        (["unpack", "--rm"], "--rm does not apply to standard input"),
        (["pack", "--rm", "a", "-c"], "--rm does not apply with standard output"),
        (["unpack", "--rm", "a.Z", "-o", "-"], "--rm does not apply with standard output"),
        (["pack", "-k", "--rm", "a"], "argument --rm: not allowed with argument -k/--keep"),
        (["unpack", "--bogus", "a.Z"], "unrecognized arguments: --bogus"),
        (["pack", "a", "b", "-x"], "unrecognized arguments: -x"),
        (["pack", "a", "-b", "8"], "argument -b/--bits: must be from 9 to 16"),
    ],
)
def test_usage_errors_show_the_commands_own_usage(tmp_path, args, message):
    for name in ("a", "b"):
        (tmp_path / name).write_bytes(b"abc")
        (tmp_path / (name + ".Z")).write_bytes(lzwpack.compress(b"abc"))
    before = sorted(path.name for path in tmp_path.iterdir())
    result = run_cli(*args, cwd=tmp_path, stdin=b"abc")
    assert result.returncode == 2
    lines = result.stderr.decode().splitlines()
    assert lines[0].startswith("usage: lzwpack %s [-h]" % args[0])
    assert lines[-1].startswith("lzwpack %s: error: %s" % (args[0], message)), lines[-1]
    assert result.stdout == b""
    assert sorted(path.name for path in tmp_path.iterdir()) == before


@pytest.mark.parametrize("fmt", ["Z", "cwlz"])
def test_rm_removes_each_input_once_its_output_is_in_place(tmp_path, fmt):
    datas = {"one": RANDOM, "two": b"x"}
    for name, data in datas.items():
        (tmp_path / name).write_bytes(data)
    suffix = ".Z" if fmt == "Z" else ".lzw"
    result = run_cli("pack", "--rm", "-q", "--format", fmt, "one", "two", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert sorted(path.name for path in tmp_path.iterdir()) == ["one" + suffix, "two" + suffix]
    result = run_cli("unpack", "--rm", "-q", "one" + suffix, "two" + suffix, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert sorted(path.name for path in tmp_path.iterdir()) == ["one", "two"]
    assert all((tmp_path / name).read_bytes() == data for name, data in datas.items())


@pytest.mark.parametrize("case", ["output-exists", "damaged"])
def test_rm_never_removes_an_input_whose_output_failed(tmp_path, case):
    (tmp_path / "a").write_bytes(TEXT)
    if case == "output-exists":
        (tmp_path / "a.Z").write_bytes(b"precious")
        args, message = ["pack", "a"], "lzwpack: error: a.Z exists (use --force to overwrite)"
    else:
        (tmp_path / "bad.Z").write_bytes(lzwpack.compress(TEXT)[:-40] + b"\xff" * 40)
        args, message = ["unpack", "bad.Z", "-o", "out"], "lzwpack: error: bad.Z: code "
    before = {path.name: path.read_bytes() for path in tmp_path.iterdir()}
    marker, env = marked_env()
    result = run_cli(args[0], "--rm", *args[1:], cwd=tmp_path, env=env)
    assert result.returncode == 1
    assert first_line(result.stderr).startswith(message)
    assert {path.name: path.read_bytes() for path in tmp_path.iterdir()} == before
    assert_nothing_left(marker, tmp_path)


@pytest.mark.parametrize("case", ["input-pipe", "output-device"])
def test_rm_leaves_an_input_that_is_no_file_or_went_to_no_file(tmp_path, case):
    # Only a file that was read whole goes, and only into a file.
    if case == "input-pipe":
        os.mkfifo(tmp_path / "fifo")
        writer = subprocess.Popen(["sh", "-c", "printf abc > fifo"], cwd=tmp_path)
        result = run_cli("pack", "--rm", "-q", "fifo", cwd=tmp_path)
        writer.wait(timeout=60)
        assert stat.S_ISFIFO(os.lstat(tmp_path / "fifo").st_mode)
        assert lzwpack.decompress((tmp_path / "fifo.Z").read_bytes()) == b"abc"
    else:
        (tmp_path / "a.Z").write_bytes(lzwpack.compress(TEXT))
        result = run_cli("unpack", "--rm", "-q", "a.Z", "-o", os.devnull, cwd=tmp_path)
        assert sorted(path.name for path in tmp_path.iterdir()) == ["a.Z"]
    assert result.returncode == 0, result.stderr


def test_rm_keeps_an_input_replaced_before_it_could_go(tmp_path, monkeypatch):
    source = tmp_path / "a"
    source.write_bytes(TEXT)
    commit = _cli.Output.commit

    def replace_then_commit(self, *args, **kwargs):
        (tmp_path / "new").write_bytes(b"newer")
        os.replace(tmp_path / "new", source)
        return commit(self, *args, **kwargs)

    monkeypatch.setattr(_cli.Output, "commit", replace_then_commit)
    assert _cli.main(["pack", "--rm", "-q", str(source)]) == 1
    assert source.read_bytes() == b"newer"
    assert lzwpack.decompress((tmp_path / "a.Z").read_bytes()) == TEXT


# ---------------------------------------------------------------------------
# Refusals: each leaves nothing behind

# Damaged files, and the words of their faults.
FORGED = {
    "reserved.Z": forged_z([97], flags=0xA0),
    "clear-first.Z": forged_z([256] + [0] * 7 + [97]),
    # A 9-bit dictionary is full once 256 codes have made entries 257-511.
    "full.Z": z_code_stream([[97] * 256 + [1000]], bits=9),
}


def fault_line(name):
    return "lzwpack: error: %s: %s" % (name, reference_words(FORGED[name]))


@pytest.mark.parametrize(
    "args, status, message",
    [
        (["pack", "missing.bin"], 1, "lzwpack: error: missing.bin: No such file or directory"),
        (["unpack", "plain.bin"], 1,
         "lzwpack: error: plain.bin: unknown suffix (not .Z or .lzw): name the output with -o"),
        (["unpack", ".Z"], 1,
         "lzwpack: error: .Z: no name is left once .Z is taken off: name the output with -o"),
        (["unpack", "dir"], 1, "lzwpack: error: dir is a directory -- ignored"),
        (["pack", "dir", "-o", "out"], 1, "lzwpack: error: dir is a directory -- ignored"),
        (["unpack", "plain.bin", "-o", "out"], 1,
         "lzwpack: error: plain.bin: " + reference_words(b"abc")),
        (["pack", "plain.bin", "-o", "plain.bin", "--force"], 1,
         "lzwpack: error: plain.bin is both input and output"),
        (["pack", "old.Z"], 1, "lzwpack: error: old.Z already has the .Z suffix -- unchanged"),
        (["pack", "plain.bin", "--format", "cwlz", "-b", "12"], 1,
         "lzwpack: error: -b/--bits does not apply to --format cwlz"),
        (["pack", "plain.bin", "--format", "cwlz", "-j", "2"], 1,
         "lzwpack: error: -j/--jobs does not apply to --format cwlz"),
        (["pack", "plain.bin", "-b", "17"], 2, "usage:"),
        (["pack", "plain.bin", "-j", "0"], 2, "usage:"),
        (["unpack", "reserved.Z"], 1, fault_line("reserved.Z")),
        (["unpack", "clear-first.Z"], 1, fault_line("clear-first.Z")),
        (["unpack", "full.Z"], 1, fault_line("full.Z")),
    ],
)
def test_refusals(tmp_path, args, status, message):
    (tmp_path / "plain.bin").write_bytes(b"abc")
    (tmp_path / "dir").mkdir()
    (tmp_path / "old.Z").write_bytes(lzwpack.compress(b"abc"))
    (tmp_path / ".Z").write_bytes(lzwpack.compress(b"abc"))
    for name, data in FORGED.items():
        (tmp_path / name).write_bytes(data)
    before = sorted(path.name for path in tmp_path.iterdir())
    marker, env = marked_env()
    result = run_cli(*args, cwd=tmp_path, env=env)
    assert result.returncode == status
    assert first_line(result.stderr).startswith(message)
    assert result.stdout == b""
    assert sorted(path.name for path in tmp_path.iterdir()) == before
    assert_nothing_left(marker, tmp_path)


# ---------------------------------------------------------------------------
# The ugly cases

@contextlib.contextmanager
def tmpfs(directory, options):
    """A tmpfs mounted on `directory` (needs root), for as long as it is used."""
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(directory)],
                          capture_output=True)
    if done.returncode:
        pytest.skip("cannot mount a tmpfs here: %s" % done.stderr.decode().strip())
    try:
        yield directory
    finally:
        subprocess.run(["umount", "-l", str(directory)], check=True)


@pytest.fixture
def small_disk(tmp_path):
    """A file system of 128 KiB."""
    if os.geteuid() != 0:
        pytest.skip("mounting a small tmpfs needs root")
    mount = tmp_path / "small"
    mount.mkdir()
    with tmpfs(mount, "size=128k"):
        yield mount


@pytest.fixture
def read_only_dir(tmp_path):
    """A directory no one may write in: permissions for a user, a read-only
    tmpfs for root."""
    directory = tmp_path / "ro"
    directory.mkdir()
    if os.geteuid() != 0:
        directory.chmod(0o555)
        yield directory
        directory.chmod(0o755)
        return
    with tmpfs(directory, "ro,size=64k"):
        yield directory


def test_standard_output_on_a_full_disk_is_reported_even_unbuffered(tmp_path, small_disk):
    # Unbuffered, standard output is a raw file whose write() may take only
    # part of what it is given.
    source = tmp_path / "random"
    source.write_bytes(random_bytes(1 << 20, seed=5))
    marker, env = marked_env(PYTHONUNBUFFERED="1")
    with open(small_disk / "out.Z", "wb") as stdout:
        result = run(COMMAND + ["pack", "-c", str(source)], env=env, stdout=stdout)
    assert result.returncode == 1
    assert first_line(result.stderr) == "lzwpack: error: (stdout): No space left on device"
    assert_nothing_left(marker, tmp_path, small_disk)


def test_a_file_on_a_full_disk_leaves_no_temporary_file(tmp_path, small_disk):
    packed = tmp_path / "random.Z"
    packed.write_bytes(lzwpack.compress(random_bytes(1 << 20, seed=5)))
    marker, env = marked_env()
    result = run_cli("unpack", packed, "-o", small_disk / "x", env=env)
    assert result.returncode == 1
    assert first_line(result.stderr) == "lzwpack: error: %s: No space left on device" % (
        small_disk / "x")
    assert list(small_disk.iterdir()) == []
    assert_nothing_left(marker, tmp_path, small_disk)


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("where", ["-o", "stdout"])
def test_dev_full_is_named_as_the_output(text_file, where):
    marker, env = marked_env()
    if where == "-o":
        result = run_cli("pack", text_file, "-o", "/dev/full", env=env)
        name = "/dev/full"
    else:
        with open("/dev/full", "wb") as full:
            result = run(COMMAND + ["pack", "-c", str(text_file)], env=env, stdout=full)
        name = "(stdout)"
    assert result.returncode == 1
    assert first_line(result.stderr) == "lzwpack: error: %s: No space left on device" % name
    assert_nothing_left(marker, text_file.parent)


@pytest.mark.parametrize("where", ["missing", "read-only"])
def test_an_output_that_cannot_be_made_is_named(text_file, read_only_dir, where):
    target = (text_file.parent / "missing" / "a.Z") if where == "missing" else \
        read_only_dir / "a.Z"
    marker, env = marked_env()
    result = run_cli("pack", text_file, "-o", target, env=env)
    assert result.returncode == 1
    reason = "No such file or directory" if where == "missing" else (
        "Read-only file system" if os.geteuid() == 0 else "Permission denied")
    assert first_line(result.stderr) == "lzwpack: error: %s: %s" % (target, reason)
    assert_nothing_left(marker, text_file.parent, read_only_dir)


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP, signal.SIGINT],
                         ids=["SIGTERM", "SIGHUP", "SIGINT"])
@pytest.mark.parametrize("jobs", [1, 3])
def test_a_signal_mid_run_leaves_nothing_behind(tmp_path, signum, jobs):
    path = big_input(tmp_path)
    size = path.stat().st_size
    (tmp_path / "next").write_bytes(b"abc")  # a signal ends the whole call
    marker, process = start_pack(path, tmp_path / "next", "-j", str(jobs), "--rm")
    try:
        wait_for_output(tmp_path, process)
        process.send_signal(signum)
        stdout, stderr = process.communicate(timeout=60)
    finally:
        process.kill()
    assert process.returncode == -signum, stderr
    first_line(stderr)
    assert not (tmp_path / "big.Z").exists()
    assert path.stat().st_size == size  # --rm removes nothing on the way out
    assert sorted(entry.name for entry in tmp_path.iterdir()) == ["big", "next"]
    assert_nothing_left(marker, tmp_path)


@pytest.mark.parametrize("args", [
    ["unpack", "-c", "big.Z", "-j", "4"], ["unpack", "-c", "-", "-j", "4"],
    ["pack", "-c", "-", "-j", "4"], ["pack", "-c", "big", "-j", "4"],
    ["unpack", "-c", "big.Z", "-j", "1"], ["pack", "-c", "-", "-j", "1"],
], ids=["unpack-file", "unpack-stdin", "pack-stdin", "pack-file", "unpack-file-j1",
        "pack-stdin-j1"])
def test_a_signal_ends_a_run_stalled_on_its_pipes(tmp_path, args):
    # Standard output a pipe that nobody reads, standard input one that
    # nobody writes to any more: the threads that read and write them wait
    # in the kernel, and ^C must still end the run, and by the signal.
    path = big_input(tmp_path, blocks=6)
    packed = tmp_path / "big.Z"
    packed.write_bytes(lzwpack.compress(path.read_bytes(), jobs=4))
    read_end, write_end = os.pipe()
    marker, env = marked_env()
    try:
        process = subprocess.Popen(COMMAND + args, cwd=tmp_path, stdin=subprocess.PIPE,
                                   stdout=write_end, stderr=subprocess.PIPE, env=env)
        os.close(write_end)
        if "-" in args:
            given = (packed if args[0] == "unpack" else path).read_bytes()[:3 << 20]

            def give():
                try:
                    process.stdin.write(given)
                    process.stdin.flush()
                except BrokenPipeError:
                    pass  # the run ended, as it is to

            threading.Thread(target=give, daemon=True).start()
        # Until the output pipe is full, or the run waits for input.
        pending = ctypes.c_int(0)
        deadline = time.monotonic() + 3
        while pending.value < 65536 and time.monotonic() < deadline:
            time.sleep(0.05)
            fcntl.ioctl(read_end, termios.FIONREAD, pending)
        time.sleep(0.2)
        process.send_signal(signal.SIGINT)
        process.wait(timeout=30)
        stderr = process.stderr.read()
    finally:
        process.kill()
        os.close(read_end)
    assert process.returncode == -signal.SIGINT, stderr
    assert stderr == b""
    assert_nothing_left(marker, tmp_path)


@pytest.mark.parametrize("jobs", [1, 3])
def test_an_input_that_shrinks_while_packed_is_an_error(tmp_path, jobs):
    # logrotate's copytruncate on a log being packed.
    path = big_input(tmp_path)
    marker, process = start_pack(path, "-j", str(jobs))
    try:
        wait_for_output(tmp_path, process)
        os.truncate(path, _lzw.BLOCK_SIZE)
        stdout, stderr = process.communicate(timeout=120)
    finally:
        process.kill()
    assert process.returncode == 1
    assert first_line(stderr) in ("lzwpack: error: %s: file shrank while it was being packed"
                                  % path,
                                  "lzwpack: error: %s: file changed while it was being packed"
                                  % path)
    assert not (tmp_path / "big.Z").exists()
    assert_nothing_left(marker, tmp_path)


def test_a_broken_pipe_ends_quietly(tmp_path):
    path = big_input(tmp_path, blocks=3)
    marker, process = start_pack(path, "-c", "-j", "2")
    try:
        assert process.stdout.read(1)
        process.stdout.close()
        stderr = process.stderr.read()
        process.wait(timeout=60)
    finally:
        process.kill()
    assert process.returncode == -signal.SIGPIPE
    assert stderr == b""
    assert_nothing_left(marker, tmp_path)


@pytest.fixture
def terminal():
    """The two ends of a pseudo-terminal."""
    controller, device = os.openpty()
    yield controller, device
    os.close(controller)
    os.close(device)


@pytest.mark.parametrize("case", ["unpack-from-stdin", "unpack-no-input", "pack-no-input",
                                  "pack-to-device", "pack-to-dev-stdout", "pack-to-stdout"])
def test_terminals_get_no_compressed_data(tmp_path, text_file, terminal, case):
    controller, device = terminal
    marker, env = marked_env()
    if case in ("unpack-from-stdin", "unpack-no-input", "pack-no-input"):
        command, given = case.split("-", 1)[0], ["-"] if case == "unpack-from-stdin" else []
        output = ["-o", str(tmp_path / "out")] if case == "unpack-from-stdin" else []
        process = subprocess.Popen(COMMAND + [command] + given + output,
                                   stdin=device, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=env)
        message = "lzwpack: error: compressed data not read from a terminal (use -f to force)" \
            if command == "unpack" else \
            "lzwpack: error: no INPUT named and standard input is a terminal (use - to read it)"
    else:
        output = {"pack-to-device": ["-o", os.ttyname(device)],
                  "pack-to-dev-stdout": ["-o", "/dev/stdout"],
                  "pack-to-stdout": ["-c"]}[case]
        process = subprocess.Popen(COMMAND + ["pack", str(text_file)] + output,
                                   stdin=subprocess.DEVNULL, stdout=device,
                                   stderr=subprocess.PIPE, env=env)
        message = "lzwpack: error: compressed data not written to a terminal (use -f to force)"
    try:
        stderr = process.communicate(timeout=60)[1]
    finally:
        process.kill()
    assert process.returncode == 1
    assert first_line(stderr) == message
    assert sorted(path.name for path in tmp_path.iterdir()) == ["a.txt"]
    assert_nothing_left(marker, tmp_path)


def kwkwk_bomb(fmt, count=20000):
    """A run of one byte as `count` codes, each the entry it makes: a file
    of some 40 KB that stands for count * (count + 1) / 2 bytes."""
    if fmt == "Z":
        return z_code_stream([[97] + [257 + k for k in range(count - 1)]], 16)
    size = count * (count + 1) // 2
    crc = 0
    piece = b"a" * (1 << 20)
    for start in range(0, size, len(piece)):
        crc = zlib.crc32(piece[:size - start], crc)
    return cwlz_file([97] + [256 + k for k in range(count - 1)], size, crc)


@pytest.mark.parametrize("fmt", ["Z", "lzw"])
def test_bombs_unpack_in_bounded_memory(tmp_path, fmt):
    # 200 MB from 40 KB, to /dev/null: what the run holds at its peak.
    bomb = tmp_path / ("bomb." + fmt)
    bomb.write_bytes(kwkwk_bomb(fmt))
    script = ("import sys\nfrom lzwpack._cli import main\n"
              "status = main(['unpack', %r, '-o', '/dev/null'])\n"
              "peak = [line for line in open('/proc/self/status') if line.startswith('VmHWM')]\n"
              "print(status, peak[0].split()[1])\n" % str(bomb))
    result = run([sys.executable, "-c", script])
    assert result.returncode == 0, result.stderr
    report, numbers = result.stdout.decode().splitlines()
    assert "-> 200010000 bytes" in report
    status, peak_kib = map(int, numbers.split())
    assert status == 0
    assert UNDER_ASAN or peak_kib < 150 << 10, peak_kib


def test_unpack_on_all_cores_from_standard_input(tmp_path):
    data = big_input(tmp_path, blocks=3).read_bytes()
    packed = lzwpack.compress(data)
    result = run_cli("unpack", "-", "-c", "-j", "4", "-q", stdin=packed)
    assert result.returncode == 0, result.stderr
    assert result.stdout == data


@pytest.mark.parametrize("jobs", [1, 4])
def test_unpack_of_damage_far_in_fails_alike_on_any_number_of_processes(tmp_path, jobs):
    # Full dictionaries, cleared, with a code past the next free entry far
    # in: written by the reference writer, since in a dictionary that
    # stays full (lzwpack's own on random data) every code is valid.
    rng = random.Random(3)
    stretches = [[rng.randrange(256) for _ in range(65280)] for _ in range(6)]
    stretches[4][40000] = 65000
    damaged = tmp_path / "damaged.Z"
    damaged.write_bytes(z_code_stream(stretches, 16))
    marker, env = marked_env()
    result = run_cli("unpack", damaged, "-o", tmp_path / "out", "-j", jobs, env=env)
    assert result.returncode == 1
    line = first_line(result.stderr)
    assert line.startswith("lzwpack: error: %s: code " % damaged) and "(at byte " in line
    expected = run_cli("unpack", damaged, "-o", tmp_path / "out", "-j", 1)
    assert line == first_line(expected.stderr)
    assert not (tmp_path / "out").exists()
    assert_nothing_left(marker, tmp_path)


def test_a_signal_mid_unpack_on_all_cores_leaves_nothing_behind(tmp_path):
    path = big_input(tmp_path)
    (tmp_path / "big.Z").write_bytes(lzwpack.compress(path.read_bytes(), jobs=4))
    path.unlink()
    marker, env = marked_env()
    process = subprocess.Popen(COMMAND + ["unpack", str(tmp_path / "big.Z"), "-j", "3"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    try:
        wait_for_output(tmp_path, process, size=1 << 20)
        process.send_signal(signal.SIGTERM)
        stderr = process.communicate(timeout=60)[1]
    finally:
        process.kill()
    assert process.returncode == -signal.SIGTERM, stderr
    first_line(stderr)
    assert not path.exists()
    assert_nothing_left(marker, tmp_path)


# ---------------------------------------------------------------------------
# The gzip form: lzwpack [OPTION]... [FILE]...

def installed_command():
    """The installed `lzwpack` (for tar, which runs it by name), or a skip."""
    found = shutil.which("lzwpack", path=os.path.dirname(sys.executable))
    if not found:
        pytest.skip("no installed lzwpack command beside %s" % sys.executable)
    return found


def gzip_members(*datas):
    members = []
    for data in datas:
        packer = zlib.compressobj(6, zlib.DEFLATED, 31)  # 31: with gzip's header
        members.append(packer.compress(data) + packer.flush())
    return b"".join(members)


def test_gzip_form_packs_and_unpacks_quietly_keeping_the_input(text_file):
    packed = text_file.parent / "a.txt.Z"
    result = run_cli(text_file)
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", b"")
    assert packed.read_bytes() == lzwpack.compress(TEXT)
    assert text_file.read_bytes() == TEXT
    text_file.unlink()
    result = run_cli("-dv", packed)
    assert result.returncode == 0 and result.stdout == b""
    assert first_line(result.stderr).startswith("unpacked %s -> %s: " % (packed, text_file))
    assert text_file.read_bytes() == TEXT and packed.exists()
    text_file.write_bytes(b"replaced")
    assert run_cli("-dfk", packed).returncode == 0  # overwrites, keeps the input
    assert text_file.read_bytes() == TEXT and packed.exists()
    result = run_cli("--rm", "-f", text_file)
    assert result.returncode == 0, result.stderr
    assert sorted(path.name for path in text_file.parent.iterdir()) == ["a.txt.Z"]


@pytest.mark.parametrize("options", [
    [], ["-c"], ["-"], ["-c", "-"], ["--stdout"], ["--to-stdout", "-n"], ["-N"], ["-b16"],
    ["-b", "16"], ["--bits=16"], ["-j4"], ["-j", "1"], ["--jobs=3"], ["-cfk"], ["-qc"],
])
def test_gzip_form_standard_input_to_standard_output(options):
    # Combined short options and their arguments as getopt reads them.
    packed = run_cli(*options, stdin=TEXT)
    assert (packed.returncode, packed.stderr) == (0, b"")
    assert packed.stdout == lzwpack.compress(TEXT)
    unpacked = run_cli("-d", *options, stdin=packed.stdout)
    assert (unpacked.returncode, unpacked.stdout, unpacked.stderr) == (0, TEXT, b"")


def test_gzip_form_suffix(tmp_path):
    (tmp_path / "a").write_bytes(TEXT)
    assert run_cli("-S", ".lz", "a", cwd=tmp_path).returncode == 0
    assert run_cli("--suffix=.lz", "a.lz", cwd=tmp_path).returncode == 1  # already packed
    (tmp_path / "a").unlink()
    assert run_cli("-dS.lz", "a.lz", cwd=tmp_path).returncode == 0
    assert sorted(path.name for path in tmp_path.iterdir()) == ["a", "a.lz"]
    assert (tmp_path / "a").read_bytes() == TEXT


@pytest.mark.parametrize("form", [[], ["pack", "-q"]], ids=["gzip-form", "pack"])
def test_double_dash_ends_the_options(tmp_path, form):
    # A file named like an option, or like a subcommand.
    names = ["-a", "--rm", "pack"] if not form else ["-a", "--rm", "-9"]
    for name in names:
        (tmp_path / name).write_bytes(name.encode() * 100)
    result = run_cli(*form, "--", *names, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    for name in names:
        assert lzwpack.decompress((tmp_path / (name + ".Z")).read_bytes()) == name.encode() * 100
        assert (tmp_path / name).exists()


def test_gzip_form_terminals(tmp_path, terminal):
    # As gzip: no FILE means standard input, a terminal too; but packed
    # data still goes to no terminal, nor comes from one, without -f.
    controller, device = terminal
    # One ^D ends the input, as it ends gzip's.
    os.write(controller, b"typed in\n\x04")
    with open(tmp_path / "out.Z", "wb") as out:
        process = subprocess.Popen(COMMAND, stdin=device, stdout=out, stderr=subprocess.PIPE)
        stderr = process.communicate(timeout=60)[1]
    assert process.returncode == 0, stderr
    assert lzwpack.decompress((tmp_path / "out.Z").read_bytes()) == b"typed in\n"
    for options, stdin, stdout, message in [
            ([], subprocess.DEVNULL, device, "not written to a terminal"),
            (["-d"], device, subprocess.PIPE, "not read from a terminal"),
            (["-t"], device, subprocess.PIPE, "not read from a terminal")]:
        process = subprocess.Popen(COMMAND + options, stdin=stdin, stdout=stdout,
                                   stderr=subprocess.PIPE)
        stderr = process.communicate(timeout=60)[1]
        assert process.returncode == 1
        assert first_line(stderr) == "lzwpack: error: compressed data %s (use -f to force)" \
            % message


@pytest.mark.parametrize("args, message", [
    (["-x"], "option -x not recognized"),
    (["--bogus", "a"], "option --bogus not recognized"),
    (["-b", "8", "a"], "-b/--bits must be from 9 to 16, not 8"),
    (["-b17", "a"], "-b/--bits must be from 9 to 16, not 17"),
    (["-j", "0", "a"], "-j/--jobs must be from 1 to %d, not 0" % _lzw.MAX_JOBS),
    (["-j%d" % (_lzw.MAX_JOBS + 1), "a"], "-j/--jobs must be from 1 to %d" % _lzw.MAX_JOBS),
    (["-dj", "many", "a.Z"], "-j/--jobs must be from 1 to %d, not many" % _lzw.MAX_JOBS),
    (["-j"], "option -j requires argument"),
    (["-S", "", "a"], "-S/--suffix must be a suffix, not ''"),
    (["-S", "x/y", "a"], "-S/--suffix must be a suffix"),
    (["-c", "a", "b"], "-c takes one FILE when packing"),
    (["-rc", "a"], "-c takes one FILE when packing"),
    (["--rm", "-c", "a"], "--rm does not apply with standard output"),
    (["--rm"], "--rm does not apply to standard input"),
    (["-k", "--rm", "a"], "--rm and -k/--keep do not go together"),
    (["-t", "-l", "a.Z"], "-t/--test and -l/--list do not go together"),
    (["--s", "a"], "option --s not a unique prefix"),
] + [([level, "a"], "%s: .Z has no compression levels; -b BITS (9 to 16) sets the largest "
                     "code width" % level)
     for level in ["-1", "-6", "-9", "--fast", "--best"]] + [
    (["-c9", "a"], "-9: .Z has no compression levels"),
])
def test_gzip_form_usage_errors(tmp_path, args, message):
    for name in ("a", "b"):
        (tmp_path / name).write_bytes(b"abc")
    (tmp_path / "a.Z").write_bytes(lzwpack.compress(b"abc"))
    before = sorted(path.name for path in tmp_path.iterdir())
    result = run_cli(*args, cwd=tmp_path, stdin=b"abc")
    assert result.returncode == 2
    lines = result.stderr.decode().splitlines()
    assert lines[0] == "usage: lzwpack [OPTION]... [FILE]..."
    assert lines[-1].startswith("lzwpack: error: " + message), lines[-1]
    assert result.stdout == b""
    assert sorted(path.name for path in tmp_path.iterdir()) == before


@pytest.mark.parametrize("args, message", [
    (["pack", "-9", "a"], "-9: .Z has no compression levels; -b BITS (9 to 16) sets the "
                          "largest code width"),
    (["pack", "a", "--best"], "--best: .Z has no compression levels; -b BITS (9 to 16) sets "
                              "the largest code width"),
    (["unpack", "-1", "a.Z"], "-1: .Z has no compression levels; -b BITS (9 to 16) sets the "
                              "largest code width"),
    (["pack", "-j", str(_lzw.MAX_JOBS + 1), "a"],
     "argument -j/--jobs: must be from 1 to %d" % _lzw.MAX_JOBS),
    (["unpack", "-j", "5000", "a.Z"], "argument -j/--jobs: must be from 1 to %d"
                                      % _lzw.MAX_JOBS),
])
def test_subcommand_usage_errors_for_levels_and_jobs(tmp_path, args, message):
    (tmp_path / "a").write_bytes(b"abc")
    (tmp_path / "a.Z").write_bytes(lzwpack.compress(b"abc"))
    result = run_cli(*args, cwd=tmp_path)
    assert result.returncode == 2
    assert result.stderr.decode().splitlines()[-1] == "lzwpack %s: error: %s" % (
        args[0], message)
    assert sorted(path.name for path in tmp_path.iterdir()) == ["a", "a.Z"]


@pytest.mark.parametrize("form", [[], ["pack"], ["unpack"]])
def test_help_states_the_jobs_limit(form):
    result = run_cli(*form, "--help")
    assert result.returncode == 0
    assert "1 to %d" % _lzw.MAX_JOBS in " ".join(result.stdout.decode().split())


def test_gzip_form_help_names_every_option():
    result = run_cli("-h")
    assert result.returncode == 0 and result.stderr == b""
    text = result.stdout.decode()
    assert text.startswith("usage: lzwpack [OPTION]... [FILE]...\n")
    for option in _cli.GZIP_LONG:
        assert "--" + option.rstrip("=") in text, option
    for letter in _cli.GZIP_SHORT.replace(":", "").strip("0123456789"):
        assert "-" + letter in text, letter
    assert "Against gzip and compress" in text


def test_main_returns_usage_errors_and_help_instead_of_exiting(capsys):
    assert _cli.main(["--bogus"]) == 2
    assert _cli.main(["pack", "--bogus"]) == 2
    assert _cli.main(["-9"]) == 2
    assert _cli.main(["--help"]) == 0
    assert _cli.main(["unpack", "--help"]) == 0
    captured = capsys.readouterr()
    assert "option --bogus not recognized" in captured.err
    assert "usage: lzwpack unpack" in captured.out


def test_version():
    metadata = pytest.importorskip("importlib.metadata")
    result = run_cli("-V")
    assert result.returncode == 0
    assert result.stdout.decode() == "lzwpack %s\n" % metadata.version("cobaltwren")
    assert run_cli("--version").stdout == result.stdout


# What the quick reading of a subcommand's line may meet: its options,
# whole, combined, abbreviated or with values valid and not, and words that
# argparse takes for values or for options it does not know.
QUICK_WORDS = ["-c", "-f", "-k", "-q", "--rm", "--stdout", "--force", "--keep", "--quiet",
               "-o", "--output", "-j", "--jobs", "-b", "--bits", "--format", "-cf", "-qck",
               "-cj4", "-fo", "-oout", "-o-", "-o=x", "-j2", "-j0", "-j9999999", "-jc",
               "-b12", "-b8", "--output=x", "--output=", "--jobs=3", "--bits=x", "--rm=1",
               "--format=cwlz", "--format=gz", "--out", "--std", "-h", "--help", "-x", "-9",
               "--best", "---", "-", "a", "b.Z", "Z", "cwlz", "12", "4", "07", "+4", " 4",
               "\u0664", "", "-a b", "x y"]


@pytest.mark.parametrize("line", [
    ["unpack", "-j", "6", "-q", "-f", "a.Z", "-o", "out"], ["pack", "-cq", "a"],
    ["pack", "--format", "cwlz", "--rm", "a", "b"], ["unpack", "-kc", "a.Z", "b.Z"],
    ["pack", "-b12", "--jobs=2", "-"], ["unpack"],
])
def test_common_subcommand_lines_are_read_without_argparse(line):
    assert _cli.quick_subcommand_args(line[0], line[1:]) is not None


@settings(max_examples=400, deadline=None)
@given(name=st.sampled_from(_cli.SUBCOMMANDS), words=st.lists(st.sampled_from(QUICK_WORDS),
                                                              max_size=8))
def test_quick_subcommand_reading_is_argparse_s(name, words):
    quick = _cli.quick_subcommand_args(name, words)
    if quick is None:
        return  # argparse reads it
    with contextlib.redirect_stderr(io.StringIO()), contextlib.redirect_stdout(io.StringIO()):
        try:
            parsed = _cli.build_parsers()[name].parse_intermixed_args(words)
        except SystemExit:
            raise AssertionError("argparse refuses %r, read as %r" % (words, vars(quick)))
    assert vars(quick) == {key: value for key, value in vars(parsed).items()
                           if key in vars(quick)}
    assert len(vars(quick)) == len(vars(parsed)) - len(_cli.LEVELS)  # all but the levels'


@pytest.mark.parametrize("name", _cli.SUBCOMMANDS)
def test_the_subcommand_parsers_take_the_options_of_the_one_table(name):
    # The quick reading knows the options from SUBCOMMAND_OPTIONS alone: an
    # option added to a parser and not there would be read only by argparse.
    import argparse
    taken = {tuple(action.option_strings): action.nargs != 0
             for action in _cli.build_parsers()[name]._actions
             if action.option_strings and action.help != argparse.SUPPRESS
             and not isinstance(action, argparse._HelpAction)}
    assert taken == {names: takes_value
                     for names, takes_value, packing_only in _cli.SUBCOMMAND_OPTIONS.values()
                     if name == "pack" or not packing_only}


# What the gzip form's reading may meet: short options alone, combined and
# with values (attached, next, missing), long ones whole, by prefix (unique,
# shared, exact beside a longer one), with values given and refused, "--",
# "-" and operands, in any order.
GETOPT_WORDS = ["-c", "-d", "-dc", "-cdfk", "-b", "-b12", "-bx", "-j", "-j4", "-cj", "-cj2",
                "-S", "-S.x", "-1", "-9", "-x", "-:", "-", "--", "---", "--stdout", "--std",
                "--st", "--to", "--de", "--d", "--decompress=1", "--bits", "--bits=9",
                "--bi=10", "--b", "--jobs=", "--suffix", "--su=.y", "--re", "--rec", "--rm",
                "--r", "--fast", "--f", "--=x", "--bogus", "a", "b.Z", "12", "-a b", ""]


@settings(max_examples=500, deadline=None)
@given(words=st.lists(st.sampled_from(GETOPT_WORDS), max_size=8), posix=st.booleans())
def test_the_gzip_form_is_read_as_gnu_getopt_reads_it(words, posix):
    import getopt

    with pytest.MonkeyPatch.context() as patch:
        if posix:
            patch.setenv("POSIXLY_CORRECT", "1")
        else:
            patch.delenv("POSIXLY_CORRECT", raising=False)
        try:
            expected = getopt.gnu_getopt(words, _cli.GZIP_SHORT, _cli.GZIP_LONG)
        except getopt.GetoptError as error:
            expected = str(error)
        try:
            got = _cli.gnu_getopt(words, _cli.GZIP_SHORT, _cli.GZIP_LONG)
        except _cli.CommandLineError as error:
            got = str(error)
    assert got == (list(expected[0]), list(expected[1])) if isinstance(expected, tuple) \
        else got == expected


# ---------------------------------------------------------------------------
# -t and -l

def damaged_z():
    # A code past the next free entry, some way in: the reference writer's.
    return z_code_stream([[97, 98, 99] * 300 + [2000]], 16)


@functools.lru_cache(maxsize=None)
def examined_files():
    """Name -> (bytes, the message -t gives, or None when it is sound)."""
    gz = gzip_members(TEXT, RANDOM)
    bad_check = bytearray(gzip_members(TEXT))
    bad_check[-8] ^= 1  # the CRC-32
    return {
        "good.Z": (lzwpack.compress(TEXT), None),
        "nine.Z": (reference_z(TEXT[:20000], 9), None),
        "no-block-mode.Z": (reference_z(TEXT[:20000], 9, block_mode=False), None),
        "good.lzw": (cwlz_file(reference_codes(TEXT), len(TEXT), zlib.crc32(TEXT)), None),
        "empty.Z": (lzwpack.compress(b""), None),
        "members.gz": (gz, None),
        "padded.gz": (gz + bytes(1000), None),
        "damaged.Z": (damaged_z(), "damaged.Z: " + reference_words(damaged_z())),
        "forged.Z": (FORGED["reserved.Z"], "forged.Z: " + reference_words(FORGED["reserved.Z"])),
        "check.gz": (bytes(bad_check), "check.gz: damaged gzip data: "),
        "cut.gz": (gz[:len(gz) // 2], "cut.gz: gzip data cut short (at byte %d)"
                   % (len(gz) // 2)),
        "garbage.gz": (gz + b"\0\0junk", "garbage.gz: data after the end of the gzip data "
                       "(at byte %d)" % (len(gz) + 2)),
        "plain.txt": (b"plain text", "plain.txt: " + reference_words(b"plain text")),
    }


@pytest.mark.parametrize("name", sorted(examined_files()))
@pytest.mark.parametrize("jobs", [1, 4])
def test_test_reports_damage_naming_the_file_and_writes_nothing(tmp_path, name, jobs):
    data, message = examined_files()[name]
    (tmp_path / name).write_bytes(data)
    marker, env = marked_env()
    result = run_cli("-t", "-j", jobs, name, cwd=tmp_path, env=env)
    assert result.stdout == b""
    if message is None:
        assert (result.returncode, result.stderr) == (0, b""), result.stderr
        assert first_line(run_cli("-tv", name, cwd=tmp_path).stderr) == "%s: OK" % name
    else:
        assert result.returncode == 1
        assert first_line(result.stderr).startswith("lzwpack: error: " + message)
    assert [path.name for path in tmp_path.iterdir()] == [name]
    assert_nothing_left(marker, tmp_path)


def test_test_goes_on_after_a_damaged_file_and_reads_standard_input(tmp_path):
    files = examined_files()
    for name in ("good.Z", "damaged.Z", "members.gz"):
        (tmp_path / name).write_bytes(files[name][0])
    result = run_cli("-t", "good.Z", "damaged.Z", "members.gz", cwd=tmp_path)
    assert result.returncode == 1
    assert len(result.stderr.decode().splitlines()) == 1
    assert run_cli("-t", stdin=files["members.gz"][0]).returncode == 0
    assert run_cli("-t", stdin=files["damaged.Z"][0]).returncode == 1


def test_list_prints_sizes_found_by_decoding_in_gzips_columns(tmp_path):
    files = {"a.Z": lzwpack.compress(TEXT), "b.gz": gzip_members(TEXT, RANDOM),
             "empty.Z": lzwpack.compress(b""), "noext": lzwpack.compress(RANDOM)}
    sizes = {"a.Z": len(TEXT), "b.gz": len(TEXT) + len(RANDOM), "empty.Z": 0,
             "noext": len(RANDOM)}
    for name, data in files.items():
        (tmp_path / name).write_bytes(data)
    result = run_cli("-l", *files, cwd=tmp_path)
    assert result.returncode == 0 and result.stderr == b""
    lines = result.stdout.decode().splitlines()
    assert lines[0] == "         compressed        uncompressed  ratio uncompressed_name"
    rows = [line.split() for line in lines[1:]]
    expected = [[str(len(data)), str(sizes[name]),
                 "%.1f%%" % (100 * (1 - len(data) / sizes[name]) if sizes[name] else 0),
                 name.rsplit(".", 1)[0] if "." in name else name]
                for name, data in files.items()]
    total_packed = sum(map(len, files.values()))
    total = sum(sizes.values())
    expected.append([str(total_packed), str(total), "%.1f%%" % (100 * (1 - total_packed / total)),
                     "(totals)"])
    assert rows == expected
    # Right-aligned sizes, each in a column of 19, as gzip -l prints them.
    assert all(line[:19].endswith(row[0]) and line[20:39].endswith(row[1])
               for line, row in zip(lines[1:], rows))


@pytest.mark.skipif(not shutil.which("gzip"), reason="needs gzip")
def test_list_header_and_columns_are_gzips(tmp_path):
    (tmp_path / "a").write_bytes(TEXT)
    subprocess.run(["gzip", "-k", "a"], cwd=tmp_path, check=True)
    theirs = subprocess.run(["gzip", "-l", "a.gz"], cwd=tmp_path, capture_output=True,
                            check=True).stdout.decode().splitlines()
    ours = run_cli("-l", "a.gz", cwd=tmp_path).stdout.decode().splitlines()
    assert ours[0] == theirs[0]
    # gzip leaves its header and trailer out of the ratio: sizes and name alone.
    assert ours[1][:39] == theirs[1][:39] and ours[1][46:] == theirs[1][46:]


def test_list_of_a_damaged_file_is_an_error_and_the_others_are_listed(tmp_path):
    (tmp_path / "bad.Z").write_bytes(damaged_z())
    (tmp_path / "good.Z").write_bytes(lzwpack.compress(TEXT))
    result = run_cli("-l", "bad.Z", "good.Z", cwd=tmp_path)
    assert result.returncode == 1
    assert first_line(result.stderr).startswith("lzwpack: error: bad.Z: code 2000 ")
    assert result.stdout.decode().splitlines()[1].split()[:2] == [
        str((tmp_path / "good.Z").stat().st_size), str(len(TEXT))]


# ---------------------------------------------------------------------------
# Other tools' files, and tar

@pytest.mark.skipif(not shutil.which("compress"), reason="needs ncompress's compress")
@pytest.mark.parametrize("bits", range(9, 17))
def test_unpacks_what_compress_writes(tmp_path, bits):
    # Enough to fill the dictionary at every width but 9: ncompress's own
    # decoder, as gzip's, cannot read back its 9-bit files once full.
    data = TEXT * 4 + RANDOM if bits > 9 else TEXT[:200]
    (tmp_path / "data").write_bytes(data)
    subprocess.run(["compress", "-f", "-b%d" % bits, "data"], cwd=tmp_path, check=True)
    packed = (tmp_path / "data.Z").read_bytes()
    assert packed[2] == 0x80 | bits
    if bits > 9:  # the case reached: more codes than the dictionary has entries
        report = first_line(run_cli("unpack", "-c", stdin=packed).stderr)
        assert int(report.split(" codes")[0].rsplit(" ", 1)[1]) > (1 << bits) - 257, report
    for jobs in ("-j1", "-j4"):
        result = run_cli("-dc", jobs, stdin=packed)
        assert (result.returncode, result.stderr) == (0, b"")
        assert result.stdout == data
    assert run_cli("-d", "data.Z", cwd=tmp_path).returncode == 0
    assert (tmp_path / "data").read_bytes() == data


@pytest.mark.parametrize("bits", [9, 12])
def test_unpacks_block_mode_off(bits):
    # ncompress's -C writes files that neither it nor gzip reads back: the
    # reference writer's instead, with a dictionary that fills and stays.
    data = TEXT[:30000]
    result = run_cli("-dc", stdin=reference_z(data, bits, block_mode=False))
    assert (result.returncode, result.stdout, result.stderr) == (0, data, b"")


@pytest.mark.skipif(not shutil.which("gzip"), reason="needs gzip")
def test_unpacks_what_gzip_writes(tmp_path):
    # Two members, as gzip -c a b writes them, then zero padding as a tape.
    for name, data in (("a", TEXT), ("b", RANDOM), ("c", b"")):
        (tmp_path / name).write_bytes(data)
    packed = subprocess.run(["gzip", "-c", "a", "b", "c"], cwd=tmp_path, capture_output=True,
                            check=True).stdout
    for given in (packed, packed + bytes(512)):
        result = run_cli("-dc", stdin=given)
        assert (result.returncode, result.stdout, result.stderr) == (0, TEXT + RANDOM, b"")
    (tmp_path / "ab.gz").write_bytes(packed)
    assert run_cli("-d", "ab.gz", cwd=tmp_path).returncode == 0
    assert (tmp_path / "ab").read_bytes() == TEXT + RANDOM


@pytest.mark.parametrize("name, message", [("check.gz", "check.gz: damaged gzip data: "),
                                           ("cut.gz", "cut.gz: gzip data cut short")])
def test_damaged_gzip_data_leaves_no_output(tmp_path, name, message):
    (tmp_path / name).write_bytes(examined_files()[name][0])
    marker, env = marked_env()
    result = run_cli("-d", name, cwd=tmp_path, env=env)
    assert result.returncode == 1
    assert first_line(result.stderr).startswith("lzwpack: error: " + message)
    assert [path.name for path in tmp_path.iterdir()] == [name]
    assert_nothing_left(marker, tmp_path)


def test_gzip_bombs_unpack_in_bounded_memory(tmp_path):
    # 256 MiB of zeros from some 250 KB.
    bomb = tmp_path / "bomb.gz"
    packer = zlib.compressobj(9, zlib.DEFLATED, 31)
    with open(bomb, "wb") as out:
        zeros = bytes(1 << 20)
        for _ in range(256):
            out.write(packer.compress(zeros))
        out.write(packer.flush())
    script = ("from lzwpack._cli import main\n"
              "status = main(['-dc', %r])\n"
              "peak = [line for line in open('/proc/self/status') if line.startswith('VmHWM')]\n"
              "import sys; print(status, peak[0].split()[1], file=sys.stderr)\n" % str(bomb))
    with open(os.devnull, "wb") as devnull:
        result = run([sys.executable, "-c", script], stdout=devnull)
    status, peak_kib = map(int, result.stderr.decode().split())
    assert status == 0
    assert UNDER_ASAN or peak_kib < 100 << 10, peak_kib


@pytest.mark.skipif(not shutil.which("tar"), reason="needs GNU tar")
@pytest.mark.parametrize("program", [["-I", "lzwpack"],
                                     ["--use-compress-program=lzwpack -j 4"]],
                         ids=["-I", "use-compress-program"])
def test_tar_round_trip(tmp_path, program):
    installed = installed_command()
    env = dict(os.environ, PATH=os.path.dirname(installed) + os.pathsep + os.environ["PATH"])
    tree = tmp_path / "tree"
    (tree / "sub").mkdir(parents=True)
    files = {"a.txt": TEXT, "sub/random": RANDOM * 50, "sub/empty": b"", "-dash": b"x"}
    for name, data in files.items():
        (tree / name).write_bytes(data)

    def tar(*args):
        done = subprocess.run(["tar", *program, *args], cwd=tmp_path, env=env,
                              capture_output=True, timeout=120)
        assert done.returncode == 0, done.stderr
        return done.stdout.decode()

    tar("-cf", "tree.tar.Z", "tree")
    archive = (tmp_path / "tree.tar.Z").read_bytes()
    assert archive[:2] == b"\x1f\x9d"
    listed = set(tar("-tf", "tree.tar.Z").split())
    assert {"tree/" + name for name in files} <= listed
    (tmp_path / "out").mkdir()
    tar("-xf", "tree.tar.Z", "-C", "out")
    for name, data in files.items():
        assert (tmp_path / "out" / "tree" / name).read_bytes() == data
    # What tar wrote through lzwpack is a .Z of a tar that others read.
    with tarfile.open(fileobj=io.BytesIO(lzwpack.decompress(archive))) as unpacked:
        assert {"tree/" + name for name in files} <= set(unpacked.getnames())


# ---------------------------------------------------------------------------
# -r

def test_recursive_packs_and_unpacks_a_tree(tmp_path):
    tree = tmp_path / "tree"
    files = {"a": TEXT, "sub/b": RANDOM, "sub/deeper/c": b"", "old.Z": lzwpack.compress(b"x")}
    for name, data in files.items():
        (tree / name).parent.mkdir(parents=True, exist_ok=True)
        (tree / name).write_bytes(data)
    os.symlink("a", tree / "link")  # met on the way: left alone
    os.mkfifo(tree / "sub" / "fifo")
    (tmp_path / "single").write_bytes(TEXT)
    result = run_cli("-r", "--rm", "tree", "single", cwd=tmp_path)
    assert (result.returncode, result.stderr) == (0, b"")
    found = sorted(str(path.relative_to(tree)) for path in tree.rglob("*"))
    assert found == ["a.Z", "link", "old.Z", "sub", "sub/b.Z", "sub/deeper",
                     "sub/deeper/c.Z", "sub/fifo"]
    assert (tree / "old.Z").read_bytes() == files["old.Z"]  # not packed again
    assert sorted(path.name for path in tmp_path.iterdir()) == ["single.Z", "tree"]
    (tree / "sub" / "notes").write_bytes(b"no suffix")  # -d leaves it be
    result = run_cli("-dr", "--rm", "-v", "tree", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert len(result.stderr.decode().splitlines()) == 4  # old.Z too
    for name, data in dict(files, old=b"x", **{"sub/notes": b"no suffix"}).items():
        if name != "old.Z":
            assert (tree / name).read_bytes() == data
    assert not list(tree.rglob("*.Z"))


def test_recursive_reports_a_directory_it_cannot_read_and_goes_on(tmp_path, monkeypatch,
                                                                   capsys):
    # Root reads every directory: the refusal is made here instead.
    for name in ("a/one", "locked/two", "z/three"):
        (tmp_path / name).parent.mkdir(exist_ok=True)
        (tmp_path / name).write_bytes(TEXT)
    scandir = os.scandir

    def refusing(path="."):
        if os.path.basename(path) == "locked":
            raise PermissionError(13, "Permission denied", path)
        return scandir(path)

    monkeypatch.setattr(os, "scandir", refusing)
    assert _cli.main(["-r", str(tmp_path)]) == 1
    assert capsys.readouterr().err == "lzwpack: error: %s: Permission denied\n" % (
        tmp_path / "locked")
    assert sorted(str(path.relative_to(tmp_path)) for path in tmp_path.rglob("*.Z")) == [
        "a/one.Z", "z/three.Z"]


def test_a_directory_without_recursive_is_ignored_with_an_error(tmp_path):
    (tmp_path / "dir").mkdir()
    (tmp_path / "a").write_bytes(TEXT)
    result = run_cli("dir", "a", cwd=tmp_path)
    assert result.returncode == 1
    assert result.stderr.decode().splitlines() == ["lzwpack: error: dir is a directory -- ignored"]
    assert (tmp_path / "a.Z").exists()
    (tmp_path / "plain").write_bytes(b"abc")
    result = run_cli("-d", "plain", cwd=tmp_path)
    assert first_line(result.stderr) == ("lzwpack: error: plain: unknown suffix (not .Z, .lzw "
                                         "or .gz): unpack it with -dc")


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_list_names_standard_output_when_it_cannot_be_written(tmp_path):
    (tmp_path / "a.Z").write_bytes(lzwpack.compress(TEXT))
    with open("/dev/full", "wb") as full:
        result = run(COMMAND + ["-l", "a.Z"], cwd=tmp_path, stdout=full)
    assert result.returncode == 1
    assert first_line(result.stderr) == "lzwpack: error: (stdout): No space left on device"
