"""as_attrgetter / as_itemgetter on both sides of the bridge."""
import pytest


class Plain:
    x = "attribute x"


class Both:
    x = "attribute x"

    def __getitem__(self, key):
        return "item %s" % (key,)


def test_dict_access_modes(lua, rt, lua_pcall):
    d = {"x": "item x"}
    ok, err = lua_pcall("local _ = args[1].keys", d)
    assert ok is False
    assert type(err) is KeyError
    assert rt.execute("return (...).keys", lua.as_attrgetter(d)) == d.keys
    assert rt.execute("return (...).x", lua.as_itemgetter(d)) == "item x"
    ok, err = lua_pcall("local _ = args[1].x", lua.as_attrgetter(d))
    assert ok is False
    assert type(err) is AttributeError


@pytest.mark.parametrize("wrap, expected", [
    (None, "item x"),
    ("as_attrgetter", "attribute x"),
    ("as_itemgetter", "item x"),
])
def test_wrapper_chooses_access(lua, rt, wrap, expected):
    obj = Both()
    value = getattr(lua, wrap)(obj) if wrap else obj
    assert rt.execute("return (...).x", value) == expected


def test_itemgetter_on_object_without_items(lua, rt, lua_pcall):
    ok, err = lua_pcall("local _ = args[1].x", lua.as_itemgetter(Plain()))
    assert ok is False
    assert type(err) is TypeError
    assert str(err) == "'Plain' object is not subscriptable"


def test_wrapper_never_reaches_lua_itself(lua, rt):
    d = {}
    ident = rt.eval("function(x) return x end")
    attr = lua.as_attrgetter(d)
    assert ident(attr) is d
    assert ident(attr) is d   # a wrapper can be used again
    assert ident(lua.as_itemgetter(d)) is d
    assert rt.execute("return type(...)", attr) == "userdata"


def test_wrapper_inside_wrapper(lua, rt):
    obj = Plain()
    inner = lua.as_itemgetter(obj)
    outer = lua.as_attrgetter(inner)
    ident = rt.eval("function(x) return x end")
    assert ident(outer) is inner
    assert type(inner) is type(outer)


def test_wrapper_type(lua, module_name):
    w = lua.as_attrgetter(1)
    cls = type(w)
    assert type(lua.as_itemgetter(1)) is cls
    assert cls.__name__ == "_PyProtocolWrapper"
    assert "%s.%s" % (cls.__module__, cls.__qualname__) == "ketro.%s._PyProtocolWrapper" % module_name
    assert not hasattr(lua, "_PyProtocolWrapper")
    assert not hasattr(w, "_obj")
    assert not hasattr(w, "_type_flags")
    with pytest.raises(TypeError) as exc:
        cls()
    assert str(exc.value) == "Type cannot be instantiated from Python"
    with pytest.raises(TypeError):
        cls(1)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_module_function_arguments(lua):
    with pytest.raises(TypeError):
        lua.as_attrgetter()
    with pytest.raises(TypeError):
        lua.as_itemgetter(1, 2)
    with pytest.raises(TypeError):
        lua.as_attrgetter(1, obj=2)
    assert type(lua.as_attrgetter(obj=1)) is type(lua.as_itemgetter(obj=1))
    assert lua.as_attrgetter.__doc__.startswith("as_attrgetter(obj)")
    assert lua.as_itemgetter.__doc__.startswith("as_itemgetter(obj)")


def test_lua_side_functions(rt):
    d = {"x": "item x", "keys": "item keys"}
    result = rt.execute("""
        local d = ...
        local a1 = python.as_attrgetter(d)
        local a2 = python.as_attrgetter(d)
        local i1 = python.as_itemgetter(d)
        return rawequal(a1, a2), rawequal(i1, d), rawequal(a1, d),
               d.keys, i1.keys, a1.keys
    """, d)
    assert result[:5] == (True, True, False, "item keys", "item keys")
    assert result[5] == d.keys


def test_lua_side_on_object_without_items(rt, lua_pcall):
    obj = Plain()
    assert rt.execute("return python.as_attrgetter(...).x", obj) == "attribute x"
    ok, err = lua_pcall("local _ = python.as_itemgetter(args[1]).x", obj)
    assert ok is False
    assert type(err) is TypeError
    assert str(err) == "'Plain' object is not subscriptable"


def test_lua_side_unwraps_as_function(rt):
    obj = Both()
    result = rt.execute("""
        local obj = ...
        local f = python.as_function(obj)
        local i = python.as_itemgetter(f)
        return type(i), rawequal(i, python.as_itemgetter(obj)), i.x,
               python.as_attrgetter(f).x, i
    """, obj)
    assert result[:4] == ("userdata", True, "item x", "attribute x")
    assert result[4] is obj


def test_lua_side_drops_iterator_flags(rt):
    items = [(1, 2)]
    result = rt.execute("""
        local _, state = python.iterex(...)
        local plain = python.as_attrgetter(state)
        local step = python.iter(plain)
        local first = step(plain, nil)
        return rawequal(plain, state), type(first)
    """, items)
    assert result == (False, "userdata")


def test_lua_side_results_come_back_as_object(rt):
    d = {}
    assert rt.execute("return python.as_attrgetter(...)", d) is d
    assert rt.execute("return python.as_itemgetter(...)", d) is d
