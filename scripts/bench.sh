#!/usr/bin/env bash
# Installs what is missing, builds the benchmarks (Release, -g), runs them and prints one
# table of the figures, each measured in this run: instruction counts under callgrind,
# which repeat from run to run (taken when valgrind is installed): per simulated second
# of the four-line board at full load and per ISDN call set-up and clear, each split by
# area of the tree, with the driver's exact counts beside them; then CPU times, which
# swing with the machine's load. A run that did not do its work (a call not up, not
# connected or not cleared; a frame not verified, a send refused, a byte lost or corrupt;
# an unclean halt) gives no figure: its row says why.
# The runs' own output is kept in build-bench/out/.
set -euo pipefail
cd "$(dirname "$0")/.."
# A Release tree of its own, build-bench/, built with -g (callgrind names each function's
# source file; the code is the same without it), without the compiler cache, on
# VORNET_BENCH_JOBS cores (default 3); as many callgrind runs go at once.
jobs=${VORNET_BENCH_JOBS:-3}
if ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
    echo "bench.sh: VORNET_BENCH_JOBS must be a number of jobs, 1 or more, not '$jobs'" >&2
    exit 2
fi
# What is missing is installed once, before the tree is first configured.
[ -f build-bench/build.ninja ] || scripts/install-deps.sh >&2
export CCACHE_DISABLE=1
# It keeps no work counts (VORNET_WORK_COUNTS), as the product's build: the instructions are
# the product's; the tests hold the driver's work counts.
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORNET_TESTS=OFF -DVORNET_WORK_COUNTS=OFF \
    -DVORNET_WERROR=OFF -DCMAKE_CXX_FLAGS=-g >&2
cmake --build build-bench --parallel "$jobs" --target main_job_bench timer_pool_bench instr_runs >&2
bin=build-bench/bench
out=build-bench/out
rm -rf "$out"
mkdir -p "$out"
date -u '+%Y-%m-%d %H:%M UTC' >"$out/date"
"$bin/main_job_bench" --benchmark_format=json >"$out/main.json" 2>"$out/main.log" || true
"$bin/timer_pool_bench" --benchmark_filter='BM_TmrTick/1024' --benchmark_format=json >"$out/timer.json" 2>"$out/timer.log" || true
# Instruction counts: 10 simulated seconds at full load; 10 one-second windows with an
# ISDN call each, less the same windows idle. Only those stretches are instrumented.
seconds=10
windows=10
# The runs go VORNET_BENCH_JOBS at a time; each leaves its exit status in NAME.status.
cg_run() {
    local name=$1 length=$2 status=0
    valgrind --tool=callgrind --instr-atstart=no --demangle=no --callgrind-out-file="$out/cg.$name" \
        "$bin/instr_runs" "$name" "$length" >"$out/$name.out" 2>"$out/cg.$name.log" || status=$?
    echo "$status" >"$out/$name.status"
}
if command -v valgrind >/dev/null 2>&1; then
    export -f cg_run
    export bin out
    printf '%s\n' "full $seconds" "calls $windows" "idle $windows" |
        xargs -P "$jobs" -L 1 bash -c 'cg_run "$1" "$2"' _
    for name in full calls idle; do
        [ "$(cat "$out/$name.status")" = 0 ] || continue
        python3 scripts/callgrind_areas.py "$PWD" build-bench/driver/libvornet_driver.a "$out/cg.$name" \
            >"$out/areas.$name" || rm -f "$out/areas.$name"
    done
fi
python3 - "$out" "$seconds" "$windows" <<'PY'
import json, os, sys
out, seconds, windows = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])

def pairs(path):
    """'key value...' lines as key -> first number."""
    d = {}
    try:
        for line in open(path):
            parts = line.split()
            if len(parts) >= 2:
                try:
                    d[parts[0]] = int(parts[1])
                except ValueError:
                    pass
    except OSError:
        return None
    return d

def why_not(name):
    """Why run `name` gave no figure, or None when it did its work."""
    status = os.path.join(out, name + ".status")
    if not os.path.exists(status):
        return "not taken (no valgrind)"
    if open(status).read().strip() != "0":
        log = [l.strip() for l in open(os.path.join(out, "cg." + name + ".log")) if l.startswith("instr_runs:")]
        return "not taken: " + (log[-1] if log else "the run failed")
    if pairs(os.path.join(out, "areas." + name)) is None:
        return "not taken: no profile"
    return None

print("Measured %s, at %s" % (open(os.path.join(out, "date")).read().strip(),
                              (os.popen("git rev-parse --short HEAD 2>/dev/null").read().strip() or "an unknown commit") +
                              (" with changes" if os.popen("git status --porcelain --untracked-files=no 2>/dev/null").read() else "")))
print()
print("Instructions (callgrind; the same from run to run)")
problem = next((p for p in (why_not(n) for n in ("full", "calls", "idle")) if p), None)
if problem:
    print(problem)
else:
    full, calls, idle = (pairs(os.path.join(out, "areas." + n)) for n in ("full", "calls", "idle"))
    fc, cc, ic = (pairs(os.path.join(out, n + ".out")) for n in ("full", "calls", "idle"))
    if full["total"] > 0 and full["other"] == full["total"]:
        print("not taken (no debug information: no function has a source file)")
        sys.exit(0)
    per_s = lambda d, k: d[k] / seconds
    per_call = lambda k: (calls[k] - idle[k]) / windows
    per_call_n = lambda k: (cc[k] - ic[k]) / windows
    m = lambda v: "{:,.2f} M".format(v / 1e6)
    n = lambda v: "{:,.0f}".format(v)
    def goal(value, limit):
        return "<= %s: %s" % (n(limit) if limit < 1e6 else m(limit), "met" if value <= limit else "NOT met")
    rows = [
        ("driver (its own functions)", m(per_s(full, "driver")), n(per_call("driver")),
         "%s; per call %s" % (goal(per_s(full, "driver"), 3.7e6), goal(per_call("driver"), 8000))),
        ("  beside it: the register accesses it makes", m(per_s(full, "driver_registers")),
         n(per_call("driver_registers")), ""),
        ("  beside it: its other platform calls", m(per_s(full, "driver_platform")), n(per_call("driver_platform")),
         ""),
        ("  beside it: the C and C++ runtime it calls", m(per_s(full, "driver_runtime")),
         n(per_call("driver_runtime")), ""),
        ("device models and far ends (sim/)", m(per_s(full, "models")), n(per_call("models")), ""),
        ("platform stand-ins (platform/)", m(per_s(full, "platform")), n(per_call("platform")), ""),
        ("harness and traffic (tools/, bench/)", m(per_s(full, "harness")), n(per_call("harness")), ""),
        ("outside the tree, no caller in it", m(per_s(full, "other")), n(per_call("other")), ""),
        ("whole process", m(per_s(full, "total")), n(per_call("total")),
         "%s; per call %s" % (goal(per_s(full, "total"), 40e6), goal(per_call("total"), 150000))),
    ]
    road = full["register_instructions"] / max(1, full["register_accesses"])
    head = ("area", "per simulated s, four lines, full load", "per ISDN call set-up and clear", "goal")
    w = [max(len(r[i]) for r in rows + [head]) for i in range(4)]
    print("%-*s  %*s  %*s  %s" % (w[0], head[0], w[1], head[1], w[2], head[2], head[3]))
    for r in rows:
        print("%-*s  %*s  %*s  %s" % (w[0], r[0], w[1], r[1], w[2], r[2], r[3]))
    print("%-*s  %*s  %*s  %s" % (w[0], "instructions per register access", w[1], "%.0f" % road, w[2], "",
                                  goal(road, 60)))
    print()
    print("Exact counts of the same stretches (calls up at full load: %d, frames verified %s per simulated s; "
          "ISDN calls connected %d and cleared %d of %d)"
          % (fc["calls_up"], n(fc["frames_verified"] / seconds), cc["connected"], cc.get("cleared", 0), windows))
    # The driver's own work counts are the tests' (this build keeps none): only these.
    for key, label in (("driver_entries", "driver entries"), ("register_accesses", "register accesses"),
                       ("scheduler_events", "scheduler events")):
        print("%-*s  %*s  %*s" % (w[0], label, w[1], n(per_s(fc, key)), w[2], "%.1f" % per_call_n(key)))

runs = {}
for f in ("main.json", "timer.json"):
    try:
        for b in json.load(open(os.path.join(out, f)))["benchmarks"]:
            runs[b["name"].split("/iterations")[0]] = b
    except (OSError, ValueError, KeyError):
        pass

def figure(name, fmt, *keys):
    b = runs.get(name)
    if b is None:
        return "not taken (the run failed: see %s)" % os.path.join(out, "main.log")
    if b.get("error_occurred"):
        return "not taken: " + b.get("error_message", "the run failed")
    return fmt % tuple(b[k] for k in keys)

print()
print("CPU time (swings with the machine's load)")
rows = [
    ("whole process, four lines, every B channel busy",
     figure("BM_FullLoadFourLines", "%.1f simulated s per CPU s", "sim_s_per_cpu_s")),
    ("one ISDN call set-up and clear, whole process",
     figure("BM_IsdnCallSetupAndClear", "%.0f us CPU", "process_us_per_call")),
    ("timer-pool tick, 1024 entries", figure("BM_TmrTick/1024", "%.0f ns", "cpu_time")),
]
w = max(len(r[0]) for r in rows)
for r in rows:
    print("%-*s  %s" % (w, r[0], r[1]))
PY
