"""Every public operation of the runtime and of every proxy class, called
from one thread while another thread keeps the same Lua state moving:
resuming a coroutine whose stack grows and shrinks, calling back into
Python, collecting.  Each operation must hold the runtime lock while it
touches the Lua state, or touch none at all; one that does not meets a state
in mid-change.  The sweep lives in concurrent_sweep_child.py (which also
checks that no attribute of those classes escapes it) and runs in a fresh
interpreter per module, with a fixed seed for the order of the operations
(KETRO_SWEEP_SEED chooses another).
"""
import ast
import os
import pathlib

CHILD = pathlib.Path(__file__).with_name("concurrent_sweep_child.py")
SEED = int(os.environ.get("KETRO_SWEEP_SEED", "19"))
SECONDS = 2.0
CRASH_MARKS = ("PANIC", "AddressSanitizer", "runtime error:", "Timeout (")


def test_concurrent_sweep(script_run, module_name):
    proc = script_run(CHILD, module_name, SEED, SECONDS, timeout=SECONDS + 180)
    report = "seed %d, exit status %s\nstdout:\n%s\nstderr:\n%s" % (
        SEED, proc.returncode, proc.stdout, proc.stderr[-6000:])
    assert proc.returncode == 0, report
    assert not [m for m in CRASH_MARKS if m in proc.stdout + proc.stderr], report
    lines = proc.stdout.splitlines()
    assert lines and lines[-1] == "DONE", report
    assert not [l for l in lines if l.startswith(("UNCOVERED", "ERROR"))], report
    counts = ast.literal_eval(next(l for l in lines if l.startswith("COUNTS "))[7:])
    # Every operation ran, and the other thread kept the state moving.
    assert counts["swept"] == counts["operations"], report
    assert counts["mutator rounds"] >= 10, report
