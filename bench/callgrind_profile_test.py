#!/usr/bin/env python3
"""Tests of bench/callgrind_profile.py and of its two readers' figures, on a small profile
written by hand as callgrind writes one with --demangle=no (callgrind_profile_test.out).

usage: callgrind_profile_test.py [CXX]

CXX compiles a small driver object whose symbols name the driver's functions (and a
standard-library template it instantiates); without it, or without nm, the tests that need
the object are skipped.

The profile: main -> sim's FramerModel::tick -> VnIsrHandle (x2) -> VnFramerPoll (x2), which
reads a register (x4; tick reads one too), calls std::max (x3) and memcpy.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import callgrind_profile  # noqa: E402
import instr_budget  # noqa: E402

FIXTURE = os.path.join(HERE, "callgrind_profile_test.out")
AREAS = os.path.join(HERE, "..", "scripts", "callgrind_areas.py")
CXX = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("CXX", "c++")

MAIN = "main"
TICK = "_ZN3sim11FramerModel4tickEv"
ISR = "_Z11VnIsrHandleP8VN_BOARD"
POLL = "_Z12VnFramerPollP8VN_BOARD"
READ_REG = "_Z19READ_REGISTER_ULONGPVj"
MODEL_READ = "_ZN3sim11FramerModel4readEj"
STD_MAX = "_ZSt3maxIiERKT_S2_S2_"
MEMCPY = "memcpy"
DRIVER = {ISR, POLL}

# The driver's own: VnIsrHandle 30 + VnFramerPoll 100 (not their inclusive 207 + 177, nor
# std::max's 9 or memcpy's 12 they call); its register accesses: VnFramerPoll's 4 reads,
# inclusive of the model behind them (not tick's read from outside the driver).
TOTAL, DRIVER_OWN, DRIVER_REGISTERS, DRIVER_RUNTIME = 246, 130, 56, 21

SOURCE = r"""
#include <algorithm>
struct VN_BOARD { volatile unsigned int *regs; int level; };
unsigned int READ_REGISTER_ULONG(volatile unsigned int *r);
void VnFramerPoll(VN_BOARD *b) { b->level = std::max(b->level, (int)READ_REGISTER_ULONG(b->regs)); }
void VnIsrHandle(VN_BOARD *b) { VnFramerPoll(b); }
"""


class ProfileTest(unittest.TestCase):
    def setUp(self):
        self.p = callgrind_profile.Profile(FIXTURE)

    def test_own_instructions_by_function(self):
        # names given once as "(N) name" and after as "(N)" are the same function; a
        # function's cost lines sum, inlined-file lines (fi=/fe=) included, call lines not
        self.assertEqual(dict(self.p.own), {MAIN: 5, TICK: 20, ISR: 30, POLL: 100, READ_REG: 20,
                                            MODEL_READ: 50, STD_MAX: 9, MEMCPY: 12})
        self.assertEqual(self.p.total, TOTAL)
        self.assertEqual(sum(self.p.own.values()), TOTAL)

    def test_calls_inclusive_and_counted_by_caller(self):
        cases = [  # callee, caller, inclusive instructions, calls
            (TICK, MAIN, 241, 1), (ISR, TICK, 207, 2), (POLL, ISR, 177, 2), (READ_REG, TICK, 14, 1),
            (READ_REG, POLL, 56, 4), (STD_MAX, POLL, 9, 3), (MEMCPY, POLL, 12, 1), (MODEL_READ, READ_REG, 50, 5)]
        for callee, caller, inclusive, count in cases:
            with self.subTest(callee=callee, caller=caller):
                self.assertEqual(self.p.calls[callee][caller], inclusive)
                self.assertEqual(self.p.counts[callee][caller], count)
        self.assertEqual(sum(len(c) for c in self.p.calls.values()), len(cases))

    def test_files_of_functions(self):
        cases = [(MAIN, "/src/tools/main.cpp"), (MODEL_READ, "/src/sim/framer_model.cpp"),
                 (POLL, "/src/driver/vn_isr.cpp"), (READ_REG, "/src/platform/ndis/ndis.cpp"),
                 (STD_MAX, "/usr/include/c++/12/bits/stl_algobase.h"), (MEMCPY, None)]
        for fn, path in cases:
            with self.subTest(fn=fn):
                self.assertEqual(self.p.file_of[fn], path)

    def test_driver_figures(self):
        self.assertEqual(self.p.driver(DRIVER), DRIVER_OWN)
        self.assertEqual(self.p.driver_registers(DRIVER), DRIVER_REGISTERS)
        self.assertTrue(callgrind_profile.is_register_access(READ_REG))
        self.assertFalse(callgrind_profile.is_register_access(MODEL_READ))


class DriverLibraryTest(unittest.TestCase):
    """The driver's functions from a compiled object's symbols, and both readers' figures."""

    @classmethod
    def setUpClass(cls):
        if shutil.which("nm") is None or shutil.which(CXX) is None:
            raise unittest.SkipTest("nm or %s is not installed" % CXX)
        cls.work = tempfile.mkdtemp(prefix="callgrind_profile_test.")
        src = os.path.join(cls.work, "driver.cpp")
        cls.library = os.path.join(cls.work, "driver.o")
        with open(src, "w") as f:
            f.write(SOURCE)
        subprocess.run([CXX, "-std=c++20", "-O0", "-c", src, "-o", cls.library], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_driver_functions_leave_out_the_standard_library(self):
        out = subprocess.run(["nm", "--defined-only", self.library], check=True, capture_output=True,
                             text=True).stdout
        self.assertIn(STD_MAX, out)  # the object does define the template
        driver = callgrind_profile.driver_functions(self.library)
        self.assertTrue(DRIVER <= driver, driver)
        self.assertNotIn(STD_MAX, driver)
        self.assertNotIn(READ_REG, driver)  # called, not defined

    def test_both_readers_give_the_same_driver_figures(self):
        driver = callgrind_profile.driver_functions(self.library)
        self.assertEqual(instr_budget.figures_of(FIXTURE, driver), (TOTAL, DRIVER_OWN, DRIVER_REGISTERS))
        out = subprocess.run([sys.executable, "-B", AREAS, "/src", self.library, FIXTURE], check=True,
                             capture_output=True, text=True).stdout
        lines = dict(line.split() for line in out.splitlines())
        self.assertEqual(int(lines["total"]), TOTAL)
        self.assertEqual(int(lines["driver"]), DRIVER_OWN)
        self.assertEqual(int(lines["driver_registers"]), DRIVER_REGISTERS)
        # what the driver calls outside the tree stands beside its own, not in it
        self.assertEqual(int(lines["driver_runtime"]), DRIVER_RUNTIME)
        self.assertEqual(int(lines["register_accesses"]), 5)
        self.assertEqual(int(lines["register_instructions"]), 70)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
