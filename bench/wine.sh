#!/usr/bin/env bash
# The 32-bit Windows build of the library and of the timing harness, run under Wine:
# latency, cadence and how many domes one 32-bit process holds.
#   bench/wine.sh RESULTS_DIR BRIEF(0|1) CADENCE_SECONDS CAPACITY_LIMIT
set -euo pipefail
results=$1 brief=$2 seconds=$3 limit=$4
root=$(cd "$(dirname "$0")/.." && pwd)
cd "${root}"
build="${root}/build/bench-windows"
[ -x "${root}/scripts/install-windows-deps" ] && "${root}/scripts/install-windows-deps"

jobs=$(( $(nproc) < 4 ? $(nproc) : 4 ))
cmake --preset windows -B "${build}" -DVESK_BUILD_BENCH=ON -DVESK_BUILD_TESTS=OFF \
  -DVESK_BUILD_TOOLS=OFF -DCMAKE_RUNTIME_OUTPUT_DIRECTORY="${build}/bin" >/dev/null
cmake --build "${build}" -j"${jobs}" --target vesk_timing

# The Windows tests' Wine prefix: made once (slowly, where 32-bit code is emulated), then shared.
prefix="${root}/build/windows/wineprefix"
mkdir -p "$(dirname "${prefix}")"
if [ ! -f "${prefix}/.vesk-ready" ]; then
  if ((brief)); then
    echo "The harness was built for Windows; its Wine run is skipped in brief mode until the" \
      "Windows tests' Wine prefix exists (making one takes minutes where 32-bit code is emulated)." \
      > "${results}/wine-skipped.txt"
    exit 0
  fi
  echo "bench: making the Wine prefix first (once; slow where 32-bit code is emulated)"
fi
timing() { (cd "${build}/bin" && "${root}/cmake/wine-run.sh" "${prefix}" ./vesk_timing.exe "$@"); }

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
  capacity --limit "${limit}" > "${results}/wine.json"
