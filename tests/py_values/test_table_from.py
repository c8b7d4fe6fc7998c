"""Lua tables built from Python sequences and mappings."""
import types

import pytest

# Sorted 'key=value' pairs of a table, seen from Lua.
DUMP = """
    local function show(x)
        if rawequal(x, python.none) then return '<none>' end
        local t = type(x)
        if t == 'string' then return "'" .. x .. "'" end
        if t == 'number' then return tostring(x) end
        if t == 'userdata' then return '<' .. tostring(x) .. '>' end
        return '<' .. t .. '>'
    end
    return function(t)
        local parts = {}
        for k, v in pairs(t) do parts[#parts + 1] = show(k) .. '=' .. show(v) end
        table.sort(parts)
        return table.concat(parts, ' ')
    end
"""


@pytest.fixture
def dump(rt):
    return rt.execute(DUMP)


@pytest.mark.parametrize("make_args, expected", [
    (lambda: (), ""),
    (lambda: ([1, 2], [3]), "1=1 2=2 3=3"),
    (lambda: ([1, 2], {"a": 5}, [3]), "'a'=5 1=1 2=2 3=3"),
    (lambda: ([1, None, 3],), "1=1 3=3"),
    (lambda: ({"a": None},), ""),
    (lambda: ({None: 1},), "<none>=1"),
    (lambda: ([10, 20], {1: "x"}), "1='x' 2=20"),
    (lambda: ({1: "x"}, [10]), "1=10"),
    (lambda: ((i * i for i in range(1, 4)),), "1=1 2=4 3=9"),
    (lambda: (range(2), (5,)), "1=0 2=1 3=5"),
    (lambda: (types.MappingProxyType({"m": 1}), ["v"]), "'m'=1 1='v'"),
    (lambda: ("ab",), "1='a' 2='b'"),
    (lambda: (b"ab",), "1=97 2=98"),
    (lambda: ({"k": [1]},), "'k'=<[1]>"),
    (lambda: ([[1, 2]],), "1=<[1, 2]>"),
    (lambda: ({(1, 2): "t"},), "<(1, 2)>='t'"),
])
def test_table_from(rt, dump, make_args, expected):
    assert dump(rt.table_from(*make_args())) == expected


def test_dict_subclass_read_from_storage(rt, dump):
    class Sneaky(dict):
        def items(self):
            raise AssertionError("not to be called")

        def __iter__(self):
            raise AssertionError("not to be called")

        def __getitem__(self, key):
            raise AssertionError("not to be called")

    assert dump(rt.table_from(Sneaky(a=1, b=2))) == "'a'=1 'b'=2"


def test_mapping_read_by_subscription(rt, dump):
    import collections.abc

    class Squares(collections.abc.Mapping):
        def __getitem__(self, key):
            return key * key

        def __iter__(self):
            return iter([2, 3])

        def __len__(self):
            return 2

    assert dump(rt.table_from(Squares(), [7])) == "1=7 2=4 3=9"


@pytest.mark.parametrize("make_args, expected", [
    (lambda: (), ""),
    (lambda: (10, 20), "1=10 2=20"),
    (lambda: (None, 2), "2=2"),
])
def test_table_positional(rt, dump, make_args, expected):
    assert dump(rt.table(*make_args())) == expected


def test_table_keywords(rt, dump):
    t = rt.table(10, 20, x=30, y=None)
    assert dump(t) == "'x'=30 1=10 2=20"
    assert len(t) == 2
    nested = rt.table([1], k={"a": 1})
    assert dump(nested) == "'k'=<{'a': 1}> 1=<[1]>"


def test_table_from_copies_lua_table(rt, dump):
    source = rt.execute("inner = {}; src = {1, 2, x = inner}; return src")
    copy = rt.table_from(source, {"y": 3})
    assert dump(copy) == "'x'=<table> 'y'=3 1=1 2=2"
    result = rt.execute("""
        local copy = ...
        copy[1] = 'changed'
        return rawequal(copy.x, inner), rawequal(copy, src), src[1]
    """, copy)
    assert result == (True, False, 1)


def test_table_from_other_runtime(lua, rt):
    other = lua.LuaRuntime()
    with pytest.raises(lua.LuaError) as exc:
        rt.table_from(other.eval("{1}"))
    assert str(exc.value) == "cannot mix objects from different Lua runtimes"
    with pytest.raises(lua.LuaError) as exc:
        rt.table_from([other.eval("{1}")])
    assert str(exc.value) == "cannot mix objects from different Lua runtimes"
    assert len(rt.table_from([1])) == 1


@pytest.mark.parametrize("arg, message", [
    (5, "'int' object is not iterable"),
    (None, "'NoneType' object is not iterable"),
    (object(), "'object' object is not iterable"),
])
def test_table_from_not_iterable(rt, arg, message):
    with pytest.raises(TypeError) as exc:
        rt.table_from([1], arg)
    assert str(exc.value) == message


def test_table_from_propagates_iteration_errors(rt):
    def gen():
        yield 1
        raise KeyError("inside")

    with pytest.raises(KeyError) as exc:
        rt.table_from(gen())
    assert exc.value.args == ("inside",)
    assert rt.eval("1 + 1") == 2


def test_table_from_rejects_other_keywords(rt):
    with pytest.raises(TypeError):
        rt.table_from([1], recursiv=True)


class TestRecursive:
    def test_nested_containers_become_tables(self, rt, dump):
        t = rt.table_from([[1, 2], {"a": [3]}], recursive=True)
        assert dump(t) == "1=<table> 2=<table>"
        assert rt.execute("local t = ...; return t[1][1], t[1][2], t[2].a[1]", t) == (1, 2, 3)

    def test_recursive_flag_uses_truth_value(self, rt, dump):
        assert dump(rt.table_from([[1]], recursive=1)) == "1=<table>"
        assert dump(rt.table_from([[1]], recursive=0)) == "1=<[1]>"

    def test_self_containing_list(self, rt):
        a = [1]
        a.append(a)
        t = rt.table_from(a, recursive=True)
        assert rt.execute("local t = ...; return rawequal(t[2], t), t[1]", t) == (True, 1)

    def test_self_containing_dict(self, rt):
        d = {"n": 1}
        d["self"] = d
        t = rt.table_from(d, recursive=True)
        assert rt.execute("local t = ...; return rawequal(t.self, t), t.n", t) == (True, 1)

    def test_nested_cycle(self, rt):
        a, b = [], []
        a.append(b)
        b.append(a)
        t = rt.table_from([a], recursive=True)
        assert rt.execute("""
            local t = ...
            local ta = t[1]
            local tb = ta[1]
            return rawequal(tb[1], ta), rawequal(ta, t)
        """, t) == (True, False)

    def test_shared_container_is_one_table(self, rt):
        y = [7]
        t = rt.table_from([y, y, [7]], recursive=True)
        assert rt.execute("""
            local t = ...
            return rawequal(t[1], t[2]), rawequal(t[1], t[3]), t[3][1]
        """, t) == (True, False, 7)

    def test_shared_tuple_key(self, rt):
        k = (1, 2)
        t = rt.table_from({k: "a", "list": [k]}, recursive=True)
        result = rt.execute("""
            local t = ...
            local key = next(t)
            if type(key) ~= 'table' then key = next(t, key) end
            return type(key), t[key], rawequal(t.list[1], key), key[1], key[2]
        """, t)
        assert result == ("table", "a", True, 1, 2)

    def test_top_level_items_share_the_result(self, rt):
        a = [1]
        t = rt.table_from([a, a], [2], recursive=True)
        assert rt.execute("local t = ...; return rawequal(t[1], t[2]), t[1][1], t[3]", t) \
            == (True, 1, 2)

    def test_strings_and_wrapped_values_stay_as_they_are(self, lua, rt, dump):
        o = object()
        t = rt.table_from([["x", b"y", 1.5, o, lua.as_attrgetter([1])]], recursive=True)
        assert rt.execute("""
            local t = (...)[1]
            return t[1], t[2], t[3], type(t[4]), rawequal(t[4], select(2, ...)), type(t[5])
        """, t, o) == ("x", "y", 1.5, "userdata", True, "userdata")

    def test_recursive_none_values_and_keys(self, rt, dump):
        t = rt.table_from([[None, 1], {None: [2]}], recursive=True)
        assert rt.execute("""
            local t = ...
            return t[1][1], t[1][2], t[2][python.none][1]
        """, t) == (None, 1, 2)


@pytest.mark.parametrize("setup, arg, outcome", [
    ("", "{float('nan'): 1}", ["raised", "raised"]),
    # not recursive, the inner dict stays a wrapped object
    ("", "[{float('nan'): 1}]", ["no exception", "raised"]),
    ("", "[{'k': 1, float('nan'): 1}]", ["no exception", "raised"]),
    ("rt.set_overflow_handler(lambda n: None)", "{2**64: 1}", ["raised", "raised"]),
])
def test_unstorable_key_is_a_python_exception(run_isolated, setup, arg, outcome):
    out = run_isolated("""
        rt = lua.LuaRuntime()
        %s
        for recursive in (False, True):
            try:
                rt.table_from(%s, recursive=recursive)
            except Exception as exc:
                print("raised")
            else:
                print("no exception")
        print(rt.eval("1 + 1"))
        print(rt.table_from({"a": 1})["a"])
    """ % (setup, arg))
    assert out == outcome + ["2", "1"]


# Also where Python's recursion limit allows more than the C stack holds.
@pytest.mark.parametrize("limit", [None, 200000])
@pytest.mark.parametrize("build", [
    "x = []; exec('for _ in range(100000): x = [x]')",
    "x = {}; exec('for _ in range(100000): x = {\"k\": x}')",
])
def test_deep_nesting_fails_cleanly(run_isolated, build, limit):
    out = run_isolated("""
        import sys
        if %r:
            sys.setrecursionlimit(%r)
        rt = lua.LuaRuntime()
        %s
        try:
            rt.table_from(x, recursive=True)
        except Exception as exc:
            print("raised", type(exc).__name__)
        else:
            print("no exception")
        print(rt.eval("1 + 1"))
        print(len(rt.table_from([1, 2], recursive=True)))
    """ % (limit, limit, build))
    assert len(out) == 3
    assert out[0].startswith("raised ")
    assert out[1:] == ["2", "2"]
