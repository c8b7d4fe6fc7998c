"""Lua values arriving in Python, and lua_type()."""
import builtins
import math

import pytest

NAN = float("nan")
INF = float("inf")

# Lua expression, result with an integer subtype (lua55/54/53),
# result without one (lua52/51, LuaJIT)
NUMBERS = [
    ("1", 1, 1),
    ("-3", -3, -3),
    ("1.0", 1.0, 1),
    ("-0.0", -0.0, 0),
    ("0.5", 0.5, 0.5),
    ("-2.5", -2.5, -2.5),
    ("2^53", 9007199254740992.0, 9007199254740992),
    ("9007199254740993", 9007199254740993, 9007199254740992),
    ("-2^63", -9223372036854775808.0, -9223372036854775808),
    ("2^63", 9223372036854775808.0, 9223372036854775808.0),
    ("1e300", 1e300, 1e300),
    ("1/0", INF, INF),
    ("-1/0", -INF, -INF),
    ("0/0", NAN, NAN),
]


def same_number(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        if math.isnan(a) or math.isnan(b):
            return math.isnan(a) and math.isnan(b)
        return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)
    return a == b


@pytest.mark.parametrize("code, with_subtype, without_subtype", NUMBERS)
def test_numbers(rt, has_int_subtype, code, with_subtype, without_subtype):
    expected = with_subtype if has_int_subtype else without_subtype
    value = rt.eval(code)
    assert same_number(value, expected), (code, value, expected)


def test_integer_limits(rt, has_int_subtype):
    if not has_int_subtype:
        pytest.skip("no integer subtype in this Lua")
    assert rt.eval("math.maxinteger") == 9223372036854775807
    assert rt.eval("math.mininteger") == -9223372036854775808
    assert type(rt.eval("3 // 1")) is int
    assert type(rt.eval("3 / 1")) is float


def test_numbers_round_trip(rt, has_int_subtype):
    echo = rt.eval("function(...) return ... end")
    assert same_number(echo(2 ** 62), 2 ** 62)
    assert same_number(echo(-7), -7)
    assert same_number(echo(0.25), 0.25)
    assert same_number(echo(3.0), 3.0 if has_int_subtype else 3)


@pytest.mark.parametrize("code, expected", [
    ("nil", None),
    ("true", True),
    ("false", False),
])
def test_nil_and_booleans(rt, code, expected):
    assert rt.eval(code) is expected


STRINGS = [
    ("'abc'", "abc", b"abc"),
    ("''", "", b""),
    ("'a\\0b'", "a\x00b", b"a\x00b"),
    ("'\\195\\169t\\195\\169'", "\xe9t\xe9", b"\xc3\xa9t\xc3\xa9"),
]


@pytest.mark.parametrize("code, text, raw", STRINGS)
def test_strings(lua, code, text, raw):
    assert lua.LuaRuntime().eval(code) == text
    value = lua.LuaRuntime(encoding=None).eval(code)
    assert type(value) is bytes
    assert value == raw


def test_strings_in_other_encoding(lua):
    rt = lua.LuaRuntime(encoding="latin-1")
    assert rt.eval("'\\233\\255'") == "\xe9\xff"


def test_invalid_utf8_string(lua, rt):
    with pytest.raises(UnicodeDecodeError):
        rt.eval("'ok\\255'")
    assert rt.eval("'still usable'") == "still usable"
    assert lua.LuaRuntime(encoding=None).eval("'ok\\255'") == b"ok\xff"


def test_invalid_string_in_callback_argument(rt):
    called = []
    with pytest.raises(UnicodeDecodeError):
        rt.eval("function(f) f('\\255') end")(called.append)
    assert called == []


# ---- proxies --------------------------------------------------------------

SUSPENDED = ("(function() local co = coroutine.create(function() coroutine.yield() end)"
             " coroutine.resume(co) return co end)()")


@pytest.mark.parametrize("code, cls, lua_type_name", [
    ("{}", "_LuaTable", "table"),
    ("setmetatable({}, {})", "_LuaTable", "table"),
    ("function() end", "_LuaFunction", "function"),
    ("print", "_LuaFunction", "function"),
    ("coroutine.create(function() end)", "_LuaCoroutineFunction", "function"),
    (SUSPENDED, "_LuaThread", "thread"),
    ("io.stdout", "_LuaObject", "userdata"),
])
def test_proxy_kinds(rt, lua, code, cls, lua_type_name):
    value = rt.eval(code)
    assert type(value).__name__ == cls
    assert lua.lua_type(value) == lua_type_name
    assert lua.lua_type(obj=value) == lua_type_name


def test_thread_made_from_python(rt, lua):
    thread = rt.eval("function() end").coroutine()
    assert lua.lua_type(thread) == "thread"


@pytest.mark.parametrize("value", [
    None, 1, 1.5, "text", b"bytes", True, object(), [1], {"a": 1}, len,
])
def test_lua_type_of_non_proxies(lua, value):
    assert lua.lua_type(value) is None


def test_lua_type_of_iterator_is_none(rt, lua):
    assert lua.lua_type(iter(rt.eval("{1}"))) is None


def test_lua_type_arguments(lua):
    with pytest.raises(TypeError):
        lua.lua_type()
    with pytest.raises(TypeError):
        lua.lua_type(1, 2)


def test_lua_type_of_lost_reference(rt, lua):
    rt.execute("T = {}")
    t = rt.eval("T")
    rt.execute("""
        local reg = debug.getregistry()
        for k, v in pairs(reg) do
            if type(k) == 'number' and rawequal(v, T) then reg[k] = nil end
        end
    """)
    with pytest.raises(lua.LuaError) as exc:
        lua.lua_type(t)
    assert str(exc.value) == "lost reference"


def test_cdata(rt, lua, is_luajit):
    if not is_luajit:
        pytest.skip("FFI cdata exists only in LuaJIT")
    value = rt.eval("require('ffi').new('int', 5)")
    assert type(value).__name__ == "_LuaObject"
    assert lua.lua_type(value) == "cdata"
    assert repr(value) == "<Lua cdata>"
    assert bool(value) is True
    assert len(value) == 0
    assert rt.eval("function(x) return tonumber(x) end")(value) == 5


# ---- Python objects and their Lua representatives come back as themselves ----

def test_python_objects_come_back_unchanged(rt):
    echo = rt.eval("function(...) return ... end")
    objects = [object(), [1, 2], {"k": "v"}, (1, 2), len, ValueError("x")]
    back = echo(*objects)
    assert len(back) == len(objects)
    for sent, received in zip(objects, back):
        assert received is sent


@pytest.mark.parametrize("code, expected", [
    ("python.none", None),
    ("python.eval", builtins.eval),
    ("python.builtins", builtins),
])
def test_published_objects(rt, code, expected):
    assert rt.eval(code) is expected


@pytest.mark.parametrize("wrapper", ["as_function", "as_attrgetter", "as_itemgetter"])
def test_wrapped_objects_come_back_unchanged(rt, wrapper):
    def func():
        pass

    assert rt.eval("python.%s(...)" % wrapper, func) is func


def test_as_function_closure_in_a_table(rt):
    def func():
        pass

    t = rt.eval("function(f) local c = python.as_function(f)"
                " return {[c] = 'value', key = c} end")(func)
    assert dict(t.items()) == {func: "value", "key": func}


def test_table_passed_back_is_the_same_lua_table(rt):
    rt.execute("T = {}")
    assert rt.eval("function(x) return rawequal(x, T) end")(rt.eval("T")) is True


def test_nested_proxies(rt):
    t = rt.eval("{inner = {value = 1}, f = function(x) return x * 2 end}")
    assert t.inner.value == 1
    assert t.f(4) == 8
    assert type(t.inner).__name__ == "_LuaTable"
