#!/bin/sh
# zem_tune end to end on two small files: a short search, a resumed one, a
# search started --from the first, and the emitted tables accepted by both
# generators (which refuse any change to a fixed entry).
# usage: tune_smoke.sh ZEM_TUNE SOURCE_DIR
set -e
tune=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
files="$src/src/predictor/sse.cpp $src/tools/make_tune_data.sh"

"$tune" search --state "$work/a.state" --subset 2 --jobs 4 --minutes 0.05 $files 2> "$work/log"
grep -q '^start: ' "$work/log"
"$tune" search --state "$work/a.state" --resume --subset 2 --jobs 4 --minutes 0.05 $files 2> "$work/log"
grep -q '^resumed: ' "$work/log"
"$tune" search --state "$work/b.state" --from "$work/a.state" --subset 2 --jobs 4 --minutes 0.05 \
  $files 2> "$work/log"
# The new search starts where the first stopped.
size=$(sed -n 's/^pass .* size \([0-9]*\)$/\1/p' "$work/a.state")
grep -q "^start: .* size $size\$" "$work/log"
# A --from of other data is refused.
if "$tune" search --state "$work/c.state" --from "$work/a.state" --subset 1 --minutes 0 $files \
  2> /dev/null; then
  echo "--from accepted a search of other data"; exit 1
fi

"$tune" emit --state "$work/b.state" --out "$work/tuned.txt"
python3 "$src/tools/gen_rate_tables.py" --tuned "$work/tuned.txt" > "$work/rates.cpp"
python3 "$src/tools/gen_param_tables.py" --tuned "$work/tuned.txt" > "$work/params.cpp"
grep -q 'float best_rate' "$work/rates.cpp"
grep -q 'float escape_share' "$work/params.cpp"
echo "tune smoke ok"
