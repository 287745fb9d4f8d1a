#!/usr/bin/env bash
# The firmware boundary check. Every symbol that the combined, renamed
# firmware object still leaves undefined and that one of the host's
# libraries defines must be a platform routine (pf_...), a name the platform
# itself defines (which the image links in place of the host's), or on an
# allow-list. Anything else is named with each object that references it,
# and the check fails.
#
# usage: check.sh NM COMBINED.o ALLOW-LIST[:...] PLATFORM-LIB[:...] HOST-LIB[:...] -- OBJECT...
#   ALLOW-LIST  names or shell patterns, one a line; "!pattern" refuses what
#               a later pattern would allow
#   PLATFORM-LIB archives or objects of the platform
#   HOST-LIB    the host's libraries (shared objects or archives)
set -euo pipefail

if [ $# -lt 6 ] || [ "$6" != "--" ]; then
  echo "usage: $0 NM COMBINED.o ALLOW-LIST[:...] PLATFORM-LIB[:...] HOST-LIB[:...] -- OBJECT..." >&2
  exit 2
fi
nm=$1
combined=$2
IFS=':' read -ra allowLists <<< "$3"
IFS=':' read -ra platformLibs <<< "$4"
IFS=':' read -ra hostLibs <<< "$5"
shift 6

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

defined() {  # defined() FILE...: the global names the files define
  local f
  for f in "$@"; do
    [ -e "$f" ] || continue
    case $f in
      *.so | *.so.*) "$nm" -D -P --defined-only "$f" 2>/dev/null ;;
      *) "$nm" -P -g --defined-only "$f" 2>/dev/null ;;
    esac
  done | awk 'NF >= 2 && $1 !~ /:$/ { sub(/@.*/, "", $1); print $1 }'
}

defined "${hostLibs[@]}" | sort -u > "$work/host"
defined "${platformLibs[@]}" | sort -u > "$work/platform"
"$nm" -u -P "$combined" | awk '{ print $1 }' | sort -u > "$work/undef"

# host names left undefined that the platform neither renames nor defines
candidates=$(awk 'FILENAME == ARGV[1] { h[$1] = 1; next }
                  FILENAME == ARGV[2] { p[$1] = 1; next }
                  ($1 in h) && !($1 in p) && $1 !~ /^pf_/' "$work/host" "$work/platform" "$work/undef")

allow=()
deny=()
for list in "${allowLists[@]}"; do
  while IFS= read -r line || [ -n "$line" ]; do
    line=${line%%#*}
    line=${line//[[:space:]]/}
    [ -z "$line" ] && continue
    if [[ $line == '!'* ]]; then deny+=("${line#!}"); else allow+=("$line"); fi
  done < "$list"
done

allowed() {
  local p
  for p in "${deny[@]}"; do [[ $1 == $p ]] && return 1; done
  for p in "${allow[@]}"; do [[ $1 == $p ]] && return 0; done
  return 1
}

bad=()
for sym in $candidates; do
  allowed "$sym" || bad+=("$sym")
done
[ ${#bad[@]} -eq 0 ] && exit 0

for sym in "${bad[@]}"; do
  found=0
  for obj in "$@"; do
    if "$nm" -u -P "$obj" | awk -v s="$sym" '$1 == s { f = 1 } END { exit !f }'; then
      echo "firmware boundary: $obj references host symbol '$sym', which is neither a platform routine nor allowed" >&2
      found=1
    fi
  done
  [ $found -eq 1 ] || echo "firmware boundary: $combined references host symbol '$sym', which is neither a platform routine nor allowed" >&2
done
exit 1
