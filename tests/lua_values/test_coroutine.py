"""Lua coroutines driven from Python."""
from itertools import islice

import pytest

import finalisers

# yields the number of values it was resumed with, followed by those values
ECHO = """function()
    local function loop(...)
        return loop(coroutine.yield(select('#', ...), ...))
    end
    return loop()
end"""


@pytest.fixture
def echo(rt):
    thread = rt.eval(ECHO).coroutine()
    assert next(thread) == 0
    return thread


def test_coroutine_does_not_run_before_first_resume(rt):
    f = rt.eval("function(a, b) STARTED = true coroutine.yield(a + b) return 'end' end")
    thread = f.coroutine(1, 2)
    assert rt.eval("STARTED") is None
    assert next(thread) == 3
    assert rt.eval("STARTED") is True
    assert next(thread) == "end"
    with pytest.raises(StopIteration):
        next(thread)


@pytest.mark.parametrize("body, expected", [
    ("coroutine.yield()", None),
    ("coroutine.yield(1)", 1),
    ("coroutine.yield(nil)", None),
    ("coroutine.yield(1, 'a', true)", (1, "a", True)),
    ("coroutine.yield(nil, nil)", (None, None)),
])
def test_yielded_values(rt, body, expected):
    thread = rt.eval("function() %s end" % body).coroutine()
    assert next(thread) == expected


def test_yields_then_returns(rt):
    thread = rt.eval("function() coroutine.yield(1) coroutine.yield(2) return 3 end").coroutine()
    assert list(thread) == [1, 2, 3]
    with pytest.raises(StopIteration):
        next(thread)
    assert not thread


def test_body_returning_nothing(rt):
    thread = rt.eval("function() coroutine.yield('once') end").coroutine()
    assert next(thread) == "once"
    assert thread
    with pytest.raises(StopIteration):
        next(thread)
    assert bool(thread) is False
    with pytest.raises(StopIteration):
        thread.send(None)
    with pytest.raises(StopIteration):
        thread.send(1)


def test_hundred_yielded_values(rt):
    thread = rt.eval("""function()
        local t = {}
        for i = 1, 100 do t[i] = i end
        coroutine.yield((table.unpack or unpack)(t))
    end""").coroutine()
    assert next(thread) == tuple(range(1, 101))


def test_iterating_a_thread(rt):
    thread = rt.eval("function(n) for i = 1, n do coroutine.yield(i * i) end end").coroutine(4)
    assert iter(thread) is thread
    assert list(islice(thread, 2)) == [1, 4]
    assert [x for x in thread] == [9, 16]


# ---- send -------------------------------------------------------------------

@pytest.mark.parametrize("value, expected", [
    (None, 0),
    (5, (1, 5)),
    ("s", (1, "s")),
    ((1, 2), (2, 1, 2)),
    ((), 0),
    ((None, 3), (2, None, 3)),
])
def test_send(echo, value, expected):
    assert echo.send(value) == expected


def test_send_list_passes_one_value(echo):
    value = [1, 2]
    count, received = echo.send(value)
    assert count == 1
    assert received is value


def test_send_tuple_subclass_is_spread(echo):
    class Pair(tuple):
        pass

    assert echo.send(Pair((7, 8))) == (2, 7, 8)


def test_send_by_keyword(echo):
    assert echo.send(value=4) == (1, 4)
    with pytest.raises(TypeError):
        echo.send()
    with pytest.raises(TypeError):
        echo.send(1, 2)


def test_send_none_passes_start_arguments(rt):
    thread = rt.eval("function(...) coroutine.yield(select('#', ...), ...) end").coroutine(1, 2)
    assert thread.send(None) == (2, 1, 2)


def test_send_value_before_start(rt):
    thread = rt.eval("function(...) coroutine.yield(select('#', ...), ...) end").coroutine("a")
    with pytest.raises(TypeError) as exc:
        thread.send(5)
    assert str(exc.value) == "can't send non-None value to a just-started generator"
    # the start arguments are still pending
    assert next(thread) == (1, "a")


def test_send_value_to_lua_made_coroutine(rt):
    # a coroutine made and started in Lua has no pending start arguments
    thread = rt.execute("""
        local co = coroutine.create(function() return coroutine.yield('ready') * 2 end)
        coroutine.resume(co)
        return co
    """)
    assert thread.send(21) == 42


def test_coroutine_method_docstrings(rt):
    f = rt.eval("function() end")
    assert f.coroutine.__doc__.rstrip() == (
        "_LuaFunction.coroutine(self, *args)\n\n"
        "Create a Lua coroutine from a Lua function and call it with\n"
        "the passed parameters to start it up.")
    assert f.coroutine().send.__doc__.rstrip() == (
        "_LuaThread.send(self, value)\n\n"
        "Send a value into the coroutine.  If the value is a tuple,\n"
        "send the unpacked elements.")


# ---- truth value in each state ---------------------------------------------

def test_truth_value_through_the_states(rt):
    states = []
    holder = []

    def probe():
        thread = holder[0]
        states.append(("running", bool(thread)))
        # a running coroutine cannot be resumed again
        try:
            next(thread)
        except StopIteration:
            states.append(("resume", "StopIteration"))
        except Exception as exc:
            states.append(("resume", type(exc).__name__, str(exc)))

    thread = rt.eval("function(f) f() coroutine.yield(1) end").coroutine(probe)
    holder.append(thread)
    states.append(("new", bool(thread)))
    assert next(thread) == 1
    states.append(("suspended", bool(thread)))
    with pytest.raises(StopIteration):
        next(thread)
    states.append(("finished", bool(thread)))
    assert states == [
        ("new", True),
        ("running", True),
        ("resume", "LuaError", "cannot resume non-suspended coroutine"),
        ("suspended", True),
        ("finished", False),
    ]


def test_truth_value_of_dead_coroutine(rt, lua):
    thread = rt.eval("function() error('broken') end").coroutine()
    assert thread
    with pytest.raises(lua.LuaError):
        next(thread)
    assert bool(thread) is False


# ---- failures ---------------------------------------------------------------

# Lua code drops the registry reference of a coroutine proxy, and the
# coroutine is collected: the proxy must not read the freed thread.
LOST_COROUTINE = """
import ketro.%s as lua

rt = lua.LuaRuntime()
co = rt.eval("function() while true do coroutine.yield(1) end end").coroutine()
next(co)
rt.execute(\'\'\'
    local registry = debug.getregistry()
    local main = coroutine.running()
    for k, v in pairs(registry) do
        if type(k) == 'number' and type(v) == 'thread' and v ~= main then registry[k] = nil end
    end
    collectgarbage()
    for i = 1, 200 do coroutine.wrap(function() coroutine.yield({}) end)() end
    collectgarbage()\'\'\')
for use in (bool, next, lambda co: co.send(5)):
    try:
        print(use(co))
    except lua.LuaError as e:
        print(e)
"""


def test_coroutine_whose_reference_lua_dropped(module_name, subprocess_run):
    proc = subprocess_run(LOST_COROUTINE % module_name)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["lost reference"] * 3, proc.stdout + proc.stderr


def test_lua_error_in_coroutine(rt, lua):
    thread = rt.eval("function() coroutine.yield(1) error('oops') end").coroutine()
    assert next(thread) == 1
    with pytest.raises(lua.LuaError) as exc:
        next(thread)
    assert "oops" in str(exc.value)
    # a dead coroutine keeps failing, it does not just stop; Lua 5.1 and
    # LuaJIT word the refusal differently from the later Lua versions
    dead = "cannot resume (dead|non-suspended) coroutine"
    with pytest.raises(lua.LuaError, match=dead):
        next(thread)
    with pytest.raises(lua.LuaError, match=dead):
        thread.send(None)


def test_python_exception_in_coroutine(rt, lua):
    error = ValueError("from callback")

    def fail():
        raise error

    thread = rt.eval("function(f) coroutine.yield(1) f() end").coroutine(fail)
    assert next(thread) == 1
    with pytest.raises(ValueError) as exc:
        next(thread)
    assert exc.value is error
    assert exc.value.__traceback__ is not None
    # not stored for a later, unrelated failure
    with pytest.raises(lua.LuaError):
        rt.eval("error('unrelated')")
    with pytest.raises(lua.LuaError):
        next(thread)


def test_unconvertible_result_keeps_coroutine_state(rt):
    thread = rt.eval("function() coroutine.yield('\\255') coroutine.yield('ok') end").coroutine()
    with pytest.raises(UnicodeDecodeError):
        next(thread)
    assert thread
    assert next(thread) == "ok"


@pytest.mark.parametrize("code", ["print", "coroutine.yield", "string.rep"])
def test_coroutine_of_native_function(rt, code):
    f = rt.eval(code)
    with pytest.raises(TypeError) as exc:
        f.coroutine()
    assert str(exc.value) == "Lua object is not a function"


def test_coroutine_with_keyword_is_refused(rt):
    f = rt.eval("function() end")
    with pytest.raises(TypeError):
        f.coroutine(x=1)


# ---- coroutine functions ----------------------------------------------------

def test_never_resumed_coroutine_arrives_as_coroutine_function(rt, lua):
    rt.execute("CO = coroutine.create(function(a) coroutine.yield(a) coroutine.yield(a * 2) end)")
    cofunc = rt.eval("CO")
    assert type(cofunc).__name__ == "_LuaCoroutineFunction"
    assert lua.lua_type(cofunc) == "function"
    first = cofunc(1)
    second = cofunc(10)
    assert type(first).__name__ == "_LuaThread"
    assert lua.lua_type(first) == "thread"
    assert next(first) == 1
    assert next(second) == 10
    assert next(first) == 2
    assert next(second) == 20
    # the converted coroutine itself never runs
    assert rt.eval("coroutine.status(CO)") == "suspended"
    assert rt.eval("coroutine.resume(CO, 5)") == (True, 5)
    assert type(rt.eval("CO")).__name__ == "_LuaThread"


def test_coroutine_function_with_keyword_is_refused(rt):
    cofunc = rt.eval("coroutine.create(function() end)")
    with pytest.raises(TypeError):
        cofunc(x=1)


def test_coroutine_function_is_a_function(rt):
    cofunc = rt.eval("coroutine.create(function(a, b) return a + b end)")
    assert isinstance(cofunc, type(rt.eval("function() end")))
    assert next(cofunc.coroutine(1, 2)) == 3


def test_started_coroutines_arrive_as_threads(rt, lua):
    for code in [
        # suspended
        "local co = coroutine.create(function() coroutine.yield() end) "
        "coroutine.resume(co) return co",
        # finished
        "local co = coroutine.create(function() end) coroutine.resume(co) return co",
        # dead by an error
        "local co = coroutine.create(function() error('x') end) coroutine.resume(co) return co",
    ]:
        thread = rt.execute(code)
        assert type(thread).__name__ == "_LuaThread"
        assert lua.lua_type(thread) == "thread"


def test_running_coroutine_passed_to_python(rt, lua):
    seen = []

    def callback(co):
        seen.append((type(co).__name__, lua.lua_type(co), bool(co)))

    rt.eval("function(f) coroutine.wrap(function() f((coroutine.running())) end)() end")(callback)
    assert seen == [("_LuaThread", "thread", True)]


# ---- what ends an iteration -------------------------------------------------------

class Stop(StopIteration):
    pass


def raise_stop(*args):
    raise Stop("raised by Python code")


# Ways for a StopIteration that Python code raised to reach a resumption:
# (coroutine body, value sent into the second resumption, or None for a loop)
STOP_PATHS = {
    "callback": ("function(f) coroutine.yield(1); f(); coroutine.yield(2) end", None),
    "callback, resumed by send": ("function(f) coroutine.yield(1); f(); coroutine.yield(2) end", 5),
    "caught and raised again": (
        "function(f) coroutine.yield(1); error(select(2, pcall(f))); coroutine.yield(2) end", None),
}


@pytest.mark.parametrize("path", list(STOP_PATHS))
def test_stop_iteration_from_python_does_not_end_the_loop(rt, path):
    # as in a generator, it becomes RuntimeError, with it as the cause
    body, sent = STOP_PATHS[path]
    thread = rt.eval(body).coroutine(raise_stop)
    assert next(thread) == 1
    with pytest.raises(RuntimeError, match="^coroutine raised StopIteration$") as exc:
        if sent is None:
            list(thread)
        else:
            thread.send(sent)
    assert type(exc.value.__cause__) is Stop


def test_table_iteration_ended_by_python_is_runtime_error(lua, module_name):
    # A finaliser that an iteration step runs calls Python code that raises
    # StopIteration: the iteration fails, it does not just end.
    rt = lua.LuaRuntime()
    t = rt.eval("{1, 2, 3}")
    it = iter(t)
    finalisers.pending(rt, raise_stop)()
    try:
        assert list(it) == [1, 2, 3]
    except RuntimeError as exc:
        assert str(exc) == "table iteration raised StopIteration"
        assert type(exc.__cause__) is Stop
    else:
        # Lua 5.1 allocates in the step's protected call; LuaJIT 2.0 may
        # step without allocating, and the other Luas do not raise there
        assert module_name != "lua51"
    # A finaliser left pending runs when the runtime closes, and Lua 5.5
    # warns of its error on stderr: the runtime closes within the test.
    del t, it, rt


def test_resuming_the_running_coroutine_is_refused(lua, rt):
    refusals = []

    def resume_own(thread):
        try:
            next(thread)
        except lua.LuaError as exc:
            refusals.append(str(exc))
            raise

    body = rt.eval("function(f) coroutine.yield(1); f(); coroutine.yield(2) end")
    thread = body.coroutine(lambda: resume_own(thread))
    assert next(thread) == 1
    with pytest.raises(lua.LuaError, match="cannot resume non-suspended coroutine"):
        list(thread)
    assert refusals == ["cannot resume non-suspended coroutine"]
