"""Repeating an operation must not make anything grow.

Each operation runs ROUNDS times as a warm-up, then ROUNDS times more; after
each run both collectors run and the figures are taken.  Between the two
readings the Python heap (sys.getallocatedblocks()), the Lua memory in use,
the registry references and the wrapped Python objects known to Lua must stay
where they were.  A leak of one block, one table or one reference per round
shows as ROUNDS of them, far beyond the slack allowed for caches.
"""
import gc
import sys

import pytest

from module_facts import COUNTING_ALLOCATOR

ROUNDS = 2000
BLOCK_SLACK = 200         # interpreter caches and free lists; a leak is >= ROUNDS
LUA_BYTES_SLACK = 16384   # tables settle at their last rehash: the weak references
                          # table, keyed by ever-new numbers, may hold a few hundred
                          # dead nodes; a leak of one block per round is 2000 blocks


LIVE_REFS = """
    function()
        local n = 0
        for k, v in pairs(debug.getregistry()) do
            -- a released slot holds the number of the next free one
            if type(k) == 'number' and type(v) ~= 'number' then n = n + 1 end
        end
        return n
    end"""
WRAPPED = """
    function()
        local n = 0
        for _ in pairs(debug.getregistry().KETRO_PYTHON_REFERENCES_TABLE) do n = n + 1 end
        return n
    end"""


class Thing:
    def __init__(self):
        self.name = "thing"


def module_of(rt):
    return sys.modules[type(rt).__module__]


def _raise_value_error(x):
    raise ValueError(x)


def _catch(exc_type, fn, *args):
    try:
        fn(*args)
    except exc_type:
        return
    raise AssertionError("%s not raised" % exc_type.__name__)


def _partial_iteration(t):
    it = iter(t.items())
    next(it)
    del it  # dropped half-way, holding its place in the table


def _send_through(co):
    co.send(None)
    value = {"k": 1}
    assert co.send(value) is value
    _catch(StopIteration, co.send, None)


def _partial_coroutine(f):
    co = f.coroutine(3)
    assert next(co) == 1
    del co  # a suspended coroutine dropped


def _refused(rt, fn):
    """fn() under a limit it cannot fit in; must raise MemoryError."""
    rt.gccollect()  # else garbage of earlier rounds may make room
    rt.set_max_memory(rt.get_memory_used(total=True) + 2000, total=True)
    try:
        fn()
    except MemoryError:
        pass
    else:
        raise AssertionError("not refused")
    finally:
        rt.set_max_memory(0)


# name -> (setup(rt) -> ctx, round(rt, ctx))
OPERATIONS = {
    "eval": (None, lambda rt, c: rt.eval("1 + 1")),
    "eval_table": (None, lambda rt, c: rt.eval("{1, 'two', {3}}")),
    "execute": (None, lambda rt, c: rt.execute("local t = {} t[1] = 'x' return t, #t")),
    "compile_call": (None, lambda rt, c: rt.compile("return ..., {}")("a")),
    "require": (None, lambda rt, c: rt.require("string")),
    "globals": (None, lambda rt, c: rt.globals()["string"]),
    "syntax_error": (None, lambda rt, c: _catch(module_of(rt).LuaSyntaxError, rt.eval, "1 +")),
    "lua_error": (None, lambda rt, c: _catch(Exception, rt.execute, "error({code = 1})")),
    "call": (lambda rt: rt.eval("function(a, b) return a .. b, {a}, b end"),
             lambda rt, f: f("x", "y")),
    "item_write_read_delete": (lambda rt: rt.eval("{}"),
                               lambda rt, t: (t.__setitem__("k", "v" * 50), t["k"], t.__delitem__("k"))),
    "item_write_table": (lambda rt: rt.eval("{}"),
                         lambda rt, t: t.__setitem__(1, rt.table(1, 2))),
    "attribute_read": (lambda rt: rt.eval("{k = {1}}"), lambda rt, t: t.k),
    "len_str_repr": (lambda rt: rt.eval("setmetatable({1, 2}, {__tostring = function() return 'T' end})"),
                     lambda rt, t: (len(t), str(t), repr(t))),
    "iterate": (lambda rt: rt.eval("{a = {1}, b = 'b', {2}, 3}"),
                lambda rt, t: (list(t.items()), list(t.keys()), list(t.values()))),
    "iterate_partly": (lambda rt: rt.eval("{a = {1}, b = {2}, c = {3}}"),
                       lambda rt, t: _partial_iteration(t)),
    "coroutine": (lambda rt: rt.eval("function(n) for i = 1, n do coroutine.yield(i, {i}) end end"),
                  lambda rt, f: list(f.coroutine(3))),
    "coroutine_partly": (lambda rt: rt.eval("function(n) for i = 1, n do coroutine.yield(i) end end"),
                         lambda rt, f: _partial_coroutine(f)),
    "coroutine_send": (lambda rt: rt.eval("function() local x = coroutine.yield() return x end"),
                       lambda rt, f: _send_through(f.coroutine())),
    "table": (None, lambda rt, c: rt.table(1, "two", x={"nested": 1})),
    "table_from": (None, lambda rt, c: rt.table_from([1, 2], {"a": "b"})),
    "table_from_recursive": (None, lambda rt, c: rt.table_from({"a": [1, {"b": [2]}]}, recursive=True)),
    "callback": (lambda rt: rt.eval("function(cb, s) local r, d = cb(s, {1}) return r, d end"),
                 lambda rt, f: f(lambda s, t: (s * 2, {"t": t}), "ab")),
    "callback_raises": (lambda rt: rt.eval("function(cb) return cb('boom') end"),
                        lambda rt, f: _catch(ValueError, f, _raise_value_error)),
    "callback_error_caught_in_lua": (
        lambda rt: rt.eval("function(cb) return pcall(cb, 'boom') end"),
        lambda rt, f: f(_raise_value_error)),
    "lua_reads_writes_python": (
        lambda rt: rt.eval("function(o, d) o.name = o.name .. '!'; d.k = {d.k}; return o, d end"),
        lambda rt, f: f(Thing(), {"k": "v"})),
    "python_iter_enumerate": (
        lambda rt: rt.eval("function(o) local n = 0"
                           " for x in python.iter(o) do n = n + 1 end"
                           " for i, x in python.enumerate(o) do n = n + i end"
                           " for k, v in python.iterex(python.as_attrgetter(o).items()) do n = n + 1 end"
                           " return n end"),
        lambda rt, f: f({"a": [1], "b": (2,)})),
    "python_iter_break": (
        lambda rt: rt.eval("function(o) for x in python.iter(o) do return x end end"),
        lambda rt, f: f([Thing(), Thing()])),
    "python_args": (lambda rt: rt.eval("function(g) return g(python.args{1, {}, k = 'v'}) end"),
                    lambda rt, f: f(lambda *a, **k: (a, k))),
    "python_eval_builtins": (None, lambda rt, c: rt.eval("python.eval('[1, 2]'), python.builtins.len({1})")),
    "attrgetter_itemgetter": (
        lambda rt: rt.eval("function(a, b) return a.real, b[0] end"),
        lambda rt, f: f(module_of(rt).as_attrgetter(3), module_of(rt).as_itemgetter([7]))),
    "overflow_handler": (lambda rt: (rt.set_overflow_handler(lambda v: str(v)),
                                     rt.eval("function(x) return x end"))[1],
                         lambda rt, f: f(2 ** 70)),
    "overflow_without_handler": (lambda rt: rt.eval("function(x) return x end"),
                                 lambda rt, f: _catch(OverflowError, f, 2 ** 70)),
    "memory_refused_eval": (None, lambda rt, c: _refused(rt, lambda: rt.eval("string.rep('x', 100000)"))),
    "memory_refused_table_from": (None, lambda rt, c: _refused(rt, lambda: rt.table_from(list(range(2000))))),
    "memory_refused_call": (lambda rt: rt.eval("function(n) local t = {} for i = 1, n do t[i] = {} end return t end"),
                            lambda rt, f: _refused(rt, lambda: f(1000))),
}


def readings(rt, live_refs, wrapped):
    for _ in range(2):
        gc.collect()
        rt.gccollect()
        rt.eval("1")  # the lock holder releases queued references
    lua_bytes = rt.get_memory_used()
    if lua_bytes is None:  # a build without the counting allocator
        lua_bytes = int(rt.eval("collectgarbage('count') * 1024"))
    return {
        "python blocks": sys.getallocatedblocks(),
        "lua bytes": lua_bytes,
        "registry refs": live_refs(),
        "wrapped objects": wrapped(),
    }


@pytest.mark.parametrize("name", sorted(OPERATIONS))
def test_repeated_operation_leaks_nothing(lua, module_name, name):
    setup, one_round = OPERATIONS[name]
    if module_name not in COUNTING_ALLOCATOR:
        if name.startswith("memory_refused"):
            pytest.skip("this build has no memory limit")
        rt = lua.LuaRuntime()
    else:
        rt = lua.LuaRuntime(max_memory=0)
    ctx = setup(rt) if setup else None
    live_refs = rt.eval(LIVE_REFS)
    wrapped = rt.eval(WRAPPED)

    def run():
        for i in range(ROUNDS):
            one_round(rt, ctx)
            if i % 100 == 99:
                # Lua grows the table of wrapped objects to the most that were
                # alive at once and keeps that size; a collection now and then
                # keeps the peak, and with it the noise, small.
                rt.gccollect()

    run()
    before = readings(rt, live_refs, wrapped)
    run()
    after = readings(rt, live_refs, wrapped)

    grown = {k: after[k] - before[k] for k in before}
    assert grown["registry refs"] == 0, (before, after)
    assert grown["wrapped objects"] == 0, (before, after)
    assert grown["lua bytes"] <= LUA_BYTES_SLACK, (before, after)
    assert grown["python blocks"] <= BLOCK_SLACK, (before, after)
    assert rt.eval("1 + 1") == 2
