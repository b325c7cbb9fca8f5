#!/usr/bin/env python3
"""Holds the instruction counts of bench/instr_runs' stretches to a stored budget.

usage: instr_budget.py INSTR_RUNS DRIVER_LIBRARY COMPILER

Runs the stretches under callgrind (valgrind --tool=callgrind --instr-atstart=no; only the
stretch itself is counted): 2 simulated seconds of the four-line board at full load, and
4 one-second windows with an ISDN call each, less the same windows idle. For each it takes
the whole process's instructions, the driver's own (the functions DRIVER_LIBRARY defines,
by their symbols: a plain Release build has no debug information to name their files)
and those of the register accesses the driver makes (inclusive: the whole road to the
device models and back). Each figure must lie within 5% of the budget taken for
COMPILER ("GNU 12", as CMake names the compiler and its major version); the figures
repeat to 0.01% from run to run. A stretch that did not do its work fails the test.

Ends with status 77 (skipped) when valgrind or nm is missing, or when no budget was
taken for COMPILER; with 1 when a figure is out of its budget or a stretch failed.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

SECONDS = 2
WINDOWS = 4
ALLOWED = 0.05

# Per simulated second at full load (four lines, every B channel busy) and per ISDN call
# set up and cleared: the whole process, the driver's own instructions, the instructions
# of the register accesses it makes.
BUDGETS = {
    "GNU 12": {
        "full": {"total": 36049368, "driver": 5901715, "driver_registers": 7877679},
        "call": {"total": 112090, "driver": 15859, "driver_registers": 6083},
    },
}

SKIP = 77
STD = re.compile(r"^_ZN?K?(St|9__gnu_cxx|NSt|ZNSt)")


def skip(why):
    print("skipped: " + why)
    sys.exit(SKIP)


def driver_symbols(library):
    """The mangled names of the functions the library defines (not the standard library's)."""
    out = subprocess.run(["nm", "--defined-only", library], check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in "TtWw" and not STD.match(parts[2]):
            names.add(parts[2])
    return names


def parse(path, driver):
    """(total, driver's own, driver's register accesses) of a callgrind profile."""
    names = {}
    comp = re.compile(r"^\((\d+)\)(?: (.*))?$")

    def name(text):
        m = comp.match(text)
        if not m:
            return text
        if m.group(2) is not None:
            names[m.group(1)] = m.group(2)
        return names.get(m.group(1), m.group(1))

    total = own = registers = 0
    fn = cfn = None
    in_call = False
    with open(path, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            c = line[0]
            if c.isdigit() or c in "+-*":
                parts = line.split()
                cost = int(parts[1]) if len(parts) > 1 else 0
                if in_call:
                    in_call = False
                    if fn in driver and cfn is not None and ("READ_REGISTER_" in cfn or "WRITE_REGISTER_" in cfn):
                        registers += cost
                elif fn in driver:
                    own += cost
            elif line.startswith("fn="):
                fn = name(line[3:])
            elif line.startswith("cfn="):
                cfn = name(line[4:])
            elif line.startswith("calls="):
                in_call = True
            elif line.startswith("summary:") or line.startswith("totals:"):
                total = int(line.split()[1])
    return total, own, registers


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
    driver = driver_symbols(library)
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
            figures[name] = parse(out, driver)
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
