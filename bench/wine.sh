#!/usr/bin/env bash
# The 32-bit Windows build of the library and of the timing harness, run under Wine:
# latency, cadence and how many domes one 32-bit process holds.
#   bench/wine.sh RESULTS_DIR BRIEF(0|1) CADENCE_SECONDS CAPACITY_LIMIT
set -euo pipefail
results=$1 brief=$2 seconds=$3 limit=$4
root=$(cd "$(dirname "$0")/.." && pwd)
build="${root}/build/bench-windows"

jobs=$(( $(nproc) < 4 ? $(nproc) : 4 ))
cmake --preset windows -B "${build}" -DVESK_BUILD_BENCH=ON -DVESK_BUILD_TESTS=OFF \
  -DVESK_BUILD_TOOLS=OFF >/dev/null
cmake --build "${build}" -j"${jobs}" --target vesk_timing

# The harness loads Vesk.dll from its own folder.
run_dir="${build}/wine-run"
mkdir -p "${run_dir}"
cp "${build}/bench/vesk_timing.exe" "${run_dir}/"
find "${build}" -name Vesk.dll -not -path "${run_dir}/*" -exec cp {} "${run_dir}/" \; -quit
export WINEPREFIX="${build}/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
timing() { (cd "${run_dir}" && wine ./vesk_timing.exe "$@"); }

if ((brief)); then
  latency_samples=20; cadence=(--domes 1 --domes 8)
else
  latency_samples=500; cadence=(--domes 1 --domes 64)
  seconds=$(( seconds > 30 ? 30 : seconds ))
fi
timing latency --samples "${latency_samples}" > "${results}/wine-latency.json"
timing cadence "${cadence[@]}" --seconds "${seconds}" --intervals > "${results}/wine-cadence.json"
timing capacity --limit "${limit}" > "${results}/wine-capacity.json"
timing capacity --limit "${limit}" --floor > "${results}/wine-capacity-floor.json"
