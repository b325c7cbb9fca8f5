#!/usr/bin/env python3
"""Holds the instruction counts of bench/instr_runs' stretches to a stored budget.

usage: instr_budget.py INSTR_RUNS DRIVER_LIBRARY COMPILER

Runs the stretches under callgrind (valgrind --tool=callgrind --instr-atstart=no; only the
stretch itself is counted): 2 simulated seconds of the four-line board at full load, and
4 one-second windows with an ISDN call each, less the same windows idle. For each it takes
the whole process's instructions, the driver's (as bench/callgrind_profile.py means them:
its own functions, those DRIVER_LIBRARY defines, found by their symbols, since a plain
Release build has no debug information to name their files) and those of the register
accesses the driver makes (inclusive: the whole road to the device models and back).
Each figure must lie within 5% of the budget taken for COMPILER ("GNU 12", as CMake names
the compiler and its major version), in a build that keeps no work counts (the plain
Release build: VORNET_WORK_COUNTS off); a Release tree built with the tests keeps them,
at about 0.9% of the driver's instructions at full load, well within the 5%. The figures
repeat to 0.01% from run to run. A stretch that did not do its work fails the test.

Ends with status 77 (skipped) when valgrind or nm is missing, or when no budget was
taken for COMPILER; with 1 when a figure is out of its budget or a stretch failed.
"""
import os
import shutil
import subprocess
import sys
import tempfile

import callgrind_profile

SECONDS = 2
WINDOWS = 4
ALLOWED = 0.05

# Per simulated second at full load (four lines, every B channel busy) and per ISDN call
# set up and cleared: the whole process, the driver's own instructions, the instructions
# of the register accesses it makes.
BUDGETS = {
    "GNU 12": {
        "full": {"total": 35906479, "driver": 5892735, "driver_registers": 7868215},
        "call": {"total": 112037, "driver": 15746, "driver_registers": 6083},
    },
}

SKIP = 77


def skip(why):
    print("skipped: " + why)
    sys.exit(SKIP)


def figures_of(path, driver):
    """(total, driver's own, driver's register accesses) of a callgrind profile."""
    p = callgrind_profile.Profile(path)
    return p.total, p.driver(driver), p.driver_registers(driver)


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    runs, library, compiler = sys.argv[1:]
    if shutil.which("valgrind") is None:
        skip("valgrind is not installed")
    if shutil.which("nm") is None:
        skip("nm is not installed")
    budget = BUDGETS.get(compiler)
    if budget is None:
        skip("no instruction budget taken with %s (only with %s)" % (compiler, ", ".join(sorted(BUDGETS))))
    driver = callgrind_profile.driver_functions(library)
    work = tempfile.mkdtemp(prefix="instr_budget.")
    try:
        procs = {}
        for name, arg in (("full", SECONDS), ("calls", WINDOWS), ("idle", WINDOWS)):
            out = os.path.join(work, "cg." + name)
            procs[name] = (out, subprocess.Popen(
                ["valgrind", "--tool=callgrind", "--instr-atstart=no", "--demangle=no", "--callgrind-out-file=" + out,
                 runs, name, str(arg)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
        figures = {}
        failed = False
        for name, (out, p) in procs.items():
            stdout, stderr = p.communicate()
            if p.returncode != 0:
                why = [l for l in stderr.splitlines() if l.startswith("instr_runs:")]
                print("FAILED: the stretch '%s' did not do its work: %s" % (name, why[-1] if why else stderr[-2000:]))
                failed = True
                continue
            figures[name] = figures_of(out, driver)
        if failed:
            return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    keys = ("total", "driver", "driver_registers")
    measured = {
        "full": {k: figures["full"][i] / SECONDS for i, k in enumerate(keys)},
        "call": {k: (figures["calls"][i] - figures["idle"][i]) / WINDOWS for i, k in enumerate(keys)},
    }
    status = 0
    for what, label in (("full", "per simulated second, four lines at full load"),
                        ("call", "per ISDN call set up and cleared")):
        for k in keys:
            now, held = measured[what][k], budget[what][k]
            ok = held > 0 and abs(now - held) <= held * ALLOWED
            print("%-48s %-17s %12.0f  budget %12.0f  %+6.2f%%  %s" % (
                label, k, now, held, (now - held) * 100.0 / held if held else 0.0, "ok" if ok else "OUT OF BUDGET"))
            if not ok:
                status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
