"""Lua debug hooks, the way to put a time limit on Lua code, against every
public operation.

Each operation of the memory sweep (and a few more) runs under hooks set from
Lua: call, return, line and count hooks that only watch and must not change
any result; hooks that call the module's own C functions from the frame they
see, or overwrite that frame's stack slots; and a hook that raises 'timeout'
from the N-th event on, for every N until the operation finishes first.  No
hook may crash the process; an operation may only fail with a Python
exception (LuaError for the timeout); and with the hook removed the runtime
must still work, hold its data and let another thread in.  The sweep lives in
hook_sweep_child.py and runs in a fresh interpreter per module, the modules
side by side; when an interpreter dies, the sweep goes on in a new one from
the pair after the one that killed it, so one crash does not hide the rest.
"""
import concurrent.futures
import json
import os
import pathlib
import re

CHILD = pathlib.Path(__file__).with_name("hook_sweep_child.py")

# Every operation can crash under every attacking hook; past this many crashed
# runs the module is reported as it stands.
MAX_RERUNS = 150
PROGRESS = re.compile(r"^op=(\S+) hook=(\S+) step=(\S+) phase=(\S+)$")
CRASH_MARKS = ("PANIC", "Segmentation", "AddressSanitizer", "runtime error:")
HOOKS_THAT_RAISE = {"timeout"}
SELECTED = re.compile(r"^test_hook_sweep\[(\w+)\]$")

_sweeps = {}


def run_sweep(script_run, module_name, child=CHILD, timeout=900):
    """Returns ({"op/hook": record}, [crash descriptions]).  Any child that
    reports in the format of hook_sweep_child.py can be run this way."""
    records = {}
    crashes = []
    for _ in range(MAX_RERUNS):
        proc = script_run(child, module_name, json.dumps(sorted(records)), timeout=timeout)
        for line in proc.stdout.splitlines():
            if line.startswith("{"):
                rec = json.loads(line)
                records["%s/%s" % (rec["op"], rec["hook"])] = rec
        err_lines = proc.stderr.splitlines()
        progress = [m for m in map(PROGRESS.match, err_lines) if m]
        other = [l for l in err_lines if not PROGRESS.match(l)]
        marks = [m for m in CRASH_MARKS if m in proc.stdout or m in proc.stderr]
        if proc.returncode == 0 and proc.stdout.rstrip().endswith("DONE") and not marks:
            break
        if not progress:
            crashes.append("exit status %s before any attempt; stderr:\n%s"
                           % (proc.returncode, "\n".join(other[-20:])))
            break
        op, hook, step, phase = progress[-1].groups()
        hung = any(l.startswith("Timeout (") for l in other)
        what = "HANG" if hung else "CRASH"
        crashes.append("%s op=%s hook=%s step=%s phase=%s: exit status %s; stderr:\n      %s"
                       % (what, op, hook, step, phase, proc.returncode,
                          "\n      ".join([l for l in other if l.strip()][:10])
                          or "(nothing but progress)"))
        key = "%s/%s" % (op, hook)
        if key in records:
            # Recorded already: what the pair left behind took the process down.
            records[key]["problems"].append(crashes[-1])
            records[key]["outcome"] = "%s in %s" % (what, phase)
            continue
        records[key] = {"op": op, "hook": hook, "events": 0, "problems": [crashes[-1]],
                        "outcome": "%s at step %s (%s)" % (what, step, phase)}
    else:
        crashes.append("gave up after %d crashed runs" % MAX_RERUNS)
    return records, crashes


def sweep_of(request, script_run, module_name):
    """The sweep of one module.  The first call runs the sweeps of all
    modules this session tests, side by side in their own interpreters, and
    waits for all of them: pytest orders the session by module, so a sweep
    left running would share this interpreter with unrelated tests (the leak
    tests count its memory blocks)."""
    if module_name not in _sweeps:
        wanted = [m.group(1) for m in (SELECTED.match(item.name) for item in request.session.items) if m]
        wanted = [name for name in wanted if name not in _sweeps] or [module_name]
        if module_name not in wanted:
            wanted.append(module_name)
        workers = max(1, min(len(wanted), len(os.sched_getaffinity(0))))
        with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
            futures = {name: pool.submit(run_sweep, script_run, name) for name in wanted}
        _sweeps.update((name, f.result()) for name, f in futures.items())
    return _sweeps[module_name]


def format_table(module_name, records):
    hooks = []
    for rec in records.values():
        if rec["hook"] not in hooks:
            hooks.append(rec["hook"])
    ops = []
    for rec in records.values():
        if rec["op"] not in ops:
            ops.append(rec["op"])
    width = max(len(op) for op in ops) + 2
    lines = ["%s:" % module_name, " " * width + "".join("%-14s" % h[:13] for h in hooks)]
    for op in ops:
        cells = []
        for h in hooks:
            rec = records.get("%s/%s" % (op, h))
            cells.append("-" if rec is None else rec["outcome"].replace("raised ", "raised:")[:13])
        lines.append("%-*s" % (width, op) + "".join("%-14s" % c for c in cells))
    return "\n".join(lines)


def test_hook_sweep(request, module_name, script_run):
    records, crashes = sweep_of(request, script_run, module_name)
    print(format_table(module_name, records))

    assert records, "the sweep reported nothing"
    problems = list(crashes)
    for key, rec in records.items():
        if rec["outcome"] == "cap":
            problems.append("%s: the timeout never came after the operation's last event; "
                            "the steps stop too early" % key)
        problems.extend("%s: %s" % (key, p.strip()) for p in rec["problems"]
                        if not p.startswith(("CRASH", "HANG")))
    # A hook that never saw an event, or never found a C function of the
    # module to attack, proved nothing.
    by_hook = {}
    for rec in records.values():
        by_hook.setdefault(rec["hook"], []).append(rec)
    for hook, recs in by_hook.items():
        if sum(r["events"] for r in recs) == 0 and not any("CRASH" in r["outcome"] for r in recs):
            problems.append("hook %s: no event in the whole sweep" % hook)
    for hook in HOOKS_THAT_RAISE & by_hook.keys():
        if not any(r.get("raised") for r in by_hook[hook]):
            problems.append("hook %s: no operation ever failed under it" % hook)
    assert not problems, "%s\n\n%s" % ("\n".join(problems), format_table(module_name, records))
