"""Proxies that reached Python while a coroutine ran, used after it is gone.

Such a proxy remembers the coroutine's Lua thread.  Using it while that
coroutine is suspended, finished, dead by an error or collected by Lua must
either work or raise an ordinary Python exception; it must never take the
process down.  Each scenario runs in a fresh interpreter.
"""
import json

import pytest

SCRIPT = r'''
import gc, json
import ketro.{module} as lua

rt = lua.LuaRuntime()
outcomes = []
MISSING = object()


def attempt(label, fn, expected=MISSING):
    try:
        value = fn()
    except SystemError as exc:
        outcomes.append([label, "BAD", "SystemError: %s" % exc])
    except Exception as exc:
        outcomes.append([label, "raised", "%s: %s" % (type(exc).__name__, exc)])
    else:
        if expected is not MISSING and value != expected:
            outcomes.append([label, "BAD", "wrong value %r" % (value,)])
        else:
            outcomes.append([label, "ok", repr(value)[:80]])


def churn():
    # make Lua collect finished coroutines and reuse their memory
    rt.execute("""
        for i = 1, 300 do
            local co = coroutine.create(function(...) coroutine.yield(...) end)
            coroutine.resume(co, {{}}, {{}}, string.rep('x', 64))
        end
        collectgarbage('collect')
        collectgarbage('collect')
    """)
    rt.gccollect()
    gc.collect()


def exercise(stage, t, f):
    attempt(stage + ":getitem", lambda: t["x"], 1)
    attempt(stage + ":getattr", lambda: t.x, 1)
    attempt(stage + ":nested", lambda: t.sub.z, 3)
    attempt(stage + ":setitem", lambda: t.__setitem__("y", 2))
    attempt(stage + ":readback", lambda: t.y, 2)
    attempt(stage + ":delitem", lambda: t.__delitem__("y"))
    attempt(stage + ":len", lambda: len(t), 2)
    attempt(stage + ":keys", lambda: sorted(map(str, t.keys())), ["1", "2", "sub", "x"])
    attempt(stage + ":str", lambda: str(t), "T")
    attempt(stage + ":repr", lambda: repr(t).startswith("<Lua table at 0x"), True)
    attempt(stage + ":lua_type", lambda: lua.lua_type(t), "table")
    attempt(stage + ":pass_back", lambda: rt.eval("function(t) return t.x end")(t), 1)
    attempt(stage + ":call", lambda: f(20), 21)
    attempt(stage + ":coroutine", lambda: next(f.coroutine(1)), 2)
    attempt(stage + ":lua_type_f", lambda: lua.lua_type(f), "function")


MAKE = """
    local t = setmetatable({{10, 20, x = 1, sub = {{z = 3}}}},
                           {{__tostring = function() return 'T' end}})
    local f = function(a) return a + t.x end
"""


def scenario_yielded():
    co = rt.eval("function() " + MAKE + " coroutine.yield(t, f) end").coroutine()
    t, f = next(co)
    exercise("suspended", t, f)
    for _ in co:
        pass
    exercise("finished", t, f)
    del co
    churn()
    exercise("collected", t, f)
    return t, f


def scenario_dead():
    co = rt.eval("function() " + MAKE + " coroutine.yield(t, f) error('dead') end").coroutine()
    t, f = next(co)
    try:
        next(co)
    except lua.LuaError:
        pass
    exercise("dead", t, f)
    del co
    churn()
    exercise("dead-collected", t, f)
    return t, f


def scenario_callback():
    saved = []

    def keep(t, f):
        saved.append((t, f))
        exercise("running", t, f)

    co = rt.eval("function(keep) " + MAKE + " keep(t, f) coroutine.yield() end").coroutine(keep)
    next(co)
    t, f = saved.pop()
    exercise("suspended", t, f)
    for _ in co:
        pass
    exercise("finished", t, f)
    del co
    churn()
    exercise("collected", t, f)
    return t, f


def scenario_wrap():
    # the coroutine never reaches Python at all
    saved = []
    rt.eval("function(keep) coroutine.wrap(function() " + MAKE + " keep(t, f) end)() end")(
        lambda t, f: saved.append((t, f)))
    t, f = saved.pop()
    churn()
    exercise("collected", t, f)
    return t, f


def scenario_iterator():
    co = rt.eval("function() " + MAKE + " coroutine.yield(t, f) end").coroutine()
    t, f = next(co)
    it = t.keys()
    first = next(it)
    for _ in co:
        pass
    del co
    churn()
    attempt("iterator:rest", lambda: sorted(map(str, [first] + list(it))),
            ["1", "2", "sub", "x"])
    attempt("iterator:new", lambda: sorted(map(str, t)), ["1", "2", "sub", "x"])
    return t, f


def scenario_values_from_dead():
    # proxies read through a proxy of a collected coroutine
    saved = []
    rt.eval("function(keep) coroutine.wrap(function() " + MAKE + " keep(t) end)() end")(
        saved.append)
    outer = saved.pop()
    churn()
    try:
        sub = outer.sub
    except Exception as exc:
        outcomes.append(["read sub", "raised", repr(exc)])
        return outer, None
    del outer
    churn()
    attempt("sub:z", lambda: sub.z, 3)
    attempt("sub:len", lambda: len(sub), 0)
    return sub, None


t, f = scenario_{scenario}()
del t, f
churn()
gc.collect()
attempt("runtime", lambda: rt.eval("1 + 1"), 2)
print(json.dumps(outcomes))
print("DONE")
'''

SCENARIOS = ["yielded", "dead", "callback", "wrap", "iterator", "values_from_dead"]


@pytest.mark.parametrize("scenario", SCENARIOS)
def test_proxies_outlive_their_coroutine(module_name, subprocess_run, scenario):
    proc = subprocess_run(SCRIPT.format(module=module_name, scenario=scenario))
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert "PANIC" not in proc.stderr
    lines = proc.stdout.strip().splitlines()
    assert lines[-1] == "DONE"
    outcomes = json.loads(lines[-2])
    bad = [o for o in outcomes if o[1] == "BAD"]
    assert bad == []
    assert outcomes[-1] == ["runtime", "ok", "2"]
