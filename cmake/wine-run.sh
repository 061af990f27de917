#!/bin/sh
# Runs Windows programs under Wine, headless, in a private prefix made on first use
# (no Mono or Gecko). VESK_WINE_ARCH: win32 (default) or win64, the width of the prefix.
#   wine-run.sh PREFIX SESSION PROGRAM [ARGS...]   run one program
#   wine-run.sh PREFIX SESSION --start-session     only make sure the session is up
#   wine-run.sh PREFIX SESSION --end-session       let the session end once idle
# SESSION is wine_session.exe. It keeps one Wine session (wineserver and the system
# processes) up for all the tests: starting one is slow under an emulator, and the system
# processes must not inherit a test's output pipes, or the test would never seem to end.
set -eu
prefix=$1
session=$2
shift 2

unset DISPLAY WAYLAND_DISPLAY
export WINEPREFIX="$prefix" WINEARCH="${VESK_WINE_ARCH:-win32}" WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

session_running() {
  [ -f "$prefix.session.pid" ] && kill -0 "$(cat "$prefix.session.pid")" 2>/dev/null
}

ensure_session() {
  session_running && return 0
  mkdir -p "$prefix"
  # Parallel tests share the prefix: one of them makes it and starts the session.
  (
    flock 9
    if [ ! -f "$prefix/.vesk-ready" ]; then
      wineboot -i >/dev/null 2>&1 </dev/null || true
      wineserver -w
      touch "$prefix/.vesk-ready"
    fi
    if ! session_running; then
      rm -f "$prefix.session.log"
      nohup wine "$session" >"$prefix.session.log" 2>/dev/null </dev/null &
      echo $! >"$prefix.session.pid"
      waited=0
      until grep -q ready "$prefix.session.log" 2>/dev/null; do
        if [ "$waited" -ge 1800 ] || ! session_running; then
          echo "wine-run: the Wine session did not start" >&2
          exit 1
        fi
        sleep 1
        waited=$((waited + 1))
      done
    fi
  ) 9>"$prefix.lock"
}

# The session's own fixture tests name it as the program.
[ "$(basename -- "${1:-}")" = "$(basename -- "$session")" ] && shift

case "${1:-}" in
  --start-session)
    ensure_session
    ;;
  --end-session)
    # Programs still running finish undisturbed; the session ends after the last of them.
    if session_running; then kill "$(cat "$prefix.session.pid")" || true; fi
    rm -f "$prefix.session.pid"
    ;;
  *)
    ensure_session
    exec wine "$@"
    ;;
esac
