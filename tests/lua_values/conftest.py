"""Helpers shared by the tests of Lua values seen from Python."""
import pytest


@pytest.fixture
def has_int_subtype(facts):
    """Numbers keep int/float as Lua has them."""
    return facts.integer_subtype


@pytest.fixture
def is_luajit(facts):
    return facts.luajit


@pytest.fixture
def qualname(module_name):
    """Fully qualified name of a class of the module under test."""
    def make(cls_name):
        return "ketro.%s.%s" % (module_name, cls_name)
    return make


def make_proxy(rt, kind):
    """One proxy of each of the five proxy classes, by class name."""
    if kind == "_LuaObject":
        return rt.eval("io.stdout")        # a full userdata that is no Python object
    if kind == "_LuaTable":
        return rt.eval("{}")
    if kind == "_LuaFunction":
        return rt.eval("function() end")
    if kind == "_LuaCoroutineFunction":
        return rt.eval("coroutine.create(function() end)")
    if kind == "_LuaThread":
        return rt.eval("function() coroutine.yield() end").coroutine()
    raise ValueError(kind)


PROXY_KINDS = ["_LuaObject", "_LuaTable", "_LuaFunction",
               "_LuaCoroutineFunction", "_LuaThread"]


@pytest.fixture(params=PROXY_KINDS)
def proxy_kind(request):
    return request.param


@pytest.fixture
def proxy_factory(rt):
    return lambda kind: make_proxy(rt, kind)


@pytest.fixture
def any_proxy(rt, proxy_kind):
    return make_proxy(rt, proxy_kind)


@pytest.fixture
def registry_count(rt):
    """Count the registry slots (integer keys) that hold the value of a Lua global.

    Every proxy keeps its value alive through one such slot, so this tells how
    many references the proxies and iterators of `rt` hold on that value."""
    counter = rt.eval("""
        function(name)
            local value, n = _G[name], 0
            for k, v in pairs(debug.getregistry()) do
                if type(k) == 'number' and rawequal(v, value) then
                    n = n + 1
                end
            end
            return n
        end
    """)
    return counter
