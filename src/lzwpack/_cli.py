"""The lzwpack command: pack files into .Z (or .lzw), unpack them again.

It keeps gzip's promises: an output is written whole or not at all (a
temporary file beside it takes its place only at the end, and goes on
every way out: errors, ^C, SIGTERM, SIGHUP), no thread outlives the run,
and every error names the file it is about.
"""

import argparse
import errno
import io
import os
import signal
import stat
import sys
import tempfile
import threading
import time

from ._format import (CWLZ_SUFFIX, DEFAULT_BITS, MAX_BITS, MIN_BITS, Z_SUFFIX, LZWError,
                      z_header)
from ._lzw import cwlz_pack, pack_stream
from ._streams import default_jobs, unpack_stream

PROGRAM = "lzwpack"
_SIGNALS = [getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP")
            if hasattr(signal, name)]


class UsageError(Exception):
    """A request the command refuses; the message says why."""


class FileError(Exception):
    """An operating-system error on a file, with the name to show for it."""

    def __init__(self, name, error):
        super().__init__(name, error)
        self.name = name
        self.error = error

    def __str__(self):
        reason = self.error.strerror or str(self.error) if isinstance(self.error, OSError) \
            else str(self.error)
        return "%s: %s" % (self.name, reason)


class Interrupted(BaseException):
    """A signal that ends the run; raised from its handler, so that every
    cleanup on the way out runs."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


# ---------------------------------------------------------------------------
# Input

def open_input(path, follow_links=True):
    """The input's file object and its stat; standard input is not ours to
    close, so it is handed out as it is. Without `follow_links` a symbolic
    link is refused, as gzip refuses it without -f: packing it and then
    removing it (--rm) would keep neither the link nor its target as they
    were."""
    if path == "-":
        handle = standard_input()
        return handle, _fstat(handle, "(stdin)")
    flags = os.O_RDONLY | getattr(os, "O_NOCTTY", 0)
    if not follow_links:
        flags |= getattr(os, "O_NOFOLLOW", 0)
    try:
        descriptor = os.open(path, flags)
    except OSError as error:
        if error.errno == errno.ELOOP and not follow_links and os.path.islink(path):
            raise UsageError("%s is a symbolic link -- ignored" % path) from None
        raise FileError(path, error) from None
    try:
        handle = open(descriptor, "rb")
    except BaseException:
        os.close(descriptor)
        raise
    try:
        return handle, os.fstat(descriptor)
    except OSError as error:
        handle.close()
        raise FileError(path, error) from None


def _closed(name):
    return FileError(name, OSError(errno.EBADF, os.strerror(errno.EBADF)))


def standard_input():
    """Standard input's binary stream: FileError when there is none (the
    command started with it closed)."""
    stream = sys.stdin
    handle = getattr(stream, "buffer", stream)
    if handle is None:
        raise _closed("(stdin)")
    return handle


def _isatty(stream):
    try:
        return stream is not None and stream.isatty()
    except (OSError, ValueError, AttributeError):
        return False


def _fstat(handle, name):
    try:
        return os.fstat(handle.fileno())
    except (OSError, AttributeError, ValueError):
        return None


def identity(info):
    return info.st_dev, info.st_ino, info.st_size, info.st_mtime_ns


def is_regular(info):
    return info is not None and stat.S_ISREG(info.st_mode)


def known_size(info):
    """The size to trust of an input: a regular file's st_size, unless it
    reports 0 or has no blocks stored. procfs and sysfs files do (0 or
    4096, whatever they hold), and so does a sparse file of nothing but
    holes, which reading to the end packs as well; None for those and for
    anything that is no regular file."""
    if is_regular(info) and info.st_size > 0 and info.st_blocks > 0:
        return info.st_size
    return None


def check_unchanged(handle, info, name):
    try:
        now = os.fstat(handle.fileno())
    except OSError as error:
        raise FileError(name, error) from None
    if identity(now) != identity(info):
        raise FileError(name, "file changed while it was being packed")


def read_exactly(handle, size, name):
    try:
        return handle.read(size)
    except OSError as error:
        raise FileError(name, error) from None


# ---------------------------------------------------------------------------
# Output

def _write_all(fd, data):
    """os.write until all of `data` is written: a write to a pipe, a
    socket or a nearly full disk may take only part of it."""
    with memoryview(data) as view, view.cast("B") as remaining:
        while len(remaining):
            written = os.write(fd, remaining)
            remaining = remaining[written:]


def own_descriptor(path):
    """The number of the open descriptor of this process that `path` names
    (/dev/stdout, /dev/fd/N, /proc/self/fd/N, or a symbolic link to one of
    them), or None. Opening such a path would open anew what the descriptor
    leads to, at offset 0 and without its O_APPEND (or fail, for a socket),
    and a rename would replace the link: the data belongs in the descriptor."""
    tables = {os.path.realpath("/proc/self/fd"), os.path.realpath("/proc/thread-self/fd")}
    for _ in range(40):  # the kernel's own limit on links followed
        directory, name = os.path.split(os.path.abspath(path))
        directory = os.path.realpath(directory)
        if name.isdigit() and name.isascii() and directory in tables:
            return int(name)
        try:
            target = os.readlink(os.path.join(directory, name))
        except OSError:  # not a link, or nothing there
            return None
        path = os.path.join(directory, target)
    return None


def _leads_to_stdout(descriptor):
    """Whether what is written to `descriptor` lands among what standard
    output gets: the same descriptor, pipe or file. A device is not: the
    report may go to /dev/null as well as the data."""
    try:
        first, second = os.fstat(descriptor), os.fstat(1)
    except OSError:
        return False
    return descriptor == 1 or (not stat.S_ISCHR(first.st_mode) and
                               (first.st_dev, first.st_ino) == (second.st_dev, second.st_ino))


class Output:
    """Where the result goes.

    A regular file is written to a temporary file beside it, which takes
    its place only once everything has been written. Anything else is
    written as the data comes and never replaced: standard output, a path
    that names one of the process's descriptors (/dev/stdout, /dev/fd/N),
    written through that descriptor, and a device or a pipe (-o /dev/null),
    opened. Errors name the output the user asked for, never the temporary
    file.
    """

    def __init__(self, path, force):
        self.path = path
        self.name = "(stdout)" if path == "-" else path
        self.force = force
        self.written = 0
        self.temporary = None
        self.fd = None
        self.owned = False
        self.is_file = False  # a file made here, not a device, pipe or stdout
        self.is_stdout = path == "-"  # where the report line must not go
        if path == "-":
            stream = sys.stdout
            if stream is None:
                raise _closed(self.name)
            try:
                stream.flush()
                self.fd = stream.fileno()
            except (AttributeError, io.UnsupportedOperation):
                self.fd = None  # replaced by a stream without a descriptor
            except (OSError, ValueError) as error:
                raise FileError(self.name, error) from None
            if self.fd is not None:
                self._check_descriptor()
            return
        descriptor = own_descriptor(path)
        if descriptor is not None:
            self.fd = descriptor
            self._check_descriptor()
            self.is_stdout = _leads_to_stdout(descriptor)
            return
        try:
            info = os.stat(path)
        except FileNotFoundError:
            info = None
        except OSError as error:
            raise FileError(path, error) from None
        if info is not None and not stat.S_ISREG(info.st_mode):
            # A device or a pipe: written in place, never replaced.
            self._open(lambda: os.open(path, os.O_WRONLY | getattr(os, "O_NOCTTY", 0)))
            self.is_stdout = _leads_to_stdout(self.fd)
            return
        if not force and os.path.lexists(path):
            raise UsageError("%s exists (use --force to overwrite)" % path)
        self.is_file = True
        directory, name = os.path.split(os.path.abspath(path))

        def make_temporary():
            descriptor, self.temporary = tempfile.mkstemp(
                prefix="." + name + ".", suffix=".tmp", dir=directory)
            return descriptor

        self._open(make_temporary)

    def _check_descriptor(self):
        """A descriptor closed (or never open) fails here, before any work."""
        try:
            os.fstat(self.fd)
        except OSError as error:
            raise FileError(self.name, error) from None

    def _open(self, opener):
        # With the signals held, a temporary file is never made without
        # being recorded for removal.
        held = _hold_signals()
        try:
            self.fd = opener()
            self.owned = True
        except OSError as error:
            raise FileError(self.path, error) from None
        finally:
            try:
                _release_signals(held)  # a signal held meanwhile arrives here
            except BaseException:
                self.discard()
                raise

    def isatty(self):
        if self.fd is not None:
            return os.isatty(self.fd)
        return _isatty(sys.stdout)

    def write(self, data):
        try:
            if self.fd is not None:
                _write_all(self.fd, data)
            else:
                stream = getattr(sys.stdout, "buffer", sys.stdout)
                stream.write(bytes(data))
        except OSError as error:
            raise FileError(self.name, error) from None
        self.written += len(data)

    def commit(self, source=None):
        """Makes the output final: closes it and, for a file, moves the
        temporary file into place. `source` is the stat of the input when
        it is a regular file: the output gets its owner and group (as far
        as the process may give them, as gzip), permission bits and times."""
        try:
            if self.temporary is None:
                if self.owned:
                    fd, self.fd = self.fd, None
                    os.close(fd)
                elif self.fd is None:
                    getattr(sys.stdout, "buffer", sys.stdout).flush()
                return
            if source is not None:
                _give_owner(self.fd, source)
            # Without an input file to take them from (standard input),
            # the permissions a new file gets: 0666 less the umask. Set
            # after the owner, whose change clears setuid and setgid.
            os.fchmod(self.fd, 0o666 & ~_umask() if source is None
                      else stat.S_IMODE(source.st_mode) & 0o777)
            fd, self.fd = self.fd, None
            os.close(fd)
            if source is not None:
                os.utime(self.temporary, ns=(source.st_atime_ns, source.st_mtime_ns))
            self._move_into_place()
        except OSError as error:
            raise FileError(self.name, error) from None

    def _move_into_place(self):
        if self.force:
            os.replace(self.temporary, self.path)
            self.temporary = None
            return
        try:
            # Unlike a rename, a link fails if the target appeared meanwhile.
            os.link(self.temporary, self.path)
        except FileExistsError:
            raise UsageError("%s exists (use --force to overwrite)" % self.path) from None
        except OSError:
            # No hard links on this file system: a narrow window instead.
            if os.path.lexists(self.path):
                raise UsageError("%s exists (use --force to overwrite)" % self.path) from None
            os.rename(self.temporary, self.path)
            self.temporary = None
            return
        os.unlink(self.temporary)
        self.temporary = None

    def discard(self):
        """Removes any trace of a failed run; never raises. The temporary
        file goes even when closing it fails (a full disk)."""
        if self.owned and self.fd is not None:
            try:
                os.close(self.fd)
            except OSError:
                pass
            self.fd = None
        if self.temporary is not None:
            try:
                os.unlink(self.temporary)
            except OSError:
                pass
            self.temporary = None


def _give_owner(fd, source):
    """The input's owner and group, or failing that its group alone (a
    user may give a file any group of their own, never another owner); a
    refusal is no error."""
    for owner in (source.st_uid, -1):
        try:
            os.fchown(fd, owner, source.st_gid)
            return
        except OSError:
            pass


def _umask():
    """The process's umask, read without changing it where Linux tells it."""
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


# ---------------------------------------------------------------------------
# Signals

def _hold_signals():
    if threading.current_thread() is not threading.main_thread():
        return None
    return signal.pthread_sigmask(signal.SIG_BLOCK, _SIGNALS)


def _release_signals(held):
    if held is not None:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)


def _on_signal(signum, frame):
    # Once: the cleanup that the exception sets off must not be cut short
    # by a second signal.
    for each in _SIGNALS:
        signal.signal(each, signal.SIG_IGN)
    raise Interrupted(signum)


class _SignalHandlers:
    """^C, SIGTERM and SIGHUP end the run through its cleanups, for as long
    as it runs; the handlers before are put back afterwards. A signal the
    command was started with ignored stays ignored (nohup's SIGHUP, the
    SIGINT of a job a script put in the background)."""

    def __enter__(self):
        self.saved = {}
        if threading.current_thread() is threading.main_thread():
            for each in _SIGNALS:
                if signal.getsignal(each) != signal.SIG_IGN:
                    self.saved[each] = signal.signal(each, _on_signal)
        return self

    def __exit__(self, *exc):
        for each, handler in self.saved.items():
            signal.signal(each, handler)
        return False


# ---------------------------------------------------------------------------
# Progress

class Progress:
    """Bytes done and rate on standard error, when it is a terminal."""

    def __init__(self, enabled, total=None):
        self.enabled = enabled and _isatty(sys.stderr)
        self.total = total
        self.started = self.shown = time.perf_counter()

    def update(self, done):
        now = time.perf_counter()
        if not self.enabled or now - self.shown < 0.25:
            return
        self.shown = now
        rate = done / max(now - self.started, 1e-9) / 2**20
        of = ""
        if self.total:
            of = " of %.1f MiB (%.0f%%)" % (self.total / 2**20, 100 * done / self.total)
        sys.stderr.write("\r%s: %.1f MiB%s, %.1f MiB/s " % (PROGRAM, done / 2**20, of, rate))
        sys.stderr.flush()

    def close(self):
        if self.enabled and self.shown > self.started:
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()


# ---------------------------------------------------------------------------
# The commands

def pack(args, handle, info, output, progress):
    """Returns (bytes read, codes written). Every input is read to its end:
    its size is trusted only where known_size() gives one, and a regular
    file must keep its size and modification time to the end either way:
    packing a file while it changes would give the .Z of no state it ever
    had."""
    name = args.input_name
    size = known_size(info)
    progress.total = size
    if args.format == "cwlz":
        data = read_exactly(handle, -1, name)
        if is_regular(info):
            if size is not None and len(data) != size:
                raise FileError(name, "file changed while it was being packed")
            check_unchanged(handle, info, name)
        packed, codes = cwlz_pack(data)
        output.write(packed)
        return len(data), codes
    output.write(z_header(args.bits))
    if size is not None:
        # The packing threads read the file themselves (pread), up to the
        # size it had when opened.
        try:
            offset = handle.tell()
        except OSError as error:
            raise FileError(name, error) from None
        source = {"fd": handle.fileno(), "offset": offset, "size": max(size - offset, 0)}
    else:
        source = {"read": lambda wanted: read_exactly(handle, wanted, name)}
    try:
        done, codes = pack_stream(output.write, args.bits, args.jobs,
                                  progress=progress.update, **source)
    except EOFError:
        raise FileError(name, "file shrank while it was being packed") from None
    except OSError as error:  # from pread: writes fail as FileError
        raise FileError(name, error) from None
    if is_regular(info):
        check_unchanged(handle, info, name)
    if size is not None:
        try:
            handle.seek(offset + done)  # read, as a reader would leave it
        except OSError as error:
            raise FileError(name, error) from None
    return done, codes


def unpack(args, handle, info, output, progress):
    """Returns (bytes read, codes read)."""
    if is_regular(info):
        progress.total = info.st_size
    def read(size):
        return read_exactly(handle, size, args.input_name)

    return unpack_stream(read, output.write, progress.update, args.jobs)


def default_output(args):
    if args.input == "-":
        return "-"
    if args.command == "pack":
        return args.input + (CWLZ_SUFFIX if args.format == "cwlz" else Z_SUFFIX)
    base = os.path.basename(args.input)
    for suffix in (Z_SUFFIX, CWLZ_SUFFIX):
        if base.endswith(suffix):
            if base == suffix:
                raise UsageError("%s: no name is left once %s is taken off: name the output "
                                 "with -o" % (args.input, suffix))
            return args.input[:-len(suffix)]
    raise UsageError("%s: unknown suffix (not .Z or .lzw): name the output with -o"
                     % args.input)


def same_file(first, second):
    try:
        return os.path.samefile(first, second)
    except OSError:
        return False


def check_request(args):
    """Refusals of the whole call, that need no file opened."""
    if args.command == "pack":
        if args.format == "cwlz":
            for given, option in ((args.bits, "-b/--bits"), (args.jobs, "-j/--jobs")):
                if given is not None:
                    raise UsageError("%s does not apply to --format cwlz" % option)
        else:
            args.bits = DEFAULT_BITS if args.bits is None else args.bits
    if args.jobs is None:
        args.jobs = default_jobs()


def check_input(args):
    """Refusals of one input, that need no file opened."""
    if args.input != "-" and os.path.isdir(args.input):
        raise UsageError("%s is a directory -- ignored" % args.input)
    if args.command == "pack":
        suffix = CWLZ_SUFFIX if args.format == "cwlz" else Z_SUFFIX
        if args.input != "-" and args.input.endswith(suffix) and not args.force:
            raise UsageError("%s already has the %s suffix -- unchanged (use -f to pack it "
                             "anyway)" % (args.input, suffix))
    args.input_name = "(stdin)" if args.input == "-" else args.input
    args.output_path = "-" if args.stdout else (args.output or default_output(args))


def remove_input(args, info):
    """--rm: the input goes once its output file is in place, and only if
    the name still stands for the file that was read; a pipe or a device
    named as input is no file that was read whole, and stays (as it does
    when the output is one). A symbolic link read with -f goes itself, its
    target stays, as long as it still leads to the file that was read."""
    if not is_regular(info):
        return
    try:
        now = os.lstat(args.input)
        if stat.S_ISLNK(now.st_mode):
            now = os.stat(args.input)
    except OSError as error:
        raise FileError(args.input, error) from None
    if (now.st_dev, now.st_ino) != (info.st_dev, info.st_ino):
        raise FileError(args.input, "replaced while it was being %sed -- kept" % args.command)
    try:
        os.unlink(args.input)
    except OSError as error:
        raise FileError(args.input, error) from None


def run(args):
    check_input(args)
    output_path = args.output_path
    if args.input == "-" and not args.named and not args.force and _isatty(sys.stdin) \
            and args.command == "pack":
        raise UsageError("no INPUT named and standard input is a terminal (use - to read it)")
    if args.command == "unpack" and args.input == "-" and not args.force and _isatty(sys.stdin):
        raise UsageError("compressed data not read from a terminal (use -f to force)")
    started = time.perf_counter()
    handle, info = open_input(args.input, follow_links=args.force)
    try:
        if args.command == "unpack" and not args.force and info is not None \
                and stat.S_ISCHR(info.st_mode) and os.isatty(handle.fileno()):
            raise UsageError("compressed data not read from a terminal (use -f to force)")
        if args.input != "-" and output_path != "-" and same_file(args.input, output_path):
            raise UsageError("%s is both input and output" % output_path)
        output = None
        progress = Progress(not args.quiet)
        try:
            output = Output(output_path, args.force)
            if args.command == "pack" and not args.force and output.isatty():
                raise UsageError("compressed data not written to a terminal (use -f to force)")
            work = pack if args.command == "pack" else unpack
            size_in, codes = work(args, handle, info, output, progress)
            output.commit(info if is_regular(info) else None)
        except BaseException:
            if output is not None:
                output.discard()
            raise
        finally:
            progress.close()
    finally:
        if args.input != "-":
            handle.close()
    if args.remove and output.is_file:
        remove_input(args, info)
    if not args.quiet:
        seconds = time.perf_counter() - started
        size_out = output.written
        packed, original = (size_out, size_in) if args.command == "pack" else (size_in, size_out)
        ratio = "%.1f%%" % (100.0 * packed / original) if original else "-"
        report = "%sed %s -> %s: %d -> %d bytes, %d codes, ratio %s, %.3f s" % (
            args.command, args.input_name, output.name, size_in, size_out, codes, ratio,
            seconds)
        say(report, sys.stderr if output.is_stdout else sys.stdout)


# ---------------------------------------------------------------------------
# Command line

def positive(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError("must be at least 1")
    return value


def bits_argument(text):
    value = int(text)
    if not MIN_BITS <= value <= MAX_BITS:
        raise argparse.ArgumentTypeError("must be from %d to %d" % (MIN_BITS, MAX_BITS))
    return value


GZIP_DIFFERENCES = {
    "pack": "Unlike gzip, the input is kept (as zstd keeps it; --rm removes it once its output "
            "is in place), a directory or an INPUT already ending in .Z is an error, exit "
            "status 1 (gzip warns: 2 for a directory, 0 for .Z), -c takes one INPUT only "
            "(.Z files one after another do not unpack as one, where gzip members do: pack "
            "them together, as in cat a b | lzwpack pack), and with no INPUT a terminal as "
            "standard input is refused (gzip reads it; name - to read it).",
    "unpack": "Unlike gzip, the input is kept (as zstd keeps it; --rm removes it once its "
              "output is in place), and a directory is an error, exit status 1 (gzip warns, "
              "exit status 2). With -c, several INPUTs are unpacked one "
              "after another to standard output, as zcat does.",
}


# What pack_stream holds (see its docstring): one 4 MiB block and its
# packed bytes with -j 1; with -j N, two blocks in flight a thread.
PACK_MEMORY = ("; memory: 9-10 MiB beyond the interpreter's with 1 (13 for random "
               "bytes), at most 26 MiB a thread with more (2 blocks of 4 MiB in flight, "
               "their packed bytes and a 1.2 MiB dictionary)")


def build_parsers():
    """The top-level parser and each command's own."""
    parser = argparse.ArgumentParser(
        prog=PROGRAM,
        description="Pack files into LZW codes with cobaltwren (.Z files that uncompress, "
                    "compress -d and gzip -d read), or unpack .Z and .lzw files.",
        epilog="A .Z file has no length or checksum: a file cut short unpacks without error "
               "into a shorter file. For checked storage use --format cwlz (.lzw: length and "
               "CRC-32). The ratio is the packed size over the original size. "
               "'lzwpack COMMAND --help' tells a command's options.")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True
    parsers = {}
    for name, text in (("pack", "pack each INPUT into INPUT.Z (or INPUT.lzw), keeping INPUT"),
                       ("unpack", "unpack each INPUT.Z or INPUT.lzw into INPUT, keeping "
                                  "INPUT.Z")):
        command = commands.add_parser(
            name, help=text, description=text[0].upper() + text[1:] + ". With no INPUT, "
            "standard input goes to standard output, neither of them a terminal. After a "
            "failed INPUT the others are still done, and the exit status is 1.",
            epilog=GZIP_DIFFERENCES[name])
        parsers[name] = command
        command.add_argument("inputs", metavar="INPUT", nargs="*",
                             help="files to read; - for standard input (the default when no "
                                  "INPUT is named)")
        command.add_argument("-o", "--output", metavar="OUTPUT",
                             help="file to write, for one INPUT; - for standard output "
                                  "(default: %s)"
                             % ("INPUT.Z, or standard output for -" if name == "pack"
                                else "INPUT without .Z or .lzw, or standard output for -"))
        command.add_argument("-c", "--stdout", action="store_true",
                             help="write to standard output (same as -o -)%s" % (
                                 "" if name == "pack"
                                 else "; several INPUTs one after another"))
        command.add_argument("-f", "--force", action="store_true",
                             help="overwrite OUTPUT if it exists; %s" % (
                                 "pack a .Z file again, or to a terminal, or read a terminal "
                                 "with no INPUT" if name == "pack"
                                 else "read from a terminal"))
        keeping = command.add_mutually_exclusive_group()
        keeping.add_argument("-k", "--keep", action="store_false", dest="remove", default=False,
                             help="keep INPUT (the default)")
        keeping.add_argument("--rm", action="store_true", dest="remove",
                             help="remove INPUT once its output file is in place (never after "
                                  "a failure, never for standard input, standard output, "
                                  "a pipe or a device)")
        command.add_argument("-q", "--quiet", action="store_true",
                             help="print nothing but errors (no progress, no report line)")
        command.add_argument("-j", "--jobs", type=positive, default=None,
                             help=".Z: threads to %s with (default: the CPUs this process "
                                  "may use, %d); the output is the same for every number%s"
                                  % (name, default_jobs(), PACK_MEMORY if name == "pack"
                                     else ""))
        if name == "pack":
            command.add_argument("-b", "--bits", type=bits_argument, default=None,
                                 help=".Z: maximum code width, 9 to 16 (default: %d)"
                                 % DEFAULT_BITS)
            command.add_argument("--format", choices=("Z", "cwlz"), default="Z",
                                 help="Z (default) or cwlz: one dictionary for the whole "
                                      "input, with length and checksum; needs the whole input "
                                      "in memory and about 1 KiB more a phrase (some 1.3 GB "
                                      "for 8 MiB of text)")
    return parser, parsers


def parse_args(argv):
    argv = sys.argv[1:] if argv is None else list(argv)
    parser, parsers = build_parsers()
    if argv and argv[0] in parsers:
        # The command's own parser reads what follows its name: an unknown
        # option then shows that command's usage, and options may come
        # before, between or after the files.
        command = parsers[argv[0]]
        args = command.parse_intermixed_args(argv[1:])
        args.command = argv[0]
    else:
        args = parser.parse_args(argv)  # --help, or the top-level usage
        command = parsers[args.command]
    args.named = bool(args.inputs)
    if not args.inputs:
        args.inputs = ["-"]
    to_stdout = args.stdout or args.output == "-"
    if len(args.inputs) > 1:
        if args.output is not None and args.output != "-":
            command.error("-o names one output: with several INPUTs each gets its own")
        if to_stdout and args.command == "pack":
            command.error("-c takes one INPUT: .Z files one after another do not unpack as "
                          "one (pack them together: cat a b | lzwpack pack -c)")
    if args.remove:
        if "-" in args.inputs:
            command.error("--rm does not apply to standard input")
        if to_stdout:
            command.error("--rm does not apply with standard output: the input is kept")
    return args


def say(line, stream):
    """Prints a line of report or error. A stream closed from the start
    (None) gets nothing, since print() would turn to standard output,
    where the data may go; one that fails is given up: the report is no
    part of the data."""
    if stream is None:
        return
    try:
        print(line, file=stream)
        stream.flush()
    except (OSError, ValueError):
        if stream is sys.stdout:
            _silence_stdout()


def fail(message):
    say("%s: error: %s" % (PROGRAM, message), sys.stderr)
    return 1


def run_one(args):
    """Runs the command on args.input; returns 0, 1 for an error, or 128 +
    the number of a signal (or SIGPIPE) that must end the whole call."""
    args.input_name = "(stdin)" if args.input == "-" else args.input
    try:
        run(args)
    except Interrupted as interrupted:
        return 128 + interrupted.signum
    except KeyboardInterrupt:
        return 128 + signal.SIGINT
    except FileError as error:
        if isinstance(error.error, BrokenPipeError) and error.name == "(stdout)":
            _silence_stdout()
            return 128 + signal.SIGPIPE
        return fail(str(error))
    except LZWError as error:
        return fail("%s: %s" % (args.input_name, error))
    except UsageError as error:
        return fail(str(error))
    except MemoryError:
        return fail("%s: out of memory" % args.input_name)
    except (RuntimeError, ValueError, OverflowError) as error:
        # RuntimeError: from the native code, a thread that cannot start.
        return fail("%s: %s" % (args.input_name, str(error) or type(error).__name__))
    except OSError as error:  # one without a file
        return fail("%s: %s" % (args.input_name, error.strerror or error))
    return 0


def main(argv=None):
    """Runs the command; returns its exit status: 0, 1 for an error, or
    128 + the signal that ended it (130 for ^C). As gzip, an error on one
    input does not stop the others; a signal stops them all."""
    args = parse_args(argv)
    with _SignalHandlers():
        try:
            check_request(args)
        except UsageError as error:
            return fail(str(error))
        status = 0
        for each in args.inputs:
            args.input = each
            outcome = run_one(args)
            if outcome > 1:
                return outcome
            status = max(status, outcome)
    return status


def _silence_stdout():
    """After a broken pipe, the interpreter's last flush of standard output
    must not complain about it."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, AttributeError, ValueError):
        pass


def _reserve_standard_descriptors():
    """/dev/null in the place of a standard descriptor the command started
    without: a file opened later would take its number, and anything
    written to that number (a fatal error's report) would land in it.
    sys.stdin, sys.stdout or sys.stderr stays None, so that using the
    closed stream fails as it should."""
    for number in (0, 1, 2):
        try:
            os.fstat(number)
        except OSError:
            try:
                null = os.open(os.devnull, os.O_RDWR)
            except OSError:
                return
            if null != number:
                os.dup2(null, number)
                os.close(null)


def _die_by(signum):
    """Ends the process by `signum`'s default action, as if it had not been
    caught: a shell then stops its loop after ^C, as it does for gzip."""
    for stream in (sys.stdout, sys.stderr):
        try:
            if stream is not None:
                stream.flush()
        except (OSError, ValueError):
            pass
    signal.signal(signum, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, [signum])
    os.kill(os.getpid(), signum)


def command():
    """The installed `lzwpack` command: like gzip, it dies by the signal
    that ended it (SIGINT, SIGTERM, SIGHUP, SIGPIPE), once its temporary
    file is gone and its threads are joined, so that its parent sees it."""
    _reserve_standard_descriptors()
    try:
        status = main()
    except KeyboardInterrupt:  # ^C before the handlers were set, or after
        status = 128 + signal.SIGINT
    ending = {getattr(signal, name, None) for name in
              ("SIGINT", "SIGTERM", "SIGHUP", "SIGPIPE")}
    if status - 128 in ending:
        _die_by(status - 128)
    sys.exit(status)
