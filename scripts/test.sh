#!/usr/bin/env bash
# Runs all the tests: builds and installs the module into a virtual
# environment, runs the Python suite, then the native suite.
#   PYTHON  interpreter to build and test with (default: python3)
#   VENV    virtual environment to use (default: .venv)
#   WHEEL   a wheel built already (scripts/check-dist.sh leaves one in
#           dist/) to install instead of building the module again
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3}
VENV=${VENV:-.venv}

# Debian packages the tests need: GoogleTest for the native suite, and the
# .Z tools the example packer's tests check against (ncompress, gzip).
missing=()
[ -f /usr/include/gtest/gtest.h ] || [ -f /usr/local/include/gtest/gtest.h ] ||
  missing+=(libgtest-dev)
command -v compress >/dev/null || missing+=(ncompress)
command -v gzip >/dev/null || missing+=(gzip)
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      "${missing[@]}" >/dev/null
  else
    echo "missing: ${missing[*]} (as root: apt-get install ${missing[*]})" >&2
    exit 1
  fi
fi

if [ ! -x "$VENV/bin/python" ]; then
  "$PYTHON" -m venv "$VENV"
fi
"$VENV/bin/python" -m pip install --quiet --upgrade pip
# --no-compile: the interpreter compiles what the tests import as they
# import it; compiling every file of the test extra (pandas, dask, mypy, ...)
# at install time costs about as long as the install itself.
if [ -n "${WHEEL:-}" ]; then
  "$VENV/bin/python" -m pip install --quiet --force-reinstall --no-deps "$WHEEL"
  "$VENV/bin/python" -m pip install --quiet --no-compile "$WHEEL[test]"
else
  "$VENV/bin/python" -m pip install --quiet --no-compile ".[test]"
fi

echo "== Python tests ($("$VENV/bin/python" -V))"
bash scripts/run-suite.sh "$VENV/bin/python"

# ---------------------------------------------------------------------------
# Native tests: GoogleTest programs under CTest (node table, parser, trie
# readers, lzwpack's codec core, and the module's exported symbols). Built by CMake against the
# venv's interpreter so the Python headers match the module's; the programs
# that compile the module's source in run under AddressSanitizer and UBSan.
#   NATIVE_BUILD  CMake build directory (default: build/native)
NATIVE_BUILD=${NATIVE_BUILD:-build/native}
echo "== Native tests"
CMAKE=cmake
if ! command -v cmake >/dev/null; then
  "$VENV/bin/python" -m pip install --quiet cmake
  CMAKE="$VENV/bin/cmake"
fi
VENV_PYTHON=$("$VENV/bin/python" -c "import sys; print(sys.executable)")
"$CMAKE" -S . -B "$NATIVE_BUILD" --log-level=WARNING \
  -DCOBALTWREN_BUILD_TESTS=ON -DCOBALTWREN_SANITIZE=ON -DPython_EXECUTABLE="$VENV_PYTHON"
"$CMAKE" --build "$NATIVE_BUILD" --parallel "$(nproc)"
(cd "$NATIVE_BUILD" && "$(dirname "$(command -v "$CMAKE")")/ctest" --output-on-failure --parallel "$(nproc)")
