#!/usr/bin/env bash
# Coverage-guided fuzzing with libFuzzer, for a bounded time, from the seed
# corpus in fuzz/corpus. Any finding (a failed check, a sanitizer report, a
# crash, a leak) fails the run and leaves the input in build/fuzz/artifacts/.
#  1. fuzz/parser_fuzzer.cpp on the native parser: the module built with
#     clang's fuzzer instrumentation, AddressSanitizer and
#     UndefinedBehaviorSanitizer, and the target linked against it.
#  2. fuzz/z_decoder_fuzzer.cpp on lzwpack's native decoder, linked alone
#     (no Python), with the same sanitizers: input cut at random points and
#     read in random pieces, and .Z cut into tasks as the parallel unpack
#     cuts it, against a plain decoder of the target's own.
#  3. fuzz/z_encoder_fuzzer.cpp on lzwpack's native encoder: its core
#     (src/codec/encoder.cpp) built with the same instrumentation, linked
#     against the same module for cobaltwren's parse to compare with.
#  4. fuzz/compress_fuzzer.py (atheris) on cobaltwren.compress from Python,
#     against the same kind of build installed in .venv-atheris.
#  5. fuzz/unpack_fuzzer.py (atheris) on lzwpack's unpacking of .Z and .lzw
#     files, from seeds that fuzz/unpack_seeds.py writes: every input must
#     decode or raise LZWError within a budget tied to its output.
#   FUZZ_TIME          seconds for the native target (default: 90)
#   FUZZ_JOBS          its parallel processes (default: half the cores, at most 8)
#   FUZZ_DECODER_TIME  seconds for the native decoder's target (default: 60;
#                      0 skips it)
#   FUZZ_ENCODER_TIME  seconds for the encoder target (default: 60; 0 skips it)
#   FUZZ_ATHERIS_TIME  seconds for the atheris target (default: 30; 0 skips it)
#   FUZZ_UNPACK_TIME   seconds for the unpack target (default: 60; 0 skips it)
#   PYTHON             interpreter whose headers and shared libpython are
#                      used (default: python3); the parser calls nothing of
#                      Python, but the module's Python symbols must resolve
#                      when the target loads it
#   CXX                clang's C++ compiler (default: clang++)
# Needs clang and its sanitizer and fuzzer runtimes (Debian: clang,
# libclang-rt-14-dev).
set -euo pipefail
cd "$(dirname "$0")/.."

FUZZ_TIME=${FUZZ_TIME:-90}
FUZZ_DECODER_TIME=${FUZZ_DECODER_TIME:-60}
FUZZ_ENCODER_TIME=${FUZZ_ENCODER_TIME:-60}
FUZZ_ATHERIS_TIME=${FUZZ_ATHERIS_TIME:-30}
FUZZ_UNPACK_TIME=${FUZZ_UNPACK_TIME:-60}
FUZZ_JOBS=${FUZZ_JOBS:-$(( $(nproc) / 2 < 8 ? $(nproc) / 2 : 8 ))}
[ "$FUZZ_JOBS" -ge 1 ] || FUZZ_JOBS=1
PYTHON=$(command -v "${PYTHON:-python3}")
CXX=${CXX:-clang++}
BUILD=$PWD/build/fuzz
SANITIZE="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g -O1"

read -r PY_EXE PY_LIBDIR PY_LDVERSION PY_SHARED < <("$PYTHON" -c '
import sys, sysconfig as s
print(sys.executable, s.get_config_var("LIBDIR"), s.get_config_var("LDVERSION"),
      s.get_config_var("Py_ENABLE_SHARED"))')
if [ "$PY_SHARED" != 1 ]; then
  echo "fuzz.sh: $PY_EXE has no shared libpython; pick another with PYTHON=" >&2
  exit 1
fi

mkdir -p "$BUILD"

# The modules for atheris are built by pip, in a virtual environment, while
# the native targets are built and fuzzed: much of it (the environment,
# pip's own work) runs on one CPU, and a native target fuzzed in one process
# leaves the others free; at a lower priority, so that it takes no time from
# the targets, which run for a fixed time. In a session of its own, so that
# all of it can be stopped if this script ends first.
VENV=.venv-atheris
atheris_pid=
stop_atheris_setup() {
  if [ -n "$atheris_pid" ] && kill -0 "$atheris_pid" 2>/dev/null; then
    kill -- -"$atheris_pid" 2>/dev/null || true
    wait "$atheris_pid" 2>/dev/null || true
  fi
}
trap stop_atheris_setup EXIT
if [ "$FUZZ_ATHERIS_TIME" -gt 0 ] || [ "$FUZZ_UNPACK_TIME" -gt 0 ]; then
  echo "== Building the modules for atheris (beside the native targets, log: $BUILD/atheris-setup.log)"
  # atheris brings its own libFuzzer and ASan runtime, without UBSan's C++
  # part: hence no vptr and function checks here (scripts/sanitize.sh runs
  # them; the modules' indirect calls are the interpreter's).
  setsid nice -n 10 bash -c 'set -euo pipefail
    venv=$1 python=$2 cxx=$3 sanitize=$4
    [ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
    "$venv/bin/python" -m pip install --quiet --upgrade pip
    "$venv/bin/python" -m pip install --quiet . -C cmake.build-type=RelWithDebInfo \
      -C "cmake.define.CMAKE_CXX_COMPILER=$cxx" \
      -C "cmake.define.CMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link $sanitize -fno-sanitize=vptr,function" \
      -C "cmake.define.CMAKE_MODULE_LINKER_FLAGS=-fsanitize=address,undefined"
    "$venv/bin/python" -m pip install --quiet atheris' \
    atheris-setup "$VENV" "$PY_EXE" "$CXX" "$SANITIZE" >"$BUILD/atheris-setup.log" 2>&1 &
  atheris_pid=$!
fi

# compile_all: waits for the compiles started in the background since the
# last call (their pids in $compiles), and fails if any failed.
compiles=()
compile_all() {
  local pid status=0
  for pid in "${compiles[@]}"; do wait "$pid" || status=1; done
  compiles=()
  return "$status"
}

echo "== Building the fuzz target ($("$CXX" --version | head -n1))"
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$CXX" \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link $SANITIZE" -DPython_EXECUTABLE="$PY_EXE" >/dev/null
# The target's own checks are left without coverage instrumentation, so that
# only the module's paths guide the fuzzer.
"$CXX" -std=c++17 -Wall -Wextra $SANITIZE -Iinclude -c fuzz/parser_fuzzer.cpp \
  -o "$BUILD/parser_fuzzer.o" &
compiles+=($!)
cmake --build "$BUILD" --target cobaltwren -j >/dev/null
compile_all
MODULE=$(basename "$(ls "$BUILD"/cobaltwren*.so)")
"$CXX" -fsanitize=fuzzer $SANITIZE "$BUILD/parser_fuzzer.o" \
  -L"$BUILD" -l:"$MODULE" -L"$PY_LIBDIR" -lpython"$PY_LDVERSION" \
  -Wl,-rpath,"$BUILD" -Wl,-rpath,"$PY_LIBDIR" -o "$BUILD/parser_fuzzer"

# The other native targets' objects are compiled side by side.
if [ "$FUZZ_DECODER_TIME" -gt 0 ]; then
echo "== Building the native decoder's fuzz target"
# The decoder's core is free of Python: it is compiled into the target with
# coverage instrumentation, the target's plain decoder without; both with a
# window of 32 bytes of output, so that strings leave it all the time.
WINDOW=-DLZW_DECODER_WINDOW=32
# The parallel unpack, which the target drives as the module does.
for part in decoder parallel_unpack pipeline thread_pool; do
  "$CXX" -std=c++17 -Wall -Wextra -fsanitize=fuzzer-no-link $SANITIZE $WINDOW -Isrc/codec \
    -c "src/codec/$part.cpp" -o "$BUILD/$part.o" &
  compiles+=($!)
done
"$CXX" -std=c++17 -Wall -Wextra $SANITIZE $WINDOW -Isrc/codec -c fuzz/z_decoder_fuzzer.cpp \
  -o "$BUILD/z_decoder_fuzzer.o" &
compiles+=($!)
fi
if [ "$FUZZ_ENCODER_TIME" -gt 0 ]; then
echo "== Building the encoder's fuzz target"
# The encoder's core is instrumented for coverage; the target's checks are not.
"$CXX" -std=c++17 -Wall -Wextra -fsanitize=fuzzer-no-link $SANITIZE -Isrc/codec \
  -c src/codec/encoder.cpp -o "$BUILD/encoder.o" &
compiles+=($!)
"$CXX" -std=c++17 -Wall -Wextra $SANITIZE -Iinclude -Isrc/codec -c fuzz/z_encoder_fuzzer.cpp \
  -o "$BUILD/z_encoder_fuzzer.o" &
compiles+=($!)
fi
compile_all
if [ "$FUZZ_DECODER_TIME" -gt 0 ]; then
"$CXX" -fsanitize=fuzzer $SANITIZE "$BUILD/z_decoder_fuzzer.o" "$BUILD/decoder.o" \
  "$BUILD/parallel_unpack.o" "$BUILD/pipeline.o" "$BUILD/thread_pool.o" -pthread \
  -o "$BUILD/z_decoder_fuzzer"
fi
if [ "$FUZZ_ENCODER_TIME" -gt 0 ]; then
"$CXX" -fsanitize=fuzzer $SANITIZE "$BUILD/z_encoder_fuzzer.o" "$BUILD/encoder.o" \
  -L"$BUILD" -l:"$MODULE" -L"$PY_LIBDIR" -lpython"$PY_LDVERSION" \
  -Wl,-rpath,"$BUILD" -Wl,-rpath,"$PY_LIBDIR" -o "$BUILD/z_encoder_fuzzer"
fi

# New inputs go to a scratch corpus; the seeds in the repo are only read.
mkdir -p "$BUILD/corpus" "$BUILD/artifacts"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:handle_abort=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mode=()
[ "$FUZZ_JOBS" -gt 1 ] && mode=(-fork="$FUZZ_JOBS")

# fuzz_for NAME SECONDS LOG TARGET [OPTIONS AND CORPORA...]: runs a native
# target for SECONDS in $FUZZ_JOBS processes; a finding fails the run.
fuzz_for() {
  local name=$1 seconds=$2 log=$3 target=$4 executions
  shift 4
  echo "== Fuzzing $name for ${seconds}s in $FUZZ_JOBS process(es)"
  if ! "$target" "${mode[@]}" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$BUILD/artifacts/" "$@" >"$log" 2>&1; then
    tail -n 80 "$log" >&2
    echo "fuzz.sh: fuzzing $name found a fault; the input is in $BUILD/artifacts/" >&2
    exit 1
  fi
  # One process prints its count in the final stats; fork mode in its last
  # progress line ("#<executions>: cov: ...").
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  [ -n "$executions" ] || executions=$(sed -n 's/^#\([0-9]*\): cov:.*/\1/p' "$log" | tail -n 1)
  { grep -E '^INFO: seed corpus|^stat::|cov: ' "$log" || true; } | tail -n 3
  echo "fuzz.sh: $name: $executions executions in ${seconds}s, no finding"
}

fuzz_for "the parser" "$FUZZ_TIME" "$BUILD/fuzz.log" "$BUILD/parser_fuzzer" -max_len=4096 \
  "$BUILD/corpus" fuzz/corpus

if [ "$FUZZ_DECODER_TIME" -gt 0 ]; then
# Seeds: the corpus packed by compress (when installed) at a few widths,
# each after the 9 bytes the target reads first (taken as a file).
rm -rf "$BUILD/decoder-seeds"
mkdir -p "$BUILD/decoder-corpus" "$BUILD/decoder-seeds"
if command -v compress >/dev/null; then
  for seed in fuzz/corpus/*; do
    for bits in 9 12 16; do
      { printf '\000\001\002\003\004\005\006\007\010'; compress -c -b"$bits" <"$seed" || true; } \
        >"$BUILD/decoder-seeds/$(basename "$seed")-$bits"
    done
  done
fi
fuzz_for "the native decoder" "$FUZZ_DECODER_TIME" "$BUILD/decoder.log" \
  "$BUILD/z_decoder_fuzzer" -max_len=16384 -rss_limit_mb=4096 \
  "$BUILD/decoder-corpus" "$BUILD/decoder-seeds" fuzz/corpus
fi

if [ "$FUZZ_ENCODER_TIME" -gt 0 ]; then
mkdir -p "$BUILD/encoder-corpus"
fuzz_for "the native encoder" "$FUZZ_ENCODER_TIME" "$BUILD/encoder.log" \
  "$BUILD/z_encoder_fuzzer" -max_len=4096 -rss_limit_mb=4096 "$BUILD/encoder-corpus" fuzz/corpus
fi

[ -n "$atheris_pid" ] || exit 0
status=0
wait "$atheris_pid" || status=$?
atheris_pid=
if [ "$status" -ne 0 ]; then
  tail -n 60 "$BUILD/atheris-setup.log" >&2
  echo "fuzz.sh: building the modules for atheris failed (log: $BUILD/atheris-setup.log)" >&2
  exit 1
fi
runtime=$("$VENV/bin/python" -c '
import atheris, os
print(os.path.join(atheris.path(), "asan_with_fuzzer.so"))')
# Leak detection is off: the interpreter's own blocks would read as leaks.
run_atheris() {
  LD_PRELOAD="$runtime libstdc++.so.6" PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0 \
    "$VENV/bin/python" "$@"
}

if [ "$FUZZ_ATHERIS_TIME" -gt 0 ]; then
mkdir -p "$BUILD/atheris-corpus"
echo "== Fuzzing compress() from Python for ${FUZZ_ATHERIS_TIME}s"
if ! run_atheris fuzz/compress_fuzzer.py -max_total_time="$FUZZ_ATHERIS_TIME" \
    -max_len=4096 -print_final_stats=1 -artifact_prefix="$BUILD/artifacts/" \
    "$BUILD/atheris-corpus" fuzz/corpus >"$BUILD/atheris.log" 2>&1; then
  tail -n 80 "$BUILD/atheris.log" >&2
  echo "fuzz.sh: the atheris target found a fault; the input is in $BUILD/artifacts/" >&2
  exit 1
fi
executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$BUILD/atheris.log")
echo "fuzz.sh: atheris: $executions executions in ${FUZZ_ATHERIS_TIME}s, no finding"
fi

[ "$FUZZ_UNPACK_TIME" -gt 0 ] || exit 0
echo "== Fuzzing lzwpack's unpacking for ${FUZZ_UNPACK_TIME}s"
rm -rf "$BUILD/unpack-seeds"
run_atheris fuzz/unpack_seeds.py "$BUILD/unpack-seeds"
mkdir -p "$BUILD/unpack-corpus"
if ! run_atheris fuzz/unpack_fuzzer.py -max_total_time="$FUZZ_UNPACK_TIME" -max_len=4096 \
    -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$BUILD/artifacts/" \
    "$BUILD/unpack-corpus" "$BUILD/unpack-seeds" >"$BUILD/unpack.log" 2>&1; then
  tail -n 80 "$BUILD/unpack.log" >&2
  echo "fuzz.sh: the unpack target found a fault; the input is in $BUILD/artifacts/" >&2
  exit 1
fi
executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$BUILD/unpack.log")
echo "fuzz.sh: unpack: $executions executions in ${FUZZ_UNPACK_TIME}s, no finding"
