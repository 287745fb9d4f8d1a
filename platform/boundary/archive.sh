#!/usr/bin/env bash
# Makes the firmware library for programs that link only the firmware parts
# they use: each firmware object renamed at the boundary as the combined
# object is, collected in one archive.
#
# usage: archive.sh OBJCOPY AR RENAME-LIST ARCHIVE OBJECT...
set -euo pipefail
if [ $# -lt 4 ]; then
  echo "usage: $0 OBJCOPY AR RENAME-LIST ARCHIVE OBJECT..." >&2
  exit 2
fi
objcopy=$1
ar=$2
list=$3
archive=$4
shift 4
dir=$archive.d
rm -rf "$dir" "$archive.tmp"
mkdir -p "$dir"
k=0
members=()
for obj in "$@"; do
  k=$((k + 1))
  m=$(printf '%s/%04d-%s' "$dir" "$k" "$(basename "$obj")")
  "$objcopy" --redefine-syms="$list" "$obj" "$m"
  members+=("$m")
done
"$ar" qcs "$archive.tmp" "${members[@]}"
mv "$archive.tmp" "$archive"
