#!/usr/bin/env bash
# Runs the Python suite against the module built with AddressSanitizer and
# UndefinedBehaviorSanitizer. Any sanitizer report, in pytest or in a child
# process, fails the run.
#   $1      compiler: gcc (default) or clang (Debian: clang, libclang-rt-14-dev)
#   PYTHON  interpreter to build and test with (default: python3)
#   VENV    virtual environment to use (default: .venv-asan-<compiler>)
#   SANITIZE_SELECT  a pytest marker expression the run is further
#           restricted to (default: none)
#
# Leaks: CPython leaks at exit by design, so LeakSanitizer's exit check is
# off (leak_check_at_exit=0); tests/test_leaks.py asks it for a check after
# each of its runs of calls instead, which fails on any lost native block.
set -euo pipefail
cd "$(dirname "$0")/.."

COMPILER=${1:-gcc}
case $COMPILER in
  gcc) export CXX=g++; runtime=$(gcc -print-file-name=libasan.so) ;;
  clang) export CXX=clang++; runtime=$(clang -print-file-name=libclang_rt.asan-x86_64.so) ;;
  *) echo "usage: $0 [gcc|clang]" >&2; exit 2 ;;
esac
if [ ! -f "$runtime" ]; then
  echo "sanitize.sh: no AddressSanitizer runtime for $COMPILER" >&2
  exit 1
fi
PYTHON=${PYTHON:-python3}
VENV=${VENV:-.venv-asan-$COMPILER}
REPORTS=$PWD/build/sanitize-$COMPILER

if [ ! -x "$VENV/bin/python" ]; then
  "$PYTHON" -m venv "$VENV"
fi
"$VENV/bin/python" -m pip install --quiet --upgrade pip
# A local directory is always rebuilt, so this replaces any earlier build.
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
"$VENV/bin/python" -m pip install --quiet --no-compile ".[test]" -C cmake.build-type=RelWithDebInfo \
  -C "cmake.define.CMAKE_CXX_FLAGS=$sanitize" \
  -C "cmake.define.CMAKE_MODULE_LINKER_FLAGS=-fsanitize=address,undefined"
module=$("$VENV/bin/python" -c 'import importlib.util; print(importlib.util.find_spec("cobaltwren").origin)')
if ! nm -D --undefined-only "$module" | grep __asan_ >/dev/null; then
  echo "sanitize.sh: $module is not instrumented" >&2
  exit 1
fi

rm -rf "$REPORTS"
mkdir -p "$REPORTS"
echo "== Python tests under ASan+UBSan ($COMPILER, $("$VENV/bin/python" -V))"
status=0
# The interpreter is not instrumented, so the runtime is preloaded; so is
# libstdc++, which the interpreter does not load but ASan's interceptor of
# C++ throws must find at start-up. Excluded: the 9 GiB test (slow), the
# address-space limit tests, since ASan cannot run under such a limit, and
# the docs' examples (docs), whose calls the other tests make already.
asan_options=detect_leaks=1:leak_check_at_exit=0:detect_stack_use_after_return=1
asan_options+=:strict_string_checks=1:check_initialization_order=1:log_path=$REPORTS/report
env LD_PRELOAD="$runtime libstdc++.so.6" PYTHONMALLOC=malloc ASAN_OPTIONS="$asan_options" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$REPORTS/report" \
  SELECT="not slow and not address_limit and not docs${SANITIZE_SELECT:+ and ($SANITIZE_SELECT)}" \
  bash scripts/run-suite.sh "$VENV/bin/python" || status=$?

if compgen -G "$REPORTS/report.*" >/dev/null; then
  cat "$REPORTS"/report.* >&2
  echo "sanitize.sh: sanitizer reports above ($COMPILER)" >&2
  exit 1
fi
exit "$status"
