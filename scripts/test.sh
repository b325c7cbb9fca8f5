#!/usr/bin/env bash
# Installs what is missing; builds with AddressSanitizer and UndefinedBehaviorSanitizer
# (the test tree, which holds the libFuzzer targets too) and runs every libFuzzer target
# briefly; runs the threaded parts under ThreadSanitizer; checks that a plain Release
# build (g++) builds; runs every test. The sanitizer trees are built by clang, which
# compiles them in half the time g++ takes. Every build here treats warnings as errors
# (VORNET_WERROR). The Release build's instructions are held to their budget under
# callgrind where valgrind is installed. It runs VORNET_BUILD_JOBS jobs at once (default:
# every core): the builds' compilers, the fuzz targets; twice as many ThreadSanitizer
# programs and tests.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${VORNET_BUILD_JOBS:-$(nproc)}
if ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
    echo "test.sh: VORNET_BUILD_JOBS must be a number of jobs, 1 or more, not '$jobs'" >&2
    exit 2
fi
scripts/install-deps.sh
# Each tree is a preset of CMakePresets.json, built in build-<preset>.
build_opts=()
if command -v ccache >/dev/null; then build_opts=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
# lld links the many test programs in a fraction of the time.
if command -v ld.lld >/dev/null; then
    build_opts+=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld
        -DCMAKE_MODULE_LINKER_FLAGS=-fuse-ld=lld)
fi
configure() { cmake --preset "$1" "${build_opts[@]}" >/dev/null; }

# The three trees are configured side by side (each configure keeps one core busy at most).
configure tsan & tsan_configure=$!
configure release & release_configure=$!
configure test
cmake --build build-test -j "$jobs"
# Every target fuzz_targets builds runs, each from its seed corpus in fuzz/corpus/<name>
# (scripts/fuzz.sh fuzzes longer, in a tree instrumented for coverage throughout).
names=$(ninja -C build-test -t query fuzz/fuzz_targets | sed -n 's|^  *fuzz/fuzz_||p')
[ -n "$names" ] || { echo "no fuzz targets found in build-test"; exit 1; }
for name in $names; do
    if [ ! -d fuzz/corpus/"$name" ] || [ -z "$(ls -A fuzz/corpus/"$name")" ]; then
        echo "fuzz_$name has no seed corpus in fuzz/corpus/$name"
        exit 1
    fi
done
# One target a job at a time; each prints what it did when it ends.
fuzz_one() {
    local name=$1 work log
    work=$(mktemp -d)
    log=$(mktemp)
    cp fuzz/corpus/"$name"/* "$work"/
    if ! build-test/fuzz/fuzz_"$name" -max_total_time="${VORNET_FUZZ_SECONDS:-3}" -seed=1 \
        -artifact_prefix=build-test/ "$work" >"$log" 2>&1; then
        tail -n 40 "$log"
        echo "fuzz_$name failed; the input is in build-test/"
        rm -rf "$work" "$log"
        return 1
    fi
    echo "fuzz_$name, ${VORNET_FUZZ_SECONDS:-3} s: $(grep -E '^Done' "$log" || tail -n 1 "$log")"
    rm -rf "$work" "$log"
}
export -f fuzz_one
printf '%s\n' $names | xargs -P "$jobs" -I{} bash -c 'fuzz_one "$1"' _ {}

# The applet's threads, the Win32 layer's handles, waits and hive, and the simulator's
# serving mode under ThreadSanitizer.
wait "$tsan_configure" || { echo "the ThreadSanitizer tree did not configure"; exit 1; }
# The programs the tree's CMake puts in this stage (vornet_add_test's THREADS), one a line:
# "TARGET|PROGRAM|WHAT IT COVERS".
mapfile -t tsan_programs < <(grep -v '^$' build-tsan/thread-tests.txt)
[ "${#tsan_programs[@]}" -gt 0 ] || { echo "no ThreadSanitizer programs listed in build-tsan/thread-tests.txt"; exit 1; }
cmake --build build-tsan --target $(printf '%s\n' "${tsan_programs[@]}" | cut -d'|' -f1) vornet-sim -j "$jobs"
# The programs run side by side (most of their time is spent waiting on threads and
# sockets); each is given as "PROGRAM|WHAT IT COVERS", and its output is shown when it fails.
tsan_run() {
    local program=${1%%|*} what=${1#*|} log
    log=$(mktemp)
    if TSAN_OPTIONS=halt_on_error=1 "$program" --gtest_brief=1 >"$log" 2>&1; then
        echo "ThreadSanitizer: $what: passed"
    else
        cat "$log"
        echo "ThreadSanitizer: $what ($program): FAILED"
        rm -f "$log"
        return 1
    fi
    rm -f "$log"
}
export -f tsan_run
# Most of their time is spent waiting (the modem exchanges' fixed waits): they run while
# the Release build below compiles, and say how they went once it is built.
tsan_log=$(mktemp)
printf '%s\n' "${tsan_programs[@]}" | cut -d'|' -f2- |
    xargs -P "$(( jobs * 2 ))" -d '\n' -I{} bash -c 'tsan_run "$1"' _ {} >"$tsan_log" 2>&1 &
tsan_pid=$!

# A plain Release build (-O3 warns of things -O0 does not) of everything but the tests.
echo "Release build"
wait "$release_configure" || { echo "the Release tree did not configure"; wait "$tsan_pid" || true; cat "$tsan_log"; rm -f "$tsan_log"; exit 1; }
if ! cmake --build build-release -j "$jobs"; then
    wait "$tsan_pid" || true
    cat "$tsan_log"
    rm -f "$tsan_log"
    exit 1
fi
tsan_status=0
wait "$tsan_pid" || tsan_status=$?
cat "$tsan_log"
rm -f "$tsan_log"
[ "$tsan_status" -eq 0 ] || { echo "ThreadSanitizer: FAILED"; exit 1; }
# The driver a user builds keeps no work counts: they are the tests' measure, not its work.
if nm -C build-release/driver/libvornet_driver.a | grep -E ' [BbDdCc] (WorkCounts|PktLookCount)$'; then
    echo "the Release driver keeps work counts (VORNET_WORK_COUNTS is for the trees that measure)"
    exit 1
fi
echo "ThreadSanitizer: vornet-sim --serve until SIGTERM"
scripts/tsan-serve.sh build-tsan/tools/vornet-sim/vornet-sim
# The instruction budget of the driver's stretches under callgrind, on that Release build
# (bench/instr_budget.py; a few seconds). Skipped where valgrind is missing.
mapfile -t instr_args < build-release/bench/instr_budget_args.txt
instr_status=0
if command -v python3 >/dev/null; then python3 bench/instr_budget.py "${instr_args[@]}" || instr_status=$?; else instr_status=77; fi
case $instr_status in
    0) echo "Instruction budget: within it" ;;
    77) echo "Instruction budget: skipped" ;;
    *) echo "Instruction budget: FAILED"; exit 1 ;;
esac

cd build-test
# Twice as many tests as jobs: many wait on sockets, threads and child processes.
exec ctest --output-on-failure -j "$(( jobs * 2 ))" --timeout 300
