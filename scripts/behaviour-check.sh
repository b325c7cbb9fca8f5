#!/usr/bin/env bash
# scripts/behaviour-check.sh [--write]
# Shows that the driver and the board behave as the lines kept in
# bench/behaviour_trace.expected say: builds bench/behaviour_trace in the README's Release
# tree (build/, three build jobs unless BEHAVIOUR_JOBS says otherwise), runs its stretches
# and compares, naming each line that changed, is missing or is new (status 1 when one
# did). With --write the lines of this build are kept there instead, for review as a
# change of the file. VORNET_BEHAVIOUR_TRACE names another behaviour_trace to run instead.
# Every build type and compiler prints the same lines.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=--check
case "${1:-}" in
    "") ;;
    --write) mode=--write ;;
    *) echo "usage: scripts/behaviour-check.sh [--write]" >&2; exit 2 ;;
esac
trace=${VORNET_BEHAVIOUR_TRACE:-}
if [ -z "$trace" ]; then
    scripts/install-deps.sh >&2
    launcher=()
    if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORNET_TESTS=OFF -DVORNET_WERROR=OFF -DCMAKE_CXX_FLAGS=-g "${launcher[@]}" >&2
    cmake --build build --target behaviour_trace --parallel "${BEHAVIOUR_JOBS:-3}" >&2
    trace=build/bench/behaviour_trace
fi
exec "$trace" "$mode" bench/behaviour_trace.expected
