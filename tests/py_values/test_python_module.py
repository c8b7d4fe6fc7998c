"""The Lua module `python`, the POBJECT metatable and the references table."""
import builtins
import gc
import weakref

import pytest

# name=type of every entry of the python table, sorted by name
LIST_PYTHON_TABLE = """
    local names = {}
    for k, v in pairs(python) do names[#names + 1] = k .. '=' .. type(v) end
    table.sort(names)
    return table.concat(names, ',')
"""

ALWAYS = ["args=function", "as_attrgetter=function", "as_function=function",
          "as_itemgetter=function", "enumerate=function", "iter=function",
          "iterex=function", "none=userdata", "set_overflow_handler=function"]


@pytest.mark.parametrize("options, extra", [
    ({}, ["builtins=userdata", "eval=userdata"]),
    ({"register_eval": False}, ["builtins=userdata"]),
    ({"register_builtins": False}, ["eval=userdata"]),
    ({"register_eval": False, "register_builtins": False}, []),
    ({"register_eval": 0, "register_builtins": ""}, []),
])
def test_python_table_contents(lua, options, extra):
    rt = lua.LuaRuntime(**options)
    assert rt.execute(LIST_PYTHON_TABLE) == ",".join(sorted(ALWAYS + extra))


def test_python_global_is_the_loaded_module(rt):
    assert rt.eval("rawequal(python, package.loaded.python)") is True
    assert rt.eval("rawequal(require('python'), python)") is True
    assert rt.eval("type(python)") == "table"


@pytest.mark.parametrize("options, eval_there, builtins_there", [
    ({}, True, True),
    ({"register_eval": False}, False, True),
    ({"register_builtins": False}, True, False),
    ({"register_eval": None, "register_builtins": None}, False, False),
])
def test_registry_entries_follow_the_options(lua, options, eval_there, builtins_there):
    rt = lua.LuaRuntime(**options)
    reg = "debug.getregistry()"
    if eval_there:
        assert rt.eval("rawequal(%s.eval, python.eval)" % reg) is True
        assert rt.eval("python.eval") is eval
    else:
        assert rt.eval("%s.eval == nil and python.eval == nil" % reg) is True
    if builtins_there:
        assert rt.eval("rawequal(%s.builtins, python.builtins)" % reg) is True
        assert rt.eval("python.builtins") is builtins
    else:
        assert rt.eval("%s.builtins == nil and python.builtins == nil" % reg) is True
    # none and args are always there
    assert rt.eval("rawequal(%s.Py_None, python.none)" % reg) is True
    assert rt.eval("type(python.args)") == "function"


def test_python_none(rt):
    assert rt.eval("python.none") is None
    assert rt.eval("python.none == python.none") is True
    assert rt.eval("type(python.none)") == "userdata"
    # the wrapped None is the very same userdata that Lua gets for a None
    # wrapped through as_attrgetter
    assert rt.eval("rawequal(python.as_attrgetter(python.none), python.none)") is True


def test_python_none_survives_removal_from_python_table(rt):
    rt.execute("python.none = nil; collectgarbage(); collectgarbage()")
    assert rt.eval("debug.getregistry().Py_None") is None
    assert rt.eval("type(debug.getregistry().Py_None)") == "userdata"


def test_python_eval_and_builtins(rt):
    assert rt.eval("python.eval('1 + 2')") == 3
    assert rt.eval("python.builtins.len") is len
    assert rt.eval("python.builtins.len(python.builtins.list())") == 0
    assert rt.eval("python.eval") is eval
    assert rt.eval("python.builtins") is builtins


def test_pobject_metatable(rt):
    result = rt.execute("""
        local o = ...
        local mt = getmetatable(o)
        local names = {}
        for _, name in ipairs({'__call', '__index', '__newindex', '__tostring', '__gc'}) do
            names[#names + 1] = name .. '=' .. type(mt[name])
        end
        return rawequal(mt, debug.getregistry().POBJECT),
               rawequal(mt, getmetatable(python.none)),
               table.concat(names, ',')
    """, object())
    assert result == (True, True, "__call=function,__index=function,"
                      "__newindex=function,__tostring=function,__gc=function")


def test_references_table_is_weak_valued(rt):
    assert rt.eval(
        "getmetatable(debug.getregistry().KETRO_PYTHON_REFERENCES_TABLE).__mode") == "v"


def test_references_table_entries_vanish_after_collection(rt):
    class Thing:
        pass

    count = rt.eval("""
        function()
            collectgarbage(); collectgarbage()
            local n, kept = 0, false
            for _, v in pairs(debug.getregistry().KETRO_PYTHON_REFERENCES_TABLE) do
                if type(v) == 'userdata' then
                    n = n + 1
                    if rawequal(v, held) then kept = true end
                end
            end
            return n, kept
        end
    """)
    base, _ = count()
    thing = Thing()
    ref = weakref.ref(thing)
    rt.execute("held = ...", thing)
    del thing
    gc.collect()
    assert count() == (base + 1, True)
    assert ref() is not None
    rt.execute("held = nil")
    assert count() == (base, False)
    assert ref() is None
