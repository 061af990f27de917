#!/usr/bin/env bash
# The 32-bit Windows build of the library and of the timing harness, run under Wine:
# latency, cadence, how many domes one 32-bit process holds, and saving many domes' speeds.
#   bench/wine.sh RESULTS_DIR BRIEF(0|1) CADENCE_SECONDS CAPACITY_LIMIT SETTINGS_DOMES
set -euo pipefail
results=$1 brief=$2 seconds=$3 limit=$4 settings_domes=${5:-900}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "${root}"
build="${root}/build/bench-windows"
[ -x "${root}/scripts/install-windows-deps" ] && "${root}/scripts/install-windows-deps"

jobs=$(( $(nproc) < 4 ? $(nproc) : 4 ))
cmake --preset windows -B "${build}" -DVESK_BUILD_BENCH=ON -DVESK_BUILD_TESTS=OFF \
  -DVESK_BUILD_TOOLS=OFF -DCMAKE_RUNTIME_OUTPUT_DIRECTORY="${build}/bin" >/dev/null
cmake --build "${build}" -j"${jobs}" --target vesk_timing
# The same without frame pointers, for what keeping them costs (not in brief mode: a second
# build is too long for CI).
build_nofp="${root}/build/bench-windows-nofp"
if ((!brief)); then
  cmake --preset windows -B "${build_nofp}" -DVESK_BUILD_BENCH=ON -DVESK_BUILD_TESTS=OFF \
    -DVESK_BUILD_TOOLS=OFF -DVESK_FRAME_POINTERS=OFF \
    -DCMAKE_RUNTIME_OUTPUT_DIRECTORY="${build_nofp}/bin" >/dev/null
  cmake --build "${build_nofp}" -j"${jobs}" --target vesk_timing
fi

# The Windows tests' Wine prefix: made once (slowly, where 32-bit code is emulated), then shared.
prefix="${root}/build/windows/wineprefix"
if [ ! -f "${prefix}/.vesk-ready" ]; then
  if ((brief)); then
    echo "The harness was built for Windows; its Wine run is skipped in brief mode until the" \
      "Windows tests' Wine prefix exists (making one takes minutes where 32-bit code is emulated)." \
      > "${results}/wine-skipped.txt"
    exit 0
  fi
fi
unset DISPLAY WAYLAND_DISPLAY
export WINEPREFIX="${prefix}" WINEARCH=win32 WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
mkdir -p "${prefix}"
(
  flock 9  # the Windows tests make the same prefix under the same lock
  if [ ! -f "${prefix}/.vesk-ready" ]; then
    echo "bench: making the Wine prefix first (once; slow where 32-bit code is emulated)"
    wineboot -i >/dev/null 2>&1 </dev/null || true
    wineserver -w
    touch "${prefix}/.vesk-ready"
  fi
) 9>"${prefix}.lock"
# Start the Wine session (its server and system processes) with no output of ours open, so
# that none of them holds our caller's pipes after the run; it ends 30 s after its last client.
wineserver -p30 </dev/null >/dev/null 2>&1
wineboot </dev/null >/dev/null 2>&1 || true
timing() { (cd "${build}/bin" && wine ./vesk_timing.exe "$@" </dev/null); }
timing_nofp() { (cd "${build_nofp}/bin" && wine ./vesk_timing.exe "$@" </dev/null); }

if ((brief)); then
  latency_samples=20; cadence=(--domes 1 --domes 8)
else
  latency_samples=500; cadence=(--domes 1 --domes 64)
  seconds=$(( seconds > 30 ? 30 : seconds ))
fi
if grep -qs '^enabled' /proc/sys/fs/binfmt_misc/qemu-i386; then
  echo "On this machine 32-bit programs run through qemu-i386 user emulation (registered with" \
    "binfmt_misc), so every figure here includes the emulator's cost, on the driver's side and" \
    "on the floor's alike: the ratios hold, the absolute figures are not those of a Windows PC." \
    > "${results}/wine-note.txt"
fi
# One process for all: starting a Wine process is slow where 32-bit code is emulated.
timing latency --samples "${latency_samples}" \
  cadence "${cadence[@]}" --seconds "${seconds}" --intervals \
  capacity --limit "${limit}" worker-stack \
  settings --domes "${settings_domes}" --threads 30 > "${results}/wine.json"
# Frame pointers: the two builds in turn, each run twice, so that a change in the machine's
# load hits both alike.
if ((!brief)); then
  for run in 1 2; do
    timing direct-send --rounds 15 --calls 200000 > "${results}/wine-direct-fp-${run}.json"
    timing_nofp direct-send --rounds 15 --calls 200000 > "${results}/wine-direct-nofp-${run}.json"
  done
fi
