"""Every Python and shell block of README.md and docs/*.md, run as a reader
would run it: each in a temporary directory of its own that holds the small
files the examples name, Python blocks as scripts, `>>>` blocks as doctests,
shell blocks under `bash -e -o pipefail` with the installed `lzwpack` first
on PATH. A block that cannot run here carries a mark just before its fence,
and the mark is held to what it says (docs/development.md lists the marks):
an install command, a command that .ci/run or a script it calls runs, or a
benchmark whose options its --help lists."""

import doctest
import io
import os
import re
import runpy
import shlex
import shutil
import subprocess
import sys
import tarfile
import types

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MARK = re.compile(r"<!-- not run here: (.+?) -->")
FENCE = re.compile(r"^( *)```(\S*)\s*$")
RUN = ("python", "sh")
NOT_CODE = ("text",)    # output and samples, never run

# The suite also runs from the tests alone, outside the tree
# (scripts/check-dist.sh): there are no docs to run then.
pytestmark = [
    pytest.mark.skipif(not os.path.exists(os.path.join(ROOT, "README.md")),
                       reason="the docs are not beside the tests"),
    pytest.mark.timeout(120),
    pytest.mark.docs,
]


class Block:
    def __init__(self, path, line, language, code, mark):
        self.path, self.line, self.language, self.code, self.mark = (
            path, line, language, code, mark)

    @property
    def name(self):
        return "%s:%d" % (os.path.relpath(self.path, ROOT), self.line)


def blocks_of(path):
    """The fenced blocks of a Markdown file, each with the mark on the last
    non-blank line before its fence, if any."""
    with open(path, encoding="utf-8") as handle:
        lines = handle.read().splitlines()
    found, number = [], 0
    while number < len(lines):
        fence = FENCE.match(lines[number])
        if not fence:
            number += 1
            continue
        indent, language = len(fence.group(1)), fence.group(2)
        end = number + 1
        while lines[end].strip() != "```":
            end += 1
        code = "\n".join(line[indent:] for line in lines[number + 1:end]) + "\n"
        previous = [line for line in lines[:number] if line.strip()]
        mark = MARK.fullmatch(previous[-1].strip()) if previous else None
        found.append(Block(path, number + 1, language, code, mark and mark.group(1)))
        number = end + 1
    return found


def doc_files():
    docs = os.path.join(ROOT, "docs")
    names = sorted(name for name in os.listdir(docs) if name.endswith(".md")) \
        if os.path.isdir(docs) else []
    return [os.path.join(ROOT, "README.md")] + [os.path.join(docs, name) for name in names]


ALL = [block for path in doc_files() if os.path.exists(path) for block in blocks_of(path)]
RUNNABLE = [block for block in ALL if block.language in RUN and not block.mark]
MARKED = [block for block in ALL if block.mark]


def case(block):
    marks = [pytest.mark.serial] if "distributed" in block.code else []
    return pytest.param(block, id=block.name, marks=marks)


# ---------------------------------------------------------------------------
# The files the examples name
# ---------------------------------------------------------------------------

LOG = b"".join(b"2026-12-19 12:%02d:%02d %s request %d served\n"
               % (n // 60 % 60, n % 60, b"ERROR" if n % 97 == 0 else b"INFO", n)
               for n in range(3000))
TABLE = b"city,people\nOslo,709000\nBergen,291000\nTromso,78000\n"


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """A directory with the files the examples read, made with the
    installed lzwpack and the standard library."""
    import lzwpack

    top = tmp_path_factory.mktemp("doc-files")
    (top / "big.log").write_bytes(LOG)
    (top / "a.log").write_bytes(LOG[:5000])
    (top / "b.log").write_bytes(LOG[5000:9000])
    (top / "log.txt.Z").write_bytes(lzwpack.compress(LOG))
    (top / "src").mkdir()
    (top / "src" / "main.c").write_text("int main(void) { return 0; }\n")
    (top / "src" / "README").write_text("a small source tree\n")
    archive = io.BytesIO()
    with tarfile.open(fileobj=archive, mode="w") as tar:
        tar.add(str(top / "src"), arcname="src")
    (top / "src.tar.Z").write_bytes(lzwpack.compress(archive.getvalue()))
    (top / "data").mkdir()
    (top / "data" / "table.csv.Z").write_bytes(lzwpack.compress(TABLE))
    (top / "survey").mkdir()
    for part in range(3):
        rows = b"".join(b"answer %d,%d\n" % (part, row) for row in range(4))
        (top / "survey" / ("part%d.csv.Z" % part)).write_bytes(lzwpack.compress(rows))
    return top


@pytest.fixture
def workdir(files, tmp_path):
    work = tmp_path / "work"
    shutil.copytree(str(files), str(work))
    return work


def environment():
    """The environment of the blocks: the interpreter's bin first on PATH,
    so that `lzwpack` and `python` are the installed ones."""
    bin_directory = os.path.dirname(sys.executable)
    assert shutil.which("lzwpack", path=bin_directory), \
        "no lzwpack command beside %s: install the package" % sys.executable
    env = dict(os.environ)
    env["PATH"] = bin_directory + os.pathsep + env.get("PATH", "")
    env.pop("PYTHONPATH", None)
    return env


def run(argv, cwd, block):
    done = subprocess.run(argv, cwd=str(cwd), env=environment(), stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=110)
    assert done.returncode == 0, "%s failed as written (exit %d):\n%s\n%s" % (
        block.name, done.returncode, block.code, done.stderr.decode(errors="replace"))
    return done


# ---------------------------------------------------------------------------
# Blocks that run
# ---------------------------------------------------------------------------

def importable(name):
    try:
        __import__(name)
    except ImportError:
        return False
    return True


@pytest.mark.parametrize("block", [case(block) for block in RUNNABLE])
def test_block_runs(block, workdir, monkeypatch):
    if block.language == "sh":
        run(["bash", "-e", "-o", "pipefail", "-c", block.code], workdir, block)
    elif ">>>" in block.code:
        monkeypatch.chdir(workdir)
        test = doctest.DocTestParser().get_doctest(block.code, {}, block.name, block.path,
                                                   block.line)
        report = io.StringIO()
        runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
        runner.run(test, out=report.write)
        assert runner.failures == 0, report.getvalue()
    else:
        if "import pandas" in block.code and sys.version_info < (3, 9) \
                and not importable("pandas"):
            pytest.skip("pandas is in the test extra from Python 3.9 on")
        (workdir / "example.py").write_text(block.code)
        run([sys.executable, "example.py"], workdir, block)


def test_every_block_is_run_or_marked():
    """Every block is of a language that runs, or says it is text; a block
    that runs is run or marked; a mark on a text block, or on no block, is a
    slip."""
    assert RUNNABLE and MARKED
    for block in ALL:
        assert block.language in RUN + NOT_CODE, \
            "%s: a %r block would go unchecked: write it as one of %s" % (
                block.name, block.language, ", ".join(RUN + NOT_CODE))
    for block in MARKED:
        assert block.language in RUN, "%s: a mark on a %r block" % (block.name, block.language)
    everything = "\n".join(open(path, encoding="utf-8").read() for path in doc_files())
    alone = re.findall(r"^ *%s *$" % MARK.pattern, everything, re.MULTILINE)
    assert len(alone) == len(MARKED), \
        "a 'not run here' mark that is not just before a fence"


# ---------------------------------------------------------------------------
# Blocks that do not run here, held to their marks
# ---------------------------------------------------------------------------

def commands(code):
    """The command lines of a shell block: continuations joined, comments and
    leading VAR=value words dropped, each as its words."""
    joined = code.replace("\\\n", " ")
    found = []
    for line in joined.splitlines():
        words = shlex.split(line, comments=True)
        while words and re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*=.*", words[0]):
            words.pop(0)
        if words:
            found.append(words)
    return found


def ci_scripts():
    """The text of .ci/run and of every script it reaches."""
    texts, todo = {}, [".ci/run"]
    while todo:
        name = todo.pop()
        if name in texts or not os.path.exists(os.path.join(ROOT, name)):
            continue
        with open(os.path.join(ROOT, name), encoding="utf-8") as handle:
            texts[name] = handle.read()
        todo.extend(re.findall(r"\bscripts/[\w.-]+\.sh\b", texts[name]))
    return texts


def word_matches(doc_word, script_word):
    """A word of the docs against a word of a script, whose $VARIABLES stand
    for any text within a word (`"$VENV/bin/python"`), not for a whole one;
    `python` is any interpreter the script names."""
    if doc_word in ("python", "python3"):
        return re.search(r"(^|/)python3?$|\$\{?PYTHON\}?$", script_word) is not None
    if re.fullmatch(r"\$\{?\w+\}?", script_word):
        return False
    pattern = "".join(".*" if re.fullmatch(r"\$\{?\w+\}?", piece) else re.escape(piece)
                      for piece in re.split(r"(\$\{?\w+\}?)", script_word))
    return re.fullmatch(pattern, doc_word) is not None


def run_by(words, texts):
    """Whether some line of the scripts runs these words, in this order."""
    for text in texts.values():
        for line in text.replace("\\\n", " ").splitlines():
            try:
                script = shlex.split(line, comments=True)
            except ValueError:
                continue
            for start in range(len(script) - len(words) + 1):
                if all(word_matches(word, script[start + at]) for at, word in enumerate(words)):
                    return True
    return False


INSTALL = re.compile(r"((python3? -m )?pip|apt-get) install ")


@pytest.mark.parametrize("block", [pytest.param(block, id=block.name) for block in MARKED])
def test_marked_block_is_what_its_mark_says(block):
    mark = block.mark
    if mark == "an install command":
        for words in commands(block.code):
            assert INSTALL.match(" ".join(words)), "%s: not an install: %s" % (
                block.name, " ".join(words))
    elif mark == ".ci/run runs it as the main job":
        assert os.path.basename(block.path) == "README.md"
        assert re.search(r"/\^## On a fresh machine/", ci_scripts()[".ci/run"]), \
            ".ci/run no longer extracts the main job"
        assert main_job() == block.code, "the main job is not the first sh block " \
                                         "after its heading, which .ci/run runs"
    elif mark == ".ci/run runs it":
        texts = ci_scripts()
        for words in commands(block.code):
            assert run_by(words, texts), "%s: no line of %s runs %s" % (
                block.name, ", ".join(sorted(texts)), " ".join(words))
    elif mark == "a benchmark; its options are checked":
        for words in commands(block.code):
            assert words[0] in ("python", "python3") and words[1].startswith("benchmarks/"), \
                "%s: not a benchmark: %s" % (block.name, " ".join(words))
            script = os.path.join(ROOT, words[1])
            done = subprocess.run([sys.executable, script, "--help"], stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, timeout=60, cwd=ROOT)
            assert done.returncode == 0, done.stdout.decode(errors="replace")
            listed = set(re.findall(r"--[\w-]+", done.stdout.decode()))
            for option in (word.split("=")[0] for word in words[2:] if word.startswith("--")):
                assert option in listed, "%s: %s has no option %s" % (
                    block.name, words[1], option)
    else:
        pytest.fail("%s: unknown mark %r" % (block.name, mark))


# ---------------------------------------------------------------------------
# The README's main job and its sample output
# ---------------------------------------------------------------------------

def main_job():
    """The block .ci/run runs: the first sh block after the heading."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as handle:
        lines = handle.read().splitlines()
    start = lines.index("## On a fresh machine")
    first = next(number for number in range(start, len(lines)) if lines[number] == "```sh")
    end = lines.index("```", first + 1)
    return "\n".join(lines[first + 1:end]) + "\n"


def checker():
    """scripts/check-readme-output.py, loaded as a module would be."""
    return types.SimpleNamespace(
        **runpy.run_path(os.path.join(ROOT, "scripts", "check-readme-output.py")))


def test_main_job_prints_the_readme_sample(tmp_path):
    """The main job's lines after the install, with the installed command,
    print what the README shows (what .ci/run checks of the whole job)."""
    job = [line for line in main_job().splitlines()
           if not line.startswith(("python3 -m venv", ".venv/bin/pip"))]
    assert any(".venv/bin/lzwpack" in line for line in job)
    script = "\n".join(job).replace(".venv/bin/lzwpack", "lzwpack")
    shutil.copy(os.path.join(ROOT, "README.md"), str(tmp_path / "README.md"))
    block = Block(os.path.join(ROOT, "README.md"), 0, "sh", script, None)
    printed = run(["bash", "-e", "-o", "pipefail", "-c", script], tmp_path, block)
    readme = open(os.path.join(ROOT, "README.md"), encoding="utf-8").read()
    assert checker().differences(readme, printed.stdout.decode()) == []


SAMPLE = """\
## On a fresh machine

```sh
lzwpack pack x
```

It prints (%s):

```text
packed x -> x.Z: 100 -> 60 bytes, 50 codes, ratio 60.0%%, 0.001 s
done
```
"""


@pytest.mark.parametrize("says, printed, agrees", [
    ("the sizes, code counts and ratios vary with the README, the times with the machine",
     "packed x -> x.Z: 123 -> 77 bytes, 61 codes, ratio 62.6%, 0.014 s\ndone\n", True),
    ("the times vary with the machine",
     "packed x -> x.Z: 100 -> 60 bytes, 50 codes, ratio 60.0%, 2.5 s\ndone\n", True),
    ("the times vary with the machine",
     "packed x -> x.Z: 100 -> 61 bytes, 50 codes, ratio 60.0%, 0.001 s\ndone\n", False),
    ("the sizes vary", "packed x -> x.Z: 100 -> 60 bytes, 51 codes, ratio 60.0%, 0.001 s\n"
     "done\n", False),
    ("exactly this", "packed x -> x.Z: 100 -> 60 bytes, 50 codes, ratio 60.0%, 0.002 s\n"
     "done\n", False),
    ("the sizes, code counts, ratios and times vary",
     "packed y -> y.Z: 100 -> 60 bytes, 50 codes, ratio 60.0%, 0.001 s\ndone\n", False),
    ("the sizes, code counts, ratios and times vary",
     "packed x -> x.Z: 100 -> 60 bytes, 50 codes, ratio 60.0%, 0.001 s\n", False),
    ("the sizes, code counts, ratios and times vary",
     "packed x -> x.Z: 100 -> 60 bytes, 50 codes, ratio 60.0%, 0.001 s\ndone\nmore\n", False),
])
def test_output_checker(says, printed, agrees):
    """Numbers differ only where the README says they vary; words, lines
    and other numbers never."""
    assert (checker().differences(SAMPLE % says, printed) == []) is agrees


def test_the_memory_budgets_quoted_are_the_codecs():
    """docs/lzwpack.md and `pack --help` quote the native codec's budgets;
    a change there shows here."""
    _lzw = pytest.importorskip("lzwpack._lzw")
    from lzwpack import _cli

    with open(os.path.join(ROOT, "docs", "lzwpack.md"), encoding="utf-8") as handle:
        memory = " ".join(handle.read().split("## Memory", 1)[1].split("\n## ", 1)[0].split())
    assert "the dictionary (%s MiB)" % _lzw.PACK_DICTIONARY_MIB in memory
    assert "at most %d MiB a thread" % _lzw.PACK_THREAD_MIB in memory
    assert "under %d MiB each" % _lzw.UNPACK_THREAD_MIB in memory
    assert "at most %d MiB a thread" % _lzw.PACK_THREAD_MIB in _cli.PACK_MEMORY
    assert "%s MiB dictionary" % _lzw.PACK_DICTIONARY_MIB in _cli.PACK_MEMORY
