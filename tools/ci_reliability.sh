#!/usr/bin/env bash
# Reliability checks for CI:
#   1. the libFuzzer targets (clang, ASan + UBSan): their regression inputs,
#      then each target for a short while from freshly generated seeds;
#   2. the whole test suite built with AddressSanitizer + UBSan, run by ctest.
#
#   tools/ci_reliability.sh [seconds-per-target]     (default 30)
#
# Environment: JOBS (parallel jobs, default nproc, at most 4),
# ZEM_ASAN_EXCLUDE (ctest -E regex left out under the sanitizers, default
# the Slow* suites, whose megabyte runs the sanitizers make too long).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
jobs=${JOBS:-$(nproc)}
(( jobs > 4 )) && jobs=4
exclude=${ZEM_ASAN_EXCLUDE-^Slow}
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

step() { printf '\n== %s\n' "$*"; }

# ---- 1. Fuzz targets -------------------------------------------------------------
fuzz_build=$root/build-ci-fuzz
echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' \
  >"$work/probe.cpp"
clang++ -fsanitize=fuzzer,address,undefined "$work/probe.cpp" -o "$work/probe" 2>/dev/null || {
  echo "clang cannot build libFuzzer targets here: its runtime (libclang-rt-dev) is missing" >&2
  exit 1
}
step "fuzz targets: build (clang)"
CC=clang CXX=clang++ cmake -S "$root" -B "$fuzz_build" "${generator[@]}" \
  -DCMAKE_BUILD_TYPE=Release -DZEM_TESTS=OFF -DZEM_FUZZ=ON >/dev/null
cmake --build "$fuzz_build" -j "$jobs" --target zem_fuzz_decode zem_fuzz_roundtrip zem_make_seeds

"$fuzz_build/fuzz/zem_make_seeds" "$work/seeds"

for target in decode roundtrip; do
  bin=$fuzz_build/fuzz/zem_fuzz_$target
  mapfile -t regressions < <(find "$root/fuzz/regressions/$target" -type f ! -name '.*' | sort)
  step "fuzz $target: ${#regressions[@]} regression inputs"
  if (( ${#regressions[@]} > 0 )); then
    "$bin" -runs=1 "${regressions[@]}" 2>"$work/$target-regressions.log" ||
      { cat "$work/$target-regressions.log"; exit 1; }
  fi
  step "fuzz $target: ${seconds}s"
  extra=()
  [[ $target == roundtrip ]] && extra=(-max_len=65536)
  mkdir -p "$work/corpus-$target"
  "$bin" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=3000 -print_final_stats=1 \
    "${extra[@]}" -artifact_prefix="$work/$target-" \
    "$work/corpus-$target" "$work/seeds/$target" 2>"$work/$target.log" || {
    tail -n 60 "$work/$target.log"
    echo "fuzz $target found a failing input (kept in fuzz/regressions/$target once fixed):"
    ls "$work/$target-"* 2>/dev/null || true
    exit 1
  }
  grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$work/$target.log" || true
done

# ---- 2. Test suite under AddressSanitizer + UBSan ---------------------------------
asan_build=$root/build-ci-asan
step "test suite under ASan + UBSan: build"
cmake -S "$root" -B "$asan_build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DZEM_SANITIZE=ON >/dev/null
cmake --build "$asan_build" -j "$jobs"
step "test suite under ASan + UBSan: ctest${exclude:+ (leaving out $exclude)}"
ctest --test-dir "$asan_build" --output-on-failure -j "$jobs" --timeout 1200 \
  ${exclude:+-E "$exclude"}
