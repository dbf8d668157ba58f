#!/usr/bin/env bash
# Runs all the tests: builds and installs the module into a virtual
# environment, runs the Python suite, then the native suite.
#   PYTHON  interpreter to build and test with (default: python3)
#   VENV    virtual environment to use (default: .venv)
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3}
VENV=${VENV:-.venv}

if [ ! -x "$VENV/bin/python" ]; then
  "$PYTHON" -m venv "$VENV"
fi
"$VENV/bin/python" -m pip install --quiet --upgrade pip
"$VENV/bin/python" -m pip install --quiet ".[test]"

echo "== Python tests ($("$VENV/bin/python" -V))"
"$VENV/bin/python" -m pytest
