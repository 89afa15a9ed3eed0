#!/usr/bin/env bash
# CI: the tests that run many codings at once in one process, built with
# ThreadSanitizer (the rest of the suite runs under ASan + UBSan in
# tools/ci_reliability.sh).
#
#   tools/ci_threads.sh     (environment: JOBS, default nproc, at most 8)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc)}
(( jobs > 8 )) && jobs=8
build=$root/build-ci-tsan
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DZEM_SANITIZE_THREAD=ON >/dev/null
cmake --build "$build" -j "$jobs" --target test_reliability test_driver
"$build/test_reliability" --gtest_filter='ManyRuns.*'
# The block stream codes its blocks on worker threads.
"$build/test_driver" --gtest_filter='BlockStream.*'
