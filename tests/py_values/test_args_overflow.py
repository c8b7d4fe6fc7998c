"""python.args records, pickling, and the overflow handler for large ints."""
import pickle

import pytest

from .support import assert_arg_error

BIG = 2**64


class Recorder:
    def __init__(self):
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))


# --- _PyArguments ----------------------------------------------------------

def test_pyarguments_class(lua, module_name):
    cls = lua._PyArguments
    assert "_PyArguments" not in lua.__all__
    assert "%s.%s" % (cls.__module__, cls.__qualname__) == "ketro.%s._PyArguments" % module_name
    assert isinstance(cls(), cls)
    assert isinstance(cls(1, 2, x=3), cls)   # arguments are ignored

    class Sub(cls):
        pass

    assert isinstance(Sub(), cls)


@pytest.mark.parametrize("protocol", [0, 2, pickle.HIGHEST_PROTOCOL])
def test_pyarguments_pickle_round_trip(lua, rt, protocol):
    record = rt.eval("python.args{1, 'two', x=3, y='four'}")
    restored = pickle.loads(pickle.dumps(record, protocol))
    assert type(restored) is lua._PyArguments
    assert restored is not record
    f = Recorder()
    rt.eval("function(f, a) f(0, a) end")(f, restored)
    assert f.calls == [((0, 1, "two"), {"x": 3, "y": "four"})]


def test_pyarguments_made_in_lua_used_again(rt):
    record = rt.eval("python.args{5, k='v'}")
    f = Recorder()
    call = rt.eval("function(f, a) f(a) f(1, a) end")
    call(f, record)
    # expanding a record leaves it unchanged for the next call
    assert f.calls == [((5,), {"k": "v"}), ((1, 5), {"k": "v"})]


def test_pyarguments_duplicate_keyword_from_python_records(rt):
    record = rt.eval("python.args{k=1}")
    with pytest.raises(TypeError) as exc:
        rt.eval("function(f, a) f(a, a) end")(Recorder(), record)
    assert str(exc.value) == "function() got multiple values for keyword argument 'k'"


def make_unpicklable(lua, rt, kind):
    if kind == "runtime":
        return rt
    if kind == "table":
        return rt.eval("{}")
    if kind == "function":
        return rt.eval("function() end")
    if kind == "coroutine function":
        return rt.eval("coroutine.create(function() end)")
    if kind == "thread":
        return rt.eval("function() coroutine.yield() end").coroutine()
    if kind == "userdata":
        return rt.eval("io.stdout")
    if kind == "table iterator":
        return rt.eval("{1}").keys()
    if kind == "attrgetter":
        return lua.as_attrgetter([1])
    if kind == "itemgetter":
        return lua.as_itemgetter([1])
    raise ValueError(kind)


@pytest.mark.parametrize("kind", [
    "runtime", "table", "function", "coroutine function", "thread", "userdata",
    "table iterator", "attrgetter", "itemgetter",
])
@pytest.mark.parametrize("protocol", [0, pickle.HIGHEST_PROTOCOL])
def test_other_objects_refuse_pickling(lua, rt, kind, protocol):
    obj = make_unpicklable(lua, rt, kind)
    with pytest.raises(TypeError):
        pickle.dumps(obj, protocol)


# --- overflow handler ------------------------------------------------------

@pytest.mark.parametrize("value", [2**63, -2**63 - 1, BIG, -BIG, 10**40])
def test_overflow_without_handler(rt, value):
    ident = rt.eval("function(x) return x end")
    with pytest.raises(OverflowError):
        ident(value)


def _raise(exc):
    raise exc


# (id, handler factory taking the runtime, result of passing 2**64 through Lua)
HANDLERS = [
    ("returns None", lambda rt: (lambda n: None), None),
    ("returns str", lambda rt: (lambda n: str(n)), "18446744073709551616"),
    ("returns float", lambda rt: float, float(BIG)),
    ("returns tuple", lambda rt: (lambda n: ("a", "b")), ("a", "b")),
    ("lua returns nothing", lambda rt: rt.eval("function(n) end"), None),
    ("lua returns two", lambda rt: rt.eval("function(n) return type(n), 2 end"), "userdata"),
    ("lua tostring", lambda rt: rt.eval("function(n) return tostring(n) end"),
     "18446744073709551616"),
    ("lua gives back the object", lambda rt: rt.eval("function(n) return n end"), BIG),
    ("raises", lambda rt: (lambda n: _raise(ValueError("no"))), OverflowError),
    ("lua error", lambda rt: rt.eval("function(n) error('no') end"), OverflowError),
    ("lua error with table", lambda rt: rt.eval("function(n) error({}) end"), OverflowError),
    ("none", lambda rt: None, OverflowError),
]


@pytest.mark.parametrize("make_handler, expected",
                         [h[1:] for h in HANDLERS], ids=[h[0] for h in HANDLERS])
def test_overflow_handler(rt, make_handler, expected):
    rt.set_overflow_handler(make_handler(rt))
    ident = rt.eval("function(x) return x end")
    if expected is OverflowError:
        with pytest.raises(OverflowError):
            ident(BIG)
    else:
        assert ident(BIG) == expected
    assert ident(5) == 5


def test_overflow_handler_gets_the_int_itself(rt):
    seen = []

    def handler(n):
        seen.append(n)
        return "handled"

    rt.set_overflow_handler(handler)
    big = 2**70 + 1
    assert rt.eval("function(x) return x end")(big) == "handled"
    assert len(seen) == 1 and seen[0] is big
    # in range: the handler is not asked
    assert rt.eval("function(x) return x end")(2**63 - 1) is not None
    assert len(seen) == 1


def test_overflow_handler_for_callback_results(rt):
    rt.set_overflow_handler(lambda n: -1)
    assert rt.eval("function(f) local v = f() return type(v), v end")(lambda: BIG) \
        == ("number", -1)


def test_overflow_handler_from_constructor(lua):
    rt = lua.LuaRuntime(overflow_handler=lambda n: "big")
    assert rt.eval("function(x) return x end")(BIG) == "big"
    with pytest.raises(ValueError) as exc:
        lua.LuaRuntime(overflow_handler=5)
    assert str(exc.value) == "overflow_handler must be callable"


def test_overflow_handler_removed_with_none(rt):
    ident = rt.eval("function(x) return x end")
    rt.set_overflow_handler(lambda n: 0)
    assert ident(BIG) == 0
    rt.set_overflow_handler(None)
    with pytest.raises(OverflowError):
        ident(BIG)
    rt.set_overflow_handler(overflow_handler=lambda n: 1)
    assert ident(BIG) == 1


def test_set_overflow_handler_not_callable(rt):
    ident = rt.eval("function(x) return x end")
    rt.set_overflow_handler(lambda n: "first")
    with pytest.raises(ValueError) as exc:
        rt.set_overflow_handler(5)
    assert str(exc.value) == "overflow_handler must be callable"
    assert ident(BIG) == "first"


def test_set_overflow_handler_other_runtime(lua, rt):
    ident = rt.eval("function(x) return x end")
    rt.set_overflow_handler(lambda n: "first")
    other = lua.LuaRuntime()
    with pytest.raises(lua.LuaError) as exc:
        rt.set_overflow_handler(other.eval("function(n) return 0 end"))
    assert str(exc.value) == "cannot mix objects from different Lua runtimes"
    assert ident(BIG) == "first"


def test_lua_function_handler_stored_as_lua_function(rt):
    handler = rt.eval("function(n) return 'lua' end")
    rt.set_overflow_handler(handler)
    stored = rt.eval("debug.getregistry().KETRO_NUMBER_OVERFLOW_CALLBACK_FUNCTION")
    assert rt.execute("return rawequal(select(1, ...), select(2, ...))", stored, handler) is True
    assert rt.eval("type(debug.getregistry().KETRO_NUMBER_OVERFLOW_CALLBACK_FUNCTION)") \
        == "function"
    rt.set_overflow_handler(len)
    assert rt.eval("type(debug.getregistry().KETRO_NUMBER_OVERFLOW_CALLBACK_FUNCTION)") \
        == "userdata"
    rt.set_overflow_handler(None)
    assert rt.eval("debug.getregistry().KETRO_NUMBER_OVERFLOW_CALLBACK_FUNCTION == nil") is True


@pytest.mark.parametrize("setup, expected", [
    ("python.set_overflow_handler(function(n) return 0 end)", 0),
    ("python.set_overflow_handler(function(n) return 0 end, 1, 2)", 0),
    ("python.set_overflow_handler(python.as_function(args[1]))", "from python"),
    ("python.set_overflow_handler(args[1])", "from python"),
    ("python.set_overflow_handler(function(n) end)", None),
    ("python.set_overflow_handler(nil)", OverflowError),
    ("python.set_overflow_handler(python.builtins.object())", OverflowError),
    ("python.set_overflow_handler(python.none)", OverflowError),
])
def test_python_set_overflow_handler(rt, setup, expected):
    rt.set_overflow_handler(lambda n: "previous")
    rt.execute("local args = {...}\n" + setup, lambda n: "from python")
    ident = rt.eval("function(x) return x end")
    if expected is OverflowError:
        with pytest.raises(OverflowError):
            ident(BIG)
        with pytest.raises(OverflowError):
            ident(-BIG)
    else:
        assert ident(BIG) == expected
        assert ident(-BIG) == expected


def test_python_set_overflow_handler_stores_closure_unchanged(rt):
    assert rt.execute("""
        local c = python.as_function(...)
        python.set_overflow_handler(c)
        return rawequal(debug.getregistry().KETRO_NUMBER_OVERFLOW_CALLBACK_FUNCTION, c)
    """, len) is True


@pytest.mark.parametrize("argument", ["1", "'f'", "{}", "true", "io.stdout", ""])
def test_python_set_overflow_handler_refuses(rt, argument):
    rt.set_overflow_handler(lambda n: "previous")
    ok, err = rt.execute("return pcall(python.set_overflow_handler%s)"
                         % (", " + argument if argument else ""))
    assert ok is False
    assert_arg_error(err, 1, "not a python object")
    assert rt.eval("function(x) return x end")(BIG) == "previous"


def test_handler_change_applies_at_once(rt):
    f = rt.eval("""
        function(x)
            local first = x
            return first
        end
    """)
    rt.execute("python.set_overflow_handler(function(n) return 'lua' end)")
    assert f(BIG) == "lua"
    rt.set_overflow_handler(lambda n: "python")
    assert f(BIG) == "python"
    rt.execute("python.set_overflow_handler(nil)")
    with pytest.raises(OverflowError):
        f(BIG)


def test_overflow_in_table_values(rt):
    rt.set_overflow_handler(lambda n: None)
    t = rt.table_from([BIG, 5])
    assert rt.execute("local t = ...; return t[1], t[2]", t) == (None, 5)
    rt.set_overflow_handler(lambda n: "big")
    t = rt.table(BIG, k=-BIG)
    assert rt.execute("local t = ...; return t[1], t.k", t) == ("big", "big")
