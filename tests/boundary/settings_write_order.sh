#!/bin/sh
# A speed change replaces the settings file durably: the new content is flushed to disk before
# it is renamed over the file, and the folder after the rename. Watches the system calls of one
# boundary test that changes a speed once.
# Usage: settings_write_order.sh <boundary_test> <strace> <work folder>
# Exits 77 (skipped) when strace cannot trace here.
set -u
program=$1 strace=$2 work=$3
rm -rf "${work}" && mkdir -p "${work}" || exit 1
trace=${work}/trace.txt

if ! "${strace}" -f -qq -o /dev/null true 2>"${work}/strace.err"; then
  echo "skipped: strace cannot trace here: $(cat "${work}/strace.err")"
  exit 77
fi
# The leak checker stops the process's threads with ptrace, which strace already holds.
ASAN_OPTIONS="${ASAN_OPTIONS:+${ASAN_OPTIONS}:}detect_leaks=0" \
  "${strace}" -f -y -qq -e trace=fsync,fdatasync,rename,renameat,renameat2 -o "${trace}" \
  "${program}" --gtest_filter=SettingsFile.KeyIsTheDecimalDeviceId >"${work}/test.out" 2>&1 ||
  { cat "${work}/test.out"; exit 1; }

# Lines like: 123 fsync(3</tmp/x/ini/PTZ.ini.tmp>) = 0
#             123 rename("ini/PTZ.ini.tmp", "ini/PTZ.ini") = 0 (or renameat/renameat2 with folders)
awk '
  function base(path) { sub(/.*\//, "", path); return path }
  function synced(line) { match(line, /\(([0-9]+)<[^>]*>/); return substr(line, RSTART + 1, RLENGTH - 1) }
  /(fsync|fdatasync)\(/ {
    path = synced($0); sub(/^[0-9]+</, "", path); sub(/>$/, "", path)
    if (renamed == "") flushed[base(path)] = path
    else if (path == folder) folderSynced = 1
    next
  }
  /rename(at2?)?\(/ && renamed == "" {
    n = split($0, quoted, "\"")
    if (n < 5 || base(quoted[4]) != "PTZ.ini") next
    renamed = quoted[2]
    if (!(base(renamed) in flushed)) { print "FAILED: " renamed " was renamed over the file before it was flushed"; bad = 1 }
    else { folder = flushed[base(renamed)]; sub(/\/[^\/]*$/, "", folder) }
    next
  }
  END {
    if (renamed == "") { print "FAILED: no rename over PTZ.ini was seen"; exit 1 }
    if (!bad && !folderSynced) { print "FAILED: the folder " folder " was not flushed after the rename"; bad = 1 }
    if (bad) exit 1
    print "flushed " renamed ", renamed it over PTZ.ini, flushed " folder
  }' "${trace}" || { echo "system calls seen:"; cat "${trace}"; exit 1; }
