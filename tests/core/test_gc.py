"""Garbage-collector control (nogc, gccollect) and the version properties."""
import gc
import weakref

import pytest

LUA_VERSION = {
    "lua55": (5, 5), "lua54": (5, 4), "lua53": (5, 3), "lua52": (5, 2),
    "lua51": (5, 1), "luajit21": (5, 1), "luajit20": (5, 1),
}

# Exact implementation strings; the LuaJIT ones only by prefix, since the
# release string depends on the LuaJIT tree used.
IMPLEMENTATION = {
    "lua55": ("Lua 5.5", True), "lua54": ("Lua 5.4", True), "lua53": ("Lua 5.3", True),
    "lua52": ("Lua 5.2", True), "lua51": ("Lua 5.1", True),
    "luajit21": ("LuaJIT 2.1", False), "luajit20": ("LuaJIT 2.0", False),
}

# collectgarbage("isrunning") exists from Lua 5.2 on.
HAS_ISRUNNING = {
    "lua55": True, "lua54": True, "lua53": True, "lua52": True,
    "lua51": False, "luajit21": False, "luajit20": False,
}


@pytest.fixture
def running(module_name, rt):
    """Whether the collector runs, or None where Lua cannot tell."""
    def check():
        if not HAS_ISRUNNING[module_name]:
            return None
        return rt.eval("collectgarbage('isrunning')")
    return check


def test_nogc_stops_and_restarts_collector(module_name, rt, running):
    guard = rt.nogc()
    assert type(guard).__name__ == "_LuaNoGC"
    assert running() in (True, None)
    with guard as target:
        assert target is None
        assert running() in (False, None)
        # Lua code still runs, it just is not collected.
        assert rt.eval("#string.rep('x', 1000)") == 1000
    assert running() in (True, None)
    if HAS_ISRUNNING[module_name]:
        with rt.nogc():
            assert running() is False
        assert running() is True


def test_nogc_restarts_after_exception(rt, running):
    err = KeyError("in block")
    with pytest.raises(KeyError) as ei:
        with rt.nogc():
            raise err
    assert ei.value is err
    assert running() in (True, None)


def test_nested_guards(module_name, rt, running):
    with rt.nogc():
        with rt.nogc():
            assert running() in (False, None)
        # Leaving the inner block restarts the collector unconditionally.
        assert running() in (True, None)
    assert running() in (True, None)


def test_guard_entered_and_dropped(module_name, rt, running):
    guard = rt.nogc()
    assert guard.__enter__() is None
    del guard
    gc.collect()
    assert running() in (False, None)
    assert rt.nogc().__exit__() is None
    assert running() in (True, None)


def test_exit_restarts_even_when_lua_stopped_it(module_name, rt, running):
    rt.execute("collectgarbage('stop')")
    assert running() in (False, None)
    rt.nogc().__exit__(None, None, None)
    assert running() in (True, None)


def test_guard_is_reusable(rt, running):
    guard = rt.nogc()
    for _ in range(3):
        with guard:
            assert running() in (False, None)
        assert running() in (True, None)


def test_guard_class(lua, rt):
    cls = type(rt.nogc())
    assert cls(rt).__enter__() is None
    cls(runtime=rt).__exit__(None, None, None)

    class Sub(lua.LuaRuntime):
        pass

    cls(Sub())
    for bad in (None, 5, object()):
        with pytest.raises(TypeError):
            cls(bad)
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        cls(rt, rt)
    with pytest.raises(TypeError):
        rt.nogc(1)
    with pytest.raises(TypeError):
        rt.nogc().__enter__(1)
    with pytest.raises(TypeError):
        rt.nogc().__exit__(exc=None)
    # The guard subclasses fine.
    sub = type("Guard", (cls,), {})
    with sub(rt):
        pass


def weakrefable_runtime(lua):
    # Subclasses get a __weakref__ slot; the base class need not have one.
    return type("Runtime", (lua.LuaRuntime,), {})()


def test_guard_keeps_runtime_alive(lua):
    rt = weakrefable_runtime(lua)
    ref = weakref.ref(rt)
    guard = rt.nogc()
    del rt
    gc.collect()
    assert ref() is not None
    with guard:
        pass
    del guard
    gc.collect()
    assert ref() is None


def test_runtime_in_a_reference_cycle_is_collected(lua):
    # runtime -> Lua -> holder -> runtime: only the cycle collector frees it
    rt = weakrefable_runtime(lua)
    guard = rt.nogc()
    holder = [guard]
    rt.execute("keep = ...", holder)
    holder.append(rt)
    ref = weakref.ref(rt)
    del rt, guard, holder
    gc.collect()
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("name, doc", [
    ("nogc", "LuaRuntime.nogc(self)\n\n"
             "Return a context manager that temporarily disables the Lua garbage collector."),
    ("gccollect", "LuaRuntime.gccollect(self)\n\nRun a full pass of the Lua garbage collector."),
])
def test_method_docs(lua, name, doc):
    assert getattr(lua.LuaRuntime, name).__doc__ == doc


def test_guard_docs(rt):
    cls = type(rt.nogc())
    assert cls.__doc__ == (
        "\n    A context manager that temporarily disables the Lua garbage collector.\n    ")
    assert cls.__enter__.__doc__ == "_LuaNoGC.__enter__(self)"
    assert cls.__exit__.__doc__ == "_LuaNoGC.__exit__(self, *exc)"


# -- gccollect ---------------------------------------------------------------------------------

def test_gccollect_returns_none(rt):
    assert rt.gccollect() is None
    with pytest.raises(TypeError):
        rt.gccollect(1)


def test_gccollect_frees_lua_garbage(lua):
    rt = lua.LuaRuntime()
    rt.execute("garbage = {} for i = 1, 10000 do garbage[i] = {i} end")
    before = rt.eval("(collectgarbage('count'))")
    rt.execute("garbage = nil")
    assert rt.gccollect() is None
    after = rt.eval("(collectgarbage('count'))")
    assert after < before / 2


def test_gccollect_releases_unreachable_python_objects(lua, rt):
    class Obj:
        pass

    obj = Obj()
    ref = weakref.ref(obj)
    rt.execute("local x = ...", obj)
    del obj
    gc.collect()
    rt.gccollect()
    gc.collect()
    assert ref() is None


def test_gccollect_keeps_reachable_python_objects(lua, rt):
    class Obj:
        pass

    obj = Obj()
    ref = weakref.ref(obj)
    rt.execute("kept = ...", obj)
    del obj
    rt.gccollect()
    gc.collect()
    assert ref() is not None
    assert rt.eval("kept") is ref()


def test_failing_finaliser_during_gccollect(subprocess_run, module_name):
    proc = subprocess_run(f"""
        import ketro.{module_name} as m
        rt = m.LuaRuntime()
        if m.LUA_VERSION >= (5, 2):
            rt.execute("setmetatable({{}}, {{__gc = function() error('gc boom') end}})")
        else:
            rt.execute("local u = newproxy(true); getmetatable(u).__gc = function() error('gc boom') end")
        try:
            result = rt.gccollect()
        except Exception as e:
            print("exception", isinstance(e, m.LuaError))
        else:
            print("result", result)
        print(rt.eval("1+1"))
        rt.gccollect()
        print("done")
    """)
    assert proc.returncode == 0, proc.stderr
    assert "PANIC" not in proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] in ("result None", "exception True")
    assert lines[1:] == ["2", "done"]


# -- version properties -------------------------------------------------------------------------

def test_lua_version(lua, module_name, rt):
    assert rt.lua_version == LUA_VERSION[module_name]
    assert rt.lua_version == lua.LUA_VERSION
    assert type(rt.lua_version) is tuple
    assert all(type(part) is int for part in rt.lua_version)


def test_lua_implementation(module_name, rt):
    expected, exact = IMPLEMENTATION[module_name]
    impl = rt.lua_implementation
    assert type(impl) is str
    if exact:
        assert impl == expected
    else:
        assert impl.startswith(expected)
    assert impl == rt.eval("jit and jit.version or _VERSION")


def test_lua_implementation_without_encoding(lua, module_name):
    rt = lua.LuaRuntime(encoding=None)
    impl = rt.lua_implementation
    assert type(impl) is bytes
    assert impl == lua.LuaRuntime().lua_implementation.encode("ascii")


def test_lua_implementation_is_evaluated_each_time(lua, rt):
    rt.execute("jit = {}")
    assert rt.lua_implementation is None
    rt.execute("jit = nil; _VERSION = 'changed'")
    assert rt.lua_implementation == "changed"
    rt.execute("jit = {version = 'custom'}")
    assert rt.lua_implementation == "custom"


def test_lua_implementation_uses_eval_of_subclass(lua):
    seen = []

    class Runtime(lua.LuaRuntime):
        def eval(self, code, *args, **kwargs):
            seen.append(code)
            return "overridden"

    assert Runtime().lua_implementation == "overridden"
    assert seen == [
        "(function ()     if type(jit) == 'table' then return jit.version "
        "else return _VERSION end end)()"
    ]


def test_lua_implementation_errors_pass_through(lua, rt):
    rt.execute("jit = setmetatable({}, {__index = function() error('no version', 0) end})")
    with pytest.raises(lua.LuaError) as ei:
        rt.lua_implementation
    assert ei.value.args[0].split("\n")[0] == "no version"


@pytest.mark.parametrize("prop", ["lua_version", "lua_implementation"])
def test_properties_are_read_only(rt, prop):
    with pytest.raises(AttributeError):
        setattr(rt, prop, (9, 9))


def test_property_docs(lua):
    assert lua.LuaRuntime.lua_version.__doc__ == (
        "\n        The Lua runtime/language version as tuple, e.g. (5, 3) for Lua 5.3.\n        ")
    assert lua.LuaRuntime.lua_implementation.__doc__ == (
        '\n        The Lua implementation version string, e.g. "Lua 5.3" or "LuaJIT 2.0.1".'
        "\n        May execute Lua code.\n        ")
