#!/bin/sh
# The native library exports exactly its five functions, and nothing from the C++ runtime.
#   exported_symbols.sh NM LIBRARY   (NM: the build's nm, which reads the target's objects)
set -eu
nm=$1
library=$2
found=$("$nm" -D --defined-only "$library" | awk '$2 ~ /^[TtDdBbRrVvWwiu]$/ {print $3}' | sort | tr '\n' ' ')
expected="FactroyCXDrv GetConnectType GetDefaultComParam GetDrvInfo GetUsertypeParam "
if [ "$found" != "$expected" ]; then
  echo "exported: $found"
  echo "expected: $expected"
  exit 1
fi
echo "exports: $found"
