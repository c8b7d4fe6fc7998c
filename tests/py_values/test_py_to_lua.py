"""How each kind of Python value arrives in Lua."""
import collections
import enum

import pytest

# Describes a value from the Lua side.  Numbers show their subtype where the Lua
# version has one; wrapped objects show whether indexing means item or attribute.
DESCRIBE = """
    return function(v)
        local t = type(v)
        if t == 'number' then
            return (math.type and math.type(v) or 'number') .. ':' .. tostring(v)
        elseif t == 'string' then
            return 'string:' .. #v .. ':' .. v
        elseif t == 'boolean' then
            return 'boolean:' .. tostring(v)
        elseif t == 'table' then
            return 'table:' .. (rawequal(v, known_table) and 'same' or 'other')
        elseif t == 'function' then
            return 'function:' .. (rawequal(v, print) and 'print' or 'other')
        elseif t == 'userdata' then
            if rawequal(python.as_itemgetter(v), v) then return 'userdata:item' end
            if rawequal(python.as_attrgetter(v), v) then return 'userdata:attr' end
            return 'userdata:?'
        end
        return t
    end
"""


class Color(enum.IntEnum):
    RED = 7


class MyFloat(float):
    pass


class MyBytes(bytes):
    pass


class MyStr(str):
    pass


class WithItems:
    def __getitem__(self, key):
        return key


class Plain:
    pass


def other_runtime_table(lua, rt):
    other = lua.LuaRuntime()
    return other.eval("{}")


# (id, runtime options, value factory, expected description or exception)
CASES = [
    ("None", {}, lambda lua, rt: None, "nil"),
    ("True", {}, lambda lua, rt: True, "boolean:true"),
    ("False", {}, lambda lua, rt: False, "boolean:false"),
    ("float", {}, lambda lua, rt: 1.5, "float:1.5"),
    ("int", {}, lambda lua, rt: 7, "int:7"),
    ("negative int", {}, lambda lua, rt: -12, "int:-12"),
    ("IntEnum", {}, lambda lua, rt: Color.RED, "int:7"),
    ("bytes with NUL", {}, lambda lua, rt: b"a\0b", "string:3:a\0b"),
    ("empty bytes", {}, lambda lua, rt: b"", "string:0:"),
    ("bytes subclass", {}, lambda lua, rt: MyBytes(b"ab"), "string:2:ab"),
    ("str", {}, lambda lua, rt: "hé", "string:3:hé"),
    ("str subclass", {}, lambda lua, rt: MyStr("ab"), "string:2:ab"),
    ("str latin-1", {"encoding": "latin-1"}, lambda lua, rt: "hé", "string:2:hé"),
    ("str no encoding", {"encoding": None}, lambda lua, rt: "hé", "userdata:item"),
    ("bytes no encoding", {"encoding": None}, lambda lua, rt: b"ab", "string:2:ab"),
    ("table proxy", {}, lambda lua, rt: rt.eval("known_table"), "table:same"),
    ("function proxy", {}, lambda lua, rt: rt.eval("print"), "function:print"),
    ("other runtime", {}, other_runtime_table,
     ("LuaError", "cannot mix objects from different Lua runtimes")),
    ("float subclass", {}, lambda lua, rt: MyFloat(2.5), "float:2.5"),
    ("attrgetter dict", {}, lambda lua, rt: lua.as_attrgetter({"a": 1}), "userdata:attr"),
    ("itemgetter plain", {}, lambda lua, rt: lua.as_itemgetter(Plain()), "userdata:item"),
    ("list", {}, lambda lua, rt: [1, 2], "userdata:item"),
    ("dict", {}, lambda lua, rt: {"a": 1}, "userdata:item"),
    ("tuple", {}, lambda lua, rt: (1, 2), "userdata:item"),
    ("namedtuple", {}, lambda lua, rt: collections.namedtuple("P", "a")(1), "userdata:item"),
    ("bytearray", {}, lambda lua, rt: bytearray(b"ab"), "userdata:item"),
    ("object with __getitem__", {}, lambda lua, rt: WithItems(), "userdata:item"),
    ("set", {}, lambda lua, rt: {1, 2}, "userdata:attr"),
    ("plain object", {}, lambda lua, rt: Plain(), "userdata:attr"),
    ("function", {}, lambda lua, rt: len, "userdata:attr"),
    ("class with __getitem__", {}, lambda lua, rt: WithItems, "userdata:item"),
    ("complex", {}, lambda lua, rt: 1j, "userdata:attr"),
    ("table iterator", {}, lambda lua, rt: rt.eval("{1}").keys(), "userdata:attr"),
]


@pytest.mark.parametrize("options, factory, expected",
                         [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_conversion(lua, has_integers, options, factory, expected):
    rt = lua.LuaRuntime(**options)
    rt.execute("known_table = {}")
    describe = rt.execute(DESCRIBE)
    value = factory(lua, rt)
    if isinstance(expected, tuple):
        exc_name, message = expected
        with pytest.raises(getattr(lua, exc_name)) as exc:
            describe(value)
        assert type(exc.value) is getattr(lua, exc_name)
        assert str(exc.value) == message
        return
    if expected.startswith(("int:", "float:")):
        kind, _, number = expected.partition(":")
        if has_integers:
            expected = ("integer" if kind == "int" else "float") + ":" + number
        else:
            expected = "number:" + number
    result = describe(value)
    if isinstance(result, bytes):
        result = result.decode("latin-1" if options.get("encoding") is None else "utf-8")
    assert result == expected


def test_numbers_come_back_plain(rt):
    ident = rt.eval("function(x) return x end")
    for value, expected in [(Color.RED, 7), (MyFloat(2.5), 2.5), (True, True)]:
        result = ident(value)
        assert result == expected
        assert type(result) is type(expected)


def test_integer_range(rt, has_integers):
    ident = rt.eval("function(x) return x end")
    assert ident(-2**63) == -2**63
    assert type(ident(-2**63)) is int
    if has_integers:
        assert ident(2**63 - 1) == 2**63 - 1
        assert ident(2**53 + 1) == 2**53 + 1
        assert rt.eval("function(x) return x == math.maxinteger end")(2**63 - 1) is True
        assert rt.eval("function(x) return x == math.mininteger end")(-2**63) is True
    else:
        # a double: 2**63 - 1 rounds up to 2**63, which is no longer an int
        assert ident(2**63 - 1) == float(2**63)
        assert type(ident(2**63 - 1)) is float
        assert ident(2**53 + 1) == 2**53


@pytest.mark.parametrize("value", [2**63, -2**63 - 1, 2**64, -2**100])
def test_out_of_range_int(rt, value):
    ident = rt.eval("function(x) return x end")
    with pytest.raises(OverflowError):
        ident(value)
    assert ident(1) == 1


def test_str_without_encoding_indexes_items(lua):
    rt = lua.LuaRuntime(encoding=None)
    s = "hé"
    result = rt.execute("local s = ...; local c = s[0]; return type(c), c, s[1], s", s)
    assert result == (b"userdata", "h", "é", s)
    assert result[3] is s


def test_unencodable_str(lua):
    rt = lua.LuaRuntime(encoding="ascii")
    ident = rt.eval("function(x) return x end")
    with pytest.raises(UnicodeEncodeError):
        ident("é")
    assert ident("e") == "e"


def test_table_proxy_goes_back_as_the_same_table(rt):
    t = rt.eval("{}")
    assert rt.execute("t1 = ...; return rawequal(t1, ...)", t) is True
    f = rt.eval("function() end")
    assert rt.execute("return rawequal(select(1, ...), select(2, ...))", f, f) is True


def test_wrapper_comes_back_as_object(lua, rt):
    ident = rt.eval("function(x) return x end")
    d = {"a": 1}
    assert ident(lua.as_attrgetter(d)) is d
    assert ident(lua.as_itemgetter(d)) is d
