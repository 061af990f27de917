#!/bin/sh
# Runs a Windows test program under 32-bit Wine: wine-run.sh PREFIX PROGRAM [ARGS...].
# Headless, with a private prefix made on first use (no Mono or Gecko).
set -eu
prefix=$1
shift

unset DISPLAY WAYLAND_DISPLAY
export WINEPREFIX="$prefix" WINEARCH=win32 WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

if [ ! -f "$prefix/.vesk-ready" ]; then
  mkdir -p "$prefix"
  # Parallel tests share the prefix: one of them makes it, the others wait.
  (
    flock 9
    if [ ! -f "$prefix/.vesk-ready" ]; then
      wineboot -i >/dev/null 2>&1
      wineserver -w
      touch "$prefix/.vesk-ready"
    fi
  ) 9>"$prefix.lock"
fi
exec wine "$@"
