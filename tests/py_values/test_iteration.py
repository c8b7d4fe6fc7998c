"""Lua for-loops over Python iterables: python.iter, python.iterex, python.enumerate."""
import pytest

from .support import last_frame_code

# Runs a generic-for by hand and records every value of every turn, so that
# the number of loop values is visible too.  nil shows as 'nil', python.none
# as 'none' and wrapped objects as <str(obj)>.
DRIVE = """
    local function show(v)
        if v == nil then return 'nil' end
        if rawequal(v, python.none) then return 'none' end
        if type(v) == 'userdata' then return '<' .. tostring(v) .. '>' end
        return tostring(v)
    end
    local function pack(...) return {n = select('#', ...), ...} end
    return function(step, state, control)
        local turns = {}
        while true do
            local r = pack(step(state, control))
            if r[1] == nil then break end
            control = r[1]
            local row = {}
            for i = 1, r.n do row[i] = show(r[i]) end
            turns[#turns + 1] = table.concat(row, ',')
            if #turns > 100 then error('runaway loop') end
        end
        return table.concat(turns, '|')
    end
"""


def drive(rt, call, obj):
    """Iterate `obj` from Lua with `call` (for example 'python.iter(obj)')."""
    driver = rt.execute(DRIVE)
    return rt.execute("local driver, obj = ...; return driver(%s)" % call, driver, obj)


def gen(*items):
    yield from items


CASES = [
    ("python.iter(obj)", [1, None, 3], "1|none|3"),
    ("python.iter(obj)", [], ""),
    ("python.iter(obj)", {"a": 1, "b": 2}, "a|b"),
    ("python.iter(obj)", bytearray(b"ab"), "97|98"),
    ("python.iter(obj)", range(3), "0|1|2"),
    ("python.iter(obj)", [(1, 2), (3, None)], "<(1, 2)>|<(3, None)>"),
    ("python.iter(obj)", [[1]], "<[1]>"),
    ("python.iter(python.as_function(obj))", [4, 5], "4|5"),
    ("python.iter(python.as_attrgetter(obj))", {"k": 1}, "k"),
    ("python.iterex(obj)", {"a": 1, "b": 2}.items(), "a,1|b,2"),
    ("python.iterex(obj)", [(1, 2, 3), 4], "1,2,3|4"),
    ("python.iterex(obj)", [(None, 2)], "none,2"),
    ("python.iterex(obj)", [(1, None)], "1,nil"),
    ("python.iterex(obj)", [None, 1], "none|1"),
    ("python.iterex(obj)", [(1, 2), (), (3, 4)], "1,2"),
    ("python.iterex(obj)", [("x",)], "x"),
    ("python.enumerate(obj)", ["a", "b"], "0,a|1,b"),
    ("python.enumerate(obj, 10)", ["a", "b"], "10,a|11,b"),
    ("python.enumerate(obj, -2)", ["a", "b"], "-2,a|-1,b"),
    ("python.enumerate(obj, '3')", ["a"], "3,a"),
    ("python.enumerate(obj)", [None, "b", None], "0,nil|1,b|2,nil"),
    ("python.enumerate(obj)", [(1, 2)], "0,<(1, 2)>"),
    ("python.enumerate(obj)", [], ""),
    ("python.enumerate(python.as_function(obj), 5)", ["a"], "5,a"),
]


@pytest.mark.parametrize("call, obj, expected", CASES,
                         ids=["%s-%d" % (c[0], i) for i, c in enumerate(CASES)])
def test_iteration(rt, call, obj, expected):
    assert drive(rt, call, obj) == expected


def test_iteration_with_generators(rt):
    assert drive(rt, "python.iter(obj)", gen(1, None, "x")) == "1|none|x"
    assert drive(rt, "python.iterex(obj)", gen((1, 2), (None, None))) == "1,2|none,nil"
    assert drive(rt, "python.enumerate(obj, 1)", gen("a", None)) == "1,a|2,nil"


UNPACKING_CASES = [
    ("python.iter(obj)", [(1, 2), (None, 3), 4], "1,2|none,3|4"),
    ("python.iter(obj)", [(1,), ()], "1"),
    ("python.iterex(obj)", [(1, 2)], "1,2"),
    ("python.enumerate(obj)", [(1, 2), (None, None), "x"], "0,1,2|1,nil,nil|2,x"),
    ("python.enumerate(obj, 7)", [()], "7"),
]


@pytest.mark.parametrize("call, obj, expected", UNPACKING_CASES)
def test_iteration_unpacking_tuples(lua, call, obj, expected):
    rt = lua.LuaRuntime(unpack_returned_tuples=True)
    assert drive(rt, call, obj) == expected


def test_generic_for_loop(rt):
    result = rt.execute("""
        local obj = ...
        local seen, n = {}, 0
        for x in python.iter(obj) do
            n = n + 1
            seen[n] = rawequal(x, python.none) and 'none' or x
        end
        local pairs_seen = {}
        for i, x in python.enumerate(obj, 1) do
            pairs_seen[#pairs_seen + 1] = i .. '=' .. tostring(x)
        end
        return n, table.concat(seen, ','), table.concat(pairs_seen, ',')
    """, [1, None, 3])
    assert result == (3, "1,none,3", "1=1,2=nil,3=3")


def test_break_and_exhaustion(rt):
    result = rt.execute("""
        local step, state, control = python.iter(...)
        local first = step(state, control)
        for x in step, state, control do break end
        local third = step(state, control)
        local after = step(state, control)
        local again = step(state, control)
        return first, third, after, again
    """, iter([1, 2, 3]))
    assert result == (1, 3, None, None)


def test_iterator_state_is_a_wrapped_iterator(rt):
    items = [1, 2]
    result = rt.execute("""
        local f, state, control = python.iter(...)
        return type(f), type(state), control, state
    """, items)
    assert result[:3] == ("function", "userdata", None)
    assert type(result[3]).__name__ == "list_iterator"
    assert rt.execute("local _, _, c = python.enumerate(...); return c", items) == -1
    assert rt.execute("local _, _, c = python.enumerate(..., 4); return c", items) == 3


def test_iter_of_non_iterable(rt):
    with pytest.raises(TypeError) as exc:
        rt.execute("for x in python.iter(...) do end", object())
    assert str(exc.value) == "'object' object is not iterable"
    ok, err = rt.execute("return pcall(python.enumerate, ...)", object())
    assert ok is False
    assert type(err) is TypeError
    assert str(err) == "'object' object is not iterable"


def test_generator_raising_midway(rt):
    raised = []

    def failing():
        yield 1
        yield 2
        exc = ValueError("third item")
        raised.append(exc)
        raise exc

    with pytest.raises(ValueError) as exc:
        rt.execute("turns = 0; for x in python.iter(...) do turns = turns + 1 end", failing())
    assert exc.value is raised[0]
    assert last_frame_code(exc.value) is failing.__code__
    assert rt.eval("turns") == 2


def test_generator_raising_caught_in_lua(rt):
    def failing():
        yield 1
        raise KeyError("k")

    result = rt.execute("""
        local n = 0
        local ok, err = pcall(function(obj)
            for x in python.iterex(obj) do n = n + 1 end
        end, ...)
        return n, ok, err
    """, failing())
    assert result[:2] == (1, False)
    assert type(result[2]) is KeyError
    assert result[2].args == ("k",)


def test_stop_iteration_subclass_ends_loop(rt):
    class Done(StopIteration):
        pass

    class It:
        n = 0

        def __iter__(self):
            return self

        def __next__(self):
            self.n += 1
            if self.n > 2:
                raise Done()
            return self.n

    assert drive(rt, "python.iter(obj)", It()) == "1|2"


def test_step_on_non_iterator(rt):
    # the step function given a wrapped object that is no iterator
    with pytest.raises(TypeError) as exc:
        rt.execute("local o = ...; local step = python.iter(o); step(o, nil)", [1])
    assert str(exc.value) == "'list' object is not an iterator"


def test_enumerate_bad_start(rt, has_integers):
    ok, err = rt.execute("return pcall(python.enumerate, ..., 'x')", [1])
    assert ok is False
    assert isinstance(err, str)
    assert "string" in err
    ok, err = rt.execute("return pcall(python.enumerate, ..., {})", [1])
    assert ok is False
    assert isinstance(err, str)
    assert "table" in err
    if has_integers:
        ok, err = rt.execute("return pcall(python.enumerate, ..., 1.5)", [1])
        assert ok is False
        assert isinstance(err, str)
        assert drive(rt, "python.enumerate(obj, 2.0)", ["a"]) == "2,a"
    else:
        assert drive(rt, "python.enumerate(obj, 1.5)", ["a", "b"]) == "1,a|2,b"


# The first index is the start itself, whatever the start; no index wraps.
# On Lua 5.3 and later indices are integers, and an item that would need one
# past math.maxinteger raises OverflowError; elsewhere they are doubles,
# which above 2^53 step to the next number above the previous index.
ENUMERATE_LIMITS = [
    # (start, on integer Luas, on double Luas): the indices of three items
    ("math.maxinteger or 2^63", OverflowError, [2**63, 2**63 + 2048, 2**63 + 4096]),
    ("(math.maxinteger or 2^63) - 1", OverflowError, [2**63, 2**63 + 2048, 2**63 + 4096]),
    ("(math.mininteger or -2^63)", [-2**63, -2**63 + 1, -2**63 + 2], [-2**63, -2**63 + 1024, -2**63 + 2048]),
    ("2^53", [2**53, 2**53 + 1, 2**53 + 2], [2**53, 2**53 + 2, 2**53 + 4]),
    ("2^53 + 2", [2**53 + 2, 2**53 + 3, 2**53 + 4], [2**53 + 2, 2**53 + 4, 2**53 + 6]),
    ("-2^53", [-2**53, -2**53 + 1, -2**53 + 2], [-2**53, -2**53 + 1, -2**53 + 2]),
]


@pytest.mark.parametrize("start, integers, doubles", ENUMERATE_LIMITS)
def test_enumerate_at_the_integer_limits(rt, has_integers, start, integers, doubles):
    expected = integers if has_integers else doubles
    loop = "local t = {}; for i in python.enumerate(..., %s) do t[#t + 1] = i end; return t" % start
    if expected is OverflowError:
        first = rt.execute("for i in python.enumerate(..., %s) do return i end" % start, ["a"])
        assert first == rt.eval(start) and type(first) is int
        with pytest.raises(OverflowError, match="^enumerate index out of range$"):
            rt.execute(loop, ["a", "b", "c"])
        return
    got = list(rt.execute(loop, ["a", "b", "c"]).values())
    assert got == expected
    assert got[0] == rt.eval(start)
