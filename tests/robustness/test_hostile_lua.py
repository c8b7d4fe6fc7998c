"""Random hostile Lua programs (hostile_lua_child.py) on every module, with
the JIT on: finalisers that fail, hooks, coroutines, registry entries
replaced, Python callbacks, from fixed seeds, in a fresh interpreter.  A
crash, hang, sanitizer report or SystemError fails the run with the step
that caused it.

A longer run: KETRO_HOSTILE_STEPS and KETRO_HOSTILE_SEEDS (comma-separated)
change the steps per run and the seeds.
"""
import os
import pathlib

import pytest

CHILD = pathlib.Path(__file__).with_name("hostile_lua_child.py")
STEPS = int(os.environ.get("KETRO_HOSTILE_STEPS", "400"))
SEEDS = [int(s) for s in os.environ.get("KETRO_HOSTILE_SEEDS", "1").split(",")]
FAILURE_MARKERS = ("AddressSanitizer", "runtime error:", "PANIC")


@pytest.mark.parametrize("seed", SEEDS)
def test_hostile_lua(module_name, script_run, seed):
    proc = script_run(CHILD, module_name, seed, STEPS, timeout=max(120, STEPS))
    steps = [l for l in proc.stderr.splitlines() if l.startswith("step=")]
    other = [l for l in proc.stderr.splitlines() if not l.startswith("step=")]
    marks = [m for m in FAILURE_MARKERS if m in proc.stdout + proc.stderr]
    assert proc.returncode == 0 and proc.stdout.startswith("DONE") and not marks, (
        "exit status %s at %s (seed %d); stderr:\n%s"
        % (proc.returncode, steps[-1] if steps else "start", seed, "\n".join(other[-40:])))
