#!/bin/sh
# The native library exports exactly the functions of the export list, and nothing from the C++
# runtime. Usage: exported_symbols.sh <nm> <library> <resources/exports.txt>
# (nm: the build's, which reads the target's objects)
set -eu
nm=$1
library=$2
list=$3
found=$("$nm" -D --defined-only "$library" | awk '$2 ~ /^[TtDdBbRrVvWwiu]$/ {print $3}' | sort | tr '\n' ' ')
expected=$(awk '/^[A-Za-z]/ {print $1}' "$list" | sort | tr '\n' ' ')
if [ -z "$expected" ]; then
  echo "no exports listed in $list"
  exit 1
fi
if [ "$found" != "$expected" ]; then
  echo "exported: $found"
  echo "expected: $expected"
  exit 1
fi
echo "exports: $found"
