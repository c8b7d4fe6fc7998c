"""Memory fault injection: every public operation under a limit that is
stepped up a byte at a time from just above what the runtime already holds.

Each refused allocation must come out as MemoryError (LuaMemoryError is one),
never as another exception, an abort or a crash, and with the limit lifted the
runtime must still work, hold its data and let another thread in.  The sweep
itself lives in memory_sweep_child.py and runs in a fresh interpreter per
module; when that interpreter dies, the sweep is run again without the
operation that killed it, so one crash does not hide the rest.
"""
import json
import pathlib
import re

import pytest

from module_facts import COUNTING_ALLOCATOR

CHILD = pathlib.Path(__file__).with_name("memory_sweep_child.py")


# Operations that cannot succeed without new Lua memory: if these never saw a
# refusal, the limit was not in force and the sweep proved nothing.
MUST_BE_REFUSED = {
    "construct", "eval", "execute", "compile", "proxy_call", "table",
    "table_from_recursive", "coroutine_create", "coroutine_resume",
    "python_callback", "python_iter", "many_results",
}

MAX_RERUNS = 12
PROGRESS = re.compile(r"^op=(\S+) step=(\d+) rep=(\d+)$")


def run_sweep(script_run, module_name):
    """Returns ({op: record}, [crash descriptions])."""
    records = {}
    crashes = []
    skip = []
    for _ in range(MAX_RERUNS):
        proc = script_run(CHILD, module_name, json.dumps(skip), timeout=240)
        for line in proc.stdout.splitlines():
            if line.startswith("{"):
                rec = json.loads(line)
                records[rec["op"]] = rec
        if proc.returncode == 0 and proc.stdout.rstrip().endswith("DONE"):
            break
        err_lines = proc.stderr.splitlines()
        progress = [m for m in map(PROGRESS.match, err_lines) if m]
        other = [l for l in err_lines if not PROGRESS.match(l)]
        if not progress:
            crashes.append("exit status %s before any attempt; stderr:\n%s"
                           % (proc.returncode, "\n".join(other[-20:])))
            break
        op, step, rep = progress[-1].groups()
        hung = any(l.startswith("Timeout (") for l in other)
        what = "HANG" if hung else "CRASH"
        crashes.append("%s op=%s step=%s rep=%s: exit status %s; stderr:\n      %s"
                       % (what, op, step, rep, proc.returncode,
                          "\n      ".join(other[:12]) or "(nothing but progress)"))
        records[op] = {"op": op, "steps": "-", "outcome": "%s at step %s" % (what, step),
                       "detail": crashes[-1]}
        skip.append(op)
    else:
        crashes.append("gave up after %d crashed runs" % MAX_RERUNS)
    return records, crashes


def format_column(module_name, records):
    width = max(len(op) for op in records) + 2
    lines = ["%s:" % module_name]
    for op, rec in records.items():
        lines.append("  %-*s steps=%-6s %s" % (width, op, rec.get("steps"), rec["outcome"]))
    return "\n".join(lines)


def test_memory_sweep(lua, module_name, script_run, sweep_table):
    if module_name not in COUNTING_ALLOCATOR:
        with pytest.raises(lua.LuaError):
            lua.LuaRuntime(max_memory=0)
        return
    records, crashes = run_sweep(script_run, module_name)

    sweep_table[module_name] = records
    print(format_column(module_name, records))

    assert records, "the sweep reported nothing"
    problems = list(crashes)
    for op, rec in records.items():
        if rec["outcome"] != "ok" and rec["steps"] != "-":
            problems.append("op=%s: %s\n    %s" % (op, rec["outcome"], rec["detail"].strip()))
    for op in sorted(MUST_BE_REFUSED & records.keys()):
        rec = records[op]
        if rec["outcome"] == "ok" and rec["refused"] == 0:
            problems.append("op=%s: the limit never refused anything" % op)
    assert not problems, "%s\n\n%s" % ("\n".join(problems), format_column(module_name, records))

