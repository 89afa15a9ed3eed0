#!/usr/bin/env bash
# Soak run, outside CI: a large source (a tar of /usr/include, repeated to at
# least 300 MB) round-tripped with the default settings and again with /m200,
# which forces many model restarts. Prints, per setting, the sizes, the encode
# and decode times, the restart count and the peak memory of each direction.
#
#   tools/soak.sh [zem-binary] [work-folder] [size-in-bytes]
#
# Defaults: build-rel-main/zem (built if missing), /tmp/zem-soak, 320000000.
# Takes up to an hour: zem codes roughly 0.5 to 1 MB/s.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
zem=${1:-$root/build-rel-main/zem}
work=${2:-/tmp/zem-soak}
size=${3:-320000000}

if [[ ! -x $zem ]]; then
  cmake -S "$root" -B "$root/build-rel-main" -DCMAKE_BUILD_TYPE=Release -DZEM_TESTS=OFF >/dev/null
  cmake --build "$root/build-rel-main" -j4 --target zem >/dev/null
  zem=$root/build-rel-main/zem
fi
[[ -x /usr/bin/time ]] || { echo "soak: /usr/bin/time (GNU time) is needed" >&2; exit 1; }

mkdir -p "$work"
src=$work/source.tar
if [[ ! -f $src || $(stat -c %s "$src") -ne $size ]]; then
  tar cf "$work/one.tar" -C /usr include 2>/dev/null || true
  : >"$src.tmp"
  while [[ $(stat -c %s "$src.tmp") -lt $size ]]; do cat "$work/one.tar" >>"$src.tmp"; done
  head -c "$size" "$src.tmp" >"$src"
  rm -f "$src.tmp" "$work/one.tar"
fi

# field NAME FILE: the value of one line of GNU time's -v report.
field() { sed -n "s/^[[:space:]]*$1: //p" "$2"; }

status=0
report() {
  local label=$1; shift
  local log=$work/$label
  echo "== $label: zem $*"
  /usr/bin/time -v -o "$log.time" "$zem" "$@" >"$log.out" || { echo "   FAILED (status $?)"; status=1; }
  echo "   wall $(field 'Elapsed (wall clock) time (h:mm:ss or m:ss)' "$log.time")," \
       "peak RSS $(field 'Maximum resident set size (kbytes)' "$log.time") KiB," \
       "restarts $(grep -ac '<<< blockend=' "$log.out" || true)"
}

for setting in default m200; do
  opts=()
  [[ $setting == m200 ]] && opts=(/m200)
  packed=$work/$setting.zem
  unpacked=$work/$setting.unp
  rm -f "$packed" "$unpacked"
  report "$setting-encode" /q "${opts[@]}" "$src" "$packed"
  report "$setting-decode" /q /d "$packed" "$unpacked"
  echo "   source $(stat -c %s "$src") bytes, compressed $(stat -c %s "$packed") bytes"
  if cmp -s "$src" "$unpacked"; then echo "   round trip: identical"
  else echo "   round trip: DIFFERENT"; status=1; fi
  rm -f "$unpacked"
done
exit $status
