#!/usr/bin/env bash
# Builds and runs each fuzz target for a short, bounded time; skipped without clang's fuzzer runtime.
set -euo pipefail
cd "$(dirname "$0")/.."
CLANG=$(command -v clang++-14 || command -v clang++ || true)
if [ -z "$CLANG" ] || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  echo "fuzz: clang's fuzzer runtime not found, skipping"
  exit 0
fi
[ -n "$(ls fuzz/*.cpp 2>/dev/null)" ] || { echo "fuzz: no targets yet"; exit 0; }
B=build/fuzz
if [ ! -f $B/build.ninja ]; then
  .venv/bin/cmake -S . -B $B -G Ninja -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" \
    -DCMAKE_CXX_COMPILER="$CLANG" -DCMAKE_C_COMPILER="${CLANG%++*}${CLANG##*++}" \
    -DPython_EXECUTABLE="$PWD/.venv/bin/python" -DKIV_BUILD_FUZZ=ON -DKIV_BUILD_TESTS=OFF -DKIV_BUILD_BENCH=OFF -DKIV_DEV_TREE=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
.venv/bin/cmake --build $B -j "$(nproc)" --target fuzz_targets >/dev/null
for t in $B/fuzz/fuzz_*; do
  [ -x "$t" ] || continue
  name=$(basename "$t")
  corpus=fuzz/corpus/${name#fuzz_}
  mkdir -p "$B/corpus-$name"
  echo "fuzz: $name (20 s)"
  log=$B/$name.log
  if ! "$t" -max_total_time=20 -timeout=5 -rss_limit_mb=1024 "$B/corpus-$name" $( [ -d "$corpus" ] && echo "$corpus" ) >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "fuzz: $name failed (whole output in $log)"
    exit 1
  fi
  # The fuzzer's closing lines: its last status line and the count of runs (a recommended
  # dictionary may follow them, which is no result).
  grep -E '^#[0-9]+[[:space:]]+DONE|^Done [0-9]+ runs' "$log" || tail -n 2 "$log"
done
