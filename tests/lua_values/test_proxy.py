"""The proxy classes themselves: names, docs, creation, truth, identity."""
import copy
import gc
import pickle
import weakref

import pytest


def test_proxy_class_names(any_proxy, proxy_kind, qualname):
    cls = type(any_proxy)
    assert cls.__name__ == proxy_kind
    assert "%s.%s" % (cls.__module__, cls.__qualname__) == qualname(proxy_kind)


def test_proxy_class_hierarchy(rt):
    obj = type(rt.eval("io.stdout"))
    table = type(rt.eval("{}"))
    func = type(rt.eval("function() end"))
    cofunc = type(rt.eval("coroutine.create(function() end)"))
    thread = type(rt.eval("function() end").coroutine())
    assert obj.__bases__ == (object,)
    assert table.__bases__ == (obj,)
    assert func.__bases__ == (obj,)
    assert cofunc.__bases__ == (func,)
    assert thread.__bases__ == (obj,)


def test_proxy_classes_are_not_module_attributes(lua):
    for name in ["_LuaObject", "_LuaTable", "_LuaFunction",
                 "_LuaCoroutineFunction", "_LuaThread", "_LuaIter"]:
        assert not hasattr(lua, name)


@pytest.mark.parametrize("kind, doc", [
    ("_LuaObject",
     "_LuaObject()\n\nA wrapper around a Lua object such as a table or function.\n    "),
    ("_LuaTable", None),
    ("_LuaFunction", "A Lua function (which may become a coroutine).\n    "),
    ("_LuaCoroutineFunction",
     "A function that returns a new coroutine when called.\n    "),
    ("_LuaThread", "A Lua thread (coroutine).\n    "),
])
def test_proxy_class_docstrings(proxy_factory, kind, doc):
    assert type(proxy_factory(kind)).__doc__ == doc


@pytest.mark.parametrize("final", [True, False])
def test_subclassing(proxy_factory, qualname, final):
    kinds = (["_LuaTable", "_LuaCoroutineFunction", "_LuaThread"] if final
             else ["_LuaObject", "_LuaFunction"])
    for kind in kinds:
        cls = type(proxy_factory(kind))
        if final:
            with pytest.raises(TypeError) as exc:
                type("Sub", (cls,), {})
            assert str(exc.value) == (
                "type '%s' is not an acceptable base type" % qualname(kind))
        else:
            assert issubclass(type("Sub", (cls,), {}), cls)


def test_manual_instantiation_is_refused(any_proxy):
    cls = type(any_proxy)
    with pytest.raises(TypeError) as exc:
        cls()
    assert str(exc.value) == "Type cannot be instantiated manually"


@pytest.mark.parametrize("args, kwargs", [((1,), {}), ((), {"x": 1})])
def test_manual_instantiation_with_arguments(any_proxy, args, kwargs):
    # arguments are refused by the ordinary argument check first
    with pytest.raises(TypeError) as exc:
        type(any_proxy)(*args, **kwargs)
    assert str(exc.value) != "Type cannot be instantiated manually"


@pytest.mark.parametrize("protocol", [0, 2, pickle.HIGHEST_PROTOCOL])
def test_proxies_cannot_be_pickled(any_proxy, protocol):
    with pytest.raises(TypeError):
        pickle.dumps(any_proxy, protocol)


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy])
def test_proxies_cannot_be_copied(any_proxy, copier):
    with pytest.raises(TypeError):
        copier(any_proxy)


def test_proxies_are_true(any_proxy):
    assert bool(any_proxy) is True


def test_empty_table_is_true(rt):
    t = rt.eval("{}")
    assert len(t) == 0
    assert t


def test_no_weak_references_and_no_instance_dict(rt, qualname):
    t = rt.eval("{}")
    with pytest.raises(TypeError) as exc:
        weakref.ref(t)
    assert str(exc.value) == (
        "cannot create weak reference to '%s' object" % qualname("_LuaTable"))
    with pytest.raises(TypeError):
        vars(t)


def test_two_proxies_of_one_table(rt, registry_count):
    rt.execute("T = {x = 1}")
    a = rt.eval("T")
    b = rt.eval("T")
    assert a is not b
    assert a != b
    assert a == a
    # one registry reference each
    assert registry_count("T") == 2
    del a
    gc.collect()
    assert registry_count("T") == 1
    assert b.x == 1
    b.x = 2
    assert rt.eval("T.x") == 2


def test_dropping_a_proxy_releases_its_reference(rt, registry_count):
    rt.execute("T = {}")
    proxies = [rt.eval("T") for _ in range(5)]
    assert registry_count("T") == 5
    del proxies[:3]
    assert registry_count("T") == 2
    del proxies[:]
    assert registry_count("T") == 0


def test_proxy_keeps_runtime_alive(lua):
    closed = []

    class Canary:
        # held only by the Lua state: collected when the state is closed
        def __del__(self):
            closed.append(True)

    rt = lua.LuaRuntime()
    rt.globals().canary = Canary()
    t = rt.eval("{x = 42}")
    del rt
    gc.collect()
    assert closed == []
    assert t.x == 42
    del t
    gc.collect()
    assert closed == [True]


@pytest.mark.parametrize("op", [
    lambda p: p["x"],
    lambda p: len(p),
    lambda p: p(),
    lambda p: str(p),
])
def test_lost_reference(rt, lua, op):
    rt.execute("T = {}")
    t = rt.eval("T")
    # empty the proxy's registry slot behind its back
    rt.execute("""
        local reg = debug.getregistry()
        for k, v in pairs(reg) do
            if type(k) == 'number' and rawequal(v, T) then reg[k] = nil end
        end
    """)
    with pytest.raises(lua.LuaError) as exc:
        op(t)
    assert str(exc.value) == "lost reference"
    assert rt.eval("1 + 1") == 2


BLANK_PROXY = r'''
import ketro.{module} as lua
rt = lua.LuaRuntime()
results = []
for code in ["{{}}", "function() end"]:
    cls = type(rt.eval(code))
    blank = cls.__new__(cls)
    results.append(bool(blank))
    for op in [len, repr, str, lua.lua_type, lambda p: p["x"], lambda p: p(),
               lambda p: p.__getattr__("x")]:
        try:
            op(blank)
        except AssertionError:
            results.append("assert")
        except Exception as exc:
            results.append(type(exc).__name__)
        else:
            results.append("no error")
    del blank
print(results)
'''


def test_proxy_without_runtime(module_name, subprocess_run):
    # what cls.__new__ gives: no runtime, so every operation is refused
    proc = subprocess_run(BLANK_PROXY.format(module=module_name))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == str([True] + ["assert"] * 7 + [True] + ["assert"] * 7)
