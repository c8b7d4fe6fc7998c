"""Writing, deleting and iterating Lua tables through their proxies."""
import pytest


# ---- writes ---------------------------------------------------------------

@pytest.mark.parametrize("key, value, lua_key", [
    (1, "one", "1"),
    ("x", 10, "'x'"),
    (2.5, True, "2.5"),
    (True, 1.5, "true"),
    (b"raw", "v", "'raw'"),
])
def test_setitem_visible_to_lua(rt, key, value, lua_key):
    t = rt.eval("{}")
    t[key] = value
    assert rt.eval("function(t) return t[%s] end" % lua_key)(t) == value
    assert t[key] == value


def test_setitem_stores_lua_values_and_python_objects(rt):
    t = rt.eval("{}")
    inner = rt.eval("{7}")
    obj = object()
    t.inner = inner
    t.obj = obj
    assert rt.eval("function(t) return t.inner[1] end")(t) == 7
    assert t.obj is obj


def test_none_key_stores_under_python_none(rt):
    t = rt.eval("{}")
    t[None] = 1
    assert t[None] == 1
    assert rt.eval("function(t) return t[python.none] end")(t) == 1
    assert list(t.items()) == [(None, 1)]
    del t[None]
    assert rt.eval("function(t) return next(t) end")(t) is None


@pytest.mark.parametrize("remove", [
    lambda t, k: t.__setitem__(k, None),
    lambda t, k: t.__delitem__(k),
])
def test_none_value_and_del_remove_the_key(rt, remove):
    t = rt.eval("{a = 1, b = 2, 10, 20}")
    remove(t, "a")
    remove(t, 2)
    assert rt.eval("function(t) return t.a, t[2], t.b, t[1] end")(t) == (None, None, 2, 10)
    assert sorted(t.keys(), key=str) == [1, "b"]


def test_deleting_a_missing_key_is_no_error(rt):
    t = rt.eval("{a = 1}")
    del t["missing"]
    del t[42]
    t.missing = None
    assert list(t.items()) == [("a", 1)]


def test_attribute_set_and_delete(rt):
    t = rt.eval("{}")
    t.x = 1
    assert rt.eval("function(t) return t.x end")(t) == 1
    del t.x
    assert rt.eval("function(t) return t.x end")(t) is None


def test_attribute_set_uses_source_encoding(lua):
    # without string encoding, str item keys are wrapped Python objects,
    # while attribute names become Lua strings in the source encoding
    rt = lua.LuaRuntime(encoding=None, source_encoding="latin-1")
    t = rt.eval("{}")
    t.name = b"a"
    t["item"] = b"b"
    setattr(t, "\xe9", b"c")
    check = rt.eval("function(t) return t.name, t.item, t['\\233'] end")
    assert check(t) == (b"a", None, b"c")
    delattr(t, "\xe9")
    assert check(t) == (b"a", None, None)


def test_attribute_set_not_encodable(lua):
    rt = lua.LuaRuntime(source_encoding="ascii")
    t = rt.eval("{}")
    with pytest.raises(UnicodeEncodeError):
        setattr(t, "\xe9", 1)
    assert list(t) == []


def test_dunder_attribute_set_does_not_touch_table(rt):
    t = rt.eval("{}")
    with pytest.raises(AttributeError):
        t.__x__ = 1
    with pytest.raises(AttributeError):
        del t.__x__
    assert rt.eval("function(t) return next(t) end")(t) is None


def test_newindex_metamethod_runs_for_absent_keys(rt):
    t = rt.eval("""setmetatable({present = 1}, {__newindex = function(t, k, v)
        rawset(t, k, v * 2) end})""")
    t.present = 5
    t.absent = 5
    assert (t.present, t.absent) == (5, 10)


def test_newindex_raising_lua_error(rt, lua):
    t = rt.eval("setmetatable({}, {__newindex = function(t, k, v) error('read-only ' .. k) end})")
    with pytest.raises(lua.LuaError) as exc:
        t["x"] = 1
    assert "read-only x" in str(exc.value)
    with pytest.raises(lua.LuaError):
        t.y = 1
    # the runtime and the table stay usable
    assert rt.eval("1 + 1") == 2
    assert list(t) == []
    assert t.x is None


def test_newindex_calling_failing_python(rt):
    error = RuntimeError("no writes")

    def refuse(t, k, v):
        raise error

    t = rt.eval("function(f) return setmetatable({}, {__newindex = python.as_function(f)}) end")(refuse)
    with pytest.raises(RuntimeError) as exc:
        t.x = 1
    assert exc.value is error
    assert rt.eval("1 + 1") == 2


def test_nan_key_is_refused(rt, lua):
    t = rt.eval("{}")
    with pytest.raises(lua.LuaError, match="index is NaN"):
        t[float("nan")] = 1
    assert list(t) == []
    assert rt.eval("1 + 1") == 2


def test_key_of_another_runtime_is_refused(rt, lua):
    other = lua.LuaRuntime()
    t = rt.eval("{}")
    with pytest.raises(lua.LuaError) as exc:
        t[other.eval("{}")] = 1
    assert str(exc.value) == "cannot mix objects from different Lua runtimes"
    with pytest.raises(lua.LuaError) as exc:
        t.x = other.eval("{}")
    assert str(exc.value) == "cannot mix objects from different Lua runtimes"
    assert list(t) == []


# ---- iteration ----------------------------------------------------------

@pytest.fixture
def mixed(rt):
    return rt.eval("{10, 20, 30, a = 'A', b = 'B'}")


def test_iteration_methods(mixed):
    keys = list(mixed)
    assert sorted(keys, key=str) == [1, 2, 3, "a", "b"]
    assert list(mixed.keys()) == keys
    assert list(mixed.values()) == [mixed[k] for k in keys]
    assert list(mixed.items()) == [(k, mixed[k]) for k in keys]
    assert dict(mixed.items()) == {1: 10, 2: 20, 3: 30, "a": "A", "b": "B"}


def test_iteration_of_array_part_in_order(rt):
    t = rt.eval("{'a', 'b', 'c', 'd'}")
    assert list(t.values()) == ["a", "b", "c", "d"]
    assert list(t) == [1, 2, 3, 4]


def test_iteration_is_raw(rt):
    t = rt.eval("""setmetatable({1}, {
        __index = function() return 'x' end,
        __pairs = function() error('not used') end,
        __len = function() return 10 end})""")
    assert list(t.items()) == [(1, 1)]


@pytest.mark.parametrize("method", ["keys", "values", "items"])
def test_iteration_methods_take_no_arguments(mixed, method):
    with pytest.raises(TypeError):
        getattr(mixed, method)(1)
    with pytest.raises(TypeError):
        getattr(mixed, method)(x=1)


@pytest.mark.parametrize("method, text", [
    ("keys", "_LuaTable.keys(self)\n\nReturns an iterator over the keys of a table "
             "that this\nobject represents.  Same as iter(obj)."),
    ("values", "_LuaTable.values(self)\n\nReturns an iterator over the values of a "
               "table that this\nobject represents."),
    ("items", "_LuaTable.items(self)\n\nReturns an iterator over the key-value pairs "
              "of a table\nthat this object represents."),
])
def test_iteration_method_docstrings(mixed, method, text):
    assert getattr(mixed, method).__doc__.rstrip() == text


def test_empty_table_iteration(rt):
    it = iter(rt.eval("{}"))
    for _ in range(3):
        with pytest.raises(StopIteration):
            next(it)


def test_iterator_is_its_own_iterator(mixed):
    it = mixed.items()
    assert iter(it) is it


def test_iterator_type(mixed, qualname):
    cls = type(iter(mixed))
    assert "%s.%s" % (cls.__module__, cls.__qualname__) == qualname("_LuaIter")
    assert cls.__doc__ is None
    assert type(mixed.values()) is cls
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_iterator_repr(rt):
    t = rt.eval("{1}")
    it = iter(t)
    assert repr(it) == "LuaIter(%r)" % (t,)
    assert list(it) == [1]
    assert repr(it) == "LuaIter(None)"
    with pytest.raises(StopIteration):
        next(it)


def test_finished_iterator_does_not_restart(rt):
    t = rt.eval("{1}")
    it = iter(t)
    assert list(it) == [1]
    t[2] = 2
    assert list(it) == []
    assert list(iter(t)) == [1, 2]


@pytest.mark.parametrize("what, expected", [
    (1, [1, 2]),
    (2, ["a", "b"]),
    (3, [(1, "a"), (2, "b")]),
    (0, [(1, "a"), (2, "b")]),
    (7, [(1, "a"), (2, "b")]),
    (257, [1, 2]),            # only the low 8 bits count
    (258, ["a", "b"]),
    (-255, [1, 2]),
])
def test_iterator_constructor(rt, what, expected):
    t = rt.eval("{'a', 'b'}")
    LuaIter = type(iter(t))
    assert list(LuaIter(t, what)) == expected
    assert list(LuaIter(obj=t, what=what)) == expected


def test_iterator_constructor_bad_arguments(rt, qualname):
    t = rt.eval("{}")
    LuaIter = type(iter(t))
    with pytest.raises(TypeError) as exc:
        LuaIter(None, 1)
    assert str(exc.value) == (
        "Argument 'obj' has incorrect type (expected %s, got NoneType)"
        % qualname("_LuaObject"))
    with pytest.raises(TypeError) as exc:
        LuaIter([], 1)
    assert str(exc.value) == (
        "Argument 'obj' has incorrect type (expected %s, got list)"
        % qualname("_LuaObject"))
    with pytest.raises(TypeError):
        LuaIter(t, "1")
    with pytest.raises(OverflowError) as exc:
        LuaIter(t, 2 ** 40)
    assert str(exc.value) == "value too large to convert to int"
    with pytest.raises(TypeError):
        LuaIter(t)
    with pytest.raises(TypeError):
        LuaIter(t, 1, 2)


def test_iterating_a_function_proxy(rt):
    f = rt.eval("function() end")
    it = type(iter(rt.eval("{}")))(f, 1)
    for _ in range(2):
        with pytest.raises(TypeError) as exc:
            next(it)
        assert str(exc.value) == "cannot iterate over non-table (found %r)" % (f,)
    assert repr(it) == "LuaIter(%r)" % (f,)


def test_iterating_a_userdata_proxy(rt):
    u = rt.eval("io.stdout")
    it = type(iter(rt.eval("{}")))(u, 3)
    with pytest.raises(TypeError) as exc:
        next(it)
    assert str(exc.value) == "cannot iterate over non-table (found %r)" % (u,)


def test_clearing_current_key_while_iterating(rt):
    t = rt.eval("{a = 1, b = 2, c = 3, d = 4}")
    seen = []
    for key in t:
        seen.append(key)
        t[key] = None
    assert sorted(seen) == ["a", "b", "c", "d"]
    assert list(t) == []


def test_invalid_key_to_next(rt, lua):
    t = rt.eval("{a = 1, b = 2, c = 3}")
    it = iter(t)
    key = next(it)
    t[key] = None
    for i in range(200):          # enough new keys to rebuild the table
        t["new%d" % i] = i
    with pytest.raises(lua.LuaError, match="invalid key to 'next'"):
        next(it)
    # the failed step changed nothing: it fails the same way again
    with pytest.raises(lua.LuaError, match="invalid key to 'next'"):
        next(it)
    assert rt.eval("1 + 1") == 2
    assert len(list(t)) == 202


def test_conversion_failure_consumes_the_entry(rt):
    t = rt.eval("{'first', '\\255', 'third'}")
    it = t.values()
    assert next(it) == "first"
    with pytest.raises(UnicodeDecodeError):
        next(it)
    assert next(it) == "third"
    with pytest.raises(StopIteration):
        next(it)


def test_contains_compares_keys(mixed):
    assert 1 in mixed
    assert "a" in mixed
    assert 10 not in mixed
    assert "A" not in mixed
    assert "zz" not in mixed


def test_iterator_keeps_table_alive(rt):
    it = rt.eval("{x = 1}").items()
    rt.gccollect()
    assert list(it) == [("x", 1)]


def test_dropped_iterator_releases_key_reference(rt, registry_count):
    rt.execute("K = {} T = {[K] = 'v'}")
    it = rt.eval("T").values()
    assert registry_count("K") == 0
    assert next(it) == "v"
    # the iterator keeps the last key in a registry slot of its own
    assert registry_count("K") == 1
    del it
    assert registry_count("K") == 0


def test_finished_iterator_releases_key_reference(rt, registry_count):
    rt.execute("K = {} T = {[K] = 'v'}")
    it = rt.eval("T").values()
    assert list(it) == ["v"]
    assert registry_count("K") == 0
