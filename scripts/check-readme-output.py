#!/usr/bin/env python3
"""Checks what the README's main job printed against the sample the README
shows under it.

    check-readme-output.py README.md OUTPUT

The sample is the first `text` block after the heading "## On a fresh
machine". Each line printed must be the sample's line, but for the numbers
that the paragraph just before the sample says vary: "sizes" (the byte
counts of `N -> M bytes`), "code counts" (`K codes`), "ratios" (`ratio R%`)
and "times" (`T s`). Any other difference, a line more or a line less
fails. Exit status 0 when they agree, 1 (with the differences) when not.
Standard library only, for any python3.
"""

import re
import sys

HEADING = "## On a fresh machine"

# What the README may say varies, and the numbers it covers.
VARYING = {
    "sizes": r"\d+ -> \d+ bytes",
    "code counts": r"\d+ codes",
    "ratios": r"ratio \d+(?:\.\d+)?%",
    "times": r"\d+(?:\.\d+)? s\b",
}


def sample(readme):
    """(the paragraph before the sample, the sample's lines)."""
    lines = readme.splitlines()
    try:
        start = lines.index(HEADING)
    except ValueError:
        raise SystemExit("no '%s' heading in the README" % HEADING)
    for number in range(start + 1, len(lines)):
        if lines[number].strip() == "```text":
            break
    else:
        raise SystemExit("no ```text block after '%s'" % HEADING)
    end = lines.index("```", number + 1)
    before = []
    for line in reversed(lines[start + 1:number]):
        if not line.strip():
            if before:
                break
            continue
        before.insert(0, line)
    return " ".join(before), lines[number + 1:end]


def varying(paragraph):
    """The names in VARYING that the paragraph says vary."""
    words = " ".join(paragraph.split()).lower()
    if "vary" not in words:
        return []
    return [name for name in VARYING if name in words]


def line_pattern(line, names):
    """A regular expression for `line`, its numbers of the kinds `names`
    free and everything else literal."""
    if not names:
        return re.escape(line)
    found = re.compile("|".join("(?P<k%d>%s)" % (number, VARYING[name])
                                for number, name in enumerate(names)))
    pattern, at = [], 0
    for match in found.finditer(line):
        pattern.append(re.escape(line[at:match.start()]))
        pattern.append("(?:%s)" % VARYING[names[int(match.lastgroup[1:])]])
        at = match.end()
    pattern.append(re.escape(line[at:]))
    return "".join(pattern)


def differences(readme, output):
    """The lines where `output` and the README's sample disagree (empty if
    they agree)."""
    paragraph, expected = sample(readme)
    names = varying(paragraph)
    printed = output.splitlines()
    problems = []
    for number in range(max(len(expected), len(printed))):
        want = expected[number] if number < len(expected) else None
        got = printed[number] if number < len(printed) else None
        if want is None or got is None or not re.fullmatch(line_pattern(want, names), got):
            problems.append("line %d: the README shows %r, the job printed %r"
                            % (number + 1, want, got))
    return problems


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as handle:
        readme = handle.read()
    with open(argv[2], encoding="utf-8") as handle:
        output = handle.read()
    problems = differences(readme, output)
    for problem in problems:
        print("check-readme-output: %s" % problem, file=sys.stderr)
    if problems:
        paragraph, _ = sample(readme)
        print("check-readme-output: only these may vary, as the README says: %s"
              % (", ".join(varying(paragraph)) or "nothing"), file=sys.stderr)
        return 1
    print("check-readme-output: the main job printed what the README shows")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
