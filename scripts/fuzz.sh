#!/usr/bin/env bash
# Coverage-guided fuzzing of the native parser with libFuzzer: builds the
# module with clang's fuzzer instrumentation, AddressSanitizer and
# UndefinedBehaviorSanitizer, links fuzz/parser_fuzzer.cpp against it and
# runs it from the seed corpus in fuzz/corpus for a bounded time. Any
# finding (a failed check, a sanitizer report, a crash, a leak) fails the run
# and leaves the input in build/fuzz/artifacts/.
#   FUZZ_TIME  seconds to fuzz (default: 90)
#   FUZZ_JOBS  parallel fuzzing processes (default: half the cores, at most 8)
#   PYTHON     interpreter whose headers and shared libpython are used
#              (default: python3); the parser calls nothing of Python, but
#              the module's Python symbols must resolve when it is loaded
#   CXX        clang++ (default: clang++)
# Needs clang and its sanitizer and fuzzer runtimes (Debian: clang,
# libclang-rt-14-dev).
set -euo pipefail
cd "$(dirname "$0")/.."

FUZZ_TIME=${FUZZ_TIME:-90}
FUZZ_JOBS=${FUZZ_JOBS:-$(( $(nproc) / 2 < 8 ? $(nproc) / 2 : 8 ))}
[ "$FUZZ_JOBS" -ge 1 ] || FUZZ_JOBS=1
PYTHON=$(command -v "${PYTHON:-python3}")
CXX=${CXX:-clang++}
BUILD=build/fuzz
SANITIZE="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g -O1"

read -r PY_EXE PY_LIBDIR PY_LDVERSION PY_SHARED < <("$PYTHON" -c '
import sys, sysconfig as s
print(sys.executable, s.get_config_var("LIBDIR"), s.get_config_var("LDVERSION"),
      s.get_config_var("Py_ENABLE_SHARED"))')
if [ "$PY_SHARED" != 1 ]; then
  echo "fuzz.sh: $PY_EXE has no shared libpython; pick another with PYTHON=" >&2
  exit 1
fi

echo "== Building the fuzz target ($("$CXX" --version | head -n1))"
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$CXX" \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link $SANITIZE" -DPython_EXECUTABLE="$PY_EXE" >/dev/null
cmake --build "$BUILD" --target cobaltwren -j >/dev/null
MODULE=$(basename "$(ls "$BUILD"/cobaltwren*.so)")
# The target's own checks are left without coverage instrumentation, so that
# only the module's paths guide the fuzzer.
"$CXX" -std=c++17 -Wall -Wextra $SANITIZE -Iinclude -c fuzz/parser_fuzzer.cpp \
  -o "$BUILD/parser_fuzzer.o"
"$CXX" -fsanitize=fuzzer $SANITIZE "$BUILD/parser_fuzzer.o" \
  -L"$BUILD" -l:"$MODULE" -L"$PY_LIBDIR" -lpython"$PY_LDVERSION" \
  -Wl,-rpath,"$(cd "$BUILD" && pwd)" -Wl,-rpath,"$PY_LIBDIR" -o "$BUILD/parser_fuzzer"

# New inputs go to a scratch corpus; the seeds in the repo are only read.
mkdir -p "$BUILD/corpus" "$BUILD/artifacts"
echo "== Fuzzing the parser for ${FUZZ_TIME}s in $FUZZ_JOBS process(es)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mode=()
[ "$FUZZ_JOBS" -gt 1 ] && mode=(-fork="$FUZZ_JOBS")
if ! "$BUILD/parser_fuzzer" "${mode[@]}" -max_total_time="$FUZZ_TIME" -max_len=4096 \
    -print_final_stats=1 -artifact_prefix="$BUILD/artifacts/" "$BUILD/corpus" fuzz/corpus \
    >"$BUILD/fuzz.log" 2>&1; then
  tail -n 80 "$BUILD/fuzz.log" >&2
  echo "fuzz.sh: the fuzzer found a fault; the input is in $BUILD/artifacts/" >&2
  exit 1
fi
# One process prints its count in the final stats; fork mode in its last
# progress line ("#<executions>: cov: ...").
executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$BUILD/fuzz.log")
[ -n "$executions" ] || executions=$(sed -n 's/^#\([0-9]*\): cov:.*/\1/p' "$BUILD/fuzz.log" | tail -n 1)
grep -E '^INFO: seed corpus|^stat::|cov: ' "$BUILD/fuzz.log" | tail -n 3
echo "fuzz.sh: $executions executions in ${FUZZ_TIME}s, no finding"
