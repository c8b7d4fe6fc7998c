"""A runtime's finaliser called while the runtime is in use.

Python code can call the finaliser at any moment as rt.__del__(): from a
callback inside a call, from another thread while a call runs or waits for
the runtime, or from a Lua finaliser while the state closes.  It must never
close a state that an operation holds or waits for: the operation ends as it
would have, and the runtime stays usable.  Once idle, the runtime closes
early as before.  Each case runs in a fresh interpreter.
"""
import textwrap

import pytest

FAILURE_MARKERS = ("PANIC", "AddressSanitizer", "runtime error:", "Exception in thread")

PRELUDE = '''
import threading, time
import ketro.%s as lua

def add_sentinel(rt):
    # A Lua value whose finaliser calls the global `fin` while the state closes.
    rt.execute("""
        if newproxy then
            sentinel = newproxy(true)
            getmetatable(sentinel).__gc = function() fin() end
        else
            sentinel = setmetatable({}, {__gc = function() fin() end})
        end""")
'''

# name: (code, what it prints, whether the runtime is still open afterwards:
# None when either may be right)
CASES = {
    # The reviewers' first reproducer.
    "callback inside a call": ('''
        rt = lua.LuaRuntime()
        f = rt.eval("function(cb) local t = {1, 2, 3}; cb(); return #t end")
        print(f(rt.__del__))
        ''', ["3"], True),
    # The second one, with a loop that ends once the finaliser has returned.
    "other thread during a call": ('''
        rt = lua.LuaRuntime()
        done = threading.Event()
        def close():
            rt.__del__()
            done.set()
        threading.Timer(0.1, close).start()
        loop = rt.eval("""function(done)
            local t, n = {}, 0
            while not done() do n = n + 1; t[n % 100 + 1] = {n} end
            return n > 0
        end""")
        print(loop(done.is_set))
        ''', ["True"], True),
    # The finaliser runs right after a call ended, while a thread that
    # waited for the runtime has not taken it yet.  The waiter may also have
    # had its turn by then, and the finaliser then closes an idle runtime:
    # either way the waiter's call must have run on an open state.
    "thread waiting for the runtime": ('''
        rt = lua.LuaRuntime()
        got = []
        waiter = threading.Thread(target=lambda: got.append(rt.eval("1 + 1")))
        def cb():
            waiter.start()
            time.sleep(0.3)  # the waiter now waits for the runtime lock
        rt.eval("function(cb) cb() end")(cb)
        rt.__del__()
        waiter.join()
        print(got)
        ''', ["[2]"], None),
    # A Lua finaliser run by the closing calls the finaliser again.
    "while the state closes": ('''
        rt = lua.LuaRuntime()
        rt.globals().fin = rt.__del__
        add_sentinel(rt)
        rt.__del__()
        print("closing ended")
        ''', ["closing ended"], False),
    # A Lua finaliser run by the closing gives up the interpreter lock, and
    # another thread wants the runtime meanwhile: it waits, and finds the
    # state closed.
    "other thread while the state closes": ('''
        rt = lua.LuaRuntime()
        closing = threading.Event()
        def fin():
            closing.set()
            time.sleep(0.3)
        rt.globals().fin = fin
        add_sentinel(rt)
        seen = []
        def other():
            closing.wait()
            try:
                seen.append(rt.eval("1 + 1"))
            except AssertionError:
                seen.append("closed")
        t = threading.Thread(target=other)
        t.start()
        rt.__del__()
        t.join()
        print(seen)
        ''', ["['closed']"], False),
    # Closing an idle runtime early stays as it was.
    "idle": ('''
        rt = lua.LuaRuntime()
        t = rt.eval("{1}")
        ''', [], True),
}

# After each case: a runtime left open still works; once idle, the finaliser
# closes it, and every operation then raises AssertionError.
EPILOGUE = '''
if OPEN is None:
    try:
        rt.eval("1 + 1")
        rt.__del__()
    except AssertionError:
        pass
elif OPEN:
    print(rt.eval("1 + 1"))
    rt.__del__()
for use in (lambda: rt.eval("1"), lambda: rt.globals()):
    try:
        use()
    except AssertionError:
        print("closed")
'''


@pytest.mark.parametrize("case", list(CASES))
def test_finaliser_while_in_use(subprocess_run, module_name, case):
    code, expected, still_open = CASES[case]
    full = "\n".join([PRELUDE % module_name, "OPEN = %r" % still_open, textwrap.dedent(code), EPILOGUE])
    proc = subprocess_run(full, timeout=120)
    report = "exit status %r\nstdout:\n%s\nstderr:\n%s" % (proc.returncode, proc.stdout, proc.stderr)
    assert proc.returncode == 0, report
    for marker in FAILURE_MARKERS:
        assert marker not in proc.stdout + proc.stderr, report
    opened = ["2"] if still_open else []
    assert proc.stdout.splitlines() == expected + opened + ["closed", "closed"], report
