"""A short tour: evaluate Lua from Python with every built module."""
import importlib

for name in ["lua55", "lua54", "lua53", "lua52", "lua51", "luajit21", "luajit20"]:
    try:
        mod = importlib.import_module("ketro." + name)
    except ImportError:
        continue
    lua = mod.LuaRuntime()
    add = lua.eval("function(f, a, b) return f(a) + b end")
    print(f"{name:9} {lua.lua_implementation:24} 1+1 = {lua.eval('1+1')}, "
          f"callback: {add(lambda x: x * 10, 4, 2)}")
