#!/bin/sh
# Each tools library needs, of what the tools libraries define, only what its own layer and
# the layers below it define; everything else it needs is the core's or the system's.
# Usage: link_rules.sh NM LAYER=LIBRARY...  (several libraries may share a layer)
set -u
nm=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
below() {
  case $1 in
    wire | config | clock) echo "" ;;
    http) echo "clock" ;;
    onvif) echo "http config clock" ;;
    mqtt) echo "config" ;;
    line) echo "wire" ;;
    host | sim) echo "wire line" ;;
    serve) echo "wire line host config clock http onvif mqtt" ;;
    cli) echo "wire line host sim config clock http onvif mqtt serve" ;;
    *) echo "unknown layer $1" >&2; exit 2 ;;
  esac
}
defined() { "$nm" --defined-only "$1" 2>/dev/null | awk 'NF == 3 && $2 != "U" { print $3 }'; }
for entry in "$@"; do
  layer=${entry%%=*}
  below "$layer" >/dev/null || exit 2
  defined "${entry#*=}" >>"$work/defined.$layer"
done
cat "$work"/defined.* | sort -u >"$work/tools"
status=0
for entry in "$@"; do
  layer=${entry%%=*}
  library=${entry#*=}
  : >"$work/allowed"
  for allowed in $layer $(below "$layer"); do
    [ -f "$work/defined.$allowed" ] && cat "$work/defined.$allowed" >>"$work/allowed"
  done
  sort -u "$work/allowed" -o "$work/allowed"
  "$nm" --undefined-only "$library" | awk '$1 == "U" { print $2 }' | sort -u |
    comm -12 - "$work/tools" | comm -23 - "$work/allowed" >"$work/wrong"
  if [ -s "$work/wrong" ]; then
    echo "$(basename "$library") ($layer/) needs what only a layer above defines:"
    c++filt <"$work/wrong" | sed 's/^/  /'
    status=1
  fi
done
exit $status
