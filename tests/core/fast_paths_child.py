"""Runs every boundary operation that has a fast path, in the situations that
decide between the fast and the general path, and prints one JSON object of
outcomes: results, exception types and messages (tracebacks included),
metamethod and hook counts, memory-limit errors, failing finalisers.

    python fast_paths_child.py MODULE

test_fast_paths.py runs it against the normal build and against the build
without fast paths, and compares the two outputs.
"""
import importlib
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import finalisers  # noqa: E402
from module_facts import COUNTING_ALLOCATOR  # noqa: E402

MODULE = sys.argv[1]
lua = importlib.import_module("ketro." + MODULE)


def outcome(fn):
    try:
        value = fn()
    except BaseException as e:  # the comparison is about what is raised
        return ["raised", type(e).__name__, str(e)]
    if hasattr(value, "items") and not isinstance(value, dict):
        value = sorted((repr(k), repr(v)) for k, v in value.items())
    return ["returned", repr(value) if not isinstance(value, (int, float, str, bytes, bool, type(None))) else value]


# Lua set-up run before each operation: what the globals, `debug` and the
# table look like, and which hooks count what.
SITUATIONS = {
    "plain": "",
    "traceback replaced": "debug.traceback = function(m) return 'handled: ' .. tostring(m) end",
    "traceback missing": "debug.traceback = nil",
    "debug missing": "debug = nil",
    "debug not a table": "debug = 42",
    # The registry's globals slot, which Lua 5.1 and LuaJIT do not have.
    "globals slot not a table": "if _VERSION ~= 'Lua 5.1' then debug.getregistry()[2] = 42 end",
    "_G with __index": """
        COUNT.g = 0
        local d = debug
        debug = nil
        setmetatable(_G, {__index = function(t, k) COUNT.g = COUNT.g + 1; if k == 'debug' then return d end end})
    """,
    "debug with __index": """
        COUNT.d = 0
        local tb = debug.traceback
        debug.traceback = nil
        setmetatable(debug, {__index = function(t, k) COUNT.d = COUNT.d + 1; if k == 'traceback' then return tb end end})
    """,
    "_G with metatable, debug present": "setmetatable(_G, {__newindex = rawset})",
    "table with __index": """
        setmetatable(T, {__index = function(t, k) COUNT.index = (COUNT.index or 0) + 1; return 'mm:' .. tostring(k) end,
                         __newindex = function(t, k, v) COUNT.newindex = (COUNT.newindex or 0) + 1; rawset(t, k, v) end})
    """,
    "table with raising metamethods": """
        setmetatable(T, {__index = function(t, k) error('no read of ' .. tostring(k)) end,
                         __newindex = function(t, k, v) error('no write of ' .. tostring(k), 2) end})
    """,
    "call hook": "debug.sethook(function(e) COUNT[e] = (COUNT[e] or 0) + 1 end, 'cr')",
    "line and count hook": "debug.sethook(function(e) COUNT[e] = (COUNT[e] or 0) + 1 end, 'l', 1)",
}

OPERATIONS = {
    "call0": lambda rt, T: rt.eval("function() return 1 end")(),
    "call str": lambda rt, T: rt.eval("function(x) return x .. '!' end")("hello"),
    "call many": lambda rt, T: rt.eval("function(...) return select('#', ...), ... end")(1, 2.5, "x", b"y", None, True),
    "call str error": lambda rt, T: rt.eval("function(x, y) error(x .. y) end")("boom", b"!"),
    "call str surrogate": lambda rt, T: rt.eval("function(x, y) return y end")("a", "\udc80"),
    "call str and object": lambda rt, T: rt.eval("function(x, y) return x end")("a", object),
    "call error": lambda rt, T: rt.eval("function() error('boom') end")(),
    "call error level 2": lambda rt, T: rt.eval("function() error('boom', 2) end")(),
    "call error table": lambda rt, T: rt.eval("function() error({}) end")(),
    "call callback error": lambda rt, T: rt.eval("function(f) return f() end")(lambda: 1 / 0),
    "execute": lambda rt, T: rt.execute("return 1 + 1, 'two'"),
    "execute error": lambda rt, T: rt.execute("local x = nil; return x.y"),
    "getitem int": lambda rt, T: T[1],
    "getitem str": lambda rt, T: T["name"],
    "getitem missing": lambda rt, T: T["nothing here"],
    "getitem float": lambda rt, T: T[1.0],
    "getitem nan": lambda rt, T: T[float("nan")],
    "getitem bytes": lambda rt, T: T[b"name"],
    "getitem object": lambda rt, T: T[object],
    "getattr": lambda rt, T: T.name,
    "getattr missing": lambda rt, T: T.nothing,
    "getattr table": lambda rt, T: T.inner.x,
    "setitem": lambda rt, T: (T.__setitem__("new", 5), T["new"])[1],
    "setitem int grows": lambda rt, T: ([T.__setitem__(i, i) for i in range(10, 200)], T[199])[1],
    "setitem nan key": lambda rt, T: T.__setitem__(float("nan"), 1),
    "setitem delete": lambda rt, T: (T.__setitem__("name", None), T["name"])[1],
    "setattr": lambda rt, T: (setattr(T, "attr", [1]), type(T.attr).__name__)[1],
    "table_from": lambda rt, T: rt.table_from([1, 2, "three"], {"k": "v"}),
    "table_from recursive": lambda rt, T: rt.table_from({"a": [1, {"b": 2}]}, recursive=True)["a"][2]["b"],
    "proxy of a table": lambda rt, T: rt.eval("{1, 2, 3}"),
    "len": lambda rt, T: len(T),
}


def situation_outcomes(make_runtime):
    out = {}
    for sname, setup in SITUATIONS.items():
        for oname, op in OPERATIONS.items():
            rt = make_runtime()
            rt.execute("COUNT = {}; T = {10, 20, 30, name = 'n', inner = {x = 'y'}}")
            T = rt.eval("T")
            rt.execute(setup)
            result = outcome(lambda: op(rt, T))
            if sname.endswith("hook"):
                rt.execute("debug.sethook()")
            counts = outcome(lambda: sorted(dict(rt.eval("COUNT").items()).items()))
            out["%s / %s" % (sname, oname)] = [result, counts]
    return out


def memory_outcomes():
    """Operations under a memory limit just above what the runtime holds:
    the allocations fail the same way on both paths."""
    out = {}
    big = "x" * 200_000
    cases = {
        "call with a big string": lambda rt, T: rt.eval("function(x) return #x end")(big),
        "getitem with a big key": lambda rt, T: T[big],
        "getattr with a big name": lambda rt, T: getattr(T, big),
        "setitem with a big value": lambda rt, T: T.__setitem__("k", big),
        "setitem growing the table": lambda rt, T: [T.__setitem__(i, i) for i in range(1, 100_000)],
        "table_from a big list": lambda rt, T: rt.table_from(list(range(100_000))),
        # Made by one function: a load in the loop would make the outcome
        # depend on whether a load or a proxy meets the limit first.
        "proxies": lambda rt, T: (lambda new: [new() for _ in range(20_000)])(rt.eval("function() return {} end")),
    }
    for name, op in cases.items():
        rt = lua.LuaRuntime(max_memory=4_000_000)
        rt.execute("T = {}")
        T = rt.eval("T")
        rt.gccollect()
        rt.set_max_memory(rt.get_memory_used() + 64_000)
        result = outcome(lambda: op(rt, T))
        rt.set_max_memory(0)
        out[name] = [result, outcome(lambda: rt.eval("1 + 1"))]
    return out


# The operations whose first allocation is an argument push on both paths.
ALLOCATING_PUSHES = ["call str", "call many", "call str error", "call str and object", "getitem str",
                     "getitem missing", "getitem bytes", "getattr", "getattr missing", "setitem", "setattr"]


def finaliser_outcomes():
    """Operations whose argument pushes run a finaliser that fails, with
    and without a message handler of Lua code's own."""
    out = {}

    def fail():
        raise ValueError("finaliser failed")

    for sname in ("plain", "traceback replaced"):
        for oname in ALLOCATING_PUSHES:
            op = OPERATIONS[oname]
            rt = lua.LuaRuntime()
            rt.execute("COUNT = {}; T = {10, 20, 30, name = 'n', inner = {x = 'y'}}")
            T = rt.eval("T")
            rt.execute(SITUATIONS[sname])
            arm = finalisers.pending(rt, fail)
            # the first allocation of the operation (an argument push, where
            # it has one) runs the failing finaliser
            arm()
            out["%s / %s" % (sname, oname)] = outcome(lambda: op(rt, T))
    return out


text = json.dumps({
    "situations": situation_outcomes(lua.LuaRuntime),
    "memory": memory_outcomes() if MODULE in COUNTING_ALLOCATOR else {},
    "finalisers": finaliser_outcomes(),
})
# Addresses differ from run to run.
print(json.dumps({"file": lua.__file__, "outcomes": re.sub(r"0x[0-9a-fA-F]+", "0x?", text)}))
