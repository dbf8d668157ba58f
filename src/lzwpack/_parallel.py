"""Worker processes for packing and unpacking on all cores, which never
outlive the process that started them.

Each worker talks to the caller over a pipe of its own and holds one task
at a time; no thread takes part, so that stopping the workers at any
moment (an error, ^C, a signal) cannot leave anything waiting on a pipe
that no one reads.
"""

import collections
import ctypes
import os
import signal

_PR_SET_PDEATHSIG = 1


def default_jobs():
    """The CPUs this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


class WorkerDied(RuntimeError):
    """A worker process ended without answering (killed, out of memory)."""


def _serve(connection, parent):
    # The parent handles ^C and termination, and stops its workers itself.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    for name in ("SIGTERM", "SIGHUP", "SIGPIPE"):
        if hasattr(signal, name):
            signal.signal(getattr(signal, name), signal.SIG_DFL)
    # Killed with the parent, even when the parent is killed outright.
    try:
        ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, int(signal.SIGKILL), 0, 0, 0)
    except (OSError, AttributeError):
        pass
    if os.getppid() != parent:  # the parent died before the request took effect
        os._exit(1)
    while True:
        try:
            task = connection.recv()
        except EOFError:
            return
        if task is None:
            return
        function, args = task
        try:
            answer = (True, function(*args))
        except BaseException as error:  # sent back, raised there
            answer = (False, error)
        connection.send(answer)


class Workers:
    """A pool of worker processes for one task, forked from this one.

    Used as a context manager: leaving it normally lets the workers end;
    leaving it by an exception (an error, ^C, a signal turned into an
    exception) kills them at once. Either way they are gone when it ends.
    """

    def __init__(self, jobs):
        # Imported here: a run that needs no workers starts faster without.
        import multiprocessing
        import multiprocessing.connection

        self._wait = multiprocessing.connection.wait
        context = multiprocessing.get_context("fork")
        self.connections = []
        self.processes = []
        try:
            for _ in range(jobs):
                mine, theirs = context.Pipe()
                process = context.Process(target=_serve, args=(theirs, os.getpid()),
                                          daemon=True)
                process.start()
                theirs.close()
                self.connections.append(mine)
                self.processes.append(process)
            self._idle = list(self.connections)
            self._busy = {}       # connection -> number of its task
            self._done = {}       # number -> (succeeded, result), until taken
            self._given = 0
        except BaseException:
            self.stop()
            raise

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        if kind is None:
            self.finish()
        else:
            self.stop()
        return False

    def finish(self):
        """Lets the workers end, once idle."""
        for connection in self.connections:
            try:
                connection.send(None)
            except OSError:
                pass
        for process in self.processes:
            process.join()
        self._close()

    def stop(self):
        """Kills the workers and waits for them to go."""
        for process in self.processes:
            if process.is_alive():
                process.kill()
        for process in self.processes:
            process.join()
        self._close()

    def _close(self):
        for connection in self.connections:
            connection.close()
        self.connections = []
        self.processes = []

    def submit(self, function, *args):
        """Gives function(*args) to an idle worker, once one is (results
        that come meanwhile are kept); returns the task's number."""
        while not self._idle:
            self._collect()
        connection = self._idle.pop()
        connection.send((function, args))
        self._busy[connection] = self._given
        self._given += 1
        return self._given - 1

    def result(self, number):
        """The result of task `number`, once it has come; an exception in
        the worker is raised here."""
        while number not in self._done:
            self._collect()
        succeeded, result = self._done.pop(number)
        if not succeeded:
            raise result
        return result

    def _collect(self):
        if not self._busy:
            raise RuntimeError("no task is running")
        for connection in self._wait(list(self._busy)):
            try:
                answer = connection.recv()
            except (EOFError, OSError):
                raise WorkerDied("a worker process died (out of memory?)") from None
            self._done[self._busy.pop(connection)] = answer
            self._idle.append(connection)

    def ordered(self, function, arguments, window):
        """function(*args) in the workers for each tuple of `arguments`;
        yields the results in order. At most `window` tasks are given out
        and not yet taken, so that memory stays bounded however many there
        are."""
        pending = collections.deque()
        for args in arguments:
            pending.append(self.submit(function, *args))
            if len(pending) >= window:
                yield self.result(pending.popleft())
        while pending:
            yield self.result(pending.popleft())
