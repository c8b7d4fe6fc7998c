"""Random hot loops under random memory limits (jit_fuzz_child.py), in fresh
and in long-lived runtimes, from fixed seeds, on every module with the
counting allocator; on LuaJIT with JIT directives and event handlers too.
Every step must give the unlimited result or MemoryError, keep the limit,
a kept table and a working runtime; a crash or hang fails the run with the
step that caused it.

A longer run: KETRO_JIT_FUZZ_STEPS and KETRO_JIT_FUZZ_SEEDS (comma-separated)
change the steps per run and the seeds.
"""
import os
import pathlib

import pytest

from module_facts import COUNTING_ALLOCATOR

CHILD = pathlib.Path(__file__).with_name("jit_fuzz_child.py")
STEPS = int(os.environ.get("KETRO_JIT_FUZZ_STEPS", "1500"))
SEEDS = [int(s) for s in os.environ.get("KETRO_JIT_FUZZ_SEEDS", "1").split(",")]


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("mode", ["fresh", "long"])
def test_jit_fuzz(module_name, script_run, mode, seed):
    if module_name not in COUNTING_ALLOCATOR:
        pytest.skip("no memory limit on %s" % module_name)
    proc = script_run(CHILD, module_name, seed, STEPS, mode, timeout=max(120, STEPS // 10))
    steps = [l for l in proc.stderr.splitlines() if l.startswith("step=")]
    other = [l for l in proc.stderr.splitlines() if not l.startswith("step=") and "VM handler failed" not in l]
    assert proc.returncode == 0 and proc.stdout.startswith("DONE"), (
        "exit status %s at %s (seed %d, %s); stderr:\n%s"
        % (proc.returncode, steps[-1] if steps else "start", seed, mode, "\n".join(other[-30:])))
