#!/usr/bin/env bash
# Runs the Python suite on every CPython 3.7 or newer found under
# /root/.pyenv/versions (or the directory in PYENV_VERSIONS), each in a
# virtual environment of its own (.venv-<version>) with the module built
# from source there.
#
# Which tests run where:
#   - the newest version runs everything, the slow test (9 GiB) included
#     (but for FULL_SELECT and FULL_IGNORE below);
#   - every older version runs the tests whose outcome depends on the
#     interpreter: the module and the buffer kinds it takes, its faults and
#     leaks, long inputs, the type checks, and lzwpack's library API
#     (OLDER_TESTS below), with only what those need installed (the
#     test-core extra: no Dask, pandas or other decoders); lzwpack's
#     command and codec tests, whose code paths are the same on every
#     version, run on the newest (and in scripts/test.sh).
# Versions are set up and run side by side, as many at a time as half the
# CPUs allow but at least two (much of a setup is pip on one CPU, reading
# and unpacking), each with its share of the CPUs. An older version runs its
# `serial` tests right after the rest, in its own slot: they are the
# address-space limits (each in a child process of its own) and the failed
# allocations of _testcapi.set_nomemory, which need a process to themselves
# (no xdist worker threads), not the machine, and none of them times
# itself. The newest version's `serial` tests (the timed ones, the 9 GiB
# one, the Dask cluster's example) run last, alone on the machine.
# Prints one line per version and fails if any version fails or none is
# found.
#   PYENV_VERSIONS  where to look (default: /root/.pyenv/versions)
#   FULL_ON         version that runs everything (default: newest)
#   FULL_SELECT     a pytest marker expression that version is restricted
#                   to (default: none, every test)
#   FULL_IGNORE     test files that version leaves out, separated by spaces
#                   (default: none; CI leaves out the native codec's own
#                   tests, the same native code on every version, which
#                   scripts/test.sh and the sanitizers have run)
#   OLDER_SELECT    the same for the others (default: "not slow")
#   SKIP            versions to leave out, separated by spaces (CI leaves
#                   out the one scripts/test.sh has just run in full)
set -euo pipefail
cd "$(dirname "$0")/.."

PYENV_VERSIONS=${PYENV_VERSIONS:-/root/.pyenv/versions}
LOGS=build/all-pythons
rm -rf "$LOGS"
mkdir -p "$LOGS"
OLDER_TESTS=(tests/test_compress.py tests/test_faults.py tests/test_leaks.py
             tests/test_long_inputs.py tests/test_typing.py tests/test_lzwpack_api.py)

pythons=()
for candidate in "$PYENV_VERSIONS"/*/bin/python3; do
  [ -x "$candidate" ] || continue
  if "$candidate" -c 'import sys
sys.exit(sys.implementation.name != "cpython" or sys.version_info < (3, 7))' 2>/dev/null; then
    pythons+=("$candidate")
  fi
done
if [ ${#pythons[@]} -eq 0 ]; then
  echo "test-all-pythons.sh: no CPython 3.7 or newer under $PYENV_VERSIONS" >&2
  exit 1
fi
# Oldest first, by version number.
mapfile -t pythons < <(for python in "${pythons[@]}"; do
  echo "$("$python" -c 'import sys; print("%d %d %d" % sys.version_info[:3])') $python"
done | sort -n -k1,1 -k2,2 -k3,3 | cut -d' ' -f4-)
version_of() { "$1" -c 'import platform; print(platform.python_version())'; }
newest=$(version_of "${pythons[-1]}")
FULL_ON=${FULL_ON:-$newest}
SKIP=" ${SKIP:-} "

versions=()
declare -A python_of
for python in "${pythons[@]}"; do
  version=$(version_of "$python")
  [[ "$SKIP" == *" $version "* ]] && { echo "== CPython $version: left out (SKIP)"; continue; }
  versions+=("$version")
  python_of[$version]=$python
done
[ ${#versions[@]} -gt 0 ] || { echo "test-all-pythons.sh: every version left out" >&2; exit 1; }

# Each version builds the module from source; the codec's Python-free files
# (half its compile time) come out the same for every version, so where
# ccache is installed they are compiled once (a cache in build/, this run's
# and the next ones' in this tree; an explicit launcher is left alone).
if [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] && command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_DIR=${CCACHE_DIR:-$PWD/build/ccache}
fi

cpus=$(nproc)
slots=$(( cpus / 2 ))
[ "$slots" -ge 2 ] || slots=2
[ "$slots" -le ${#versions[@]} ] || slots=${#versions[@]}
jobs=$(( cpus / slots ))
[ "$jobs" -ge 1 ] || jobs=1

# One version's part of the suite; its output goes to its log.
#   run_version VERSION PARTS
run_version() {
  local version=$1 parts=$2 python=${python_of[$1]} venv=.venv-$1
  local log=$LOGS/$version.${parts// /+}.log tests=("${OLDER_TESTS[@]}") select=${OLDER_SELECT-not slow}
  local extra=test-core
  if [ "$version" = "$FULL_ON" ]; then
    extra=test
    tests=()
    select=${FULL_SELECT:-}
    for ignored in ${FULL_IGNORE:-}; do tests+=("--ignore=$ignored"); done
  fi
  {
    if [[ " $parts " == *" parallel "* ]]; then
      { [ -x "$venv/bin/python" ] || "$python" -m venv "$venv"; } &&
      "$venv/bin/python" -m pip install --quiet --upgrade pip &&
      "$venv/bin/python" -m pip install --quiet --no-compile ".[$extra]"  # as in test.sh
    fi &&
    # $parts may be "parallel serial": an older version's two parts in one
    # run (run-suite.sh runs them one after the other).
    PARTS=$parts JOBS=$jobs SELECT=$select \
      bash scripts/run-suite.sh "$venv/bin/python" -q "${tests[@]}"
  } >"$log" 2>&1
}

# The version that runs everything starts first: it takes the longest.
started=()
for version in "${versions[@]}"; do [ "$version" = "$FULL_ON" ] && started+=("$version"); done
for version in "${versions[@]}"; do [ "$version" = "$FULL_ON" ] || started+=("$version"); done

declare -A result seconds
echo "== ${#versions[@]} versions, $slots at a time, $jobs CPUs each"
for phase in side-by-side alone; do
  [ "$phase" = alone ] && slots=1 && jobs=$cpus
  running=0
  for version in "${started[@]}"; do
    [ "${result[$version]:-passed}" = passed ] || continue
    if [ "$version" = "$FULL_ON" ]; then
      parts=parallel; [ "$phase" = alone ] && parts=serial
    else
      [ "$phase" = side-by-side ] || continue
      parts="parallel serial"
    fi
    (
      start=$(date +%s)
      if run_version "$version" "$parts"; then status=0; else status=1; fi
      echo "$status $(( $(date +%s) - start )) $parts" >"$LOGS/$version.$phase.status"
    ) &
    running=$((running + 1))
    if [ "$running" -ge "$slots" ]; then wait -n || true; running=$((running - 1)); fi
  done
  wait
  for version in "${versions[@]}"; do
    [ -f "$LOGS/$version.$phase.status" ] || continue
    read -r status took parts <"$LOGS/$version.$phase.status"
    rm -f "$LOGS/$version.$phase.status"
    seconds[$version]=$(( ${seconds[$version]:-0} + took ))
    if [ "$status" -ne 0 ]; then
      result[$version]=FAILED
      echo "== CPython $version failed ($parts):"
      tail -n 40 "$LOGS/$version.${parts// /+}.log"
    fi
  done
done

echo "== Summary"
failed=()
for version in "${versions[@]}"; do
  state=${result[$version]:-passed}
  [ "$state" = passed ] || failed+=("$version")
  what="interpreter-dependent tests"
  [ "$version" = "$FULL_ON" ] &&
    what="every test${FULL_SELECT:+ ($FULL_SELECT)}${FULL_IGNORE:+ but $FULL_IGNORE}"
  # The pytest summary lines of its parts; a log without one (a failed
  # install, a crash) must not stop the loop.
  lines=$(cat "$LOGS/$version".*.log 2>/dev/null |
    { grep -E '^(=+ )?[0-9]+ (passed|failed)|no tests ran' || true; } | tr -d '=' |
    sed 's/^ *//;s/ *$//' | paste -sd ';' -)
  [ -n "$lines" ] || lines="(no test summary in $LOGS/$version.*.log)"
  printf '%-8s %-6s %4ds  %s: %s\n' "$version" "$state" "${seconds[$version]:-0}" "$what" "$lines"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "test-all-pythons.sh: failed on ${failed[*]}" >&2
  exit 1
fi
