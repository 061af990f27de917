#!/bin/sh
# Runs Windows programs under 32-bit Wine, headless, in a private prefix made on first use
# (no Mono or Gecko).
#   wine-run.sh PREFIX PROGRAM [ARGS...]        run one program
#   wine-run.sh PREFIX --start-session PROGRAM  start PROGRAM (wine_session.exe) in the
#                                               background and wait until it runs
#   wine-run.sh PREFIX --end-session            end every process of the prefix
set -eu
prefix=$1
shift

unset DISPLAY WAYLAND_DISPLAY
export WINEPREFIX="$prefix" WINEARCH=win32 WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

make_prefix() {
  [ -f "$prefix/.vesk-ready" ] && return 0
  mkdir -p "$prefix"
  # Parallel tests share the prefix: one of them makes it, the others wait.
  (
    flock 9
    if [ ! -f "$prefix/.vesk-ready" ]; then
      wineboot -i >/dev/null 2>&1 || true
      wineserver -w
      touch "$prefix/.vesk-ready"
    fi
  ) 9>"$prefix.lock"
}

case "${1:-}" in
  --start-session)
    make_prefix
    log="$prefix.session"
    rm -f "$log"
    nohup wine "$2" >"$log" 2>/dev/null </dev/null &
    # Bounded: a cold session start takes minutes under an emulator.
    waited=0
    until grep -q ready "$log" 2>/dev/null; do
      if [ "$waited" -ge 3600 ]; then
        echo "wine session did not start" >&2
        exit 1
      fi
      sleep 1
      waited=$((waited + 1))
    done
    echo "wine session up after ${waited} s"
    ;;
  --end-session)
    wineserver -k 2>/dev/null || true
    ;;
  *)
    make_prefix
    exec wine "$@"
    ;;
esac
