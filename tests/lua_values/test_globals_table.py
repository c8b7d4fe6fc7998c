"""LuaRuntime.globals(), table() and table_from()."""
import pytest


def contents(t):
    return dict(t.items())


# ---- globals ------------------------------------------------------------------

def test_globals_is_the_global_table(rt):
    g = rt.globals()
    assert type(g).__name__ == "_LuaTable"
    assert g.string is not None
    assert g["print"] is not None
    assert rt.eval("function(g) return rawequal(g, _G) end")(g) is True


def test_globals_gives_new_proxies_of_one_table(rt):
    g1 = rt.globals()
    g2 = rt.globals()
    assert g1 is not g2
    g1.answer = 42
    assert g2.answer == 42
    assert rt.eval("answer") == 42
    rt.execute("other = 'set in Lua'")
    assert g1["other"] == "set in Lua"
    del g2.answer
    assert rt.eval("answer") is None


def test_globals_inside_callback(rt):
    seen = []

    def callback():
        seen.append(rt.globals().marker)

    rt.execute("marker = 'm'")
    rt.eval("function(f) f() end")(callback)
    assert seen == ["m"]


def test_globals_takes_no_arguments(rt):
    with pytest.raises(TypeError):
        rt.globals(1)
    with pytest.raises(TypeError):
        rt.globals(x=1)


# ---- table ---------------------------------------------------------------------

def test_empty_tables(rt):
    for t in (rt.table(), rt.table_from()):
        assert type(t).__name__ == "_LuaTable"
        assert len(t) == 0
        assert contents(t) == {}
    assert rt.table() is not rt.table()
    assert rt.eval("function(a, b) return rawequal(a, b) end")(rt.table(), rt.table()) is False


def test_table_positional_and_keyword(rt):
    t = rt.table(10, 20, x=30)
    assert len(t) == 2
    assert (t[1], t[2], t.x, t["x"]) == (10, 20, 30, 30)
    assert contents(t) == {1: 10, 2: 20, "x": 30}
    assert rt.eval("function(t) return #t, t[1], t[2], t.x end")(t) == (2, 10, 20, 30)


def test_table_none_leaves_key_empty(rt):
    t = rt.table(1, None, 3, x=None, y=2)
    assert contents(t) == {1: 1, 3: 3, "y": 2}


def test_table_nested_containers_stay_python_objects(rt, lua):
    inner = [1, 2]
    mapping = {"a": 1}
    t = rt.table(inner, m=mapping)
    assert t[1] is inner
    assert t.m is mapping
    assert rt.eval("function(t) return type(t[1]), type(t.m) end")(t) == ("userdata", "userdata")


def test_table_of_proxies(rt, lua):
    other = lua.LuaRuntime()
    inner = rt.eval("{5}")
    t = rt.table(inner)
    assert t[1][1] == 5
    with pytest.raises(lua.LuaError) as exc:
        rt.table(other.eval("{}"))
    assert str(exc.value) == "cannot mix objects from different Lua runtimes"


def test_subclass_table_from_sees_table_calls(lua):
    calls = []

    class Runtime(lua.LuaRuntime):
        def table_from(self, *args, **kwargs):
            calls.append((args, kwargs))
            return super().table_from(*args, **kwargs)

    rt = Runtime()
    t = rt.table(1, 2, x=3)
    assert calls == [(((1, 2), {"x": 3}), {})]
    assert contents(t) == {1: 1, 2: 2, "x": 3}


# ---- table_from ----------------------------------------------------------------

def test_table_from_mapping_and_iterables(rt):
    t = rt.table_from({"a": 1, "b": 2}, [10, 20])
    assert contents(t) == {"a": 1, "b": 2, 1: 10, 2: 20}
    t = rt.table_from([1, 2], (3,), iter([4, 5]))
    assert contents(t) == {1: 1, 2: 2, 3: 3, 4: 4, 5: 5}


def test_table_from_none_values_and_keys(rt):
    assert contents(rt.table_from({"a": None})) == {}
    t = rt.table_from({None: 1})
    assert contents(t) == {None: 1}
    assert rt.eval("function(t) return t[python.none] end")(t) == 1


def test_table_from_recursive(rt, lua):
    nested = {"list": [1, 2], "dict": {"k": "v"}}
    flat = rt.table_from(nested)
    assert flat.list is nested["list"]
    deep = rt.table_from(nested, recursive=True)
    assert lua.lua_type(deep.list) == "table"
    assert list(deep.list.values()) == [1, 2]
    assert contents(deep.dict) == {"k": "v"}


def test_table_from_refuses_other_keywords(rt):
    with pytest.raises(TypeError):
        rt.table_from([1], recursve=True)


def test_table_from_unconvertible_item(rt):
    with pytest.raises(TypeError):
        rt.table_from(5)
    # the runtime lock was released
    assert rt.eval("1 + 1") == 2


# ---- documentation ----------------------------------------------------------------

@pytest.mark.parametrize("method, lines", [
    ("globals", [
        "LuaRuntime.globals(self)",
        "",
        "Return the globals defined in this Lua runtime as a Lua",
        "table.",
    ]),
    ("table", [
        "LuaRuntime.table(self, *items, **kwargs)",
        "",
        "Create a new table with the provided items.  Positional",
        "arguments are placed in the table in order, keyword arguments",
        "are set as key-value pairs.",
    ]),
    ("table_from", [
        "LuaRuntime.table_from(self, *args, bool recursive=False)",
        "",
        "Create a new table from Python mapping or iterable.",
        "",
        "table_from() accepts either a dict/mapping or an iterable with items.",
        "Items from dicts are set as key-value pairs; items from iterables",
        "are placed in the table in order.",
        "",
        "Nested mappings / iterables are passed to Lua as userdata",
        "(wrapped Python objects) by default.  If `recursive` is True,",
        "they are converted to Lua tables recursively, handling loops",
        "and duplicates via identity de-duplication.",
    ]),
])
def test_docstrings(lua, method, lines):
    assert getattr(lua.LuaRuntime, method).__doc__.rstrip().split("\n") == lines
