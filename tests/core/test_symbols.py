"""What each extension module exports, and several modules in one process."""
import shutil
import subprocess

import pytest

from module_facts import MODULES, modules_under_test

ALL_MODULES = list(MODULES)

# Modules whose Lua has no four-argument lua_resume carry a wrapper of ours.
HAS_RESUME_WRAPPER = {
    "lua55": False, "lua54": False, "lua53": True, "lua52": True,
    "lua51": True, "luajit21": True, "luajit20": True,
}

COMMON_API = [
    "lua_pushnil", "lua_pushinteger", "lua_pushlstring", "lua_pushboolean",
    "lua_settop", "lua_gettop", "lua_createtable", "lua_rawget", "lua_rawset",
    "lua_getfield", "lua_setfield", "lua_touserdata", "lua_tolstring", "lua_error",
    "lua_gc", "lua_close", "lua_newstate", "lua_newthread", "lua_resume",
    "lua_atpanic", "lua_checkstack", "lua_getmetatable", "lua_setmetatable",
    "luaL_newstate", "luaL_ref", "luaL_unref", "luaL_newmetatable", "luaL_checkstack",
    "luaL_error", "luaL_checklstring",
    "luaopen_base", "luaopen_string", "luaopen_table", "luaopen_math",
    "luaopen_io", "luaopen_os", "luaopen_debug", "luaopen_package",
]

LUA52_PLUS = ["lua_pcallk", "lua_callk", "luaL_loadbufferx", "lua_version",
              "luaL_traceback", "luaopen_coroutine", "lua_yieldk"]
LUA51_STYLE = ["lua_pcall", "lua_call", "luaL_loadbuffer", "lua_yield", "lua_insert",
               "lua_remove", "lua_replace", "luaL_openlibs"]

API_BY_MODULE = {
    "lua55": COMMON_API + LUA52_PLUS + ["lua_rotate", "luaopen_utf8", "luaL_openselectedlibs",
                                        "lua_newuserdatauv"],
    "lua54": COMMON_API + LUA52_PLUS + ["lua_rotate", "luaopen_utf8", "luaL_openlibs",
                                        "lua_newuserdatauv"],
    "lua53": COMMON_API + LUA52_PLUS + ["lua_rotate", "luaopen_utf8", "luaL_openlibs",
                                        "lua_newuserdata"],
    "lua52": COMMON_API + LUA52_PLUS + ["lua_insert", "lua_remove", "luaL_openlibs",
                                        "luaopen_bit32", "lua_newuserdata"],
    "lua51": COMMON_API + LUA51_STYLE + ["lua_newuserdata"],
    "luajit21": COMMON_API + LUA51_STYLE + ["lua_newuserdata", "luaopen_jit", "luaopen_bit",
                                            "luaopen_ffi", "luaJIT_setmode"],
    "luajit20": COMMON_API + LUA51_STYLE + ["lua_newuserdata", "luaopen_jit", "luaopen_bit",
                                            "luaopen_ffi", "luaJIT_setmode"],
}

LUA_PREFIXES = ("lua_", "luaL_", "luaopen_", "luaJIT_")
LINKER_SYMBOLS = {"_init", "_fini", "_edata", "_end", "__bss_start"}


@pytest.fixture
def exported(lua):
    nm = shutil.which("nm")
    assert nm, "nm is needed to inspect the modules"
    proc = subprocess.run([nm, "-D", "--defined-only", lua.__file__],
                          capture_output=True, text=True, check=True)
    names = set()
    for line in proc.stdout.splitlines():
        parts = line.split()
        if not parts:
            continue
        names.add(parts[-1].split("@")[0])
    assert names
    return names


def test_lua_api_is_exported(module_name, exported):
    missing = [name for name in API_BY_MODULE[module_name] if name not in exported]
    assert missing == []


def test_entry_point_is_exported(module_name, exported):
    assert "PyInit_" + module_name in exported
    others = {"PyInit_" + n for n in HAS_RESUME_WRAPPER if n != module_name}
    assert not (others & exported)


def test_resume_wrapper(module_name, exported):
    assert ("__ketro_lua_resume" in exported) is HAS_RESUME_WRAPPER[module_name]


def test_nothing_else_is_exported(module_name, exported):
    def allowed(name):
        return (name.startswith(LUA_PREFIXES)
                or name == "PyInit_" + module_name
                or name == "__ketro_lua_resume"
                or name in LINKER_SYMBOLS)

    assert sorted(name for name in exported if not allowed(name)) == []
    assert not any(name.startswith("_Z") for name in exported)


def test_modules_side_by_side_with_global_symbols(subprocess_run, module_name):
    # With RTLD_GLOBAL every module's Lua API lands in one namespace; each
    # module must still use its own Lua.  The module under test goes first,
    # so its symbols are the ones the others could wrongly bind to.
    proc = subprocess_run(f"""
        import os, sys, importlib
        sys.setdlopenflags(os.RTLD_GLOBAL | os.RTLD_NOW)
        wanted = {modules_under_test()!r}
        names = ["{module_name}"] + [n for n in {ALL_MODULES!r} if n != "{module_name}"]
        mods = []
        for n in names:
            try:
                mods.append((n, importlib.import_module("ketro." + n)))
            except ImportError:
                if n in wanted:
                    raise
        for name, m in mods:
            rt = m.LuaRuntime()
            steps = rt.execute('''
                local co = coroutine.create(function(a)
                    local b = coroutine.yield(a + 1)
                    return b * 2
                end)
                local _, x = coroutine.resume(co, 1)
                local _, y = coroutine.resume(co, 10)
                return x, y, coroutine.status(co)
            ''')
            impl = rt.lua_implementation
            try:
                rt.execute("error('e', 0)")
            except m.LuaError as e:
                err = str(e).split(chr(10))[0]
            print(name, rt.lua_version == m.LUA_VERSION, impl, steps, err,
                  rt.eval("math.type and math.type(1) or 'none'"))
    """, timeout=120)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert len(lines) >= 2
    assert lines[0].startswith(module_name + " ")
    for line in lines:
        name = line.split(" ", 1)[0]
        words = line.split(" ", 2)
        assert words[:2] == [name, "True"], line
        rest = words[2]
        assert "(2, 20, 'dead') e" in rest, line
        has_math_type = name in ("lua55", "lua54", "lua53")
        assert rest.endswith("integer" if has_math_type else "none"), line
        if name.startswith("luajit"):
            assert rest.startswith("LuaJIT 2." + name[-1]), line
        else:
            assert rest.startswith("Lua 5.%s " % name[-1]), line
