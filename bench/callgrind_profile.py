"""A callgrind profile of the tree's programs, and the driver's instructions in it.

The one meaning of "the driver's instructions", which bench/instr_budget.py holds to its
budget and scripts/callgrind_areas.py prints in the bench's table: the instructions of the
functions the driver's library defines (its own code, named by the library's symbols, so
a build without debug information names them as well as one with it), without the
standard library's templates the driver instantiates. What the driver calls stands beside
them, never in them: the register accesses it makes (READ_REGISTER_* / WRITE_REGISTER_*,
inclusive: the whole road to the device models and back), its other platform calls, its
upcalls, and the C and C++ runtime and standard-library code it calls.

Profiles are read as callgrind writes them with --demangle=no (names as the symbols have
them); demangle() gives the readable names.
"""
import collections
import re
import subprocess

# Mangled names of the standard library's code (std::, __gnu_cxx::).
STD = re.compile(r"^_ZN?K?(St|9__gnu_cxx|NSt|ZNSt)")
REGISTER = ("READ_REGISTER_", "WRITE_REGISTER_")


def is_register_access(fn):
    return fn is not None and any(r in fn for r in REGISTER)


def driver_functions(library):
    """The symbols of the functions the driver's library defines, but the standard library's."""
    out = subprocess.run(["nm", "--defined-only", library], check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in "TtWw" and not STD.match(parts[2]):
            names.add(parts[2])
    return names


class Profile:
    """own: function -> its own instructions; calls: callee -> caller -> inclusive
    instructions of the calls; counts: callee -> caller -> number of calls; file_of:
    function -> its source file (None without debug information); total: every instruction."""

    def __init__(self, path):
        self.own = collections.Counter()
        self.calls = collections.defaultdict(collections.Counter)
        self.counts = collections.defaultdict(collections.Counter)
        self.file_of = {}
        self.total = None
        names = {"fl": {}, "fn": {}}
        comp = re.compile(r"^\((\d+)\)(?: (.*))?$")

        def name(kind, text):
            m = comp.match(text)
            if not m:
                return text
            key, val = m.group(1), m.group(2)
            if val is not None:
                names[kind][key] = val
            return names[kind].get(key, key)

        fl = fn = cfn = None
        pending_call = False
        pending_count = 0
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
                        self.calls[cfn][fn] += cost
                        self.counts[cfn][fn] += pending_count
                        pending_call = False
                    else:
                        self.own[fn] += cost
                    continue
                key, _, val = line.partition("=")
                if key == "fl":
                    fl = name("fl", val)
                elif key in ("fi", "fe", "cfi", "cfl"):
                    name("fl", val)
                elif key == "fn":
                    fn = name("fn", val)
                    self.file_of.setdefault(fn, None if fl == "???" else fl)
                elif key == "cfn":
                    cfn = name("fn", val)
                elif key == "calls":
                    pending_call = True
                    pending_count = int(val.split()[0])
                elif line.startswith(("summary:", "totals:")):
                    self.total = int(line.split()[1])
        if self.total is None:
            self.total = sum(self.own.values())

    def driver(self, driver):
        """The driver's own instructions (the functions in `driver`, as driver_functions gives them)."""
        return sum(n for fn, n in self.own.items() if fn in driver)

    def driver_registers(self, driver):
        """The inclusive instructions of the register accesses the driver's functions make."""
        return sum(w for callee, callers in self.calls.items() if is_register_access(callee)
                   for caller, w in callers.items() if caller in driver)


def demangle(names):
    """Readable names of mangled ones (unchanged where c++filt is missing)."""
    names = list(names)
    try:
        out = subprocess.run(["c++filt"], input="\n".join(names), check=True, capture_output=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return dict(zip(names, names))
    readable = out.split("\n")
    return dict(zip(names, readable[:len(names)])) if len(readable) >= len(names) else dict(zip(names, names))
