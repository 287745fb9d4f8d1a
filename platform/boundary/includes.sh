#!/usr/bin/env bash
# The firmware boundary's include rule: firmware reaches the board only
# through the platform, so no firmware source, and no header beside one,
# includes the emulated board's headers (hw/...). Each such include is named
# with its file and line, and the check fails.
#
# usage: includes.sh SOURCE...
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 SOURCE..." >&2
  exit 2
fi

files=()
declare -A dirs=()
for f in "$@"; do
  files+=("$f")
  dirs[$(dirname "$f")]=1
done
for d in "${!dirs[@]}"; do
  for h in "$d"/*.h "$d"/*.hpp; do
    [ -e "$h" ] && files+=("$h")
  done
done

bad=0
while IFS= read -r hit; do
  [ -z "$hit" ] && continue
  file=${hit%%:*}
  rest=${hit#*:}
  line=${rest%%:*}
  text=${rest#*:}
  echo "firmware boundary: $file:$line includes a header of the board's models ($(echo "$text" | sed -E 's/^[[:space:]]+//')); firmware reaches the board through the platform's headers (pf/...)" >&2
  bad=1
done < <(grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](\./|\.\./)*hw/' "${files[@]}" || true)
exit $bad
