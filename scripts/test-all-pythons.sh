#!/usr/bin/env bash
# Runs the Python suite on every CPython 3.7 or newer found under
# /root/.pyenv/versions (or the directory in PYENV_VERSIONS), each in a
# virtual environment of its own (.venv-<version>) with the module built from
# source there. The `slow` test (9 GiB, ~12 s) runs on the newest version
# only. Prints one line per version and fails if any version fails or none
# is found.
#   PYENV_VERSIONS  where to look (default: /root/.pyenv/versions)
#   SLOW_ON         version that also runs the slow test (default: newest)
set -euo pipefail
cd "$(dirname "$0")/.."

PYENV_VERSIONS=${PYENV_VERSIONS:-/root/.pyenv/versions}
LOGS=build/all-pythons
mkdir -p "$LOGS"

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
newest=$("${pythons[-1]}" -c 'import platform; print(platform.python_version())')
SLOW_ON=${SLOW_ON:-$newest}

failed=()
summary=()
for python in "${pythons[@]}"; do
  version=$("$python" -c 'import platform; print(platform.python_version())')
  venv=.venv-$version
  log=$LOGS/$version.log
  select=(-m "not slow")
  [ "$version" = "$SLOW_ON" ] && select=()
  echo "== CPython $version ($python)${select:+, slow test skipped}"
  start=$SECONDS
  if {
    { [ -x "$venv/bin/python" ] || "$python" -m venv "$venv"; } &&
    "$venv/bin/python" -m pip install --quiet --upgrade pip &&
    "$venv/bin/python" -m pip install --quiet ".[test]" &&
    "$venv/bin/python" -m pytest -p no:cacheprovider -q "${select[@]}"
  } >"$log" 2>&1; then
    result="passed"
  else
    result="FAILED"
    failed+=("$version")
    tail -n 40 "$log"
  fi
  # A log without pytest's summary line (a failed install, a crash) must not
  # stop the loop: grep finding nothing is not an error here.
  line=$({ grep -E '^(=+ )?[0-9]+ (passed|failed)' "$log" || true; } | tail -n 1 | tr -d '=' |
    sed 's/^ *//;s/ *$//')
  [ -n "$line" ] || line="(no test summary in $log)"
  summary+=("$(printf '%-8s %-6s %4ds  %s' "$version" "$result" $((SECONDS - start)) "$line")")
  echo "${summary[-1]}"
done

echo "== Summary"
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "test-all-pythons.sh: failed on ${failed[*]}" >&2
  exit 1
fi
