"""Tests that need the whole machine run in a group of their own, one at a
time, after the rest has run in parallel (scripts/run-suite.sh): those that
allocate gigabytes (slow), run under an address-space limit (address_limit)
or time themselves (serial).

Tests whose time goes to the tests' own Python (reference writers and
decoders, many examples) rather than to the module carry the python_bound
marker: CI runs them once, not again against the wheel, under the
sanitizers or on the other CPythons, where the module's calls they make are
made by lighter tests and by the fuzz targets (docs/development.md). Most
carry it where they are written; those of the files below are named here.

The tests of the lzwpack command carry the command marker: they run it in
child processes, and what native code it reaches is the library's, which
the library's tests drive directly (CI leaves them out under the
sanitizers). Those whose outcome depends on the interpreter, by what
their names say they meet (signals, terminals, standard streams and pipes,
descriptors, the exit, the reading of the command line), carry the
interpreter marker too: on the CPythons other than scripts/test.sh's, CI
runs those and leaves the others, the same Python and native paths on
every version, to scripts/test.sh."""

import signal

import pytest

# A suite started in the background of a script (`cmd &`, nohup) inherits
# SIGINT ignored, and so would every command it starts, which keeps it
# ignored as a background job should. The tests of ^C need the disposition
# a terminal gives: a handler here is reset to the default in each child.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

SERIAL_MARKERS = ("slow", "address_limit")

COMMAND_MODULES = ("test_lzwpack_cli", "test_lzwpack_cli_files")
INTERPRETER_WORDS = ("signal", "ctrl_c", "terminal", "standard", "stdin", "pipe", "closed",
                     "descriptor", "buffered", "exit", "usage", "help", "argparse", "getopt",
                     "main_returns", "version", "in_process", "memory_for_the_threads")

PYTHON_BOUND = {
    # Each against the reference writer or reader, inputs that fill
    # dictionaries of every width.
    "test_lzw_encoder.py": ("test_pack_matches_the_reference_writer", "test_blocks_concatenate",
                            "test_cwlz_is_the_reference_file"),
    "test_lzwpack_codec.py": ("test_unpack_matches_a_textbook_decoder",
                              "test_the_fast_reference_writer_and_reader_are_the_plain_writer",
                              "test_the_fast_reference_codes_are_the_plain_ones",
                              # the other decoders' time (unlzw3 is pure Python)
                              "test_pack_is_read_by_every_decoder"),
}


def pytest_collection_modifyitems(items):
    checked = set()
    for item in items:
        if any(item.get_closest_marker(name) for name in SERIAL_MARKERS):
            item.add_marker(pytest.mark.serial)
        module = getattr(item, "module", None)
        if getattr(module, "__name__", None) in COMMAND_MODULES:
            item.add_marker(pytest.mark.command)
            if any(word in item.name for word in INTERPRETER_WORDS):
                item.add_marker(pytest.mark.interpreter)
        names = PYTHON_BOUND.get(getattr(module, "__name__", "") + ".py", ())
        if getattr(item, "originalname", None) in names:
            item.add_marker(pytest.mark.python_bound)
        # A test renamed or gone must not leave CI running, unseen, what
        # the table meant to leave out.
        if names and module not in checked:
            checked.add(module)
            missing = [name for name in names if not hasattr(module, name)]
            if missing:
                raise pytest.UsageError("tests/conftest.py: %s has no %s" % (
                    module.__name__, ", ".join(missing)))
