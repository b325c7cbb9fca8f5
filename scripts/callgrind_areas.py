#!/usr/bin/env python3
"""Instructions of a callgrind profile by area of the source tree.

usage: callgrind_areas.py SOURCE_ROOT callgrind.out [--top N]

Prints one line per area "AREA INSTRUCTIONS" (areas: driver, models, platform, harness,
other, total). A function counts where its own file lies; a lambda the standard library
wraps (std::function's invoker, whose file is a standard header) counts where the
function that defines it lies; other code outside the tree (the C and C++ runtime,
templates of the standard library) counts for the functions that call it, shared in
proportion to what each call cost.

Then what the driver causes beside its own instructions, and the register road:
  driver_registers N     instructions of the register accesses the driver makes
                         (inclusive: window decode, device models and back)
  driver_platform N      instructions of the other platform calls it makes (spin locks,
                         timers, IRQL), not counting its upcalls
  driver_upcalls N       instructions of its upcalls (receive indications, send
                         completions, status indications): the owner's work behind them
  register_accesses N    calls of READ_REGISTER_* / WRITE_REGISTER_*, from anywhere
  register_instructions N  their inclusive instructions
"""
import collections
import os
import re
import sys

AREAS = (("driver/", "driver"), ("sim/", "models"), ("platform/", "platform"),
         ("tools/", "harness"), ("bench/", "harness"))


def area_of(root, path, cache={}):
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
        # generated sources in a build folder belong to the harness (default_config.cpp)
        if rel.startswith("build") and "/tools/" in rel:
            a = "harness"
    cache[path] = a
    return a


def parse(path):
    names = {"fl": {}, "fn": {}}
    own = collections.Counter()          # fn -> self instructions
    calls = collections.defaultdict(collections.Counter)  # callee -> caller -> inclusive
    counts = collections.defaultdict(collections.Counter)  # callee -> caller -> number of calls
    file_of = {}
    cur_fl = cur_fn = None
    cfn = None
    pending_call = False
    pending_count = 0
    comp = re.compile(r"^\((\d+)\)(?: (.*))?$")

    def name(kind, text):
        m = comp.match(text)
        if not m:
            return text
        key, val = m.group(1), m.group(2)
        table = names[kind]
        if val is not None:
            table[key] = val
        return table.get(key, key)

    with open(path, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            c = line[0]
            if c.isdigit() or c in "+-*":
                parts = line.split()
                cost = int(parts[1]) if len(parts) > 1 else 0
                if pending_call:
                    calls[cfn][cur_fn] += cost
                    counts[cfn][cur_fn] += pending_count
                    pending_call = False
                else:
                    own[cur_fn] += cost
                continue
            key, _, val = line.partition("=")
            if key == "fl":
                cur_fl = name("fl", val)
            elif key in ("fi", "fe"):
                name("fl", val)
            elif key == "fn":
                cur_fn = name("fn", val)
                file_of.setdefault(cur_fn, cur_fl)
            elif key in ("cfi", "cfl"):
                name("fl", val)
            elif key == "cfn":
                cfn = name("fn", val)
            elif key == "calls":
                pending_call = True
                pending_count = int(val.split()[0])
    return own, calls, counts, file_of


NAMESPACES = (("sim::", "models"), ("plat::", "platform"), ("rig::", "harness"))


def lambda_area(fn, in_tree):
    """The area of the function that defines a lambda fn wraps, or None."""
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
    root = os.path.normpath(os.path.abspath(sys.argv[1]))
    own, calls, counts, file_of = parse(sys.argv[2])
    top = int(sys.argv[4]) if len(sys.argv) > 4 and sys.argv[3] == "--top" else 0
    totals = collections.Counter()
    every = set(own) | set(calls) | {c for callers in calls.values() for c in callers}
    area = {fn: area_of(root, file_of.get(fn) or "?") for fn in every}
    in_tree = {fn: a for fn, a in area.items() if a}
    for fn in every:
        if not area[fn]:
            area[fn] = lambda_area(fn, in_tree)
    pending = collections.Counter()
    for fn, n in own.items():
        if area[fn]:
            totals[area[fn]] += n
        else:
            pending[fn] += n
    # outside code: its cost to its callers, by what each call cost, until it reaches the tree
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
                if a:
                    totals[a] += share
                else:
                    nxt[c] += share
        pending = nxt
    totals["other"] += sum(pending.values())
    totals["total"] = sum(own.values())
    for a in ("driver", "models", "platform", "harness", "other", "total"):
        print("%s %d" % (a, round(totals[a])))
    # what the driver's calls out of it cost, and the register road
    register = lambda fn: fn.startswith(("READ_REGISTER_", "WRITE_REGISTER_"))
    upcall = lambda fn: fn.startswith(("NdisMWanIndicate", "NdisMWanSendComplete", "NdisMIndicateStatus",
                                       "NdisMSendComplete", "NdisMQueryInformationComplete",
                                       "NdisMSetInformationComplete", "NdisMTapiIndicate"))
    driver_registers = driver_platform = driver_upcalls = accesses = road = 0
    for callee, callers in calls.items():
        for caller, w in callers.items():
            if register(callee):
                road += w
                accesses += counts[callee][caller]
            if area.get(caller) == "driver" and area.get(callee) in ("platform", "models"):
                if register(callee):
                    driver_registers += w
                elif upcall(callee):
                    driver_upcalls += w
                else:
                    driver_platform += w
    print("driver_registers %d" % driver_registers)
    print("driver_platform %d" % driver_platform)
    print("driver_upcalls %d" % driver_upcalls)
    print("register_accesses %d" % accesses)
    print("register_instructions %d" % road)
    if top:
        for fn, n in own.most_common(top):
            print("top %d %s %s" % (n, area[fn] or "outside", fn[:110]))


main()
