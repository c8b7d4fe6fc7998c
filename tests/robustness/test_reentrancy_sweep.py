"""Python code that runs half way through an operation, against every public
operation of the runtime and its proxies.

A kit of hostile Python objects (a codec given as the encoding, a str
subclass whose __hash__ changes its dict, an object whose __getattr__ runs,
the attribute filter and the overflow handler, and a finaliser that the
collector runs at every allocation and that reads every tuple and list)
re-enters the same runtime from each point where it runs: it finishes the
operation's coroutines, changes the tables on Lua's stack through
debug.getlocal, rewrites the slots of the C frames there through
debug.setlocal, lowers the memory limit or drops proxies.  No combination may
crash the process or leave the runtime unusable; an operation may only fail
with an ordinary Python exception.  The sweep lives in
reentrancy_sweep_child.py and runs in a fresh interpreter per module; after a
crash it goes on in a new one from the attempt after the one that crashed.
"""
import pathlib

from test_hook_sweep import format_table, run_sweep

CHILD = pathlib.Path(__file__).with_name("reentrancy_sweep_child.py")


def test_reentrancy_sweep(module_name, script_run):
    records, crashes = run_sweep(script_run, module_name, child=CHILD, timeout=300)
    assert records, "the sweep reported nothing"
    problems = list(crashes)
    for key, rec in records.items():
        problems.extend("%s: %s" % (key, p.strip()) for p in rec["problems"]
                        if not p.startswith(("CRASH", "HANG")))
    # Each piece of the kit and each attack must have run somewhere, or the
    # sweep proved nothing about it.
    for part in (0, 1):
        seen = {}
        for rec in records.values():
            name = rec["hook"].split("+")[part]
            seen[name] = seen.get(name, 0) + rec["events"]
        problems.extend("%s never ran" % name for name, events in seen.items() if not events)
    assert not problems, "%s\n\n%s" % ("\n".join(problems), format_table(module_name, records))
