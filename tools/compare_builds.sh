#!/usr/bin/env bash
# Builds zem five ways (GCC release, GCC -O0 debug, Clang release, GCC
# release of the portable scalar code without the vector kernels, and GCC
# release of the SSE2 kernels without those chosen at run time for newer
# processors) and checks that all five write the same compressed bytes for
# a few inputs and settings, restarts included; the files are then decoded by another build.
# The model's float arithmetic must round identically everywhere, so any
# difference here is a fault.
#
# Usage: tools/compare_builds.sh [work folder]   (default: build-compare)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$root/build-compare}
jobs=${JOBS:-2}
mkdir -p "$work"
work=$(cd "$work" && pwd)

build() {  # name, C compiler, C++ compiler, build type, scalar (ON/OFF), SSE2 only (ON/OFF)
  cmake -S "$root" -B "$work/$1" -G Ninja -DZEM_TESTS=OFF \
    -DCMAKE_C_COMPILER="$2" -DCMAKE_CXX_COMPILER="$3" -DCMAKE_BUILD_TYPE="$4" \
    -DZEM_SCALAR="${5:-OFF}" -DZEM_SSE2_ONLY="${6:-OFF}" -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g" >/dev/null
  cmake --build "$work/$1" --target zem -j "$jobs" >/dev/null
}

echo "compare_builds: building"
build gcc-release gcc g++ Release
build gcc-debug gcc g++ Debug
build clang-release clang clang++ Release
build gcc-scalar gcc g++ Release ON
build gcc-sse2 gcc g++ Release OFF ON
builds=(gcc-release gcc-debug clang-release gcc-scalar gcc-sse2)

inputs="$work/inputs"
rm -rf "$inputs" "$work/out"
mkdir -p "$inputs" "$work/out"
# Text: the project's own sources. Code: a program, dense in CALL opcodes.
# Noise: bytes that do not compress. All the same for every build.
find "$root/src" -type f \( -name '*.cpp' -o -name '*.h' \) | sort | xargs cat | head -c 300000 >"$inputs/text"
head -c 250000 "$work/gcc-release/zem" >"$inputs/code"
head -c 60000 /dev/urandom >"$inputs/noise"
printf 'ab' >"$inputs/two"
corpus="$root/../shared/corpus"
if [ -d "$corpus" ]; then
  for f in canterbury/fields.c canterbury/sum mixed/geo.protodata; do
    [ -f "$corpus/$f" ] && head -c 120000 "$corpus/$f" >"$inputs/corpus-$(basename "$f")"
  done
fi

settings=("" "/m1 /s0 /w63999 /o8" "/s5 /o4 /e" "/o2048 /w100" "/o0 /s1")

failures=0
for input in "$inputs"/*; do
  name=$(basename "$input")
  for i in "${!settings[@]}"; do
    s=${settings[$i]}
    ref=""
    for b in "${builds[@]}"; do
      out="$work/out/$name.$i.$b.zem"
      # shellcheck disable=SC2086
      "$work/$b/zem" /q $s "$input" "$out" >/dev/null
      if [ -z "$ref" ]; then
        ref=$out
      elif ! cmp -s "$ref" "$out"; then
        echo "DIFFERENT: $name with '${s}': $(basename "$ref") vs $(basename "$out")"
        failures=$((failures + 1))
      fi
    done
    "$work/clang-release/zem" /q /d "$ref" "$work/out/$name.$i.unp" >/dev/null
    if ! cmp -s "$input" "$work/out/$name.$i.unp"; then
      echo "ROUND TRIP FAILED: $name with '${s}'"
      failures=$((failures + 1))
    fi
  done
done

if [ "$failures" -ne 0 ]; then
  echo "compare_builds: $failures difference(s)"
  exit 1
fi
echo "compare_builds: ${#builds[@]} builds agree on $(ls "$inputs" | wc -l) inputs x ${#settings[@]} settings"
