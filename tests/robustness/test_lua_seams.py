"""Lua API calls that could raise outside a protected region once Lua code
reshaped what the module relied on: releases of registry references after
the registry was emptied and refilled, at the memory limit; and a table that
table_from is filling, found by Lua code through the debug library, its
array part shrunk or its stack slot rewritten.  Each case runs in a fresh
interpreter: before these were protected, they ended the process (Lua's
panic, a crash) or hung it."""
import textwrap

import pytest

from module_facts import COUNTING_ALLOCATOR

FAILURE_MARKERS = ("PANIC", "AddressSanitizer", "runtime error:", "Fatal Python error")


@pytest.fixture
def isolated(subprocess_run, module_name):
    def run(code):
        full = ("import faulthandler; faulthandler.dump_traceback_later(60, exit=True)\n"
                "import gc\nimport ketro.%s as lua\n%s" % (module_name, textwrap.dedent(code)))
        proc = subprocess_run(full)
        report = "exit status %r\nstdout:\n%s\nstderr:\n%s" % (proc.returncode, proc.stdout, proc.stderr)
        assert proc.returncode == 0, report
        for marker in FAILURE_MARKERS:
            assert marker not in proc.stdout + proc.stderr, report
        return proc.stdout.splitlines()
    return run


EMPTY_AND_REFILL = """
local reg = debug.getregistry()
for k in pairs(reg) do reg[k] = nil end
for i = 1, 255 do reg['fill' .. i] = true end
"""

# What gives a registry reference back, with the memory limit below what
# the runtime uses.
RELEASES = {
    "table proxy": "del t",
    "function proxy": "del f",
    "iteration ended": "print(sorted(map(repr, it)))",
    "iteration dropped": "del it",
    "runtime closed": "del t, f, it; rt = None; gc.collect()",
}


@pytest.fixture
def limited(module_name):
    if module_name not in COUNTING_ALLOCATOR:
        pytest.skip("%s has no memory limit" % module_name)


@pytest.mark.parametrize("release", list(RELEASES))
def test_release_after_registry_rewrite_at_the_limit(isolated, limited, release):
    out = isolated("""
        rt = lua.LuaRuntime(max_memory=0)
        t = rt.eval("{1, 2}")
        f = rt.eval("function() end")
        it = iter(rt.eval("{1, 2, 3}"))
        next(it)
        rt.execute(%r)
        rt.set_max_memory(1, total=True)
        try:
            %s
        except lua.LuaError as e:
            print("LuaError", e)
        if rt is not None:
            rt.set_max_memory(0)
            # What waited is given back now; the runtime works.
            print(rt.table_from(list(range(100))) is not None and 100)
        print("done")
    """ % (EMPTY_AND_REFILL, RELEASES[release]))
    assert out[-1] == "done", out
    if release == "iteration ended":
        # The table's own slot went with the registry.
        assert out[0] == "LuaError lost reference", out
    if release != "runtime closed":
        assert out[-2] == "100", out


# Python code run by the conversion of one element (a __getattr__ asked for
# __getitem__) finds the table being filled, a C temporary of the callback
# that called table_from, and reshapes it.
RESHAPE = {
    # The array part made up front shrinks to two slots, with a full hash
    # part: the next store allocates, and the limit refuses it.
    "array part shrunk at the limit": ("""
        t[2] = false
        for i = 1, 64 do t['k' .. i] = true end
        """, True),
    # The slot holds something else than the table from then on.
    "slot rewritten": ("debug.setlocal(level, index, 42)", False),
}


@pytest.mark.parametrize("reshape", list(RESHAPE))
def test_table_from_table_reshaped_while_it_is_filled(isolated, module_name, reshape):
    chunk, lower_limit = RESHAPE[reshape]
    if lower_limit and module_name not in COUNTING_ALLOCATOR:
        pytest.skip("%s has no memory limit" % module_name)
    out = isolated("""
        rt = lua.LuaRuntime(%s)
        armed = False

        class Sneaky:
            def __getattr__(self, name):
                global armed
                if armed:
                    armed = False
                    rt.execute('''
                        local t, level, index
                        for l = 2, 20 do
                            if not debug.getinfo(l) then break end
                            local i = 1
                            while true do
                                local n, v = debug.getlocal(l, i)
                                if not n then break end
                                if type(v) == 'table' and rawget(v, 1) == 'marker' then
                                    t, level, index = v, l, i
                                end
                                i = i + 1
                            end
                            if t then break end
                        end
                        assert(t, 'the table was not found')
                        %s
                    ''')
                    if %r:
                        rt.set_max_memory(1, total=True)
                raise AttributeError(name)

        s = Sneaky()
        rt.globals().keep = s    # wrapped once: its conversion needs no memory

        def callback():
            global armed
            armed = True
            try:
                t = rt.table_from(["marker", s] + list(range(100)))
                if %r:
                    rt.set_max_memory(0)
                return "made %%d" %% len(t)
            except (MemoryError, lua.LuaError) as e:
                if %r:
                    rt.set_max_memory(0)
                return "%%s %%s" %% (type(e).__name__, e)

        print(rt.eval("function(f) return f() end")(callback))
        print("done")
    """ % ("max_memory=0" if lower_limit else "", textwrap.indent(textwrap.dedent(chunk), " " * 24),
           lower_limit, lower_limit, lower_limit))
    assert out[-1] == "done", out
    if reshape == "slot rewritten":
        assert out[0] in ("LuaError lost reference", "made 102"), out
    else:
        assert out[0] in ("LuaMemoryError ", "made 102"), out


# Lua code makes the module's message handler fail (debug.traceback replaced
# by a function that raises): the handler recurses until Lua gives up with
# "error in error handling", a message that Lua 5.1 to 5.3 make after the
# protected call has ended.  With the limit below current use, that message
# was refused unless it happened to be interned, and the memory error
# escaped lua_pcall: a panic at top level; inside a callback, a jump over
# the callback's frames.
FAILING_HANDLER = {
    "call from Python": "print(outcome(lambda: f(lower, True)))",
    "call from a callback inside pcall": """
        def inner():
            try:
                return f(lower, True)
            finally:
                print("callback left")
        print(rt.eval("function(g) return pcall(g) end")(inner)[0])
        """,
}


@pytest.mark.parametrize("where", list(FAILING_HANDLER))
def test_message_handler_that_fails_at_the_limit(isolated, limited, module_name, where):
    out = isolated("""
        rt = lua.LuaRuntime(max_memory=0)
        f = rt.eval('''function(lower, go)
            local function grow(n, a, b, c, d, e, f, g, h, i, j, k, l, m, o, p, q, r, s, t, u, v)
                if n > 0 then return grow(n - 1) + 1 end
                return 0
            end
            -- Grown before the limit: the stack, the call records, and the
            -- buffer that formats messages.
            grow(%d)
            local s = "x" .. tostring(12345678901234567890)
            collectgarbage("stop")
            debug.traceback = function(m) error(m, 0) end
            pcall(lower)
            if go then error("boom", 0) end
        end''')
        f(lambda: None, False)

        def lower():
            rt.set_max_memory(1, total=True)

        def outcome(call):
            try:
                return call()
            except (MemoryError, lua.LuaError) as e:
                return "%%s %%s" %% (type(e).__name__, e)

        %s
        rt.set_max_memory(0)
        rt.execute("collectgarbage('restart')")
        print(rt.eval("1 + 1"))
        print("done")
    """ % (1000 if "jit" in module_name else 3000,
           textwrap.indent(textwrap.dedent(FAILING_HANDLER[where]), " " * 8).lstrip()))
    assert out[-2:] == ["2", "done"], out
    if where == "call from Python":
        assert out[0] in ("LuaError error in error handling", "LuaMemoryError "), out
    else:
        assert out[:2] == ["callback left", "False"], out
