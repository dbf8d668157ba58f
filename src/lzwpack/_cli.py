"""The lzwpack command: pack files into .Z (or .lzw), unpack them again.

It keeps gzip's promises: an output is written whole or not at all (a
temporary file beside it takes its place only at the end, and goes on
every way out: errors, ^C, SIGTERM, SIGHUP), no thread outlives the run,
and every error names the file it is about.
"""

import errno
import io
import os
import stat
import sys
import time

# Start-up is most of the time of a small file's run, and every script and
# `tar -I` pays it: what only some paths need is imported there (argparse
# for --help and for subcommand lines beyond the plain forms, zlib for gzip
# data, importlib.metadata for --version), threading is looked at only if
# loaded, and the signal functions come without the enum wrappers of the
# signal module, whose import costs about as much as the rest of the
# start-up beyond the bare interpreter's (docs/development.md).
TYPE_CHECKING = False
if TYPE_CHECKING:
    import signal
else:
    try:
        import _signal as signal
    except ImportError:
        import signal

from ._format import (CONTAINERS, DEFAULT_BITS, MAX_BITS, MIN_BITS, Z_SUFFIX, LZWError,
                      container, sniffed, z_header)
from ._lzw import (BLOCK_SIZE, MAX_JOBS, PACK_DICTIONARY_MIB, PACK_THREAD_MIB, cwlz_pack,
                   pack_stream, unpack_parallel)
from ._streams import READ_SIZE, default_jobs, unpack_stream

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


class InputReader:
    """read(size) of an input, its errors naming it. A buffered read comes
    back short only at the end of the input, and the end is kept once
    seen: on a terminal, ^D ends one read and another read would wait for
    more typing."""

    def __init__(self, handle, name):
        self.handle = handle
        self.name = name
        self.ended = False

    def __call__(self, size=-1):
        if self.ended:
            return b""
        try:
            data = self.handle.read(size)
        except OSError as error:
            raise FileError(self.name, error) from None
        if size < 0 or len(data) < size:
            self.ended = True
        return data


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
            descriptor, self.temporary = _make_temporary(directory, "." + name + ".", ".tmp")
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


# As tempfile.mkstemp opens its files (new, never through a link, and
# readable and writable by their owner alone), without tempfile's imports.
_TEMPORARY_FLAGS = os.O_RDWR | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0)
_TEMPORARY_TRIES = 10000  # tempfile's TMP_MAX


def _make_temporary(directory, prefix, suffix):
    """A new file in `directory` with a random name between `prefix` and
    `suffix`: its descriptor and path. A name taken is tried again."""
    for _ in range(_TEMPORARY_TRIES):
        path = os.path.join(directory, "%s%s%s" % (prefix, os.urandom(6).hex(), suffix))
        try:
            return os.open(path, _TEMPORARY_FLAGS, 0o600), path
        except FileExistsError:
            continue
    raise FileExistsError(errno.EEXIST, "No usable temporary file name found")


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

def _in_main_thread():
    # Without threading loaded, no thread was started through it: this one
    # is taken for the main one.
    threading = sys.modules.get("threading")
    return threading is None or threading.current_thread() is threading.main_thread()


def _hold_signals():
    if not _in_main_thread():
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
        if _in_main_thread():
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
    packing a file while it changes would give the packed data of no state
    it ever had."""
    size = known_size(info)
    progress.total = size
    return PACKERS[args.format](args, handle, info, size, output, progress)


def pack_cwlz(args, handle, info, size, output, progress):
    name = args.input_name
    data = InputReader(handle, name)()
    if is_regular(info):
        if size is not None and len(data) != size:
            raise FileError(name, "file changed while it was being packed")
        check_unchanged(handle, info, name)
    packed, codes = cwlz_pack(data)
    output.write(packed)
    return len(data), codes


def pack_z(args, handle, info, size, output, progress):
    name = args.input_name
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
        # A pipe or a terminal is read by the codec's own thread, to the end.
        descriptor = _descriptor(handle)
        source = {"read": InputReader(handle, name) if descriptor is None else descriptor}
    with _native_errors(name, source.get("fd", source.get("read")), output):
        try:
            counts = pack_stream(output.fd if output.fd is not None else output.write,
                                 args.bits, args.jobs, progress=progress.update, **source)
        except EOFError:
            raise FileError(name, "file shrank while it was being packed") from None
    done, codes = counts[:2]
    output.written += sum(counts[2:])
    if is_regular(info):
        check_unchanged(handle, info, name)
    if size is not None:
        try:
            handle.seek(offset + done)  # read, as a reader would leave it
        except OSError as error:
            raise FileError(name, error) from None
    return done, codes


# How each container that --format names is packed.
PACKERS = {"Z": pack_z, "cwlz": pack_cwlz}


def unpack(args, handle, info, output, progress):
    """Returns (bytes read, codes read; None for gzip data)."""
    if is_regular(info):
        progress.total = info.st_size
    read = InputReader(handle, args.input_name)
    # A descriptor is read and written by the codec itself (on its own
    # threads with several), without a call back into Python for each piece.
    descriptor = _descriptor(handle)
    sniffing = not all(each.decoder == "codec" for each in args.reads)
    first = b""
    if sniffing:
        # Told by the first bytes, as zcat tells .Z from .gz: those bytes are
        # then handed to whichever decoder takes the data (the native codec
        # tells its own formats apart).
        if descriptor is None:
            first = read(READ_SIZE)
        else:
            first, read.ended = _read_start(descriptor, args.input_name)
        found = sniffed(first)
        if found in args.reads and found.decoder == "zlib":
            return unpack_gzip(first, read, output.write, progress.update,
                               args.input_name), None
    if descriptor is not None and not read.ended:
        with _native_errors(args.input_name, descriptor, output):
            counts = unpack_parallel(descriptor,
                                     output.fd if output.fd is not None else output.write,
                                     args.jobs, progress.update, start=first)
        output.written += sum(counts[2:])
        return counts[:2]
    given = [first] if sniffing else []

    def read_on(size):
        return given.pop() if given else read(size)

    return unpack_stream(read_on, output.write, progress.update, args.jobs)


def _descriptor(handle):
    """The descriptor under a file object, which the codec's threads may
    read themselves: nothing has been read from it through the object
    (whose buffer would hold what the descriptor no longer gives)."""
    try:
        return handle.fileno()
    except (AttributeError, OSError, ValueError):
        return None


def _read_start(descriptor, name):
    """Up to READ_SIZE bytes read from `descriptor`, and whether its end came
    (a terminal's ^D is not to be read past)."""
    pieces, got = [], 0
    while got < READ_SIZE:
        try:
            piece = os.read(descriptor, READ_SIZE - got)
        except OSError as error:
            raise FileError(name, error) from None
        if not piece:
            return b"".join(pieces), True
        pieces.append(piece)
        got += len(piece)
    return b"".join(pieces), False


class _native_errors:
    """The errors of a descriptor the codec read or wrote itself as
    FileError naming the input or the output."""

    def __init__(self, name, input_fd, output):
        self.name = name
        self.input_fd = input_fd
        self.output = output

    def __enter__(self):
        return self

    def __exit__(self, kind, error, traceback):
        if kind is None or not issubclass(kind, OSError) or issubclass(kind, LZWError):
            return False
        if error.filename is not None and error.filename == self.output.fd \
                and error.filename != self.input_fd:
            raise FileError(self.output.name, error) from None
        # The input's, pread's included (a write to a callable fails as
        # FileError already).
        raise FileError(self.name, error) from None


GZIP_MAGIC = container("gzip").magic


def unpack_gzip(first, read, write, progress, name):
    """Decodes gzip data (members one after another, then perhaps zero
    bytes of padding, as gzip allows) given as `first` and then read(size),
    with zlib, in pieces of READ_SIZE in and out; returns the bytes read."""
    import zlib

    done = len(first)
    data = first
    decoder = zlib.decompressobj(31)
    try:
        while True:
            if not data:
                data = read(READ_SIZE)
                done += len(data)
                progress(done)
                if not data:
                    raise FileError(name, "gzip data cut short (at byte %d)" % done)
            while True:
                piece = decoder.decompress(data, READ_SIZE)
                if piece:
                    write(piece)
                data = decoder.unconsumed_tail
                # A full piece may leave output inside zlib with no input left.
                if decoder.eof or (not data and len(piece) < READ_SIZE):
                    break
            if not decoder.eof:
                continue
            data = decoder.unused_data
            while not data:
                data = read(READ_SIZE)
                done += len(data)
                if not data:
                    progress(done)
                    return done
            if data[:1] == GZIP_MAGIC[:1] and (len(data) == 1 or data[:2] == GZIP_MAGIC):
                decoder = zlib.decompressobj(31)
                continue
            # After the last member, only zero bytes (padding) may follow.
            at = done - len(data)
            while data:
                if data.count(0) != len(data):
                    raise FileError(name, "data after the end of the gzip data (at byte %d)"
                                    % (at + len(data) - len(data.lstrip(b"\0"))))
                at += len(data)
                data = read(READ_SIZE)
                done += len(data)
            progress(done)
            return done
    except zlib.error as error:
        raise FileError(name, "damaged gzip data: %s" % error) from None


def default_output(args):
    if args.input == "-":
        return "-"
    if args.command == "pack":
        return args.input + args.suffix
    base = os.path.basename(args.input)
    for suffix in args.suffixes:
        if base.endswith(suffix):
            if base == suffix:
                raise UsageError("%s: no name is left once %s is taken off: %s"
                                 % (args.input, suffix, args.name_the_output))
            return args.input[:-len(suffix)]
    raise UsageError("%s: unknown suffix (not %s): %s"
                     % (args.input, either(args.suffixes), args.name_the_output))


def either(names):
    return " or ".join(filter(None, [", ".join(names[:-1]), names[-1]]))


def same_file(first, second):
    try:
        return os.path.samefile(first, second)
    except OSError:
        return False


def check_request(args):
    """Refusals of the whole call, that need no file opened."""
    if args.command == "pack":
        takes = container(args.format).pack_options
        for given, option, words in ((args.bits, "bits", "-b/--bits"),
                                     (args.jobs, "jobs", "-j/--jobs")):
            if given is not None and option not in takes:
                raise UsageError("%s does not apply to --format %s" % (words, args.format))
        if "bits" in takes:
            args.bits = DEFAULT_BITS if args.bits is None else args.bits
    if args.jobs is None:
        args.jobs = default_jobs()


def refuse_directory(args):
    if args.input != "-" and os.path.isdir(args.input):
        raise UsageError("%s is a directory -- ignored" % args.input)


def open_packed_input(args):
    """Opens the input of unpacking, -t and -l, refusing a directory and,
    without -f, packed data read from a terminal: standard input, or a
    terminal device named. Returns open_input()'s (handle, info)."""
    refuse_directory(args)
    refusal = "compressed data not read from a terminal (use -f to force)"
    if args.input == "-" and not args.force and _isatty(sys.stdin):
        raise UsageError(refusal)
    handle, info = open_input(args.input, follow_links=args.force)
    if not args.force and info is not None and stat.S_ISCHR(info.st_mode) \
            and os.isatty(handle.fileno()):
        if args.input != "-":
            handle.close()
        raise UsageError(refusal)
    return handle, info


def check_input(args):
    """Refusals of one input, that need no file opened."""
    refuse_directory(args)
    if args.command == "pack":
        if args.input != "-" and args.input.endswith(args.suffix) and not args.force:
            raise UsageError("%s already has the %s suffix -- unchanged (use -f to pack it "
                             "anyway)" % (args.input, args.suffix))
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
    started = time.perf_counter()
    if args.command == "unpack":
        handle, info = open_packed_input(args)
    else:
        handle, info = open_input(args.input, follow_links=args.force)
    try:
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
        report = "%sed %s -> %s: %d -> %d bytes%s, ratio %s, %.3f s" % (
            args.command, args.input_name, output.name, size_in, size_out,
            "" if codes is None else ", %d codes" % codes, ratio, seconds)
        say(report, sys.stderr if output.is_stdout or args.gzip_form else sys.stdout)


# ---------------------------------------------------------------------------
# -t and -l

class Counted:
    """An output that only counts what it is given."""

    def __init__(self):
        self.written = 0

    def write(self, data):
        with memoryview(data) as view:
            self.written += view.nbytes


LIST_HEADER = "%19s %19s %6s %s" % ("compressed", "uncompressed", "ratio", "uncompressed_name")


def list_line(packed, unpacked, name):
    # As gzip -l: the ratio is the space saved.
    saved = 100.0 * (unpacked - packed) / unpacked if unpacked else 0.0
    return "%19d %19d %5.1f%% %s" % (packed, unpacked, saved, name)


def examine(args):
    """-t and -l: decodes the input on all cores, writing nothing; -l then
    prints its line, the sizes being those the decoding found."""
    handle, info = open_packed_input(args)
    counted = Counted()
    try:
        size_in, _ = unpack(args, handle, info, counted, Progress(False))
    finally:
        if args.input != "-":
            handle.close()
    if args.examine == "test":
        if not args.quiet:
            say("%s: OK" % args.input_name, sys.stderr)
        return
    if not args.listed:
        list_out(LIST_HEADER)
    args.listed.append((size_in, counted.written))
    try:
        name = default_output(args) if args.input != "-" else args.input_name
    except UsageError:
        name = args.input  # no suffix to take off
    list_out(list_line(size_in, counted.written, name))


def list_out(line):
    """A line of -l on standard output, where it is the data: a failure
    there is the run's (a closed pipe ends it, as when unpacking)."""
    if sys.stdout is None:
        raise _closed("(stdout)")
    try:
        print(line)
        sys.stdout.flush()  # a closed pipe is met here, not at the exit
    except (OSError, ValueError) as error:
        raise FileError("(stdout)", error) from None


# ---------------------------------------------------------------------------
# Command line: the subcommands

# The numeric options' ranges, the same on both command lines (each words
# its refusal its own way: argparse's, or gzip's "OPTION must be ...").
BITS_RANGE = (MIN_BITS, MAX_BITS)
JOBS_RANGE = (1, MAX_JOBS)


def in_range(number, bounds):
    low, high = bounds
    return low <= number <= high


def range_words(bounds):
    return "must be from %d to %d" % bounds


def ranged_argument(text, bounds):
    """An argparse type's value: an integer (else the ValueError that argparse
    words as an invalid value) within `bounds`."""
    import argparse

    value = int(text)
    if not in_range(value, bounds):
        raise argparse.ArgumentTypeError(range_words(bounds))
    return value


# (argparse names the type function in "invalid ... value".)
def jobs_argument(text):
    return ranged_argument(text, JOBS_RANGE)


def bits_argument(text):
    return ranged_argument(text, BITS_RANGE)


LEVELS = ["-%d" % level for level in range(1, 10)] + ["--fast", "--best"]


def no_levels(option):
    return ("%s: .Z has no compression levels; -b BITS (%d to %d) sets the largest code "
            "width" % (option, MIN_BITS, MAX_BITS))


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


# What pack_stream holds (see its docstring): one block and its packed
# bytes with -j 1 (measured); with -j N, two blocks in flight a thread, within
# the codec's budget.
PACK_MEMORY = ("; memory: 9-10 MiB beyond the interpreter's with 1 (13 for random "
               "bytes), at most %d MiB a thread with more (2 blocks of %d MiB in flight, "
               "their packed bytes and a %s MiB dictionary)"
               % (PACK_THREAD_MIB, BLOCK_SIZE >> 20, PACK_DICTIONARY_MIB))

# Measured: peak resident size over `python -c "import lzwpack"`, packing
# 8 MiB of Python sources or of /usr/share text (about a million phrases),
# or of random bytes (4 million).
CWLZ_MEMORY = ("some 36 MiB beyond the interpreter's for 8 MiB of text, 114 MiB for 8 MiB "
               "of random bytes")


SUBCOMMANDS = ("pack", "unpack")

# The subcommands' options, for their parsers and for the quick reading of
# their plain lines: the names of each, whether it takes a value, and
# whether packing alone takes it.
SUBCOMMAND_OPTIONS = {
    "output": (("-o", "--output"), True, False),
    "stdout": (("-c", "--stdout"), False, False),
    "force": (("-f", "--force"), False, False),
    "keep": (("-k", "--keep"), False, False),
    "rm": (("--rm",), False, False),
    "quiet": (("-q", "--quiet"), False, False),
    "jobs": (("-j", "--jobs"), True, False),
    "bits": (("-b", "--bits"), True, True),
    "format": (("--format",), True, True),
}


def option_names(dest):
    return SUBCOMMAND_OPTIONS[dest][0]


def build_parsers():
    """The parser of each subcommand."""
    import argparse

    class RefuseLevel(argparse.Action):
        def __call__(self, parser, namespace, values, option_string=None):
            parser.error(no_levels(option_string))

    parser = argparse.ArgumentParser(prog=PROGRAM)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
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
                                  "INPUT is named); after --, names that start with -")
        command.add_argument(*option_names("output"), metavar="OUTPUT",
                             help="file to write, for one INPUT; - for standard output "
                                  "(default: %s)"
                             % ("INPUT.Z, or standard output for -" if name == "pack"
                                else "INPUT without .Z or .lzw, or standard output for -"))
        command.add_argument(*option_names("stdout"), action="store_true",
                             help="write to standard output (same as -o -)%s" % (
                                 "" if name == "pack"
                                 else "; several INPUTs one after another"))
        command.add_argument(*option_names("force"), action="store_true",
                             help="overwrite OUTPUT if it exists; %s" % (
                                 "pack a .Z file again, or to a terminal, or read a terminal "
                                 "with no INPUT" if name == "pack"
                                 else "read from a terminal"))
        keeping = command.add_mutually_exclusive_group()
        keeping.add_argument(*option_names("keep"), action="store_false", dest="remove",
                             default=False,
                             help="keep INPUT (the default)")
        keeping.add_argument(*option_names("rm"), action="store_true", dest="remove",
                             help="remove INPUT once its output file is in place (never after "
                                  "a failure, never for standard input, standard output, "
                                  "a pipe or a device)")
        command.add_argument(*option_names("quiet"), action="store_true",
                             help="print nothing but errors (no progress, no report line)")
        command.add_argument(*option_names("jobs"), type=jobs_argument, default=None,
                             help=".Z: threads to %s with, 1 to %d (default: the CPUs this "
                                  "process may use, %d); the output is the same for every "
                                  "number%s"
                                  % (name, MAX_JOBS, default_jobs(),
                                     PACK_MEMORY if name == "pack" else ""))
        if name == "pack":  # the options SUBCOMMAND_OPTIONS marks as packing's alone
            command.add_argument(*option_names("bits"), type=bits_argument, default=None,
                                 help=".Z: maximum code width, 9 to 16 (default: %d)"
                                 % DEFAULT_BITS)
            command.add_argument(*option_names("format"), default="Z",
                                 choices=[each.name for each in CONTAINERS if each.packs],
                                 help="Z (default) or cwlz: one dictionary for the whole "
                                      "input, with length and checksum; needs the whole input "
                                      "and its whole parse in memory (%s)" % CWLZ_MEMORY)
        for level in LEVELS:  # refused, not taken for file names
            command.add_argument(level, nargs=0, action=RefuseLevel, help=argparse.SUPPRESS)
    return parsers


def parse_subcommand(argv):
    # The command's own parser reads what follows its name: an unknown
    # option then shows that command's usage, and options may come before,
    # between or after the files; after --, all are files (which
    # parse_intermixed_args would take for options).
    name = argv[0]
    options, files = argv[1:], []
    if "--" in options:
        at = options.index("--")
        options, files = options[:at], options[at + 1:]
    args = quick_subcommand_args(name, options)
    if args is None:
        args = build_parsers()[name].parse_intermixed_args(options)

    def refuse(message):
        build_parsers()[name].error(message)

    args.inputs += files
    args.command = name
    args.named = bool(args.inputs)
    if not args.inputs:
        args.inputs = ["-"]
    to_stdout = args.stdout or args.output == "-"
    if len(args.inputs) > 1:
        if args.output is not None and args.output != "-":
            refuse("-o names one output: with several INPUTs each gets its own")
        if to_stdout and args.command == "pack":
            refuse("-c takes one INPUT: .Z files one after another do not unpack as one "
                   "(pack them together: cat a b | lzwpack pack -c)")
    if args.remove:
        if "-" in args.inputs:
            refuse("--rm does not apply to standard input")
        if to_stdout:
            refuse("--rm does not apply with standard output: the input is kept")
    args.suffix = container(getattr(args, "format", "Z")).suffix
    args.reads = [each for each in CONTAINERS if each.unpacked_by_subcommands]
    args.suffixes = [each.suffix for each in args.reads]
    args.name_the_output = "name the output with -o"
    args.gzip_form = args.recursive = False
    args.examine = None
    return args


class Arguments:
    """A parsed command line, named as argparse names it."""

    def __init__(self, **values):
        self.__dict__.update(values)


# The subcommands' options as quick_subcommand_args reads them, derived
# from SUBCOMMAND_OPTIONS: flags, and options that take a value.
QUICK_FLAGS = {option: dest for dest, (names, takes_value, _) in SUBCOMMAND_OPTIONS.items()
               if not takes_value for option in names}
QUICK_VALUES = {option: dest for dest, (names, takes_value, _) in SUBCOMMAND_OPTIONS.items()
                if takes_value for option in names}


def quick_subcommand_args(name, options):
    """What the subcommand's parser makes of `options` (those before any
    "--"), read without argparse, whose import and parsers cost a small
    run more than all the rest of its start-up: or None for anything but
    the plain forms (option names whole, short flags combined, a value
    apart or attached, every value valid, --rm without -k), which argparse
    then reads, wording its errors and --help."""
    values = {"inputs": [], "output": None, "stdout": False, "force": False, "remove": False,
              "quiet": False, "jobs": None}
    if name == "pack":
        values.update(bits=None, format="Z")
    flags = set()
    words = iter(options)
    for word in words:
        if _plain_value(word):
            values["inputs"].append(word)
            continue
        if word.startswith("--"):
            option, equals, value = word.partition("=")
            found = [(option, value if equals else None)]
        elif "=" in word or not word:
            return None  # argparse splits at "=" first; "" is a value
        else:
            found = []
            for at in range(1, len(word)):
                option = "-" + word[at]
                if option in QUICK_VALUES:
                    found.append((option, word[at + 1:] or None))
                    break
                found.append((option, None))
        for option, value in found:
            if option in QUICK_FLAGS and value is None:
                flags.add(QUICK_FLAGS[option])
                continue
            dest = QUICK_VALUES.get(option)
            if dest is None or (SUBCOMMAND_OPTIONS[dest][2] and name != "pack"):
                return None
            if value is None:
                value = next(words, None)
            if value is None or not _plain_value(value):
                return None
            if dest in ("jobs", "bits"):
                if not (value.isascii() and value.isdigit()):
                    return None
                value = int(value)
                if not in_range(value, JOBS_RANGE if dest == "jobs" else BITS_RANGE):
                    return None
            elif dest == "format" and value not in [each.name for each in CONTAINERS
                                                    if each.packs]:
                return None
            values[dest] = value
    if {"keep", "rm"} <= flags:
        return None  # refused by argparse, as options that exclude each other
    values["remove"] = "rm" in flags
    for dest in ("stdout", "force", "quiet"):
        values[dest] = dest in flags
    return Arguments(**values)


def _plain_value(word):
    """A word that argparse takes for a value, never for an option."""
    return word == "-" or (word != "" and not word.startswith("-"))


# ---------------------------------------------------------------------------
# Command line: gzip's and compress's form

GZIP_USAGE = "usage: lzwpack [OPTION]... [FILE]...\n" \
             "       lzwpack pack|unpack [OPTION]... [INPUT]...  (lzwpack pack --help)"

GZIP_HELP = """%(usage)s

Pack each FILE into FILE.Z, the Unix compress format (which uncompress,
compress -d, zcat and gzip -d read), keeping FILE; with -d, unpack each
FILE.Z into FILE. With no FILE, or -, standard input goes to standard
output, but packed data is never written to or read from a terminal
without -f. Options and FILEs may come in any order; combined short
options (-dc, -b12, -j4) are read as getopt reads them. Nothing is
printed but errors unless -v. Exit status: 0, 1 after an error (the other
FILEs are still done), 2 for a usage error; a signal ends the run with
nothing left behind.

  -c, --stdout, --to-stdout  write to standard output, FILEs one after
                             another when unpacking; keep FILE
  -d, --decompress, --uncompress
                             unpack: .Z (of any width, with or without block
                             mode), .lzw, and gzip's .gz (told by the first
                             bytes); FILE's name loses SUF, .Z, .lzw or .gz
  -f, --force                overwrite an existing output; pack a FILE
                             ending in SUF; write packed data to a terminal
                             or read it from one
  -k, --keep                 keep FILE (the default)
      --rm                   remove FILE once its output is in place (never
                             after a failure, never standard input, a pipe
                             or a device, never with -c)
  -l, --list                 for each FILE: packed size, unpacked size, space
                             saved and unpacked name, as gzip -l prints them;
                             the sizes are found by decoding, on all cores
  -n, --no-name              accepted: gzip stores no name or time with -n;
                             .Z has no room for them, so none is ever stored
  -N, --name                 accepted: gzip -dN names the output, and sets its
                             time, from the name and time stored in the file;
                             .Z stores none, so the output is named by taking
                             the suffix off and gets FILE's time, as without -N
  -q, --quiet                print nothing but errors (the default; undoes -v)
  -r, --recursive            for a directory FILE: pack every regular file
                             under it whose name does not end in SUF; with -d,
                             -t or -l, every regular file under it ending in
                             SUF, .Z, .lzw or .gz
  -S, --suffix=SUF           the suffix of packed files (default .Z)
  -t, --test                 decode each FILE and write nothing; exit status
                             1, and a message naming the file, if damaged
  -v, --verbose              a report line for each FILE on standard error,
                             and progress when standard error is a terminal
  -b, --bits=BITS            the largest code width, %(min_bits)d to %(max_bits)d (default %(bits)d)
  -j, --jobs=N               threads, 1 to %(max_jobs)d (default: the CPUs this
                             process may use, %(jobs)d); the output is the same
                             for every N
  -V, --version              print the version and exit
  -h, --help                 print this help and exit
  --                         the end of the options: the FILEs that follow
                             may start with -

Against gzip and compress, each option and difference (lzwpack / gzip /
compress; "-": not offered):
  -c -d -f -h --          as gzip / the same / the same, short names only
  -d's input              .Z, .lzw, .gz / .gz, .Z and others / .Z
  -k, --rm                FILE kept unless --rm / removed unless -k /
                          removed
  -q, -v                  quiet by default; -v: a report line on standard
                          error / warnings by default, -q hides them, -v a
                          ratio line / -v a ratio line, no -q
  -t                      .Z, .lzw, .gz; a .Z cut short passes, its format
                          having no length or check / .gz, .Z and others /
                          -
  -l                      sizes found by decoding, of .Z, .lzw and .gz; the
                          ratio is the space saved, as gzip's / .gz sizes
                          from its trailer / -
  -r                      names ending in SUF skipped without a word / the
                          same / skipped with a warning for each, exit 0
  -S SUF                  as gzip / the same / -
  -b BITS                 the largest code width / - / the same
  -j N                    threads; the same output for any N / - (pigz -p)
                          / -
  -1 ... -9, --fast, --best
                          a usage error naming -b: .Z has no levels /
                          levels / an unknown flag, exit 1
  -n, -N                  accepted, nothing to store or restore / name and
                          time stored, restored / -
  -V                      the version / the version and licence / the
                          version and compile options
  a symbolic link, no -f  "LINK is a symbolic link -- ignored", exit 1;
                          left alone under -r / "Too many levels of symbolic
                          links", exit 1 / what it leads to packed, the
                          link removed
  a directory, no -r      "DIR is a directory -- ignored", exit 1 / the
                          same words, exit 2 / no word, exit 1
  packing FILE.Z          refused, exit 1 (-f packs it) / a warning, exit 0
                          / refused, exit 1
  no space saved          written / written / not written, exit 2
  no FILE, a terminal on  read (the subcommands refuse it) / read / read
  standard input
  -c, several FILEs       unpacking: one after another, as zcat; packing:
                          refused, as .Z files one after another are no .Z
                          file / members one after another, a .gz / .Z
                          files one after another, which neither compress
                          -d nor gzip -d reads past the first
  data after .gz data     zero bytes ignored, others an error, exit 1 / zero
                          bytes ignored, others a warning, exit 2 / -
  an unknown option       this usage, exit 2 / a hint, exit 1 / the usage,
                          exit 1
  block mode off          read, not written / read / written by -C (but
                          ncompress 4.2.4 cannot read its own -C files)
  -b 9                    files all three read / - / files it cannot read
                          back itself once the dictionary is full

The subcommands `lzwpack pack` and `lzwpack unpack` are the older form:
report lines by default, -o OUTPUT, and --format cwlz, whose .lzw files
carry a length and a CRC-32 check: a .Z file has no length or checksum, so
a file cut short unpacks without error into a shorter file.
"""


GZIP_SHORT = "cdfhklnNqrtvVS:b:j:123456789"
GZIP_LONG = ["stdout", "to-stdout", "decompress", "uncompress", "force", "help", "keep", "rm",
             "list", "no-name", "name", "quiet", "recursive", "suffix=", "test", "verbose",
             "version", "bits=", "jobs=", "fast", "best"]


class CommandLineError(Exception):
    """A usage error of the gzip form: exit status 2."""


def gnu_getopt(argv, short, long):
    """(options, operands) of `argv` as getopt.gnu_getopt reads it, with its
    words for a refusal (CommandLineError): options and operands in any
    order (all operands after the first under POSIXLY_CORRECT), combined
    short options, long ones by any unique prefix, "--" ending them.
    The getopt module is not imported for it: it brings gettext, locale and
    re into every run."""
    options, operands = [], []
    options_first = bool(os.environ.get("POSIXLY_CORRECT"))
    at = 0
    while at < len(argv):
        word = argv[at]
        at += 1
        if word == "--":
            operands += argv[at:]
            break
        if word.startswith("--"):
            name, equals, value = word[2:].partition("=")
            name, takes_value = _long_option(name, long)
            if takes_value and not equals:
                if at == len(argv):
                    raise CommandLineError("option --%s requires argument" % name)
                value = argv[at]
                at += 1
            elif equals and not takes_value:
                raise CommandLineError("option --%s must not have an argument" % name)
            options.append(("--" + name, value))
        elif word.startswith("-") and word != "-":
            letters = word[1:]
            while letters:
                letter, letters = letters[0], letters[1:]
                where = short.find(letter) if letter != ":" else -1
                if where < 0:
                    raise CommandLineError("option -%s not recognized" % letter)
                value = ""
                if short.startswith(":", where + 1):
                    if not letters:
                        if at == len(argv):
                            raise CommandLineError("option -%s requires argument" % letter)
                        letters = argv[at]
                        at += 1
                    value, letters = letters, ""
                options.append(("-" + letter, value))
        elif options_first:
            operands += argv[at - 1:]
            break
        else:
            operands.append(word)
    return options, operands


def _long_option(given, long):
    """The long option that `given` names, whole or by a unique prefix, and
    whether it takes a value."""
    matches = [each for each in long if each.startswith(given)]
    if not matches:
        raise CommandLineError("option --%s not recognized" % given)
    if given in matches:
        return given, False
    if given + "=" in matches:
        return given, True
    if len(matches) > 1:
        raise CommandLineError("option --%s not a unique prefix" % given)
    name = matches[0]
    return name.rstrip("="), name.endswith("=")


def bounded(option, value, bounds):
    try:
        number = int(value)
    except ValueError:
        number = None
    if number is None or not in_range(number, bounds):
        raise CommandLineError("%s %s, not %s" % (option, range_words(bounds), value))
    return number


def parse_gzip_form(argv):
    """gzip's and compress's command line, read as GNU getopt reads it;
    returns the arguments and what to do: "run", "help" or "version"."""
    options, files = gnu_getopt(argv, GZIP_SHORT, GZIP_LONG)
    args = Arguments(
        command="pack", examine=None, format="Z", bits=None, jobs=None, force=False,
        stdout=False, output=None, remove=False, quiet=True, recursive=False,
        suffix=Z_SUFFIX, gzip_form=True, reads=list(CONTAINERS))
    action = "run"
    kept = False
    for option, value in options:
        if option in ("-c", "--stdout", "--to-stdout"):
            args.stdout = True
        elif option in ("-d", "--decompress", "--uncompress"):
            args.command = "unpack"
        elif option in ("-f", "--force"):
            args.force = True
        elif option in ("-k", "--keep"):
            kept = True
        elif option == "--rm":
            args.remove = True
        elif option in ("-t", "--test", "-l", "--list"):
            examine = "test" if option in ("-t", "--test") else "list"
            if args.examine not in (None, examine):
                raise CommandLineError("-t/--test and -l/--list do not go together")
            args.examine = examine
        elif option in ("-q", "--quiet"):
            args.quiet = True
        elif option in ("-v", "--verbose"):
            args.quiet = False
        elif option in ("-r", "--recursive"):
            args.recursive = True
        elif option in ("-S", "--suffix"):
            if not value or os.sep in value:
                raise CommandLineError("-S/--suffix must be a suffix, not %r" % value)
            args.suffix = value
        elif option in ("-b", "--bits"):
            args.bits = bounded("-b/--bits", value, BITS_RANGE)
        elif option in ("-j", "--jobs"):
            args.jobs = bounded("-j/--jobs", value, JOBS_RANGE)
        elif option in LEVELS:
            raise CommandLineError(no_levels(option))
        elif option in ("-h", "--help"):
            action = "help"
        elif option in ("-V", "--version"):
            action = "version"
        # -n/--no-name and -N/--name: nothing to do for .Z.
    if kept and args.remove:
        raise CommandLineError("--rm and -k/--keep do not go together")
    if args.examine:
        args.command, args.remove = "unpack", False
    # As gzip, no FILE means standard input, a terminal there included:
    # the terminal checks of packed data still apply.
    args.named = True
    args.inputs = files or ["-"]
    if args.remove and "-" in args.inputs:
        raise CommandLineError("--rm does not apply to standard input")
    if args.remove and args.stdout:
        raise CommandLineError("--rm does not apply with standard output: the input is kept")
    if args.command == "pack" and args.stdout and (len(args.inputs) > 1 or args.recursive):
        raise CommandLineError("-c takes one FILE when packing: .Z files one after another do "
                               "not unpack as one (pack them together: cat a b | lzwpack -c)")
    args.suffixes = list(dict.fromkeys([args.suffix] + [each.suffix for each in CONTAINERS]))
    args.name_the_output = "unpack it with -dc"
    return args, action


def version():
    """The installed distribution's version: from importlib.metadata, or on
    Python 3.7 from setuptools' pkg_resources."""
    import importlib

    try:
        return importlib.import_module("importlib.metadata").version("cobaltwren")
    except ImportError:  # Python 3.7, or not installed
        pass
    try:
        return importlib.import_module("pkg_resources").get_distribution("cobaltwren").version
    except Exception:  # no setuptools, or not installed: run from a source tree
        return "(version unknown: not installed)"


def parse_args(argv):
    """The arguments of either form; exits as argparse does (SystemExit 0
    after --help or --version, 2 after a usage error), which main() turns
    into its return value."""
    argv = sys.argv[1:] if argv is None else list(argv)
    if argv and argv[0] in SUBCOMMANDS:
        return parse_subcommand(argv)
    try:
        args, action = parse_gzip_form(argv)
    except CommandLineError as error:
        sys.stderr.write("%s\n%s: error: %s\n" % (GZIP_USAGE, PROGRAM, error))
        raise SystemExit(2) from None
    if action == "help":
        print(GZIP_HELP % {"usage": GZIP_USAGE, "min_bits": MIN_BITS, "max_bits": MAX_BITS,
                           "bits": DEFAULT_BITS, "max_jobs": MAX_JOBS, "jobs": default_jobs()},
              end="")
        raise SystemExit(0)
    if action == "version":
        print("%s %s" % (PROGRAM, version()))
        raise SystemExit(0)
    return args


def each_input(args):
    """(name, None) for each input to run, or (None, error) for a
    directory that cannot be read: with -r, a directory named is replaced
    by the regular files under it that the mode takes, in name order."""
    for name in args.inputs:
        if not args.recursive or name == "-" or not os.path.isdir(name):
            yield name, None
            continue
        errors = []
        for top, directories, files in os.walk(name, onerror=errors.append):
            directories.sort()
            while errors:
                failure = errors.pop(0)
                yield None, FileError(failure.filename, failure)
            for each in sorted(files):
                path = os.path.join(top, each)
                try:
                    info = os.lstat(path)
                except OSError as error:
                    yield None, FileError(path, error)
                    continue
                if stat.S_ISREG(info.st_mode) and takes(args, each):
                    yield path, None
        for failure in errors:
            yield None, FileError(failure.filename, failure)


def takes(args, name):
    if args.command == "pack":
        return not name.endswith(args.suffix)
    return any(name.endswith(suffix) and name != suffix for suffix in args.suffixes)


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
        (examine if args.examine else run)(args)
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
    """Runs the command; returns its exit status: 0, 1 for an error, 2 for
    a usage error, or 128 + the signal that ended it (130 for ^C). As gzip,
    an error on one input does not stop the others; a signal stops them
    all."""
    args = read_command_line(argv)
    return args if isinstance(args, int) else run_all(args)


def read_command_line(argv):
    """parse_args(argv), or the exit status where it exits (after --help,
    --version or a usage error)."""
    try:
        return parse_args(argv)
    except SystemExit as exit:  # argparse's, and the gzip form's, way out
        return exit.code if isinstance(exit.code, int) else 2


def run_all(args):
    """The work of a command line read; returns main()'s status."""
    args.listed = []
    with _SignalHandlers():
        try:
            check_request(args)
        except UsageError as error:
            return fail(str(error))
        status = 0
        for each, failure in each_input(args):
            if failure is not None:
                status = max(status, fail(str(failure)))
                continue
            args.input = each
            outcome = run_one(args)
            if outcome > 1:
                return outcome
            status = max(status, outcome)
        if len(args.listed) > 1:
            try:
                list_out(list_line(sum(packed for packed, _ in args.listed),
                                   sum(unpacked for _, unpacked in args.listed), "(totals)"))
            except FileError as error:
                if isinstance(error.error, BrokenPipeError):
                    _silence_stdout()
                    return 128 + signal.SIGPIPE
                status = fail(str(error))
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


def _one_malloc_arena_under_an_address_limit():
    """Under an address-space limit (ulimit -v), the C library's malloc
    arenas, one made for each new thread and each reserving 64 MiB of
    address space, are what runs out first; and when the arena of a
    thread that has just started cannot be made, glibc aborts the process
    while setting up the C++ runtime's per-thread state ("cannot allocate
    memory for thread-local data"), beyond anything the command can catch.
    With one arena the threads share the main one, and a limit that is too
    small fails as a thread that cannot start or as memory that runs out.
    The command's threads allocate their buffers once and reuse them, so
    one arena costs them no time (pack and unpack -j 8 of 64 MiB measured
    alike with and without it). Only in the command's own process, never
    for a program that imports the library."""
    try:
        import resource
        if resource.getrlimit(resource.RLIMIT_AS)[0] == resource.RLIM_INFINITY:
            return
        import ctypes
        m_arena_max = -8  # glibc's malloc.h
        ctypes.CDLL(None).mallopt(m_arena_max, 1)
    except (ImportError, OSError, AttributeError, ValueError):
        pass  # another C library, or no ctypes: as before


def command():
    """The installed `lzwpack` command: like gzip, it dies by the signal
    that ended it (SIGINT, SIGTERM, SIGHUP, SIGPIPE), once its temporary
    file is gone and its threads are joined, so that its parent sees it."""
    _reserve_standard_descriptors()
    _one_malloc_arena_under_an_address_limit()
    worked = False
    try:
        args = read_command_line(None)
        if isinstance(args, int):
            status = args
        else:
            worked = True
            status = run_all(args)
    except KeyboardInterrupt:  # ^C before the handlers were set, or after
        status = 128 + signal.SIGINT
    ending = {getattr(signal, name, None) for name in
              ("SIGINT", "SIGTERM", "SIGHUP", "SIGPIPE")}
    if status - 128 in ending:
        _die_by(status - 128)
    if worked:
        _exit(status)
    # The help, the version or a usage error: print()'s text is left to the
    # interpreter's last flush, which reports a failure in its own words.
    sys.exit(status)


def _exit(status):
    """Ends the command's process after its work, once standard output and
    error are flushed, without the interpreter's finalisation: that only
    frees memory then (a collection over every object, the unmapping of
    the heap: some 25 ms after a large unpack), no file of the run being
    left open nor thread running. Every write of the run is flushed as it
    is made, so the flush here has nothing to write unless one failed;
    then, as for whatever would miss its turn at the exit (an atexit
    callback, a tracer or profiler: coverage, cProfile; a thread still
    alive), the interpreter's own exit runs, and reports a failure as
    ever."""
    for stream in (sys.stdout, sys.stderr):
        try:
            if stream is not None:
                stream.flush()
        except Exception:
            sys.exit(status)
    import atexit

    threading = sys.modules.get("threading")
    if getattr(atexit, "_ncallbacks", lambda: 1)() or sys.gettrace() is not None \
            or sys.getprofile() is not None \
            or (threading is not None and threading.active_count() > 1):
        sys.exit(status)
    os._exit(status)
