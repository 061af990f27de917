# shellcheck shell=bash
# Runs the parts of a test run and always ends with what happened (sourced, bash 4.3+).
#
#   runner_define KEY...            the parts this run knows, in their order
#   runner_alias NAME KEY...        a name that stands for several parts
#   runner_select [NAME...]         the parts to run: all without names; an unknown name lists
#                                   the known ones and fails (status 2)
#   run_part [--needs CMD] KEY TITLE COMMAND...
#                                   one part, its output shown as it comes
#   run_side_by_side [--needs CMD] "KEY|TITLE|COMMAND ARGS" ...
#                                   parts at the same time, each line shown as it comes with
#                                   the part's key in front: [arm64] ...
#   runner_finish                   what failed (its telling lines and last lines), the tests
#                                   that were skipped, then the summary; non-zero when a part
#                                   failed. Also runs on exit when the caller did not call it.
#
# --needs CMD runs first (an installer): when it fails, the part is not run and counts as failed.
# A part that exits with 77 counts as skipped. A part whose script (scripts/...) is missing
# counts as failed and says so. Tests a part skipped (ctest's "Skipped", GoogleTest's
# "[  SKIPPED ]", node's "# SKIP") are named after the run and counted in the summary.

runner_keys=()
declare -A runner_aliases=()
declare -A runner_wanted=()
runner_summary=()
runner_failed_logs=()
runner_skipped_logs=()
runner_not_named=()
runner_status=0
runner_done=0
runner_logs=$(mktemp -d "${TMPDIR:-/tmp}/vesk-test-logs.XXXXXX")
runner_on_exit() {
  local status=$?
  ((runner_done)) || { runner_finish; status=$?; }
  rm -rf "${runner_logs}"
  exit "${status}"
}
trap runner_on_exit EXIT
trap 'exit 130' INT TERM

runner_define() { runner_keys+=("$@"); }
runner_alias() {
  local name=$1
  shift
  runner_aliases[${name}]="$*"
}

runner_select() {
  local name key
  if (($# == 0)); then
    for key in "${runner_keys[@]}"; do runner_wanted[${key}]=1; done
    return 0
  fi
  for name; do
    if [[ -n "${runner_aliases[${name}]:-}" ]]; then
      for key in ${runner_aliases[${name}]}; do runner_wanted[${key}]=1; done
    elif [[ " ${runner_keys[*]} " == *" ${name} "* ]]; then
      runner_wanted[${name}]=1
    else
      echo "scripts/$(basename "$0"): no part called '${name}'" >&2
      echo "parts: ${runner_keys[*]}" >&2
      for key in "${!runner_aliases[@]}"; do
        echo "  ${key}: ${runner_aliases[${key}]}" >&2
      done
      runner_done=1
      return 2
    fi
  done
}

runner_wants() { [[ -n "${runner_wanted[$1]:-}" ]]; }

# The scripts a command names that are not there.
runner_missing_script() {
  local word
  for word; do
    if [[ "${word}" == scripts/* && ! -e "${word}" ]]; then
      echo "${word}"
      return 0
    fi
  done
  return 1
}

# The tests that a part's log shows as skipped, one a line.
runner_skipped_tests() {
  sed -n -e 's/.*Test *#[0-9]*: \([^ ]*\) .*\*\*\*Skipped.*/\1/p' \
    -e 's/.*\[  SKIPPED \] \([A-Za-z_][A-Za-z0-9_./]*\).*/\1/p' \
    -e 's/^ *ok [0-9]* - \(.*\) # SKIP.*/\1/p' "$1" | sort -u
}

# Records how a part ended: its summary line, and its log for the digest.
#   runner_record KEY TITLE STATUS SECONDS LOG [NOTE]
runner_record() {
  local key=$1 title=$2 status=$3 seconds=$4 log=$5 note=${6:-} result skipped count
  case "${status}" in
    0) result=passed ;;
    77) result=skipped ;;
    *) result=FAILED; runner_status=1 ;;
  esac
  skipped=$(runner_skipped_tests "${log}")
  if [[ -n "${skipped}" ]]; then
    count=$(wc -l <<<"${skipped}")
    note="${note:+${note}; }${count} test$( ((count == 1)) || echo s) skipped"
    cp "${log}" "${runner_logs}/${key}.skipped"
    runner_skipped_logs+=("${title}|${runner_logs}/${key}.skipped")
  fi
  if [[ "${result}" == FAILED ]]; then
    cp "${log}" "${runner_logs}/${key}.failed"
    runner_failed_logs+=("${title}|${runner_logs}/${key}.failed")
  fi
  runner_summary+=("$(printf '%-30s %-8s %5d s%s' "${title}" "${result}" "${seconds}" "${note:+  (${note})}")")
}

# Runs the installer of a part (or of side-by-side parts) into LOG; fails when it fails.
runner_prepare() {
  local needs=$1 log=$2
  [[ -z "${needs}" ]] && return 0
  local status=0
  # shellcheck disable=SC2086 # the installer and its arguments are separate words
  ${needs} > >(tee "${log}") 2>&1 || status=$?
  wait "${!:-}" 2>/dev/null || true  # the tee; $! is unset when nothing ran in the background yet
  return "${status}"
}

run_part() {
  local needs=""
  if [[ "$1" == --needs ]]; then needs=$2; shift 2; fi
  local key=$1 title=$2
  shift 2
  runner_wants "${key}" || { runner_not_named+=("${key}"); return 0; }
  local log="${runner_logs}/${key}.log" start=${SECONDS} status=0 missing
  echo "=== ${title} ==="
  if missing=$(runner_missing_script "$@"); then
    echo "${missing} is missing" >"${log}"
    cat "${log}"
    runner_record "${key}" "${title}" 1 0 "${log}" "${missing} is missing"
    return 0
  fi
  if ! runner_prepare "${needs}" "${log}"; then
    runner_record "${key}" "${title}" 1 $((SECONDS - start)) "${log}" "not run: installing what it needs failed"
    return 0
  fi
  "$@" > >(tee -a "${log}") 2>&1 || status=$?
  wait "${!:-}" 2>/dev/null || true  # the tee, so that the log is whole
  runner_record "${key}" "${title}" "${status}" $((SECONDS - start)) "${log}"
}

run_side_by_side() {
  local needs=""
  if [[ "$1" == --needs ]]; then needs=$2; shift 2; fi
  local part key title command keys=() titles=() pids=() i words missing
  for part in "$@"; do
    IFS='|' read -r key title command <<<"${part}"
    if runner_wants "${key}"; then
      keys+=("${key}")
      titles+=("${title}")
    else
      runner_not_named+=("${key}")
    fi
  done
  ((${#keys[@]})) || return 0
  local joined
  joined=$(printf ', %s' "${titles[@]}")
  echo "=== side by side: ${joined:2} ==="
  local prepare_log="${runner_logs}/prepare-${keys[0]}.log" start=${SECONDS}
  if ! runner_prepare "${needs}" "${prepare_log}"; then
    for i in "${!keys[@]}"; do
      runner_record "${keys[$i]}" "${titles[$i]}" 1 $((SECONDS - start)) "${prepare_log}" \
        "not run: installing what it needs failed"
    done
    return 0
  fi
  for part in "$@"; do
    IFS='|' read -r key title command <<<"${part}"
    runner_wants "${key}" || continue
    read -ra words <<<"${command}"
    if missing=$(runner_missing_script "${words[@]}"); then
      echo "${missing} is missing" >"${runner_logs}/${key}.log"
      echo "[${key}] ${missing} is missing"
      echo 1 >"${runner_logs}/${key}.status"
      echo "0 ${missing} is missing" >"${runner_logs}/${key}.seconds"
      pids+=("")
      continue
    fi
    (
      started=${SECONDS}
      { "${words[@]}" 2>&1; echo $? >"${runner_logs}/${key}.status"; } |
        tee "${runner_logs}/${key}.log" | sed -u "s/^/[${key}] /"
      echo $((SECONDS - started)) >"${runner_logs}/${key}.seconds"
    ) &
    pids+=("$!")
  done
  for i in "${!keys[@]}"; do
    [[ -n "${pids[$i]}" ]] && wait "${pids[$i]}"
    local seconds note=""
    read -r seconds note <"${runner_logs}/${keys[$i]}.seconds"
    runner_record "${keys[$i]}" "${titles[$i]}" "$(cat "${runner_logs}/${keys[$i]}.status" 2>/dev/null || echo 1)" \
      "${seconds:-0}" "${runner_logs}/${keys[$i]}.log" "${note}"
  done
}

runner_finish() {
  local entry
  runner_done=1
  for entry in "${runner_failed_logs[@]}"; do
    echo "=== what failed in ${entry%%|*} ==="
    grep -E -e 'FAILED|Failed|Failure|FINDING|SUMMARY:|\*\*\*|error:|ERROR:|WARNING: ThreadSanitizer|runtime error|FINDINGS|timeout|Timeout|Assertion|Segmentation|Abort|Not Run|is missing|needs root|apt-get' \
      "${entry#*|}" | grep -v -e '^\[[0-9]*/[0-9]*\] ' | tail -n 40
    echo "--- last lines ---"
    tail -n 15 "${entry#*|}"
  done
  for entry in "${runner_skipped_logs[@]}"; do
    echo "=== tests skipped in ${entry%%|*} ==="
    runner_skipped_tests "${entry#*|}"
  done
  echo "=== summary ==="
  if ((${#runner_summary[@]})); then printf '%s\n' "${runner_summary[@]}"; fi
  if ((${#runner_not_named[@]})); then echo "not run (not named): ${runner_not_named[*]}"; fi
  return "${runner_status}"
}
