"""ketro: Lua and LuaJIT embedded in CPython.

Each Lua lives in its own extension module: ``ketro.lua55``, ``ketro.lua54``,
``ketro.lua53``, ``ketro.lua52``, ``ketro.lua51``, ``ketro.luajit21`` (and
``ketro.luajit20`` when built from a supplied LuaJIT 2.0 tree).  Import the one
you want and create a ``LuaRuntime`` from it.
"""
