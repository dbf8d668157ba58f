#!/usr/bin/env bash
# Runs the Python suite in two parts: every test but the `serial` ones on
# all the CPUs this process may use (pytest-xdist, one process a CPU, each
# test isolated in its worker as in a serial run), then the `serial` tests
# one at a time with the machine to themselves (tests/conftest.py says
# which). Fails if either part fails or if neither ran a test.
#   run-suite.sh PYTHON [PYTEST_ARGS...]
#   SELECT  a pytest marker expression both parts are restricted to
#           (default: every test)
#   JOBS    parallel processes for the first part (default: nproc)
#   PYTHON_FLAGS  options for the interpreter itself (say -I)
#   PARTS   which parts to run: "parallel serial" (default), or one of them
set -uo pipefail

python=$1
shift
select=${SELECT:-}
jobs=${JOBS:-$(nproc)}
and_select=${select:+"($select) and "}

status=0
ran=0
part() {
  local code
  # shellcheck disable=SC2086 # the flags are words
  "$python" ${PYTHON_FLAGS:-} -m pytest -p no:cacheprovider "$@"
  code=$?
  case $code in
    0) ran=1 ;;
    5) ;;  # this part selected no test
    *) status=$code ;;
  esac
}
parts=${PARTS:-parallel serial}
if [[ " $parts " == *" parallel "* ]]; then
  echo "== Parallel part ($jobs processes)"
  part -n "$jobs" -m "${and_select}not serial" "$@"
fi
if [[ " $parts " == *" serial "* ]]; then
  echo "== Serial part"
  part -m "${and_select}serial" "$@"
fi
if [ "$status" -eq 0 ] && [ "$ran" -eq 0 ]; then
  echo "run-suite.sh: no test ran" >&2
  status=5
fi
exit "$status"
