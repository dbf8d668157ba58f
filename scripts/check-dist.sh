#!/usr/bin/env bash
# Builds the sdist and the wheel as a user gets them and tests what they
# install:
#   1. `python -m build` makes the sdist, then the wheel from the unpacked
#      sdist, so a file the build needs but the sdist lacks fails here;
#   2. `twine check` on both, and the wheel's metadata must admit CPython
#      3.7; in a git checkout the sdist must hold exactly the files git
#      tracks (nothing left out, no stray local files);
#   3. `auditwheel show` must find a manylinux tag for the wheel;
#   4. cibuildwheel (3.x) reads [tool.cibuildwheel] and lists the builds it
#      would make, which must be CPython 3.8-3.13 on manylinux and
#      musllinux, x86_64 and aarch64 (it builds none here: that needs
#      containers; 3.x no longer builds 3.7, which installs from the
#      sdist);
#   5. a fresh virtual environment outside the tree installs the wheel with
#      its test extra and pyright, and the suite from the sdist runs there,
#      in a folder that holds only the tests, against the installed module.
#      The slow test is left out (scripts/test.sh runs it), and the
#      type-checking tests must not be skipped.
# The wheel is built once; the artefacts are left in dist/.
#   PYTHON      interpreter to build and test with (default: python3)
#   TOOLS_VENV  virtual environment for build, twine, auditwheel and
#               cibuildwheel (default: .venv-dist)
#   SUITE_TESTS the test files of step 5, relative to the sdist's top
#               (default: the whole suite)
#   SUITE_SELECT a pytest marker expression step 5 is further restricted
#               to (default: none)
#   SUITE_EXTRA the wheel's extra step 5 installs (default: test; test-core
#               is enough for the tests that need no other decoder, Dask
#               or pandas)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

PYTHON=${PYTHON:-python3}
TOOLS_VENV=${TOOLS_VENV:-.venv-dist}
LOGS=$PWD/build/check-dist
mkdir -p "$LOGS"

fail() {
  echo "check-dist.sh: $*" >&2
  exit 1
}

if [ ! -x "$TOOLS_VENV/bin/python" ]; then
  "$PYTHON" -m venv "$TOOLS_VENV"
fi
tools=(build twine auditwheel)
# cibuildwheel 3.x runs on Python 3.11 or newer.
with_cibuildwheel=$("$TOOLS_VENV/bin/python" -c 'import sys; print(int(sys.version_info >= (3, 11)))')
[ "$with_cibuildwheel" = 1 ] && tools+=("cibuildwheel>=3,<4")
"$TOOLS_VENV/bin/python" -m pip install --quiet --upgrade pip
"$TOOLS_VENV/bin/python" -m pip install --quiet --no-compile --upgrade "${tools[@]}"

echo "== Building the sdist, then the wheel from it"
rm -rf dist
if ! "$TOOLS_VENV/bin/python" -m build --outdir dist . >"$LOGS/build.log" 2>&1; then
  tail -n 60 "$LOGS/build.log" >&2
  fail "the build failed (log: $LOGS/build.log)"
fi
sdists=(dist/*.tar.gz)
wheels=(dist/*.whl)
[ ${#sdists[@]} -eq 1 ] && [ -f "${sdists[0]}" ] || fail "expected one sdist in dist/"
[ ${#wheels[@]} -eq 1 ] && [ -f "${wheels[0]}" ] || fail "expected one wheel in dist/"
sdist=$PWD/${sdists[0]}
wheel=$PWD/${wheels[0]}
echo "built $(basename "$sdist") and $(basename "$wheel")"

echo "== twine check"
"$TOOLS_VENV/bin/twine" --no-color check --strict "$sdist" "$wheel"

# The metadata declares every CPython the module supports, 3.7 included,
# though no release wheel is built for 3.7 (cibuildwheel 3.x starts at
# 3.8): pip there builds the module from the sdist.
echo "== wheel metadata"
metadata=$("$TOOLS_VENV/bin/python" -c 'import sys, zipfile
wheel = zipfile.ZipFile(sys.argv[1])
print(wheel.read(next(n for n in wheel.namelist() if n.endswith(".dist-info/METADATA"))).decode())' "$wheel")
for line in "Requires-Python: >=3.7" "Classifier: Programming Language :: Python :: 3.7"; do
  grep -qxF "$line" <<<"$metadata" || fail "the wheel's metadata lacks '$line'"
done
echo "Requires-Python: >=3.7, classifiers from 3.7"

top=$(basename "$sdist" .tar.gz)
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "== sdist holds the tracked files"
  if ! diff <(git ls-files | sort) \
      <(tar -tzf "$sdist" | grep -v '/$' | sed "s|^$top/||" | grep -vx PKG-INFO | sort) \
      >"$LOGS/sdist-files.diff"; then
    cat "$LOGS/sdist-files.diff" >&2
    fail "the sdist differs from the files git tracks ('<' tracked only, '>' sdist only):" \
      "commit, ignore or remove the files, or set [tool.scikit-build] sdist.include/exclude"
  fi
  echo "the $(git ls-files | wc -l) tracked files and PKG-INFO"
fi

echo "== auditwheel show"
"$TOOLS_VENV/bin/auditwheel" show "$wheel" >"$LOGS/auditwheel.txt" 2>&1 ||
  { cat "$LOGS/auditwheel.txt" >&2; fail "auditwheel show failed"; }
tag=$(grep -o 'manylinux_[0-9]*_[0-9]*_[a-z0-9_]*' "$LOGS/auditwheel.txt" | head -n 1 || true)
[ -n "$tag" ] || { cat "$LOGS/auditwheel.txt" >&2; fail "auditwheel found no manylinux tag"; }
echo "$(basename "$wheel") is consistent with $tag"

if [ "$with_cibuildwheel" = 1 ]; then
  echo "== cibuildwheel: the builds it would make"
  expected=$(for libc in manylinux musllinux; do for arch in x86_64 aarch64; do
    for version in 38 39 310 311 312 313; do echo "cp$version-${libc}_$arch"; done
  done; done | sort)
  listed=$("$TOOLS_VENV/bin/cibuildwheel" --platform linux --print-build-identifiers | sort)
  [ "$listed" = "$expected" ] ||
    fail "cibuildwheel would build:"$'\n'"$listed"$'\n'"expected:"$'\n'"$expected"
  echo "$(echo "$listed" | wc -l) builds: CPython 3.8-3.13, manylinux and musllinux, x86_64 and aarch64"
else
  echo "== cibuildwheel check skipped: it needs Python 3.11 or newer"
fi

echo "== The suite against the installed wheel"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$PYTHON" -m venv "$work/venv"
venv=$work/venv
"$venv/bin/python" -m pip install --quiet --upgrade pip
# pyright[nodejs] brings pyright with its own Node.js, both from PyPI.
(cd "$work" && "$venv/bin/python" -m pip install --quiet --no-compile "$wheel[${SUITE_EXTRA:-test}]" \
  "pyright[nodejs]")
# Only what the tests need from the sdist: the tests and the pytest
# settings in pyproject.toml.
tar -xzf "$sdist" -C "$work"
mkdir "$work/suite"
cp -R "$work/$top/tests" "$work/$top/pyproject.toml" "$work/suite/"
rm -rf "${work:?}/$top"
cd "$work/suite"
# -I: neither the current folder nor PYTHON* variables reach sys.path.
for package in cobaltwren lzwpack; do
  origin=$("$venv/bin/python" -I -c "import $package; print($package.__file__)")
  case $origin in
    "$venv"/*) echo "$package: $origin" ;;
    *) fail "the suite would import $package from $origin, not from the wheel" ;;
  esac
done
[ -x "$venv/bin/lzwpack" ] || fail "the wheel installs no lzwpack command"
# shellcheck disable=SC2086 # a list of paths
SELECT="not slow${SUITE_SELECT:+ and ($SUITE_SELECT)}" PYTHON_FLAGS=-I bash "$ROOT/scripts/run-suite.sh" "$venv/bin/python" -rs \
  ${SUITE_TESTS:-} 2>&1 |
  tee "$LOGS/suite.log"
if grep -q '^SKIPPED .*test_typing' "$LOGS/suite.log"; then
  fail "type-checking tests were skipped"
fi
