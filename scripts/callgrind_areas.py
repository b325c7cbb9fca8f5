#!/usr/bin/env python3
"""Instructions of a callgrind profile by area of the source tree.

usage: callgrind_areas.py SOURCE_ROOT DRIVER_LIBRARY callgrind.out [--top N]

The profile is one callgrind wrote with --demangle=no, of a build with debug information.
Prints one line per area "AREA INSTRUCTIONS" (areas: driver, models, platform, harness,
other, total). The driver's are its own instructions, as bench/callgrind_profile.py means
them (the functions DRIVER_LIBRARY defines), the same figure bench/instr_budget.py holds.
Any other function counts where its file lies; a lambda the standard library wraps
(std::function's invoker, whose file is a standard header) counts where the function
that defines it lies; other code outside the tree (the C and C++ runtime, templates of
the standard library) counts for the functions that call it, shared in proportion to what
each call cost, except the driver's share, which stands beside it.

Then what the driver causes beside its own instructions, and the register road:
  driver_registers N     instructions of the register accesses the driver makes
                         (inclusive: window decode, device models and back)
  driver_platform N      instructions of the other platform calls it makes (spin locks,
                         timers, IRQL), not counting its upcalls
  driver_upcalls N       instructions of its upcalls (receive indications, send
                         completions, status indications): the owner's work behind them
  driver_runtime N       its share of the code outside the tree it calls (the C and C++
                         runtime, the standard library's templates)
  register_accesses N    calls of READ_REGISTER_* / WRITE_REGISTER_*, from anywhere
  register_instructions N  their inclusive instructions
"""
import collections
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))
import callgrind_profile  # noqa: E402

AREAS = (("sim/", "models"), ("platform/", "platform"), ("tools/", "harness"), ("bench/", "harness"))
UPCALLS = ("NdisMWanIndicate", "NdisMWanSendComplete", "NdisMIndicateStatus", "NdisMSendComplete",
           "NdisMQueryInformationComplete", "NdisMSetInformationComplete", "NdisMTapiIndicate")


def area_of(root, path, cache={}):
    """The area of a source file; None outside the tree (and in driver/, whose functions
    are the driver's by its library's symbols, not by their file)."""
    if path is None:
        return None
    if path in cache:
        return cache[path]
    p = os.path.normpath(path)
    a = None
    if p.startswith(root + os.sep):
        rel = p[len(root) + 1:]
        a = "other"
        for prefix, name in AREAS:
            if rel.startswith(prefix):
                a = name
                break
        if rel.startswith("driver/"):
            a = None
        # generated sources in a build folder belong to the harness (default_config.cpp)
        if rel.startswith("build") and "/tools/" in rel:
            a = "harness"
    cache[path] = a
    return a


NAMESPACES = (("sim::", "models"), ("plat::", "platform"), ("rig::", "harness"))


def lambda_area(fn, in_tree):
    """The area of the function that defines a lambda fn wraps, or None (readable names)."""
    cut = fn.find("::{lambda")
    if cut < 0:
        return None
    head = fn[:cut]
    # the enclosing function's name is the longest tail of head that is a known function
    for i in range(len(head)):
        if i == 0 or head[i - 1] in " <,(":
            tail = head[i:]
            if tail in in_tree:
                return in_tree[tail]
            for prefix, name in NAMESPACES:
                if tail.startswith(prefix):
                    return name
    return None


def main():
    if len(sys.argv) not in (4, 6) or (len(sys.argv) == 6 and sys.argv[4] != "--top"):
        print(__doc__)
        return 2
    root = os.path.normpath(os.path.abspath(sys.argv[1]))
    driver = callgrind_profile.driver_functions(sys.argv[2])
    prof = callgrind_profile.Profile(sys.argv[3])
    top = int(sys.argv[5]) if len(sys.argv) == 6 else 0
    own, calls, counts = prof.own, prof.calls, prof.counts
    every = set(own) | set(calls) | {c for callers in calls.values() for c in callers}
    readable = callgrind_profile.demangle(every)
    area = {fn: "driver" if fn in driver else area_of(root, prof.file_of.get(fn)) for fn in every}
    in_tree = {readable[fn]: a for fn, a in area.items() if a}
    for fn in every:
        if not area[fn]:
            area[fn] = lambda_area(readable[fn], in_tree)
    totals = collections.Counter()
    pending = collections.Counter()
    for fn, n in own.items():
        if area[fn]:
            totals[area[fn]] += n
        else:
            pending[fn] += n
    # outside code: its cost to its callers, by what each call cost, until it reaches the
    # tree; what reaches the driver stands beside it
    for _ in range(60):
        if not pending:
            break
        nxt = collections.Counter()
        for fn, n in pending.items():
            callers = {c: w for c, w in calls.get(fn, {}).items() if c != fn and w > 0}
            weight = sum(callers.values())
            if not weight:
                totals["other"] += n
                continue
            for c, w in callers.items():
                share = n * w / weight
                a = area.get(c)
                if a == "driver":
                    totals["driver_runtime"] += share
                elif a:
                    totals[a] += share
                else:
                    nxt[c] += share
        pending = nxt
    totals["other"] += sum(pending.values())
    totals["total"] = prof.total
    for a in ("driver", "models", "platform", "harness", "other", "total"):
        print("%s %d" % (a, round(totals[a])))
    # what the driver's calls out of it cost, and the register road
    upcall = lambda fn: any(u in fn for u in UPCALLS)
    driver_platform = driver_upcalls = accesses = road = 0
    for callee, callers in calls.items():
        for caller, w in callers.items():
            if callgrind_profile.is_register_access(callee):
                road += w
                accesses += counts[callee][caller]
            elif area.get(caller) == "driver" and area.get(callee) in ("platform", "models"):
                if upcall(callee):
                    driver_upcalls += w
                else:
                    driver_platform += w
    print("driver_registers %d" % prof.driver_registers(driver))
    print("driver_platform %d" % driver_platform)
    print("driver_upcalls %d" % driver_upcalls)
    print("driver_runtime %d" % round(totals["driver_runtime"]))
    print("register_accesses %d" % accesses)
    print("register_instructions %d" % road)
    if top:
        for fn, n in own.most_common(top):
            print("top %d %s %s" % (n, area[fn] or "outside", readable[fn][:110]))
    return 0


sys.exit(main())
