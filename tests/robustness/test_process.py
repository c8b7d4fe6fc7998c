"""The process around the runtimes: the interpreter's exit while daemon
threads run Lua, nesting across modules on one thread's stack, and
os.fork() while another thread holds a runtime.  Each case runs in
a fresh interpreter, since the faults take the process down or hang it."""
import os
import subprocess
import sys
import textwrap
import time

import pytest

from module_facts import modules_under_test

MODULE_NAMES = modules_under_test()

# ---------------------------------------------------------------- exit

# Daemon threads stay in Lua code across the interpreter's exit, and come
# back into Python after it tore its thread states down: by a callback, by
# the finalisers of wrapped objects, or by returning.  The exit is held up
# in the final flush of C's stdout (Lua's io.write left a byte in the
# buffer, and the pipe is full until the parent reads), so that every thread
# comes back while the process still runs.
EXIT_CHILD = r'''
import fcntl, os, sys, threading
import ketro.%(module)s as lua

ready = threading.Semaphore(0)
SPIN = "local t = os.clock() + 0.2 while os.clock() < t do end"

def calls():
    rt = lua.LuaRuntime()
    rt.eval("function(cb, ready) ready() while true do %%s cb() end end" %% SPIN)(lambda: None, ready.release)

def finalisers():
    rt = lua.LuaRuntime()
    hold = rt.eval("function(...) held = {...} end")
    drop = rt.eval("function() held = nil %%s collectgarbage() end" %% SPIN)
    ready.release()
    while True:
        hold(*[object() for i in range(20)])
        drop()

for target in (calls, finalisers) * 4:
    threading.Thread(target=target, daemon=True).start()
for i in range(8):
    ready.acquire()

lua.LuaRuntime().execute("io.write('x')")
flags = fcntl.fcntl(1, fcntl.F_GETFL)
fcntl.fcntl(1, fcntl.F_SETFL, flags | os.O_NONBLOCK)
for size in (4096, 1):
    try:
        while True:
            os.write(1, b"." * size)
    except BlockingIOError:
        pass
fcntl.fcntl(1, fcntl.F_SETFL, flags)
os.write(2, b"full\n")
'''


def test_exit_while_daemon_threads_run_lua(module_name):
    env = dict(os.environ)
    env.pop("PYTHONUNBUFFERED", None)  # C's stdout keeps its buffer
    proc = subprocess.Popen([sys.executable, "-c", EXIT_CHILD % {"module": module_name}],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    try:
        assert proc.stderr.readline() == b"full\n"
        time.sleep(0.5)  # the threads come back from Lua meanwhile
        out, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
        proc.wait()
    assert (proc.returncode, err) == (0, b"")
    assert out.endswith(b".x")


# ---------------------------------------------------------------- nesting

# Python -> Lua -> Python nesting that alternates modules level by level, on
# a thread with a small stack and a recursion limit far beyond it: each
# module's own count of 150 levels allows many more in all.
NESTING_CHILD = r'''
import importlib, sys, threading
modules = [importlib.import_module("ketro." + name) for name in %(modules)r]
sys.setrecursionlimit(%(limit)d)
threading.stack_size(%(stack)d * 1024)

def run():
    calls = [m.LuaRuntime().eval("function(f, n) return f(n) end") for m in modules]
    deepest = [0]
    def level(n):
        deepest[0] = n
        return calls[n %% len(calls)](level, n + 1)
    try:
        level(0)
    except RecursionError as e:
        print(deepest[0] > 0, e)

thread = threading.Thread(target=run)
thread.start()
thread.join()
'''

NESTING_CASES = [
    ("every module, 1 MiB", MODULE_NAMES, 1024, 3000),
    ("lua54 and lua53, 512 KiB", [m for m in ("lua54", "lua53") if m in MODULE_NAMES], 512, 3000),
    ("every module, 64 KiB", MODULE_NAMES, 64, 3000),
    ("every module, the smallest stack", MODULE_NAMES, 32, 100000),
]


@pytest.mark.parametrize("modules, stack, limit", [c[1:] for c in NESTING_CASES],
                         ids=[c[0] for c in NESTING_CASES])
def test_nesting_across_modules_stays_on_the_stack(subprocess_run, modules, stack, limit):
    proc = subprocess_run(NESTING_CHILD % {"modules": modules, "stack": stack, "limit": limit}, timeout=60)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.startswith("True maximum recursion depth exceeded while calling "), proc.stdout


def test_one_module_keeps_its_nesting_limit(subprocess_run, module_name):
    proc = subprocess_run(NESTING_CHILD % {"modules": [module_name], "stack": 8192, "limit": 3000},
                          timeout=60)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.strip() == "True maximum recursion depth exceeded while calling Lua from Python"


# ---------------------------------------------------------------- fork

LOST = ("this LuaRuntime was in use by another thread when the process forked; "
        "it cannot be used in the child process")

FORK_PRELUDE = r'''
import os, signal, sys, threading, time
import ketro.%(module)s as lua

def in_child(work):
    """Forks; the child reports work()'s lines on stdout and exits (a child
    that hangs ends with the alarm)."""
    pid = os.fork()
    if pid == 0:
        signal.alarm(20)
        try:
            for line in work():
                print(line)
        finally:
            sys.stdout.flush()
            os._exit(0)
    os.waitpid(pid, 0)

def outcome(f):
    try:
        return repr(f())
    except Exception as e:
        return "%%s: %%s" %% (type(e).__name__, e)

def held_by_a_thread(rt, waiters=0):
    """A thread holds rt inside a callback until released.set()."""
    held, released = threading.Event(), threading.Event()
    def holder():
        rt.eval("function(f) f() end")(lambda: (held.set(), released.wait()))
    threads = [threading.Thread(target=holder)]
    threads += [threading.Thread(target=rt.eval, args=("1",)) for i in range(waiters)]
    threads[0].start()
    held.wait()
    for t in threads[1:]:
        t.start()
    time.sleep(0.1)  # the waiters wait
    return released, threads
'''

FORK_CASES = {
    # Every use refuses: code, a proxy's call, a table's item, a coroutine;
    # the child exits without closing the state.
    "held by another thread": ('''
        rt = lua.LuaRuntime()
        f = rt.eval("function() return 1 end")
        t = rt.table(1, 2)
        co = rt.eval("coroutine.create(function() coroutine.yield(1) end)")
        released, threads = held_by_a_thread(rt)
        in_child(lambda: [outcome(lambda: rt.eval("1")), outcome(f), outcome(lambda: t[1]),
                          outcome(lambda: co.send(None)), outcome(lambda: lua.LuaRuntime().eval("2"))])
        released.set()
        for th in threads: th.join()
        print("parent", rt.eval("3"))
        ''', ["RuntimeError: " + LOST] * 4 + ["2", "parent 3"]),
    "held by one thread, waited for by others": ('''
        rt = lua.LuaRuntime()
        released, threads = held_by_a_thread(rt, waiters=2)
        in_child(lambda: [outcome(lambda: rt.eval("1")), outcome(lambda: rt.eval("1"))])
        released.set()
        for th in threads: th.join()
        print("parent", rt.eval("3"))
        ''', ["RuntimeError: " + LOST] * 2 + ["parent 3"]),
    "idle while another runtime is held": ('''
        rt, busy = lua.LuaRuntime(), lua.LuaRuntime()
        f = rt.eval("function(x) return x * 2 end")
        released, threads = held_by_a_thread(busy)
        in_child(lambda: [outcome(lambda: f(21)), outcome(lambda: rt.eval("#{1, 2, 3}"))])
        released.set()
        for th in threads: th.join()
        ''', ["42", "3"]),
    # The forking thread holds the runtime in a callback while another
    # thread waits for it: the child goes on with it, during the callback and
    # after, and the waiter that is gone leaves nothing behind.
    "held by the forking thread": ('''
        rt = lua.LuaRuntime()
        started = threading.Event()
        def waiter():
            started.set()
            rt.eval("1")
        waiting = threading.Thread(target=waiter)
        def fork_inside():
            waiting.start()
            started.wait()
            time.sleep(0.1)  # the waiter waits
            pid = os.fork()
            if pid == 0:
                signal.alarm(20)
                print(outcome(lambda: rt.eval("10 + 1")))
            return pid
        pid = rt.eval("function(f) return f() end")(fork_inside)
        if pid == 0:
            signal.alarm(20)
            print(outcome(lambda: rt.eval("20 + 2")))
            t = threading.Thread(target=lambda: print(outcome(lambda: rt.eval("30 + 3"))))
            t.start(); t.join()
            sys.stdout.flush()
            os._exit(0)
        os.waitpid(pid, 0)
        waiting.join()
        ''', ["11", "22", "33"]),
}


@pytest.mark.parametrize("case", list(FORK_CASES))
def test_fork_while_runtimes_are_in_use(subprocess_run, module_name, case):
    code, expected = FORK_CASES[case]
    proc = subprocess_run(FORK_PRELUDE % {"module": module_name} + textwrap.dedent(code), timeout=30)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.splitlines() == expected
