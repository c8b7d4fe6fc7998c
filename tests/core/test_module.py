"""Module attributes: what an import of ketro.<name> must provide."""
import builtins
import pickle

import pytest

from module_facts import MODULES

ALL = [
    "LUA_VERSION", "LUA_MAXINTEGER", "LUA_MININTEGER", "LuaRuntime",
    "LuaError", "LuaSyntaxError", "LuaMemoryError", "as_itemgetter",
    "as_attrgetter", "lua_type", "unpacks_lua_table", "unpacks_lua_table_method",
]

LUA_VERSION = {name: facts.version for name, facts in MODULES.items()}


def test_all_lists_the_public_names_in_order(lua):
    assert lua.__all__ == ALL
    for name in ALL:
        assert hasattr(lua, name), name


@pytest.mark.parametrize("name", ["TallyMutex", "_PyArguments"])
def test_extra_attributes_exist_but_are_not_exported(lua, name):
    assert isinstance(getattr(lua, name), type)
    assert name not in lua.__all__


def test_internal_classes_are_not_attributes(lua):
    for name in ("_LuaNoGC", "_LuaObject", "_LuaTable", "_LuaFunction",
                 "_LuaCoroutineFunction", "_LuaThread", "_LuaIter",
                 "_PyProtocolWrapper", "_PyReference"):
        assert not hasattr(lua, name), name


def test_lua_version_constant(lua, module_name):
    assert lua.LUA_VERSION == LUA_VERSION[module_name]
    assert type(lua.LUA_VERSION) is tuple
    assert all(type(part) is int for part in lua.LUA_VERSION)


def test_integer_limits_are_64_bit_everywhere(lua):
    # Also on the builds whose Lua only has doubles.
    assert lua.LUA_MAXINTEGER == 2**63 - 1 == 9223372036854775807
    assert lua.LUA_MININTEGER == -2**63 == -9223372036854775808
    assert type(lua.LUA_MAXINTEGER) is int
    assert type(lua.LUA_MININTEGER) is int


@pytest.mark.parametrize("cls_name, bases, doc", [
    ("LuaError", ("Exception",), "Base class for errors in the Lua runtime.\n    "),
    ("LuaSyntaxError", ("LuaError",), "Syntax error in Lua code.\n    "),
    ("LuaMemoryError", ("LuaError", "MemoryError"), "Memory error in Lua code.\n    "),
])
def test_exception_classes(lua, module_name, cls_name, bases, doc):
    cls = getattr(lua, cls_name)
    expected_bases = tuple(
        getattr(lua, b) if hasattr(lua, b) else getattr(builtins, b) for b in bases
    )
    assert cls.__bases__ == expected_bases
    assert cls.__doc__ == doc
    assert cls.__module__ == "ketro." + module_name
    assert cls.__name__ == cls_name


def test_exception_hierarchy(lua):
    assert issubclass(lua.LuaSyntaxError, lua.LuaError)
    assert issubclass(lua.LuaMemoryError, lua.LuaError)
    assert issubclass(lua.LuaMemoryError, MemoryError)
    assert not issubclass(lua.LuaSyntaxError, MemoryError)
    # Catching MemoryError catches the Lua memory error too.
    with pytest.raises(MemoryError):
        raise lua.LuaMemoryError("x")


def _class_of(lua, rt, name):
    if name == "_LuaNoGC":
        return type(rt.nogc())
    if name == "_LuaFunction":
        return type(rt.compile("return 1"))
    return getattr(lua, name)


@pytest.mark.parametrize("name", ["LuaRuntime", "TallyMutex", "_PyArguments",
                                  "_LuaNoGC", "_LuaFunction"])
def test_class_names_are_qualified_by_the_module(lua, module_name, rt, name):
    cls = _class_of(lua, rt, name)
    assert cls.__name__ == name
    assert cls.__module__ == "ketro." + module_name
    assert repr(cls) == "<class 'ketro.%s.%s'>" % (module_name, name)


@pytest.mark.parametrize("name", ["LuaRuntime", "TallyMutex", "_PyArguments"])
def test_public_classes_can_be_subclassed(lua, name):
    cls = getattr(lua, name)
    sub = type("Sub", (cls,), {})
    assert issubclass(sub, cls)


def test_module_docstring_is_one_line_between_newlines(lua):
    doc = lua.__doc__
    assert doc.startswith("\n") and doc.endswith("\n")
    body = doc[1:-1]
    assert body and "\n" not in body


def test_module_identity(lua, module_name):
    assert lua.__name__ == "ketro." + module_name
    assert ".so" in lua.__file__


def test_reimport_gives_the_same_module(subprocess_run, module_name):
    proc = subprocess_run(f"""
        import importlib, sys
        import ketro.{module_name} as first
        rt = first.LuaRuntime()
        del sys.modules["ketro.{module_name}"]
        second = importlib.import_module("ketro.{module_name}")
        print(second is first, second.LuaRuntime is first.LuaRuntime)
        print(second.LuaRuntime().eval("1+1"), rt.eval("2+2"))
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["True", "True", "2", "4"]


# Only the main interpreter imports the module, whether it imported it first
# or not.
@pytest.mark.parametrize("main_first", [True, False], ids=["main first", "subinterpreter first"])
def test_second_interpreter_cannot_import(subprocess_run, module_name, main_first):
    inner = (
        "try:\n"
        "    import ketro.%s\n"
        "except ImportError as e:\n"
        "    print('ImportError:', e, flush=True)\n"
        "else:\n"
        "    print('imported', flush=True)\n" % module_name
    )
    proc = subprocess_run(f"""
        import importlib
        import _xxsubinterpreters as interpreters
        if {main_first}:
            import ketro.{module_name}
        interp = interpreters.create()
        interpreters.run_string(interp, {inner!r})
        interpreters.destroy(interp)
        m = importlib.import_module("ketro.{module_name}")
        print(m.LuaRuntime().eval("40+2"), flush=True)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "ImportError: Interpreter change detected - this module can only be "
        "loaded into one interpreter per process.",
        "42",
    ]


@pytest.mark.parametrize("make", [
    lambda lua, rt: rt,
    lambda lua, rt: lua.TallyMutex(),
    lambda lua, rt: rt.nogc(),
    lambda lua, rt: rt.compile("return 1"),
], ids=["LuaRuntime", "TallyMutex", "_LuaNoGC", "_LuaFunction"])
def test_instances_cannot_be_pickled(lua, rt, make):
    obj = make(lua, rt)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        with pytest.raises(TypeError):
            pickle.dumps(obj, protocol)
