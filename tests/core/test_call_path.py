"""Running Lua functions from Python: arguments, result shapes, re-entry,
and the message handler taken from debug.traceback."""
import math

import pytest

from module_facts import COUNTING_ALLOCATOR, INTEGER_SUBTYPE

UNPACK = "(table.unpack or unpack)"

# How a Lua number reaches Python: Lua 5.3+ keeps the integer/float subtype,
# the older builds turn integral doubles into int.


@pytest.mark.parametrize("code, expected", [
    ("return", None),
    ("return nil", None),
    ("return nil, nil", (None, None)),
    ("return 1", 1),
    ("return 1, 2", (1, 2)),
    ("return 1, nil, 3", (1, None, 3)),
    ("return 'a', 'b', 'c'", ("a", "b", "c")),
])
def test_result_shapes(rt, code, expected):
    result = rt.execute(code)
    assert result == expected
    assert type(result) is type(expected)


@pytest.mark.parametrize("count", [20, 21, 300, 5000])
def test_many_results(rt, count):
    result = rt.execute(
        "local t = {} for i = 1, %d do t[i] = i end return %s(t, 1, %d)"
        % (count, UNPACK, count))
    assert result == tuple(range(1, count + 1))


@pytest.mark.parametrize("count", [1, 2, 21, 300])
def test_many_arguments(rt, count):
    args = tuple(range(count))
    assert rt.eval("select('#', ...)", *args) == count
    expected = args if count > 1 else args[0]
    assert rt.eval("...", *args) == expected


def test_none_arguments_become_nil(rt):
    assert rt.eval("select('#', ...)", None, None) == 2
    assert rt.eval("(...) == nil and select(2, ...) == nil", None, None) is True
    assert rt.execute("return ...", None, None) == (None, None)


@pytest.mark.parametrize("value, lua_type", [
    (True, "boolean"), (1, "number"), (1.5, "number"), ("s", "string"), (b"b", "string"),
])
def test_argument_types(rt, value, lua_type):
    assert rt.eval("type(...)", value) == lua_type


@pytest.mark.parametrize("code, new_style, old_style", [
    ("3", 3, 3),
    ("0.5", 0.5, 0.5),
    ("1.0", 1.0, 1),
    ("2^53", 2.0**53, 2**53),
    ("-2^63", -2.0**63, -2**63),
    ("2^63", 2.0**63, 2.0**63),
    ("1/0", math.inf, math.inf),
])
def test_number_rule(lua, module_name, rt, code, new_style, old_style):
    expected = new_style if module_name in INTEGER_SUBTYPE else old_style
    result = rt.eval(code)
    assert result == expected
    assert type(result) is type(expected)


def test_negative_zero(module_name, rt):
    result = rt.eval("-0.0")
    if module_name in INTEGER_SUBTYPE:
        assert type(result) is float and math.copysign(1.0, result) == -1.0
    else:
        assert type(result) is int and result == 0


def test_integer_limits_round_trip(lua, module_name, rt):
    if module_name in INTEGER_SUBTYPE:
        assert rt.eval("math.maxinteger") == lua.LUA_MAXINTEGER
        assert rt.eval("math.mininteger") == lua.LUA_MININTEGER
    assert rt.eval("...", lua.LUA_MININTEGER) == lua.LUA_MININTEGER


# -- callbacks and re-entry ----------------------------------------------------------

def test_python_callback_results(rt):
    assert rt.eval("(...)(20) + 1", lambda x: x * 2) == 41


def test_nested_calls_get_their_own_results(rt):
    inner_results = []

    def callback(x):
        inner = rt.execute("return ..., 'inner'", x)
        inner_results.append(inner)
        inner_none = rt.execute("local a = ...")
        inner_results.append(inner_none)
        return rt.eval("... * 10", x)

    outer = rt.execute("""
        local f = ...
        local a = f(2)
        local b = f(3)
        return a, b, 'outer'
    """, callback)
    assert outer == (20, 30, "outer")
    assert inner_results == [(2, "inner"), None, (3, "inner"), None]


def test_deeply_nested_calls(rt):
    def recurse(n):
        if n == 0:
            return 0
        return rt.eval("(...)(select(2, ...) - 1) + 1", recurse, n)

    assert recurse(20) == 20


def test_nested_call_errors_do_not_disturb_outer_call(lua, rt):
    def callback():
        with pytest.raises(lua.LuaError):
            rt.execute("error('inner')")
        with pytest.raises(lua.LuaSyntaxError):
            rt.execute("x =")
        return "ok"

    assert rt.execute("local r = (...)(); return r, 'after'", callback) == ("ok", "after")


# -- message handler ---------------------------------------------------------------------

@pytest.mark.parametrize("setup", [
    "debug = nil",
    "debug = 5",
    "debug = {}",
    "debug.traceback = nil",
    "debug.traceback = 'not a function'",
])
def test_runs_without_usable_message_handler(lua, rt, setup):
    rt.execute(setup)
    assert rt.eval("1+1") == 2
    assert rt.execute("return ...", 1, 2) == (1, 2)
    with pytest.raises(lua.LuaError) as ei:
        rt.execute("error('oops')")
    assert ei.value.args == ('[string "<python>"]:1: oops',)


def test_replaced_traceback_is_the_handler(lua, rt):
    rt.execute("debug.traceback = function(m) return 'handled: ' .. m end")
    with pytest.raises(lua.LuaError) as ei:
        rt.execute("error('oops')")
    assert ei.value.args == ('handled: [string "<python>"]:1: oops',)


def test_error_in_handler(lua, rt):
    rt.execute("debug.traceback = function(m) error('handler failed') end")
    with pytest.raises(lua.LuaError):
        rt.execute("error('oops')")
    rt.execute("debug.traceback = nil")
    assert rt.eval("1") == 1


def test_default_handler_appends_traceback(lua, rt):
    with pytest.raises(lua.LuaError) as ei:
        rt.execute("error('oops')")
    lines = ei.value.args[0].split("\n")
    assert lines[0] == '[string "<python>"]:1: oops'
    assert lines[1] == "stack traceback:"
    assert len(lines) > 2


def test_global_index_metamethod_failing_on_lookups(subprocess_run, module_name):
    # The module looks up the globals "debug" and "require" itself; with an
    # __index on _G that raises, that must end in a Python exception (or, for
    # the message handler, a call without it), never in a Lua panic.
    proc = subprocess_run(f"""
        import ketro.{module_name} as m
        rt = m.LuaRuntime()
        rt.execute("setmetatable(_G, {{__index = function(t, k) error('boom ' .. tostring(k)) end}}); require = nil")
        try:
            rt.require("string")
        except m.LuaError as e:
            print("require", type(e).__name__, "boom require" in str(e))
        else:
            print("require no error")

        rt = m.LuaRuntime()
        rt.execute("setmetatable(_G, {{__index = function(t, k) error('boom ' .. tostring(k)) end}}); debug = nil")
        for code in ("1+1", "error('oops', 0)"):
            try:
                print("debug value", rt.eval(code))
            except m.LuaError as e:
                print("debug", type(e).__name__)
        print("done")
    """)
    assert proc.returncode == 0, proc.stderr
    assert "PANIC" not in proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] == "require LuaError True"
    assert lines[1] in ("debug value 2", "debug LuaError")
    assert lines[2] == "debug LuaError"
    assert lines[3] == "done"


def test_index_metamethod_on_debug_table(subprocess_run, module_name):
    proc = subprocess_run(f"""
        import ketro.{module_name} as m
        rt = m.LuaRuntime()
        rt.execute("debug = setmetatable({{}}, {{__index = function() error('boom') end}})")
        for code in ("1+1", "error('oops', 0)"):
            try:
                print("value", rt.eval(code))
            except m.LuaError as e:
                print(type(e).__name__)
        print("done")
    """)
    assert proc.returncode == 0, proc.stderr
    assert "PANIC" not in proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] in ("value 2", "LuaError")
    assert lines[1:] == ["LuaError", "done"]


def test_stack_is_restored_on_every_exit(lua, module_name):
    # Values left behind on the Lua stack stay reachable and keep their
    # memory; after many calls of each kind, the memory in use must be back
    # to where it was once everything unreachable is collected.
    if not module_name in COUNTING_ALLOCATOR:
        return
    rt = lua.LuaRuntime(max_memory=0)
    rt.execute("debug.traceback = nil")
    pad = "p" * 1000

    def boom():
        raise KeyError("callback")

    def expect(exc, fn, *args, **kwargs):
        def call(i):
            with pytest.raises(exc):
                fn(*args, str(i), **kwargs)
        return call

    cases = [
        lambda i: rt.eval("string.rep('r', 1000) .. ...", str(i)),
        lambda i: rt.execute("return ...", pad, str(i)),
        expect(lua.LuaError, rt.execute, "error(string.rep('e', 1000) .. ..., 0)"),
        expect(lua.LuaSyntaxError, rt.execute, "x = " + pad + " +"),
        expect(lua.LuaSyntaxError, rt.compile, "x = " + pad + " +"),
        expect(KeyError, rt.eval, "(...)()", boom),
        expect(UnicodeDecodeError, rt.eval, "string.rep('\\255', 1000) .. ...", ),
        expect(OverflowError, rt.eval, "...", pad, 2**64),
        expect(lua.LuaError, lambda suffix: rt.require("missing" + pad + suffix)),
        lambda i: rt.compile("return '%s%d'" % (pad, i))(),
    ]

    def run_all(times):
        for fn in cases:
            for i in range(times):
                fn(i)

    run_all(50)
    rt.gccollect()
    rt.gccollect()
    before = rt.get_memory_used()
    run_all(500)
    rt.gccollect()
    rt.gccollect()
    assert rt.get_memory_used() - before < 100000
