#!/bin/sh
# Speeds survive a failing and slow disk. Runs one boundary test, in which 16 host threads change
# 16 domes' speeds at once and then wait for each dome's last speed in the file, with the system
# refusing the first writes of the settings file (no space left) and every flush slowed to 30 ms.
# The test passes only when every speed lands; this script checks that the writes were refused,
# and that the library reported it.
# Usage: settings_write_faults.sh <boundary_test> <strace> <work folder>
# Exits 77 (skipped) when strace is missing or cannot trace here.
set -u
program=$1 strace=$2 work=$3
rm -rf "${work}" && mkdir -p "${work}" || exit 1
trace=${work}/trace.txt

if ! command -v "${strace}" >/dev/null 2>&1; then
  echo "skipped: strace is not installed (scripts/install-deps installs it)"
  exit 77
fi
if ! "${strace}" -f -qq -o /dev/null true 2>"${work}/strace.err"; then
  echo "skipped: strace cannot trace here: $(cat "${work}/strace.err")"
  exit 77
fi
# The leak checker stops the process's threads with ptrace, which strace already holds.
ASAN_OPTIONS="${ASAN_OPTIONS:+${ASAN_OPTIONS}:}detect_leaks=0" \
  "${strace}" -f -qq -s 200 -o "${trace}" \
  -e trace=pwrite64,fsync,connect,sendto \
  -e inject=pwrite64:error=ENOSPC:when=1..3 \
  -e inject=fsync:delay_enter=30000 \
  "${program}" --gtest_filter=SettingsFile.ConcurrentSpeedChangesOfDifferentDomesAllSurvive \
  >"${work}/test.out" 2>&1 || { cat "${work}/test.out"; echo "system calls seen:"; tail -50 "${trace}"; exit 1; }

# Lines like: 123 pwrite64(5, "[Vesk]\n"..., 40, 0) = -1 ENOSPC (No space left on device) (INJECTED)
# A report goes to the system log: a send of the line, or, with no log daemon, its connect.
awk '
  /pwrite64\(.*ENOSPC.*\(INJECTED\)/ { refused++; next }
  refused && (/connect\(.*"\/dev\/log"/ || /sendto\(.*vesk: /) { reported = 1 }
  END {
    if (!refused) { print "FAILED: no write of the settings file was refused: the injection did not take"; exit 1 }
    if (!reported) { print "FAILED: " refused " refused writes, and nothing was reported to the system log"; exit 1 }
    print refused " writes refused (no space left), every speed landed, the failure was reported"
  }' "${trace}" || { echo "system calls seen:"; cat "${trace}"; exit 1; }
