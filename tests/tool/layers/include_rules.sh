#!/bin/sh
# The layers of tools/ and what each may include: its own files, the layers named after it
# here, the core (driver/, boundary/) and the standard and system libraries. wire/ is pure: no
# threads, locks, descriptors or clock. Only cli/ uses the command-line parser, and only line/
# the serial port library. The bridge answers in its own types, and the ONVIF front reads them
# so: neither includes the JSON library.
# Usage: include_rules.sh TOOLS_DIR; prints each file that breaks a rule and fails.
set -u
tools=$1
layers="wire line host sim config clock http onvif mqtt serve cli"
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
  esac
}
status=0
fail() {
  echo "$1: $2"
  status=1
}
for file in $(find "$tools" -name '*.h' -o -name '*.cpp' | sort); do
  relative=${file#"$tools"/}
  layer=${relative%%/*}
  if [ "$layer" = "$relative" ] || ! echo " $layers " | grep -q " $layer "; then
    fail "$relative" "not in a layer's folder ($layers)"
    continue
  fi
  allowed="$layer $(below "$layer")"
  for used in $(sed -n 's|^[[:space:]]*#[[:space:]]*include[[:space:]]*"tools/\([^/"]*\)/.*|\1|p' "$file" | sort -u); do
    echo " $allowed " | grep -q " $used " || fail "$relative" "includes from tools/$used/, a layer above $layer/"
  done
  if grep -Eq '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^/"]*"' "$file"; then
    fail "$relative" "includes a header without its folder (write \"tools/LAYER/name.h\")"
  fi
  if [ "$layer" != cli ] && grep -Eq '^[[:space:]]*#[[:space:]]*include[[:space:]]*<CLI/' "$file"; then
    fail "$relative" "uses CLI11, which only cli/ may"
  fi
  if [ "$layer" != line ] && grep -Eq '^[[:space:]]*#[[:space:]]*include[[:space:]]*<libserialport\.h>' "$file"; then
    fail "$relative" "uses libserialport, which only line/ may"
  fi
  case $relative in
    serve/bridge.h | serve/onvif_domes.h | serve/onvif_domes.cpp)
      if grep -Eq '^[[:space:]]*#[[:space:]]*include[[:space:]]*(<nlohmann/|"tools/serve/view_json\.h")' "$file"; then
        fail "$relative" "reads the bridge in its own types: JSON belongs to the fronts that write it"
      fi ;;
  esac
  if [ "$layer" = wire ] &&
     grep -Eq '^[[:space:]]*#[[:space:]]*include[[:space:]]*<(thread|mutex|shared_mutex|condition_variable|atomic|future|unistd\.h|fcntl\.h|poll\.h|termios\.h|sys/[a-z_]*\.h)>|steady_clock::now|system_clock::now' "$file"; then
    fail "$relative" "wire/ is pure: no threads, locks, descriptors or clock"
  fi
done
exit $status
