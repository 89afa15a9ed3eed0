#!/usr/bin/env bash
# Installs a build into a temporary prefix and builds a small C program
# against the installed package, once through pkg-config and once through
# CMake's find_package, as a user would; both, coding in four threads at
# once, must write the command line's bytes.
#
#   tools/ci_install.sh [build folder]     (default: build)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name zem.pc)")/..
libdir=$(cd "$libdir" && pwd)

# A source.
cat "$root/README.md" "$root"/src/*/*.cpp >"$work/all"
head -c 100000 "$work/all" >"$work/source"
# The command line's files for the four settings the consumer codes with,
# in its order.
expected=()
for options in "/m64" "/m1 /s0" "/o2 /e" "/w0 /o8 /s3"; do
  file=$work/expected-${#expected[@]}.zem
  # shellcheck disable=SC2086
  "$prefix/bin/zem" /q $options "$work/source" "$file" >/dev/null
  expected+=("$file")
done

echo "== consumer through pkg-config"
# shellcheck disable=SC2046
cc -Wall -Wextra -pthread -o "$work/consumer-pc" "$root/tests/install/consumer.c" \
  $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs zem)
LD_LIBRARY_PATH="$libdir" "$work/consumer-pc" "$work/source" "${expected[@]}"

echo "== consumer through find_package"
cmake -S "$root/tests/install" -B "$work/consumer-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/consumer-build" >/dev/null
"$work/consumer-build/consumer" "$work/source" "${expected[@]}"
