"""Lua's own libraries against the runtime: closing the running coroutine
from below the module's frames, and the registry entries that Lua's C code
takes on trust (the table of globals, the debug library's hook table)
removed or replaced by Lua code.

Each module runs its cases in a fresh interpreter, one line per case, so a
crash fails the test and names the case it happened in.
"""
import textwrap

import pytest

from module_facts import MODULES

FAILURE_MARKERS = ("PANIC", "AddressSanitizer", "runtime error:")


@pytest.fixture
def run_cases(subprocess_run, module_name):
    """Runs code with `lua` bound to the module under test and `case(name,
    fn)` printing "name: outcome" for each case; returns {name: outcome}.
    A crash, a non-zero exit or a failure marker fails the test with the
    case it happened in."""
    def run(code):
        prelude = textwrap.dedent("""
            import sys
            import ketro.%s as lua

            def case(name, fn):
                print(name, end=": ", flush=True)
                try:
                    outcome = repr(fn())
                except Exception as exc:
                    outcome = "%%s: %%s" %% (type(exc).__name__, str(exc).splitlines()[0])
                print(outcome, flush=True)
        """ % module_name)
        proc = subprocess_run(prelude + textwrap.dedent(code))
        report = "exit status %r\nstdout:\n%s\nstderr:\n%s" % (
            proc.returncode, proc.stdout, proc.stderr[-3000:])
        assert proc.returncode == 0, report
        for marker in FAILURE_MARKERS:
            assert marker not in proc.stdout + proc.stderr, report
        return dict(line.split(": ", 1) for line in proc.stdout.splitlines())
    return run


# --- coroutine.close of the running coroutine ---

# Each case runs `closer` (which closes the coroutine it runs in and returns
# "not closed" when refused) inside a coroutine, below C frames of the
# module or of Lua's own libraries.  Each returns what the coroutine's
# resumption gave, or what Python saw.
CLOSE_RUNNING = r'''
rt = lua.LuaRuntime()
rt.execute("""
    function closer()
        local ok, err = pcall(coroutine.close, coroutine.running())
        CLOSE_ERROR = err
        return "not closed"
    end
    function in_coroutine(f, ...)
        CLOSE_ERROR = nil
        local co = coroutine.create(function(...) return f(...) end)
        local ok, value = coroutine.resume(co, ...)
        return tostring(ok) .. " " .. tostring(value) .. " " .. coroutine.status(co)
    end
""")
G = rt.globals()
in_coroutine, closer = G.in_coroutine, G.closer
run = rt.eval("function(f) return in_coroutine(f) end")

def error_seen(outcome):
    # what the refusal said, so that a case shows the refusal it met
    return "%s / %s" % (outcome, rt.eval("CLOSE_ERROR"))

# A Python function called from the coroutine calls a Lua function.
case("callback", lambda: error_seen(in_coroutine(lambda: closer())))

# ... and a Lua function through a table proxy's metamethod.
t = rt.eval("setmetatable({}, {__index = function() return closer() end})")
case("index-metamethod", lambda: error_seen(in_coroutine(lambda: t.x)))

# ... and __call, by calling a table.
c = rt.eval("setmetatable({}, {__call = function() return closer() end})")
case("call-metamethod", lambda: error_seen(in_coroutine(lambda: c())))

# ... and __tostring by str().
s = rt.eval("setmetatable({}, {__tostring = function() return closer() end})")
case("tostring-metamethod", lambda: error_seen(in_coroutine(lambda: str(s))))

# The overflow handler, run while a Python result is converted.
rt.set_overflow_handler(rt.eval("function(n) return closer() end"))
case("overflow-handler", lambda: error_seen(in_coroutine(lambda: 2 ** 80)))
rt.set_overflow_handler(None)

# A Python function calls a Lua function that resumes another coroutine,
# which closes itself: Lua's own resumption is between, and allowed.
case("inner-coroutine", lambda: in_coroutine(
    lambda: rt.eval("in_coroutine(function() coroutine.close(coroutine.running()) end)")))

# Lua's own C frames between: a debug hook, a finaliser, table.sort.
case("hook", lambda: error_seen(rt.eval("""in_coroutine(function()
    debug.sethook(function() debug.sethook() closer() end, "l")
    local x = 1
    return "returned"
end)""")))
case("finaliser", lambda: error_seen(rt.eval("""in_coroutine(function()
    setmetatable({}, {__gc = function() closer() end})
    collectgarbage()
    return "returned"
end)""")))
case("sort", lambda: error_seen(rt.eval("""in_coroutine(function()
    table.sort({3, 2, 1}, function(a, b) closer() return a < b end)
    return "returned"
end)""")))

# Only Lua code and pcall between: the coroutine closes, its pending
# variable closed, as Lua 5.5 does it.
case("lua-only", lambda: rt.eval("""in_coroutine(function()
    pcall(function()
        local t <close> = setmetatable({}, {__close = function() CLOSED = true end})
        coroutine.close(coroutine.running())
    end)
    return "returned"
end)""") + " closed=%s" % rt.eval("CLOSED"))

# A coroutine that Python resumes closes itself: it ends, with no value.
f = rt.eval("function(x) coroutine.yield(x) coroutine.close(coroutine.running()) end")
case("python-resumed", lambda: list(f.coroutine(5)))

# The runtime works after all this.
case("after", lambda: rt.eval("1 + 1"))
'''

# 5.5 refuses across a C call, and closes the coroutine with only Lua
# between; 5.4 refuses every running coroutine.
REFUSED = {
    (5, 5): "cannot close a running coroutine across a C-call boundary",
    (5, 4): "cannot close a running coroutine",
}


def test_close_running_coroutine(run_cases, module_name):
    version = MODULES[module_name].version
    if version not in REFUSED:
        pytest.skip("no coroutine.close in Lua %d.%d" % version)
    out = run_cases(CLOSE_RUNNING)
    refused = REFUSED[version]
    # The refusal is a Lua error in the closing coroutine; the Lua function
    # that tried it returns, and so does each frame between.
    assert out["callback"] == "'true not closed dead / %s'" % refused, out
    for name in ("index-metamethod", "call-metamethod", "tostring-metamethod", "overflow-handler"):
        assert out[name] == "'true not closed dead / %s'" % refused, (name, out)
    for name in ("hook", "finaliser", "sort"):
        assert out[name] == "'true returned dead / %s'" % refused, (name, out)
    if version == (5, 5):
        assert out["inner-coroutine"] == "'true true nil dead dead'", out
        assert out["lua-only"] == "'true nil dead closed=True'", out
        assert out["python-resumed"] == "[5]", out
    else:
        assert out["inner-coroutine"] == """'true false [string "<python>"]:1: %s dead dead'""" % refused, out
        assert out["lua-only"] == "'true returned dead closed=True'", out
        assert out["python-resumed"].startswith("LuaError: ") and refused in out["python-resumed"], out
    assert out["after"] == "2", out


# --- the registry's entry of the globals removed or replaced ---

# Lua 5.4 read the entry at a fixed slot of the registry's array part,
# which clearing the registry and filling it with other keys frees; 5.5
# left its copy unset when the entry was missing.
REGISTRY_GLOBALS = r'''
SETUPS = {
    "cleared": "for k in pairs(r) do r[k] = nil end for i = 1, 300 do r['x' .. i] = true end",
    "removed": "r[2] = nil",
    "string": "r[2] = 'not a table'",
    "number": "r[2] = 42",
}
for name, setup in SETUPS.items():
    rt = lua.LuaRuntime()
    # The chunk keeps the globals it was loaded with; the chunks it loads
    # get whatever the entry holds.
    case(name, lambda: rt.execute("""
        local r, load = debug.getregistry(), loadstring or load
        %s
        local seven = load("return 7")()
        local ok = pcall(load("return x"))
        return seven, ok
    """ % setup))
    case(name + "/eval", lambda: rt.eval("1 + 1"))
    case(name + "/globals", lambda: type(rt.globals()).__name__)
'''


def test_registry_globals_replaced(run_cases, module_name):
    out = run_cases(REGISTRY_GLOBALS)
    # Lua 5.1 keeps its globals apart from the registry.
    separate = MODULES[module_name].version < (5, 2)
    for name in ("cleared", "removed", "string", "number"):
        # `x` in a chunk whose _ENV is a string is a string method (nil).
        assert out[name] == repr((7, separate or name == "string")), (name, out)
        # The module looks up debug.traceback in the globals for each call:
        # without globals to index, a call is refused with that error.
        assert out[name + "/eval"] == "2" or out[name + "/eval"].startswith("LuaError: attempt to index"), (name, out)


# --- the debug library's hook table removed or replaced ---

# The debug library keeps each thread's hook function in a table in the
# registry (LuaJIT keeps the one function itself); Lua code finds the entry
# by the hook function it holds and replaces it.  Then hook events follow,
# in the main thread and in a coroutine, and debug.gethook and
# debug.sethook run.
HOOK_TABLE = r'''
CHUNK = """
local replacement = %s
local hook = function() end
local co = coroutine.create(function()
    local a = 1
    coroutine.yield()
    a = a + 1
    return a
end)
debug.sethook(hook, "l")
debug.sethook(co, hook, "l")
coroutine.resume(co)
local r, found = debug.getregistry(), 0
for k, v in pairs(r) do
    if v == hook then
        r[k] = replacement
        found = found + 1
    elseif type(v) == "table" then
        for _, f in pairs(v) do
            if f == hook then
                r[k] = replacement
                found = found + 1
                break
            end
        end
    end
end
local x = 1
x = x + 1
local _, ended = coroutine.resume(co)
local seen = debug.gethook()
local calls = 0
debug.sethook(function() calls = calls + 1 end, "l")
x = x + 1
x = x + 1
debug.sethook()
return found, ended, type(seen), calls > 0
"""
for name, replacement in [("string", "'gone'"), ("number", "42"), ("removed", "nil")]:
    rt = lua.LuaRuntime()
    case(name, lambda: rt.execute(CHUNK % replacement))
    case(name + "/after", lambda: rt.eval("1 + 1"))
'''


# replacement: what debug.gethook shows on LuaJIT
REPLACED = {"string": "string", "number": "number", "removed": "nil"}


def test_hook_table_replaced(run_cases, module_name):
    out = run_cases(HOOK_TABLE)
    # The hook whose table is gone does nothing, debug.gethook shows no
    # hook function (LuaJIT: what replaced it), and a new hook works.
    for name, seen in REPLACED.items():
        if not MODULES[module_name].luajit:
            seen = "nil"
        assert out[name] == repr((1, 2, seen, True)), (name, out)
        assert out[name + "/after"] == "2", (name, out)


# --- LuaJIT: the registry's table of VM event handlers removed ---

# LuaJIT looks its event handlers up in the registry ("_VMEVENTS") when an
# event comes: a handler of jit.attach, and on 2.1 the report of a failing
# finaliser, which a closing state makes.
VMEVENTS = r'''
CHUNK = """
local attach = %s
local function handler() EVENTS = (EVENTS or 0) + 1 end
if attach then jit.attach(handler, "bc") end
local r = debug.getregistry()
for k in pairs(r) do r[k] = nil end
collectgarbage()
local f = loadstring("return 1")
local p = newproxy(true)
getmetatable(p).__gc = function() error("failing finaliser") end
KEEP = p
return f()
"""
import gc

def close():
    global rt
    rt = None
    gc.collect()
    return "closed"

for name, attach in [("finaliser", "false"), ("attached", "true")]:
    rt = lua.LuaRuntime()
    case(name, lambda: rt.execute(CHUNK % attach))
    case(name + "/after", lambda: rt.eval("1 + 1"))
    case(name + "/closed", close)
'''


def test_registry_vmevents_removed(run_cases, module_name):
    if not MODULES[module_name].luajit:
        pytest.skip("VM events are LuaJIT's")
    out = run_cases(VMEVENTS)
    for name in ("finaliser", "attached"):
        assert out[name] == "1" and out[name + "/after"] == "2", (name, out)
        assert out[name + "/closed"] == "'closed'", (name, out)


# --- os.exit(code, true) from the finalisers that closing the state runs ---

# Each such finaliser closed the state again inside the close that ran it,
# on LuaJIT without bound, until the C stack ran out.  The first finaliser's
# exit ends the process; Lua 5.1's os.exit closes nothing.
EXIT_WHILE_CLOSING = """
import ketro.%s as lua
lua.LuaRuntime().execute('''
    local function exit() os.exit(5, true) end
    local function finalisable()
        if newproxy then
            local p = newproxy(true)
            getmetatable(p).__gc = exit
            return p
        end
        return setmetatable({}, {__gc = exit})
    end
    KEEP = {}
    for i = 1, 100000 do KEEP[i] = finalisable() end
    os.exit(6, true)
''')
"""


def test_exit_from_finalisers_while_closing(subprocess_run, module_name):
    proc = subprocess_run(EXIT_WHILE_CLOSING % module_name)
    assert proc.returncode == (6 if module_name == "lua51" else 5), proc.stderr[-2000:]


# --- the upvalues of C closures, set from Lua ---

# Runs each of CASES (name: Lua code, after PRELUDE, given a Python object)
# in a runtime of its own, then has the collector run and Lua run again.  A
# Python object dressed as a file has the file's finaliser, which refuses
# it: an error of the collector on Lua 5.1 to 5.3.
EACH_IN_NEW_RUNTIME = r'''
for name, code in sorted(CASES.items()):
    rt = lua.LuaRuntime()
    case(name, lambda: rt.execute(PRELUDE + code, object()))
    case(name + "/after", lambda: rt.execute("pcall(collectgarbage) pcall(collectgarbage) return 2"))
'''

# A C closure keeps pointers into the values of its upvalues and takes
# their types on trust; debug.setupvalue on a C closure sets nothing and
# gives nil (Lua 5.1 refused it already).  Each case tries it on a closure
# of Lua's own libraries and calls the closure.
C_UPVALUES = r'''
CASES = {
    # the thread of coroutine.wrap, the state of string.gmatch, the file of
    # io.lines
    "wrap": "local f = coroutine.wrap(function() return 7 end) "
            "return debug.setupvalue(f, 1, 'x'), f()",
    "gmatch": "local f = string.gmatch('abc', '.') local r = debug.setupvalue(f, 1, io.stdout) "
              "debug.setupvalue(f, 3, io.stdout) return r, f()",
    "lines": "local f = io.lines('/dev/null') return debug.setupvalue(f, 1, 'x'), f(), 3",
}
PRELUDE = ""
''' + EACH_IN_NEW_RUNTIME

C_UPVALUE_RESULTS = {
    "wrap": (None, 7), "gmatch": (None, "a"), "lines": (None, None, 3),
}


def test_upvalues_of_c_closures_left_alone(run_cases):
    out = run_cases(C_UPVALUES)
    for name, want in C_UPVALUE_RESULTS.items():
        assert out[name] == repr(want), (name, out)
        assert out[name + "/after"] == "2", (name, out)


# --- what the io library takes for a file ---

# The registry's metatable of files, its default files (on Lua 5.1 the
# environment of the io functions, and a file's close function), a Python
# object dressed with the metatable of files by debug.setmetatable, and the
# same for loaded C libraries.
# Each case reports what Lua code saw, as a string.
IO_FILES = r'''
PRELUDE = """
local r, p = debug.getregistry(), ...
local function try(f, ...)
  local ok, e = pcall(f, ...)
  if ok then return 'ok' end
  e = tostring(e)
  for _, known in ipairs({'nil or table expected', 'is closed', 'FILE%* expected'}) do
    if e:find(known) then return (known:gsub('%%', '')) end
  end
  return e
end
"""
CASES = {
    "metatable": "r['FILE*'] = 'x' return try(io.open, '/dev/null')",
    "loadlib": "r._LOADLIB = 'x' return try(package.loadlib, 'nonexistent.so', 'f')",
    "output": "if getfenv and not jit then debug.getfenv(io.write)[2] = 'x' else r._IO_output = 'x' end "
              "return try(io.write, '')",
    "dressed": "debug.setmetatable(p, getmetatable(io.stdout)) "
               "return try(p.write, p, '') .. ' ' .. tostring(io.type(p))",
    "dressed-output": "debug.setmetatable(p, getmetatable(io.stdout)) "
                      "if getfenv and not jit then debug.getfenv(io.write)[2] = p else r._IO_output = p end "
                      "return try(io.write, '')",
    # a newproxy dressed as a loaded C library's handle (5.1, LuaJIT)
    "loadlib-handle": "if r._LOADLIB then debug.setmetatable(newproxy(), r._LOADLIB) end "
                      "collectgarbage() collectgarbage() return 'ok'",
    "close-function": "local f = io.open('/dev/null') "
                      "if debug.setfenv then debug.setfenv(f, {__close = function() end}) end "
                      "return try(f.close, f)",
}
''' + EACH_IN_NEW_RUNTIME


def test_io_files_checked(run_cases, module_name):
    facts = MODULES[module_name]
    out = run_cases(IO_FILES)
    # LuaJIT's io library knows its files by a tag of its own.
    luajit = facts.luajit
    want = {
        "metatable": "ok" if luajit else "nil or table expected",
        # 5.2 and later keep no metatable of loaded libraries
        "loadlib": "nil or table expected" if luajit or facts.version < (5, 2) else "ok",
        "loadlib-handle": "ok",
        "output": "ok" if luajit else "is closed",
        "dressed": "FILE* expected nil",
        "dressed-output": "ok" if luajit else "is closed",
        # 5.1 and LuaJIT: only 5.1's io library takes the close function
        # from the file's environment
        "close-function": "cannot close file" if facts.version < (5, 2) and not luajit else "ok",
    }
    for name, value in want.items():
        assert out[name] == repr(value), (name, out)
        assert out[name + "/after"] == "2", (name, out)
