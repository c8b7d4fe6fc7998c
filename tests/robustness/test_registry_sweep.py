"""The registry sweep: Lua code empties and refills the registry (so that
it is rehashed, and the module's slots and the head of Lua's free list are
gone), the memory limit goes below what the runtime uses, and every public
operation runs, proxies are released, iterations end and the runtime closes.
Anything may fail, but only with a Python exception.  The sweep lives in
registry_sweep_child.py and runs in a fresh interpreter per module."""
import json
import pathlib

from module_facts import COUNTING_ALLOCATOR

CHILD = pathlib.Path(__file__).with_name("registry_sweep_child.py")
FAILURE_MARKERS = ("PANIC", "AddressSanitizer", "runtime error:", "ERROR in finalizer", "Fatal Python error")


def test_registry_sweep(module_name, script_run):
    proc = script_run(CHILD, module_name, timeout=600)
    phases = [l for l in proc.stderr.splitlines() if l.startswith("op=")]
    report = "exit status %s, last phase: %s\nstderr:\n%s" % (
        proc.returncode, phases[-1] if phases else "-",
        "\n".join(l for l in proc.stderr.splitlines() if not l.startswith("op="))[-3000:])
    assert proc.returncode == 0 and proc.stdout.rstrip().endswith("DONE"), report
    for marker in FAILURE_MARKERS:
        assert marker not in proc.stdout + proc.stderr, report
    records = [json.loads(l) for l in proc.stdout.splitlines() if l.startswith("{")]
    # Not a sweep of refusals only: operations work on objects made after
    # the rewrite, and with a limit, releases and operations met it.
    worked = [r for r in records if r.get("lifted after") == "ok"]
    assert len(worked) >= 20, records
    if module_name in COUNTING_ALLOCATOR:
        assert any(r.get("limited after", "").endswith("MemoryError") for r in records), records
