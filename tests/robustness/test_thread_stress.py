"""Several Python threads on one runtime at once.

Calls, table reads and writes, iteration, coroutine resumption, callbacks that
re-enter the runtime, and proxies made on one thread and dropped on another,
all for a few seconds.  Every result is checked; a watchdog turns a deadlock
into a failure with the stacks of all threads; afterwards, with everything
dropped and both collectors run, the registry must hold exactly the
references it held before.  Runs in a fresh interpreter per module.
"""
import ast

DURATION = 3.0

STRESS = r'''
import faulthandler
import gc
import importlib
import os
import queue
import random
import sys
import threading
import time
import traceback

# Last resort: if even the join below is stuck, dump every stack and leave.
faulthandler.dump_traceback_later(DURATION + 60, exit=True)

lua = importlib.import_module("ketro." + MODULE)
rt = lua.LuaRuntime()

# Registry slots under integer keys that hold a value: one per live proxy (and
# the few the runtime keeps for itself).  Released slots hold the number of
# the next free slot, so they are not counted.
live_refs = rt.eval("""
    function()
        local n = 0
        for k, v in pairs(debug.getregistry()) do
            if type(k) == 'number' and type(v) ~= 'number' then n = n + 1 end
        end
        return n
    end""")
# Userdata for Python objects still reachable from Lua.
wrapped = rt.eval("""
    function()
        local n = 0
        for _ in pairs(debug.getregistry().KETRO_PYTHON_REFERENCES_TABLE) do n = n + 1 end
        return n
    end""")

rt.execute("shared = {} for i = 1, 50 do shared[i] = i * 2 end")
add = rt.eval("function(a, b) return a + b, tostring(a) end")
gen = rt.eval("function(n) for i = 1, n do coroutine.yield(i, {i}) end return 'done' end")
reenter = rt.eval("function(cb, x) local r = cb(x) return r + 1 end")
make = rt.eval("function(i) return {i, tostring(i)} end")
shared = rt.eval("shared")
SHARED = [(i, i * 2) for i in range(1, 51)]


def settle():
    for _ in range(3):
        gc.collect()
        rt.gccollect()
        rt.eval("1")  # the lock holder releases references queued meanwhile


settle()
base_refs = live_refs()
base_wrapped = wrapped()

stop_at = time.monotonic() + DURATION
errors = []
counts = {}
handoff = queue.Queue(maxsize=64)


def worker(name):
    def deco(fn):
        def run():
            n = 0
            try:
                while time.monotonic() < stop_at:
                    fn(n)
                    n += 1
            except BaseException:
                errors.append("%s after %d rounds:\n%s" % (name, n, traceback.format_exc()))
            finally:
                counts[name] = n
        run.__name__ = name
        WORKERS.append(threading.Thread(target=run, name=name, daemon=True))
        return fn
    return deco


WORKERS = []


@worker("call")
def _(n):
    a, b = random.randrange(10**6), random.randrange(10**6)
    assert add(a, b) == (a + b, str(a))


@worker("table")
def _(n):
    t = rt.table(n, str(n), k=n)
    t[3] = "x" * (n % 7)
    assert (t[1], t[2], t["k"], t[3]) == (n, str(n), n, "x" * (n % 7))
    del t["k"]
    assert t["k"] is None and len(t) == 3
    g = rt.globals()
    g["mine"] = t
    assert g["mine"][1] == n
    assert shared[n % 50 + 1] == (n % 50 + 1) * 2


@worker("iterate")
def _(n):
    assert sorted(shared.items()) == SHARED
    assert list(rt.eval("{1, {2}, 3}").values())[2] == 3


@worker("coroutine")
def _(n):
    co = gen.coroutine(4)
    got = []
    for item in co:
        got.append(item)
    assert [x[0] for x in got[:4]] == [1, 2, 3, 4] and got[4] == "done", got
    assert [x[1][1] for x in got[:4]] == [1, 2, 3, 4]


def callback(x):
    # Lua called us; the runtime is used again from inside that call.
    return rt.eval("... * 2", x)


@worker("reenter")
def _(n):
    assert reenter(callback, n) == n * 2 + 1


@worker("produce")
def _(n):
    try:
        handoff.put((n, make(n)), timeout=0.05)
    except queue.Full:
        pass


@worker("consume")
def _(n):
    try:
        i, t = handoff.get(timeout=0.05)
    except queue.Empty:
        return
    assert (t[1], t[2]) == (i, str(i))
    del t  # the proxy dies on this thread, not the one that made it


for t in WORKERS:
    t.start()
deadline = time.monotonic() + DURATION + 30
for t in WORKERS:
    t.join(max(0.1, deadline - time.monotonic()))
stuck = [t.name for t in WORKERS if t.is_alive()]
if stuck:
    print("DEADLOCK: threads still running: %s" % stuck, flush=True)
    faulthandler.dump_traceback(all_threads=True)
    os._exit(2)

while not handoff.empty():
    handoff.get()
for e in errors:
    print("ERROR " + e.replace("\n", "\n    "))
print("COUNTS %r" % sorted(counts.items()))

WORKERS.clear()
settle()
print("REFS %d %d" % (base_refs, live_refs()))
print("WRAPPED %d %d" % (base_wrapped, wrapped()))
print("DONE")
'''


def test_threads_share_one_runtime(module_name, subprocess_run):
    code = "MODULE = %r\nDURATION = %r\n%s" % (module_name, DURATION, STRESS)
    proc = subprocess_run(code, timeout=DURATION + 120)
    report = "exit status %s\nstdout:\n%s\nstderr:\n%s" % (
        proc.returncode, proc.stdout, proc.stderr[-6000:])
    assert proc.returncode == 0, report
    lines = proc.stdout.splitlines()
    assert lines[-1] == "DONE", report
    assert not [l for l in lines if l.startswith("ERROR")], report

    counts = dict(ast.literal_eval(next(l for l in lines if l.startswith("COUNTS "))[7:]))
    # Every thread got the runtime many times over: no thread was starved.
    assert set(counts) == {"call", "table", "iterate", "coroutine", "reenter",
                           "produce", "consume"}, report
    assert all(n >= 20 for n in counts.values()), counts

    # Everything the threads made is gone again.
    refs = next(l for l in lines if l.startswith("REFS ")).split()
    assert int(refs[2]) == int(refs[1]), "registry references before/after: %s\n%s" % (refs[1:], report)
    wrapped = next(l for l in lines if l.startswith("WRAPPED ")).split()
    assert int(wrapped[2]) == int(wrapped[1]), "wrapped objects before/after: %s\n%s" % (wrapped[1:], report)
