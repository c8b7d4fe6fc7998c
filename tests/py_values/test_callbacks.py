"""Calling Python from Lua: arguments, python.args, results, errors, re-entry."""
import pytest

from .support import WHERE, assert_arg_error, last_frame_code


class Recorder:
    """A callable that remembers every call."""

    def __init__(self, result=None):
        self.calls = []
        self.result = result

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


@pytest.mark.parametrize("lua_call, expected", [
    ("f()", ()),
    ("f(1, 2.5, 'x', true, false)", (1, 2.5, "x", True, False)),
    ("f(1, nil)", (1, None)),
    ("f(nil, nil, nil)", (None, None, None)),
    ("f(nil)", (None,)),
    ("f(python.none)", (None,)),
    ("f(-7, 1e300)", (-7, 1e300)),
    ("f('')", ("",)),
    ("f('a\\0b')", ("a\0b",)),
])
def test_plain_arguments(rt, lua_call, expected):
    f = Recorder()
    rt.execute("local f = ...\n" + lua_call, f)
    assert f.calls == [(expected, {})]
    assert all(type(a) is type(e) for a, e in zip(f.calls[0][0], expected))


def test_lua_objects_arrive_as_proxies(lua, rt):
    f = Recorder()
    rt.execute("local f = ...; f({}, print, coroutine.create(function() end), io.stdout)", f)
    (args, kwargs), = f.calls
    assert kwargs == {}
    assert [lua.lua_type(a) for a in args] == ["table", "function", "function", "userdata"]


def test_python_objects_arrive_as_themselves(lua, rt):
    f = Recorder()
    things = [object(), [1], {"a": 1}]
    rt.execute("local f, a, b, c = ...; f(a, b, c, python.as_attrgetter(c))",
               f, *things)
    assert len(f.calls) == 1
    args = f.calls[0][0]
    assert len(args) == 4
    assert all(a is t for a, t in zip(args, things + [things[2]]))


@pytest.mark.parametrize("lua_call, args, kwargs", [
    ("f(python.args{})", (), {}),
    ("f(python.args{1, 2, key=3})", (1, 2), {"key": 3}),
    ("f(1, python.args{2, x=3}, 4)", (1, 2, 4), {"x": 3}),
    ("f(python.args{x=1}, python.args{y=2})", (), {"x": 1, "y": 2}),
    ("f(python.args{1}, python.args{2}, 3)", (1, 2, 3), {}),
    ("f(python.args({1, a=2}, 5))", (1,), {"a": 2}),
    ("f(python.args{[2]='b', [1]='a'})", ("a", "b"), {}),
])
def test_python_args_expansion(rt, lua_call, args, kwargs):
    f = Recorder()
    rt.execute("local f = ...\n" + lua_call, f)
    assert f.calls == [(args, kwargs)]


def test_python_args_duplicate_keyword(rt, lua_pcall):
    f = Recorder()
    ok, err = lua_pcall("args[1](python.args{x=1}, python.args{x=2})", f)
    assert ok is False
    assert type(err) is TypeError
    assert str(err) == "function() got multiple values for keyword argument 'x'"
    assert f.calls == []
    with pytest.raises(TypeError) as exc:
        rt.execute("local f = ...; f(1, python.args{y=1, z=2}, python.args{z=3})", f)
    assert str(exc.value) == "function() got multiple values for keyword argument 'z'"
    assert f.calls == []


def test_python_args_record(lua, rt):
    record = rt.eval("python.args{1, x=2}")
    assert isinstance(record, lua._PyArguments)
    assert rt.eval("rawequal(python.args{}, python.args{})") is False
    assert rt.eval("type(python.args{})") == "userdata"


@pytest.mark.parametrize("statement, message", [
    ("python.args(5)", "table expected, got number"),
    ("python.args()", "table expected, got no value"),
    ("python.args('x')", "table expected, got string"),
])
def test_python_args_needs_a_table(rt, lua_pcall, statement, message):
    ok, err = lua_pcall("local _ = " + statement)
    assert ok is False
    assert_arg_error(err, 1, message)


@pytest.mark.parametrize("table, exc_type, message", [
    ("{[true]=1}", TypeError, "table key is neither an integer nor a string"),
    ("{[1.5]=1}", TypeError, "table key is neither an integer nor a string"),
    ("{[{}]=1}", TypeError, "table key is neither an integer nor a string"),
    ("{[5]=1}", IndexError, "table index out of range"),
    ("{[0]=1}", IndexError, "table index out of range"),
])
def test_python_args_bad_keys(rt, lua_pcall, table, exc_type, message):
    ok, err = lua_pcall("local _ = python.args%s" % table)
    assert ok is False
    assert type(err) is exc_type
    assert str(err) == message
    with pytest.raises(exc_type) as exc:
        rt.execute("python.args%s" % table)
    assert str(exc.value) == message


class Methods:
    def __init__(self):
        self.calls = []

    def m(self, *args):
        self.calls.append((self, args))
        return len(args)


@pytest.mark.parametrize("lua_call, expect", [
    ("o:m(5)", lambda o, other: [(o, (5,))]),
    ("o.m(o, 5)", lambda o, other: [(o, (5,))]),
    ("o.m(5)", lambda o, other: [(o, (5,))]),
    ("o.m()", lambda o, other: [(o, ())]),
    ("o.m(o)", lambda o, other: [(o, ())]),
    ("o.m(other, 5)", lambda o, other: [(o, (other, 5))]),
    ("o.m(5, o)", lambda o, other: [(o, (5, o))]),
    ("other.m(o)", lambda o, other: [(other, (o,))]),
])
def test_bound_method_self_passed_once(rt, lua_call, expect):
    o, other = Methods(), Methods()
    log = []
    o.calls = other.calls = log
    rt.execute("local o, other = ...\n" + lua_call, o, other)
    assert log == expect(o, other)


def test_builtin_bound_method_called_as_is(rt):
    items = []
    rt.execute("local l = ...; python.as_attrgetter(l).append(l)", items)
    assert len(items) == 1 and items[0] is items


@pytest.mark.parametrize("result, expected", [
    ((1, 2, 3), (3, 1, 2, 3)),
    ((), 0),
    (None, (1, None)),
    ((None, 2), (2, None, 2)),
    ((7,), (1, 7)),
    ("x", (1, "x")),
])
def test_unpack_returned_tuples(lua, result, expected):
    rt = lua.LuaRuntime(unpack_returned_tuples=True)
    count = rt.eval("function(f) local function n(...) return select('#', ...), ... end return n(f()) end")
    assert count(lambda: result) == expected


def test_returned_tuple_subclass_is_spread(lua):
    import collections
    Pair = collections.namedtuple("Pair", "a b")
    rt = lua.LuaRuntime(unpack_returned_tuples=True)
    count = rt.eval("function(f) local function n(...) return select('#', ...), ... end return n(f()) end")
    assert count(lambda: Pair(1, 2)) == (2, 1, 2)


def test_returned_tuple_kept_whole_by_default(rt):
    value = (1, 2, 3)
    count = rt.eval("function(f) local function n(...) return select('#', ...), type(...), ... end return n(f()) end")
    result = count(lambda: value)
    assert result[:2] == (1, "userdata")
    assert result[2] is value
    assert count(lambda: None) == (1, "nil", None)
    assert count(lambda: ())[:2] == (1, "userdata")


class Boom(Exception):
    pass


def make_failing():
    raised = []

    def failing(*args):
        exc = Boom("boom")
        raised.append(exc)
        raise exc
    return failing, raised


def test_exception_caught_by_pcall(rt):
    failing, raised = make_failing()
    ok, err, text, kind = rt.execute(
        "local f = ...; local ok, e = pcall(f, 1); return ok, e, tostring(e), type(e)",
        failing)
    assert ok is False
    assert err is raised[0]
    assert text == "boom"
    assert kind == "userdata"


@pytest.mark.parametrize("code", [
    "local f = ...; f()",
    "local f = ...; local x = f() + 1",
    "local f = ...; local ok, e = pcall(f); error(e)",
    "local f = ...; local ok, e = pcall(f); error(e, 0)",
    "local f = ...; python.as_function(f)(1, 2)",
    "local f = ...; local co = coroutine.wrap(function() f() end); co()",
    "local f = ...; local function g() f() end; g()",
])
def test_exception_reaches_python_caller(rt, code):
    failing, raised = make_failing()
    with pytest.raises(Boom) as exc:
        rt.execute(code, failing)
    assert exc.value is raised[0]
    assert last_frame_code(exc.value) is failing.__code__


def test_exception_through_eval_of_function_proxy(rt):
    failing, raised = make_failing()
    call = rt.eval("function(f) f() end")
    with pytest.raises(Boom) as exc:
        call(failing)
    assert exc.value is raised[0]
    assert last_frame_code(exc.value) is failing.__code__


def test_runtime_usable_after_callback_exception(rt):
    failing, _ = make_failing()
    with pytest.raises(Boom):
        rt.execute("local f = ...; f()", failing)
    assert rt.eval("1 + 1") == 2
    assert rt.execute("local f = ...; return f(4)", lambda x: x * 2) == 8


def test_calling_non_callable(rt, lua_pcall):
    ok, err = lua_pcall("args[1]()", object())
    assert ok is False
    assert type(err) is TypeError
    assert str(err) == "'object' object is not callable"
    with pytest.raises(TypeError) as exc:
        rt.execute("local o = ...; o()", object())
    assert str(exc.value) == "'object' object is not callable"


def test_as_function(rt):
    f = Recorder(result="done")
    result = rt.execute("""
        local f = ...
        local c = python.as_function(f)
        return type(c), c(1, nil), c
    """, f)
    assert result == ("function", "done", f)
    assert f.calls == [((1, None), {})]


def test_as_function_wraps_the_same_userdata(rt, module_name):
    result = rt.execute("""
        local f = ...
        local c1 = python.as_function(f)
        local c2 = python.as_function(c1)
        local same = rawequal(python.as_itemgetter(c1), python.as_itemgetter(f))
        local name1, up1 = debug.getupvalue(c1, 1)
        local name2, up2 = debug.getupvalue(c2, 1)
        if name1 == nil and name2 == nil then
            -- Lua 5.1 does not show upvalues of native closures
            return 'hidden', 'hidden', rawequal(c1, c2), same
        end
        return rawequal(up1, f), rawequal(up2, f), rawequal(c1, c2), same
    """, Recorder())
    if module_name == "lua51":
        assert result == ("hidden", "hidden", False, True)
    else:
        assert result == (True, True, False, True)


def test_as_function_closure_as_first_argument_of_call(rt):
    f = Recorder()
    rt.execute("local f = ...; getmetatable(python.none).__call(python.as_function(f), 1)", f)
    assert f.calls == [((1,), {})]


def test_as_function_closure_comes_back_as_object(rt):
    f = Recorder()
    g = Recorder()
    rt.execute("local f, g = ...; g(python.as_function(f))", f, g)
    assert len(g.calls) == 1
    assert g.calls[0][0][0] is f


def test_as_function_of_non_callable(rt):
    with pytest.raises(TypeError) as exc:
        rt.execute("local o = ...; python.as_function(o)()", object())
    assert str(exc.value) == "'object' object is not callable"


def test_reentry_on_main_thread(lua, rt):
    seen = {}

    def callback(a, lua_func):
        seen["where"] = rt.execute(WHERE)
        seen["eval"] = rt.eval("...", a, a + 1, a + 2)
        t = rt.table(10, 20, x=30)
        seen["table"] = (t[1], t[2], t["x"], len(t))
        g = rt.globals()
        g["set_inside"] = "inner"
        seen["global"] = g["outer_global"]
        seen["lua_func"] = lua_func(a)
        seen["nested"] = rt.execute("local f = ...; return f(2)", lambda x: x * 100)
        return "from python"

    result = rt.execute("""
        outer_global = 'outer'
        local cb = ...
        local before = 'kept'
        local r1, r2 = cb(21, function(x) return x + 1, 'extra' end)
        return before, r1, r2, set_inside
    """, callback)
    assert result == ("kept", "from python", None, "inner")
    assert seen == {
        "where": "main",
        "eval": (21, 22, 23),
        "table": (10, 20, 30, 2),
        "global": "outer",
        "lua_func": (22, "extra"),
        "nested": 200,
    }


def test_reentry_from_coroutine(lua):
    rt = lua.LuaRuntime(unpack_returned_tuples=True)
    seen = {}

    def callback(a):
        seen["where"] = rt.execute(WHERE)
        seen["eval"] = rt.eval("...", a, "b")
        t = rt.table(a)
        seen["table"] = t[1]
        return a * 2, "second"

    result = rt.execute("""
        local cb = ...
        local co = coroutine.create(function(x)
            local r1, r2 = cb(x)
            local y = coroutine.yield(r1, r2, 'mid')
            return y, 'done'
        end)
        local ok1, a, b, c = coroutine.resume(co, 5)
        local ok2, d, e = coroutine.resume(co, 'again')
        return ok1, a, b, c, ok2, d, e
    """, callback)
    assert result == (True, 10, "second", "mid", True, "again", "done")
    assert seen == {"where": "coroutine", "eval": (5, "b"), "table": 5}
    assert rt.execute(WHERE) == "main"


def test_state_restored_after_failing_callback_in_coroutine(rt):
    where = []

    def callback():
        where.append(rt.execute(WHERE))
        raise Boom("inside")

    result = rt.execute("""
        local cb = ...
        local co = coroutine.create(function() cb() end)
        local ok, err = coroutine.resume(co)
        return ok, tostring(err)
    """, callback)
    assert result == (False, "inside")
    assert where == ["coroutine"]
    assert rt.execute(WHERE) == "main"
    assert rt.eval("1 + 1") == 2
    t = rt.table(1, 2)
    assert len(t) == 2
