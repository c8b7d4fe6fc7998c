"""Wrapped Python objects: identity, lifetime, finalisation and argument checks."""
import gc
import weakref

import pytest

from .support import assert_arg_error


class Thing:
    value = 42

    def __repr__(self):
        return "<Thing>"


class Indexable:
    def __getitem__(self, key):
        return ("item", key)


OBJECTS = {
    "instance": Thing,
    "indexable": Indexable,
    "list": lambda: [1, 2],
    "dict": lambda: {"a": 1},
    "tuple": lambda: (1, 2),
    "set": lambda: {1, 2},
    "function": lambda: (lambda: None),
    "type": lambda: Thing,
    "bytearray": lambda: bytearray(b"ab"),
    "exception": lambda: ValueError("x"),
}


@pytest.fixture(params=sorted(OBJECTS))
def some_object(request):
    return OBJECTS[request.param]()


def test_object_comes_back_as_itself(rt, some_object):
    ident = rt.eval("function(x) return x end")
    assert ident(some_object) is some_object


def test_same_object_twice_gives_the_same_userdata(rt, some_object):
    assert rt.eval("function(a, b) return rawequal(a, b) end")(some_object, some_object) is True
    # also across separate calls while Lua keeps the first one
    rt.execute("first = ...", some_object)
    assert rt.execute("return rawequal(first, ...)", some_object) is True
    assert rt.eval("type(first)") == "userdata"


def test_flags_decide_which_userdata(lua, rt):
    same = rt.eval("function(a, b) return rawequal(a, b) end")
    d = {"a": 1}
    o = Thing()
    # a dict goes with item access, so as_itemgetter gives its usual userdata
    assert same(lua.as_itemgetter(d), d) is True
    assert same(lua.as_attrgetter(d), d) is False
    # a plain object goes with attribute access
    assert same(lua.as_attrgetter(o), o) is True
    assert same(lua.as_itemgetter(o), o) is False
    assert same(lua.as_itemgetter(o), lua.as_attrgetter(o)) is False
    assert same(lua.as_itemgetter(o), lua.as_itemgetter(o)) is True


def test_distinct_objects_give_distinct_userdata(rt):
    same = rt.eval("function(a, b) return rawequal(a, b) end")
    assert same([], []) is False
    assert same(Thing(), Thing()) is False


def test_object_released_when_lua_drops_it(rt):
    thing = Thing()
    ref = weakref.ref(thing)
    rt.execute("held = ...", thing)
    del thing
    gc.collect()
    assert ref() is not None
    assert rt.eval("held.value") == 42
    rt.execute("held = nil; collectgarbage(); collectgarbage()")
    assert ref() is None


def test_python_reference_keeps_object_after_lua_drops_it(rt):
    thing = Thing()
    ref = weakref.ref(thing)
    rt.execute("held = ...", thing)
    rt.execute("held = nil; collectgarbage(); collectgarbage()")
    assert ref() is thing
    # pushed again: a new userdata that keeps the object alive on its own
    rt.execute("again = ...", thing)
    del thing
    gc.collect()
    assert ref() is not None
    assert rt.eval("again.value") == 42
    assert rt.eval("python.as_attrgetter(again)") is ref()
    rt.execute("again = nil; collectgarbage(); collectgarbage()")
    assert ref() is None


def test_each_flag_keeps_its_own_reference(lua, rt):
    thing = Thing()
    ref = weakref.ref(thing)
    rt.execute("as_attr, as_item = ...", thing, lua.as_itemgetter(thing))
    del thing
    rt.execute("as_attr = nil; collectgarbage(); collectgarbage()")
    gc.collect()
    assert ref() is not None
    assert rt.eval("as_item") is ref()
    rt.execute("as_item = nil; collectgarbage(); collectgarbage()")
    assert ref() is None


def test_repush_while_old_userdata_awaits_finaliser(run_isolated):
    # A finaliser that runs before the one of the old userdata pushes the same
    # object again: the old userdata's slot is already empty, so a new userdata
    # is made; the late finaliser of the old one must leave it alone.
    out = run_isolated("""
        import gc, weakref

        class Thing:
            value = 42

        rt = lua.LuaRuntime()
        # log the finalisers of wrapped objects, to see the order of events
        rt.execute('''
            log = {}
            local mt = getmetatable(python.none)
            local finalise = mt.__gc
            mt.__gc = function(u) log[#log + 1] = 'old'; finalise(u) end
        ''')
        thing = Thing()
        ref = weakref.ref(thing)
        box = [thing]
        del thing
        rt.execute("held = ...", box[0])
        rt.execute('''
            local repush = ...
            local function on_gc()
                log[#log + 1] = 'repush'
                fresh = repush()
            end
            local sentinel
            if newproxy then
                sentinel = newproxy(true)
                getmetatable(sentinel).__gc = on_gc
            else
                sentinel = setmetatable({}, {__gc = on_gc})
            end
            held = nil
            sentinel = nil
            collectgarbage(); collectgarbage(); collectgarbage()
        ''', lambda: box[0])
        print(rt.eval("table.concat(log, ' ')"))
        print(rt.eval("type(fresh)"))
        box.clear()
        gc.collect()
        rt.execute("collectgarbage(); collectgarbage()")
        print(ref() is not None)
        print(rt.eval("fresh.value"))
        print(rt.execute("return rawequal(fresh, ...)", ref()))
        rt.execute("fresh = nil; collectgarbage(); collectgarbage()")
        print(ref() is None)
    """)
    assert out == ["repush old", "userdata", "True", "42", "True", "True"]


def test_calling_gc_deletes_the_userdata(rt, lua_pcall):
    thing = Thing()
    ref = weakref.ref(thing)
    rt.execute("victim = ...; getmetatable(victim).__gc(victim)", thing)
    del thing
    gc.collect()
    assert ref() is None
    assert rt.eval("type(victim)") == "userdata"
    with pytest.raises(ReferenceError) as exc:
        rt.eval("victim")
    assert str(exc.value) == "deleted python object"
    ok, err = lua_pcall("local _ = victim.value")
    assert ok is False
    assert_arg_error(err, 1, "deleted python object")
    # the real finalisation later does nothing more
    rt.execute("victim = nil; collectgarbage(); collectgarbage()")
    assert rt.eval("1 + 1") == 2


def test_gc_deleted_object_can_be_pushed_again(rt):
    thing = Thing()
    rt.execute("victim = ...; getmetatable(victim).__gc(victim)", thing)
    rt.execute("again = ...", thing)
    assert rt.eval("again.value") == 42
    assert rt.eval("rawequal(again, victim)") is False
    assert rt.eval("again") is thing


def test_gc_deleted_as_function_closure(rt):
    rt.execute("""
        local o = ...
        closure = python.as_function(o)
        getmetatable(o).__gc(o)
    """, Thing())
    assert rt.eval("type(closure)") == "function"
    with pytest.raises(ReferenceError) as exc:
        rt.eval("closure")
    assert str(exc.value) == "deleted python object"


@pytest.mark.parametrize("statement", [
    "gc(5)", "gc('x')", "gc({})", "gc(print)", "gc(io.stdout)", "gc()", "gc(nil)",
    "gc(true)", "gc(coroutine.create(function() end))",
])
def test_gc_ignores_other_values(rt, statement):
    thing = Thing()
    rt.execute("held = ...", thing)
    result = rt.execute(
        "local gc = getmetatable(python.none).__gc\n%s\nreturn held.value" % statement)
    assert result == 42
    assert rt.eval("python.none") is None
    assert rt.eval("held") is thing


def test_gc_twice_is_harmless(rt):
    thing = Thing()
    rt.execute("""
        local o = ...
        local gc = getmetatable(o).__gc
        gc(o); gc(o)
        collectgarbage(); collectgarbage()
    """, thing)
    assert rt.execute("return ...", thing) is thing


def test_runtime_destruction_releases_wrapped_objects(run_isolated):
    out = run_isolated("""
        import gc, weakref

        class Thing:
            pass

        rt = lua.LuaRuntime()
        things = [Thing(), Thing()]
        refs = [weakref.ref(t) for t in things]
        rt.execute("a, b = ...", things[0], lua.as_itemgetter(things[1]))
        del things
        gc.collect()
        print([r() is not None for r in refs])
        del rt
        gc.collect()
        print([r() is None for r in refs])
    """)
    assert out == ["[True, True]", "[True, True]"]


# Statements that hand a bad value to an entry point of the bridge.  `live` is a
# wrapped list, `dead` a finalised one, `dead_fn` a python.as_function closure
# of a finalised object, `state` a finalised iterator with its step function.
SETUP = """
    local mt = getmetatable(python.none)
    local live = python.builtins.list()
    local dead = python.builtins.list()
    local dead_fn = python.as_function(dead)
    mt.__gc(dead)
    local step, state = python.iter(live)
    local dead_step, dead_state = python.iter(live)
    mt.__gc(dead_state)
"""

ARG_ERRORS = [
    # not a python object
    ("local _ = mt.__index(1, 'x')", 1, "not a python object"),
    ("mt.__newindex({}, 'x', 1)", 1, "not a python object"),
    ("local _ = mt.__tostring(io.stdout)", 1, "not a python object"),
    ("local _ = mt.__call(print)", 1, "not a python object"),
    ("local _ = mt.__call()", 1, "not a python object"),
    ("local _ = python.as_function(1)", 1, "not a python object"),
    ("local _ = python.as_function()", 1, "not a python object"),
    ("local _ = python.as_attrgetter({})", 1, "not a python object"),
    ("local _ = python.as_attrgetter()", 1, "not a python object"),
    ("local _ = python.as_itemgetter(io.stdout)", 1, "not a python object"),
    ("local _ = python.iter(print)", 1, "not a python object"),
    ("local _ = python.iter({})", 1, "not a python object"),
    ("local _ = python.iterex('x')", 1, "not a python object"),
    ("local _ = python.enumerate(1)", 1, "not a python object"),
    ("local _ = python.enumerate()", 1, "not a python object"),
    ("local _ = step(1)", 1, "not a python object"),
    ("local _ = step({}, nil)", 1, "not a python object"),
    ("python.set_overflow_handler(1)", 1, "not a python object"),
    ("python.set_overflow_handler('f')", 1, "not a python object"),
    ("python.set_overflow_handler({})", 1, "not a python object"),
    ("python.set_overflow_handler(true)", 1, "not a python object"),
    ("python.set_overflow_handler(io.stdout)", 1, "not a python object"),
    ("python.set_overflow_handler()", 1, "not a python object"),
    # too many arguments, tested before argument 1
    ("local _ = python.iter(1, 2)", 2, "invalid arguments"),
    ("local _ = python.iter(live, live)", 2, "invalid arguments"),
    ("local _ = python.iterex(live, nil)", 2, "invalid arguments"),
    ("local _ = python.as_function(live, 1)", 2, "invalid arguments"),
    ("local _ = python.as_attrgetter({}, {})", 2, "invalid arguments"),
    ("local _ = python.as_itemgetter(live, 1)", 2, "invalid arguments"),
    ("local _ = python.enumerate(live, 1, 2)", 3, "invalid arguments"),
    ("local _ = python.enumerate(1, 1, 2)", 3, "invalid arguments"),
    # finalised objects
    ("local _ = dead.x", 1, "deleted python object"),
    ("local _ = dead[1]", 1, "deleted python object"),
    ("dead.x = 1", 1, "deleted python object"),
    ("local _ = tostring(dead)", 1, "deleted python object"),
    ("local _ = dead()", 1, "deleted python object"),
    ("local _ = dead_fn()", 1, "deleted python object"),
    ("local _ = python.iter(dead)", 1, "deleted python object"),
    ("local _ = python.iter(dead_fn)", 1, "deleted python object"),
    ("local _ = python.iterex(dead)", 1, "deleted python object"),
    ("local _ = python.enumerate(dead, 1)", 1, "deleted python object"),
    ("local _ = python.as_function(dead)", 1, "deleted python object"),
    ("local _ = python.as_function(dead_fn)", 1, "deleted python object"),
    ("local _ = python.as_attrgetter(dead)", 1, "deleted python object"),
    ("local _ = python.as_itemgetter(dead_fn)", 1, "deleted python object"),
    ("python.set_overflow_handler(dead)", 1, "deleted python object"),
    ("local _ = dead_step(dead_state, nil)", 1, "deleted python object"),
]


@pytest.mark.parametrize("statement, argno, message", ARG_ERRORS,
                         ids=[case[0] for case in ARG_ERRORS])
def test_argument_errors(rt, lua_pcall, statement, argno, message):
    ok, err = lua_pcall(SETUP + statement)
    assert ok is False
    assert_arg_error(err, argno, message)


def test_argument_error_reaches_python_as_lua_error(lua, rt):
    with pytest.raises(lua.LuaError) as exc:
        rt.execute("python.iter(1, 2)")
    assert type(exc.value) is lua.LuaError
    assert "bad argument #2 to " in str(exc.value)
    assert "(invalid arguments)" in str(exc.value)
