"""Reading, writing and printing Python objects from Lua."""
import pytest


class Plain:
    def __init__(self):
        self.x = 1
        self.real = "real value"

    def __str__(self):
        return "Plain object"


class Box:
    """Has both attributes and items."""

    def __init__(self):
        self.items = {}
        self.attr = "attribute"

    def __getitem__(self, key):
        return self.items[key]

    def __setitem__(self, key, value):
        self.items[key] = value


def test_dict_indexing_means_items(rt):
    d = {"x": 1, "keys": "item named keys"}
    result = rt.execute("""
        local d = ...
        d.y = 2
        d['z'] = 3
        d[1] = 'one'
        return d.x, d['x'], d.keys, d[1]
    """, d)
    assert result == (1, 1, "item named keys", "one")
    assert d == {"x": 1, "keys": "item named keys", "y": 2, "z": 3, 1: "one"}


def test_dict_missing_key(rt, lua_pcall):
    d = {}
    ok, err = lua_pcall("local _ = args[1].missing", d)
    assert ok is False
    assert type(err) is KeyError
    assert err.args == ("missing",)
    ok, err = lua_pcall("local _ = args[1]:keys()", d)
    assert ok is False
    assert type(err) is KeyError
    assert err.args == ("keys",)
    assert rt.execute("return python.as_attrgetter(...).keys", d) == d.keys


def test_list_keys_are_not_shifted(rt, lua_pcall):
    items = ["a", "b", "c"]
    assert rt.execute("local l = ...; return l[0], l[1], l[-1]", items) == ("a", "b", "c")
    rt.execute("local l = ...; l[0] = 'A'", items)
    assert items == ["A", "b", "c"]
    ok, err = lua_pcall("local _ = args[1][3]", items)
    assert ok is False
    assert type(err) is IndexError
    assert str(err) == "list index out of range"


def test_object_without_getitem_uses_attributes(rt, lua_pcall):
    o = Plain()
    assert rt.execute("local o = ...; return o.x, o['x'], o.real", o) == (1, 1, "real value")
    rt.execute("local o = ...; o.y = 'new'; o['z'] = 5", o)
    assert (o.y, o.z) == ("new", 5)
    ok, err = lua_pcall("local _ = args[1][1]", o)
    assert ok is False
    assert type(err) is TypeError
    ok, err = lua_pcall("local _ = args[1].nothing", o)
    assert ok is False
    assert type(err) is AttributeError
    assert str(err) == "'Plain' object has no attribute 'nothing'"


def test_assigning_nil_stores_none(rt):
    o = Plain()
    d = {"k": 1}
    rt.execute("local o, d = ...; o.x = nil; d.k = nil; d[2] = nil", o, d)
    assert o.x is None
    assert d == {"k": None, 2: None}


def test_values_cross_both_ways(rt):
    o = Plain()
    inner = object()
    result = rt.execute("""
        local o, inner = ...
        o.t = {1, 2}
        o.inner = inner
        o.f = function(a) return a + 1 end
        return rawequal(o.inner, inner), o.f(1), type(o.t)
    """, o, inner)
    assert result == (True, 2, "table")
    assert o.inner is inner
    assert o.f(5) == 6


def test_error_values_are_the_exceptions(rt, lua_pcall):
    class Failing:
        def __getattr__(self, name):
            if name.startswith("__"):
                raise AttributeError(name)
            raise LookupError("no " + name)

        def __setattr__(self, name, value):
            raise PermissionError("read-only " + name)

        def __str__(self):
            raise RuntimeError("no text")

    o = Failing()
    for statement, exc_type, text in [
        ("local _ = args[1].a", LookupError, "no a"),
        ("args[1].b = 1", PermissionError, "read-only b"),
        ("local _ = tostring(args[1])", RuntimeError, "no text"),
    ]:
        ok, err = lua_pcall(statement, o)
        assert ok is False
        assert type(err) is exc_type
        assert str(err) == text
        assert rt.execute("local ok, e = pcall(function(o) %s end, ...); return tostring(e)"
                          % statement.replace("args[1]", "o"), o) == text
        with pytest.raises(exc_type) as exc:
            rt.execute(statement.replace("args[1]", "(...)"), o)
        assert str(exc.value) == text


def test_tostring(rt):
    assert rt.execute("return tostring(...)", Plain()) == "Plain object"
    assert rt.execute("return tostring(...)", [1, "a"]) == "[1, 'a']"
    assert rt.eval("tostring(python.none)") == "None"
    assert rt.execute("return tostring(...)", ValueError("bad value")) == "bad value"
    assert rt.execute("return tostring(...)", {"k": None}) == "{'k': None}"


@pytest.mark.parametrize("encoding, expected, length", [
    ("UTF-8", "héllo €", 10),
    (None, "héllo €".encode("utf-8"), 10),
    ("cp1252", "héllo €", 7),
])
def test_tostring_encoding(lua, encoding, expected, length):
    class Text:
        def __str__(self):
            return "héllo €"

    rt = lua.LuaRuntime(encoding=encoding)
    assert rt.execute("return tostring(...), #tostring(...)", Text()) == (expected, length)


def test_tostring_that_cannot_be_encoded(lua):
    class Text:
        def __str__(self):
            return "€"

    rt = lua.LuaRuntime(encoding="latin-1")
    ok, err = rt.execute("return pcall(tostring, ...)", Text())
    assert ok is False
    assert type(err) is UnicodeEncodeError
    with pytest.raises(UnicodeEncodeError):
        rt.execute("local _ = tostring(...)", Text())


def test_runtime_without_encoding(lua):
    rt = lua.LuaRuntime(encoding=None)
    o = Plain()
    d = {b"name": "bytes key", "name": "str key"}
    assert rt.execute("local o = ...; return o.real", o) == "real value"
    assert rt.execute("local d = ...; return d.name", d) == "bytes key"
    rt.execute("local o, d = ...; o.added = 1; d.added = 2", o, d)
    assert o.added == 1
    assert d[b"added"] == 2 and "added" not in d


class TestAttributeFilter:
    def make(self, lua, calls, rename=None, deny=()):
        def attribute_filter(obj, name, is_setting):
            calls.append((obj, name, is_setting))
            if name in deny:
                raise AttributeError("denied " + name)
            return rename.get(name, name) if rename else name
        return lua.LuaRuntime(attribute_filter=attribute_filter)

    def test_filter_sees_reads_and_writes(self, lua):
        calls = []
        rt = self.make(lua, calls)
        o = Plain()
        assert rt.execute("local o = ...; o.y = 5; return o.x", o) == 1
        assert o.y == 5
        assert calls == [(o, "y", True), (o, "x", False)]

    def test_filter_redirects(self, lua):
        calls = []
        rt = self.make(lua, calls, rename={"alias": "real", "wname": b"written"})
        o = Plain()
        assert rt.execute("local o = ...; return o.alias", o) == "real value"
        rt.execute("local o = ...; o.wname = 7", o)
        assert o.written == 7
        assert not hasattr(o, "wname")

    def test_filter_denies(self, lua, lua_pcall):
        calls = []
        rt = self.make(lua, calls, deny={"x"})
        o = Plain()
        ok, err = lua_pcall("local _ = args[1].x", o, runtime=rt)
        assert ok is False
        assert type(err) is AttributeError
        assert str(err) == "denied x"
        with pytest.raises(AttributeError) as exc:
            rt.execute("local o = ...; o.x = 3", o)
        assert str(exc.value) == "denied x"
        assert o.x == 1

    def test_filter_not_used_for_items(self, lua):
        calls = []
        rt = self.make(lua, calls, deny={"x"})
        d = {"x": 1}
        assert rt.execute("local d = ...; d.x = 2; return d.x, d['x']", d) == (2, 2)
        assert calls == []
        # with attribute access forced, the filter is asked
        with pytest.raises(AttributeError):
            rt.execute("local d = ...; return python.as_attrgetter(d).x", d)
        assert calls == [(d, "x", False)]

    def test_filter_with_integer_key(self, lua):
        calls = []
        rt = self.make(lua, calls, rename={1: "x"})
        o = Plain()
        assert rt.execute("local o = ...; return o[1]", o) == 1
        assert calls == [(o, 1, False)]


class TestAttributeHandlers:
    def make(self, lua, log, getter=True, setter=True):
        def get(obj, name):
            log.append(("get", obj, name))
            return "got %r" % (name,)

        def set_(obj, name, value):
            log.append(("set", obj, name, value))
            return "ignored"

        return lua.LuaRuntime(attribute_handlers=(get if getter else None,
                                                  set_ if setter else None))

    @pytest.mark.parametrize("obj", [Plain(), {"x": 1}, Box(), [1]],
                             ids=["plain", "dict", "box", "list"])
    def test_handlers_take_every_key(self, lua, obj):
        log = []
        rt = self.make(lua, log)
        result = rt.execute("local o = ...; o.x = 5; o[1] = nil; return o.x, o[2]", obj)
        assert result == ("got 'x'", "got 2")
        assert log == [("set", obj, "x", 5), ("set", obj, 1, None),
                       ("get", obj, "x"), ("get", obj, 2)]

    def test_getter_only(self, lua):
        log = []
        rt = self.make(lua, log, setter=False)
        o, d = Plain(), {}
        rt.execute("local o, d = ...; o.y = 1; d.y = 2", o, d)
        assert o.y == 1
        assert d == {"y": 2}
        assert log == []
        assert rt.execute("local d = ...; return d.y", d) == "got 'y'"

    def test_setter_only(self, lua):
        log = []
        rt = self.make(lua, log, getter=False)
        o, d = Plain(), {"k": "v"}
        assert rt.execute("local o, d = ...; return o.x, d.k", o, d) == (1, "v")
        rt.execute("local d = ...; d.k = 1", d)
        assert d == {"k": "v"}
        assert log == [("set", d, "k", 1)]

    def test_getter_error(self, lua):
        def get(obj, name):
            raise KeyError(name)

        rt = lua.LuaRuntime(attribute_handlers=(get, None))
        with pytest.raises(KeyError) as exc:
            rt.execute("local o = ...; return o.anything", Plain())
        assert exc.value.args == ("anything",)
