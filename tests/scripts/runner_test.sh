#!/usr/bin/env bash
# The test runner of scripts/test and scripts/test-reliability (scripts/lib/runner.sh) on small
# fake parts, and scripts/test itself with part names it does not know and with an installer
# that fails.
#   runner_test.sh SOURCE_DIR
set -uo pipefail
root=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-runner-test.XXXXXX")
trap '[[ -n "${KEEP:-}" ]] || rm -rf "${work}"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# expect_line FILE REGEX WHAT
expect_line() { grep -qE -e "$2" "$1" || fail "$3: no line matching '$2' in $(basename "$1")"; }

# Waits up to 30 s for FILE to hold REGEX.
wait_for() {
  local deadline=$((SECONDS + 30))
  until grep -qE -e "$2" "$1" 2>/dev/null; do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
}

cat >"${work}/run" <<RUN
#!/usr/bin/env bash
set -uo pipefail
cd "${work}" || exit 1
source "${root}/scripts/lib/runner.sh"
runner_define pass skipped-tests whole-skip fail missing needy early late
runner_alias pair early late
runner_select "\$@" || exit 2
out=${work}/out
ctest_like() {
  echo " 1/3 Test  #1: Dome.Moves .................   Passed    0.01 sec"
  echo " 2/3 Test  #2: Line.NeedsHardware .........***Skipped   0.00 sec"
  echo "[  SKIPPED ] Wine.NeedsAWindow (0 ms)"
  echo "ok 4 - page in a browser # SKIP no display"
}
early() {
  echo "early: first line"
  wait_for() { local d=\$((SECONDS + 30)); until [ -e "\$1" ]; do ((SECONDS < d)) || return 1; sleep 0.05; done; }
  wait_for "${work}/late-saw-early" || { echo "early: late never saw my first line"; return 1; }
  echo "early: done"
}
late() {
  local d=\$((SECONDS + 30))
  until grep -q '^\[early\] early: first line' "\${out}"; do
    ((SECONDS < d)) || { echo "late: the first line of early never showed while early ran"; return 1; }
    sleep 0.05
  done
  touch "${work}/late-saw-early"
  echo "late: done"
}
run_part pass "a part that passes" echo "all good"
run_part skipped-tests "a part with skipped tests" ctest_like
run_part whole-skip "a part that skips itself" sh -c 'echo "nothing to do here"; exit 77'
run_part fail "a part that fails" sh -c 'echo "lots of output"; echo "widget.cpp:3: error: no widget"; exit 3'
run_part missing "a part whose script is gone" scripts/not-there --flag
failing_installer() { echo "needy-installer: no such package" >&2; return 100; }
run_part --needs failing_installer needy "a part whose installer fails" touch "${work}/needy-ran"
run_side_by_side "early|early side|early" "late|late side|late"
runner_finish
RUN
chmod +x "${work}/run"

# Every part.
"${work}/run" >"${work}/out" 2>&1
status=$?
out="${work}/out"
((status == 1)) || fail "the run exits ${status}, not 1, with parts failing"
expect_line "${out}" '^a part that passes +passed ' "a passing part"
expect_line "${out}" '^a part with skipped tests +passed .*\(3 tests skipped\)' "skipped tests counted"
for name in Line.NeedsHardware Wine.NeedsAWindow 'page in a browser'; do
  sed -n '/^=== tests skipped in a part with skipped tests ===$/,/^===/p' "${out}" | grep -qx "${name}" \
    || fail "the skipped test ${name} is not named after the run"
done
expect_line "${out}" '^a part that skips itself +skipped ' "a part exiting 77"
expect_line "${out}" '^a part that fails +FAILED ' "a failing part"
sed -n '/^=== what failed in a part that fails ===$/,/^===/p' "${out}" | grep -q 'error: no widget' \
  || fail "the digest lacks the failing part's error line"
expect_line "${out}" '^a part whose script is gone +FAILED .*scripts/not-there is missing' "a missing script"
expect_line "${out}" '^a part whose installer fails +FAILED .*not run: installing what it needs failed' \
  "a failing installer"
sed -n '/^=== what failed in a part whose installer fails ===$/,/^===/p' "${out}" | grep -q 'needy-installer: no such package' \
  || fail "the digest lacks the installer's message"
[[ ! -e "${work}/needy-ran" ]] || fail "a part ran although its installer failed"
expect_line "${out}" '^early side +passed ' "side by side, streamed as it comes"
expect_line "${out}" '^late side +passed ' "side by side, streamed as it comes"
expect_line "${out}" '^\[late\] late: done$' "a side-by-side part's lines carry its key"
[[ "$(tail -n 9 "${out}" | head -n 1)" == "=== summary ===" ]] || fail "the run does not end with its summary"

# Only the parts named, an alias standing for two.
"${work}/run" pass pair >"${work}/out" 2>&1
status=$?
((status == 0)) || fail "a run of passing parts exits ${status}"
expect_line "${out}" '^a part that passes +passed ' "a named part"
expect_line "${out}" '^late side +passed ' "a part named through an alias"
grep -q '^a part that fails' "${out}" && fail "a part not named ran"
expect_line "${out}" '^not run \(not named\): skipped-tests whole-skip fail missing needy$' "the parts left out"

# A name that is no part.
"${work}/run" pass bogus >"${work}/out" 2>&1
status=$?
((status == 2)) || fail "an unknown part exits ${status}, not 2"
expect_line "${out}" "no part called 'bogus'" "an unknown part"
expect_line "${out}" '^parts: pass skipped-tests whole-skip fail missing needy early late$' "the known parts"
grep -q 'all good' "${out}" && fail "a part ran although a name was unknown"

# scripts/test itself.
"${root}/scripts/test" bogus >"${work}/out" 2>&1
status=$?
((status == 2)) || fail "scripts/test bogus exits ${status}, not 2"
expect_line "${out}" '^parts: x86-64 release model serve reliability' "scripts/test bogus lists the parts"

# An installer that fails: dpkg finds nothing installed and apt-get fails.
mkdir -p "${work}/shim"
printf '#!/bin/sh\nexit 1\n' >"${work}/shim/dpkg-query"
printf '#!/bin/sh\necho "apt-get: cannot reach the archive" >&2\nexit 100\n' >"${work}/shim/apt-get"
chmod +x "${work}/shim/"*
PATH="${work}/shim:${PATH}" "${root}/scripts/test" x86-64 >"${work}/out" 2>&1
status=$?
((status == 1)) || fail "scripts/test with a failing installer exits ${status}, not 1"
expect_line "${out}" '^=== what failed in x86-64 Linux ===$' "the digest after a failing installer"
expect_line "${out}" '^install-deps: ' "the installer's message"
expect_line "${out}" '^x86-64 Linux +FAILED .*not run: installing what it needs failed' \
  "the summary after a failing installer"

if ((failures)); then
  echo "--- the last run's output:"
  cat "${out}"
  exit 1
fi
echo PASS
