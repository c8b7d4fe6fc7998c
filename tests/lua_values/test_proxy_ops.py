"""Operations on every proxy: call, item and attribute reads, len, repr, str, iter."""
import re

import pytest

NO_ACCESS = "item/attribute access not supported on functions"


# ---- calls --------------------------------------------------------------

@pytest.mark.parametrize("code, args, expected", [
    ("function() end", (), None),
    ("function(a, b) return a + b end", (1, 2), 3),
    ("function(...) return ... end", (1, "x", True), (1, "x", True)),
    ("function(...) return select('#', ...) end", (None, None), 2),
    ("function(a, b) return a == nil, b end", (None, 5), (True, 5)),
    ("function(t) return t end", ([1],), [1]),
])
def test_call(rt, code, args, expected):
    assert rt.eval(code)(*args) == expected


def test_python_callable_passed_as_argument(rt):
    def add(a, b):
        return a + b

    caller = rt.eval("function(f, ...) return f(...) end")
    assert caller(add, 1, 2) == 3
    assert caller(len, "abcd") == 4


def test_call_returns_python_objects_unchanged(rt):
    obj = object()
    assert rt.eval("function(x) return x end")(obj) is obj


def test_call_with_keyword_is_refused(rt):
    with pytest.raises(TypeError):
        rt.eval("function(...) return ... end")(x=1)


def test_call_of_table_without_call_metamethod(rt, lua):
    with pytest.raises(lua.LuaError, match="attempt to call a table value"):
        rt.eval("{}")()
    assert rt.eval("1 + 1") == 2


def test_call_of_table_with_call_metamethod(rt):
    t = rt.eval("setmetatable({}, {__call = function(self, a) return a * 2 end})")
    assert t(21) == 42


def test_call_lua_error(rt, lua):
    f = rt.eval("function() error('boom') end")
    with pytest.raises(lua.LuaError) as exc:
        f()
    assert "boom" in str(exc.value)
    assert type(exc.value) is lua.LuaError


def test_call_python_exception_comes_back_unchanged(rt):
    error = ValueError("from callback")

    def fail():
        raise error

    with pytest.raises(ValueError) as exc:
        rt.eval("function(f) f() end")(fail)
    assert exc.value is error


def test_nested_call_from_callback_keeps_caller_slots(rt):
    inner = rt.eval("function(a) return a + 1 end")

    def callback(x):
        return inner(x) * 10

    outer = rt.eval("""function(f)
        local a, b, c = 'a', 'b', 'c'
        local r = f(1)
        return a, b, c, r
    end""")
    assert outer(callback) == ("a", "b", "c", 20)


# ---- item and attribute reads ---------------------------------------------

@pytest.fixture
def table(rt):
    return rt.eval("{1, 2, x = 'ex', keys = 'field', [true] = 'yes', [2.5] = 'half'}")


@pytest.mark.parametrize("key, expected", [
    (1, 1), (2, 2), (3, None), ("x", "ex"), ("missing", None),
    ("keys", "field"), (True, "yes"), (2.5, "half"), (None, None),
])
def test_item_read(table, key, expected):
    assert table[key] == expected


def test_attribute_read(table):
    assert table.x == "ex"
    assert table.missing is None
    assert getattr(table, "x") == "ex"
    # methods of the class hide Lua fields of the same name
    assert callable(table.keys)
    assert table["keys"] == "field"


def test_getattr_is_also_a_method(table):
    assert table.__getattr__("x") == "ex"


@pytest.mark.parametrize("name", ["__foo__", "__index__", "__len__x__"])
def test_dunder_attributes_never_reach_lua(rt, name):
    t = rt.eval("setmetatable({}, {__index = function(t, k) return 'found ' .. k end})")
    t[name] = "lua value"
    assert t[name] == "lua value"
    with pytest.raises(AttributeError):
        getattr(t, name)
    assert t.other == "found other"
    assert getattr(t, "__half") == "found __half"


def test_read_honours_index_metamethod(rt):
    t = rt.eval("setmetatable({}, {__index = function(t, k) return k .. '!' end})")
    assert t["a"] == "a!"
    assert t.b == "b!"


def test_read_with_failing_index_metamethod(rt, lua):
    t = rt.eval("setmetatable({}, {__index = function(t, k) error('no ' .. k) end})")
    with pytest.raises(lua.LuaError) as exc:
        t["key"]
    assert "no key" in str(exc.value)
    assert "stack traceback:" in str(exc.value)
    assert rt.eval("1 + 1") == 2


def test_read_with_index_calling_failing_python(rt):
    error = KeyError("py")

    def fail(t, k):
        raise error

    t = rt.eval("function(f) return setmetatable({}, {__index = python.as_function(f)}) end")(fail)
    with pytest.raises(KeyError) as exc:
        t.anything
    assert exc.value is error


def test_encoding_none_item_versus_attribute(lua):
    rt = lua.LuaRuntime(encoding=None)
    t = rt.eval("{name = 'value'}")
    # a str key travels as a wrapped Python object and finds nothing
    assert t["name"] is None
    assert t[b"name"] == b"value"
    # attribute names are encoded with the source encoding
    assert t.name == b"value"


def test_attribute_name_in_source_encoding(lua):
    rt = lua.LuaRuntime(source_encoding="latin-1")
    t = rt.eval("{['\\233t\\233'] = 1}")
    assert getattr(t, "\xe9t\xe9") == 1


def test_attribute_name_not_encodable(lua):
    rt = lua.LuaRuntime(source_encoding="ascii")
    t = rt.eval("{}")
    with pytest.raises(UnicodeEncodeError):
        getattr(t, "\xe9")


@pytest.mark.parametrize("code", [
    "function() end",                              # Lua function
    "print",                                       # native function
    "coroutine.create(function() end)",            # never resumed: a function
    "(function() local co = coroutine.create(function() coroutine.yield() end)"
    " coroutine.resume(co) return co end)()",      # suspended coroutine
])
def test_no_item_or_attribute_access_on_functions(rt, code):
    f = rt.eval(code)
    with pytest.raises(TypeError) as exc:
        f["x"]
    assert str(exc.value) == NO_ACCESS
    with pytest.raises(AttributeError) as exc:
        f.x
    assert str(exc.value) == NO_ACCESS
    assert not hasattr(f, "x")


def test_no_item_access_on_coroutine_made_from_python(rt):
    thread = rt.eval("function() coroutine.yield() end").coroutine()
    with pytest.raises(TypeError) as exc:
        thread[1]
    assert str(exc.value) == NO_ACCESS
    with pytest.raises(AttributeError) as exc:
        thread.x
    assert str(exc.value) == NO_ACCESS


# ---- length --------------------------------------------------------------

@pytest.mark.parametrize("code, expected", [
    ("{}", 0),
    ("{1, 2, 3}", 3),
    ("{x = 1, y = 2}", 0),
    ("setmetatable({1, 2}, {__len = function() return 99 end})", 2),
    ("function() end", 0),
    ("print", 0),
    ("coroutine.create(function() end)", 0),
])
def test_raw_length(rt, code, expected):
    assert len(rt.eval(code)) == expected


def test_length_of_thread(rt):
    assert len(rt.eval("function() end").coroutine()) == 0


def test_length_of_userdata_is_its_size(rt):
    # a file handle of Lua's io library is a full userdata of a few bytes
    assert len(rt.eval("io.stdout")) > 0


# ---- repr ---------------------------------------------------------------

ADDRESS = r"0x[0-9a-fA-F]+"


@pytest.mark.parametrize("code, name", [
    ("{}", "table"),
    ("function() end", "function"),
    ("print", "function"),
    ("coroutine.create(function() end)", "function"),
    ("io.stdout", "userdata"),
])
def test_repr(rt, code, name):
    text = repr(rt.eval(code))
    assert re.fullmatch(r"<Lua %s at %s>" % (name, ADDRESS), text), text


def test_repr_of_thread(rt):
    text = repr(rt.eval("function() end").coroutine())
    assert re.fullmatch(r"<Lua thread at %s>" % ADDRESS, text), text


def test_repr_shows_the_table_address(rt):
    rt.execute("T = {}")
    address = repr(rt.eval("T"))[len("<Lua table at "):-1]
    lua_address = rt.eval("tostring(T)").split(": ")[1]
    assert int(address, 16) == int(lua_address, 16)


def test_repr_with_encoding_none(lua):
    rt = lua.LuaRuntime(encoding=None)
    text = repr(rt.eval("{}"))
    assert isinstance(text, str)
    assert re.fullmatch(r"<Lua table at %s>" % ADDRESS, text)


def test_repr_runs_no_lua_code(rt):
    t = rt.eval("setmetatable({}, {__tostring = function() error('no') end,"
                " __index = function() error('no') end})")
    assert repr(t).startswith("<Lua table at 0x")


# ---- str ------------------------------------------------------------------

@pytest.mark.parametrize("result, expected", [
    ("'hello'", "hello"),
    ("''", ""),
    ("42", "42"),
    ("'\\195\\169'", "\xe9"),          # UTF-8
    ("'\\255'", "\xff"),                # not UTF-8: read as ISO-8859-1
])
def test_str_uses_tostring(rt, result, expected):
    t = rt.eval("setmetatable({}, {__tostring = function() return %s end})" % result)
    assert str(t) == expected


@pytest.mark.parametrize("result", ["{}", "nil", "true", "print"])
def test_str_tostring_returning_non_string(rt, result):
    t = rt.eval("setmetatable({}, {__tostring = function() return %s end})" % result)
    with pytest.raises(TypeError) as exc:
        str(t)
    assert str(exc.value) == "__tostring returned non-string object"
    assert rt.eval("1 + 1") == 2


def test_str_without_tostring_is_repr(rt):
    for code in ["{}", "function() end", "io.stdin"]:
        obj = rt.eval(code)
        if code == "io.stdin":
            # io file handles have their own __tostring
            assert str(obj).startswith("file (")
        else:
            assert str(obj) == repr(obj)


def test_str_tostring_raising_lua_error(rt, lua):
    t = rt.eval("setmetatable({}, {__tostring = function() error('bad tostring') end})")
    with pytest.raises(lua.LuaError) as exc:
        str(t)
    assert "bad tostring" in str(exc.value)
    assert rt.eval("1 + 1") == 2


def test_str_tostring_calling_failing_python(rt, lua):
    error = ValueError("inside __tostring")

    def fail(obj):
        raise error

    t = rt.eval("function(f) return setmetatable({}, {__tostring = python.as_function(f)}) end")(fail)
    with pytest.raises(ValueError) as exc:
        str(t)
    assert exc.value is error
    # nothing is left stored for a later, unrelated failure
    with pytest.raises(lua.LuaError):
        rt.eval("error('x')")


def test_str_with_encoding_none(lua):
    rt = lua.LuaRuntime(encoding=None)
    t = rt.eval("setmetatable({}, {__tostring = function() return 'abc' end})")
    assert str(t) == "abc"


# ---- iteration refused for anything but tables ------------------------------

@pytest.mark.parametrize("code", [
    "function() end", "print", "coroutine.create(function() end)", "io.stdout",
])
@pytest.mark.parametrize("consume", [iter, list])
def test_iteration_only_for_tables(rt, code, consume):
    obj = rt.eval(code)
    with pytest.raises(TypeError) as exc:
        consume(obj)
    assert str(exc.value) == "iteration is only supported for tables"
