"""Lua code that recurses through Lua's own C functions (string.gsub with a
function, table.sort and a __lt, coroutines that resume each other, the
pattern matcher, finalizers, the parser) stops with "C stack overflow" or
at a bound of Lua's own before the thread's C stack ends: on the main
thread, on threads with small stacks, and below levels of Python -> Lua ->
Python nesting that already went down to the module's floor.  Each case
runs in a fresh interpreter, since the fault takes the process down."""
import pytest

from module_facts import modules_under_test

MODULE_NAMES = modules_under_test()

# Each program recurses without end through one kind of C level.  Where
# the C stack is large, LuaJIT's Lua stack may end first for sort, whose
# levels take more of it.
PROGRAMS = {
    "gsub": 'local function g(k) return (string.gsub("a", "a", function() return g(k + 1) end)) end '
            'return g(0)',
    "sort": 'local mt = {} '
            'local function pair() return {setmetatable({}, mt), setmetatable({}, mt)} end '
            'mt.__lt = function() table.sort(pair()) return false end '
            'table.sort(pair())',
    "wrap": 'local function g(k) return coroutine.wrap(function() return g(k + 1) end)() end return g(0)',
    "resume": 'local function g(k) '
              'local ok, e = coroutine.resume(coroutine.create(function() return g(k + 1) end)) '
              'if not ok then error(e, 0) end end return g(0)',
    # One C level per a? item of the pattern.
    "pattern": "return string.find(string.rep('a', 300000), string.rep('a?', 300000))",
    # A finalizer that collects garbage runs the next finalizer one C level
    # deeper.
    "finalizer": 'local function mk() '
                 'local function gc() mk() collectgarbage() end '
                 'if newproxy then getmetatable(newproxy(true)).__gc = gc '
                 'else setmetatable({}, {__gc = gc}) end end '
                 'mk() collectgarbage() collectgarbage()',
    # A chunk that nests deeper than every parser allows.
    "parser": "local f, e = (loadstring or load)(string.rep('return function() ', 1000) .. string.rep(' end', 1000)) "
              "if not f then error(e, 0) end",
}

# How a program may end besides "C stack overflow": at a bound of Lua's
# own, or, for finalizers, with the error only reported (or, on Lua 5.1, at
# the count's second bound).
OTHER_ENDS = {
    "sort": ("stack overflow",),
    "pattern": ("pattern too complex",),
    "finalizer": ("returned", "error in error handling"),
    "parser": ("too many C levels", "chunk has too many syntax levels"),
}

PROGRAMS_CHILD = r'''
import re, sys, threading
import ketro.%(module)s as lua

def run():
    for name, program in %(programs)r.items():
        try:
            lua.LuaRuntime().execute(program)
            end = "returned"
        except lua.LuaError as e:
            message = str(e)
            end = ("C stack overflow" if "C stack overflow" in message
                   else re.sub(r'^\[string ".*"\]:\d+: ', "", message.splitlines()[0]))
        print(name, end)
        sys.stdout.flush()

if %(stack)d:
    threading.stack_size(%(stack)d * 1024)
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
else:
    run()
'''


# 0: the main thread (8 MiB, where LuaJIT has no limit of its own).
@pytest.mark.parametrize("stack", [0, 64, 256, 1024], ids=lambda s: "%d KiB" % s if s else "main thread")
def test_lua_recursion_through_c_stops_before_the_stack_ends(subprocess_run, module_name, stack):
    proc = subprocess_run(PROGRAMS_CHILD % {"module": module_name, "programs": PROGRAMS, "stack": stack},
                          timeout=60)
    assert proc.returncode == 0, proc.stdout + proc.stderr[-2000:]
    ends = [line.split(" ", 1) for line in proc.stdout.splitlines()]
    assert [name for name, _ in ends] == list(PROGRAMS), proc.stdout
    for name, end in ends:
        assert end == "C stack overflow" or end.startswith(OTHER_ENDS.get(name, ())), proc.stdout


# Python -> Lua -> Python nesting that alternates the modules level by
# level down to the floor where the modules refuse to nest further; there
# the Lua code of the deepest level recurses through string.gsub, with the
# little stack that is left below the floor.
FLOOR_CHILD = r'''
import importlib, sys, threading
modules = [importlib.import_module("ketro." + name) for name in %(modules)r]
sys.setrecursionlimit(100000)
threading.stack_size(%(stack)d * 1024)
SRC = """function(f, n, deepest)
  local ok, e = pcall(f, n)
  if not ok and deepest() then
    local function g(k) return (string.gsub("a", "a", function() return g(k + 1) end)) end
    local ok2, e2 = pcall(g, 0)
    print("deepest level:", ok2, e2)
  end
  if not ok then error(e, 0) end
  return e
end"""
state = {"refused": False}

def deepest():
    first = not state["refused"]
    state["refused"] = True
    return first

def level(n):
    f = modules[n %% len(modules)].LuaRuntime().eval(SRC)
    if %(coroutine)r:
        return f.coroutine(level, n + 1, deepest).send(None)
    return f(level, n + 1, deepest)

def run():
    try:
        level(0)
    except RecursionError as e:
        print("RecursionError")

thread = threading.Thread(target=run)
thread.start()
thread.join()
'''

FLOOR_CASES = [
    ("every module, 256 KiB", MODULE_NAMES, 256, False),
    ("every module, 1 MiB, coroutines", MODULE_NAMES, 1024, True),
    ("lua55 and lua54, 1 MiB", [m for m in ("lua55", "lua54") if m in MODULE_NAMES], 1024, False),
]


@pytest.mark.parametrize("modules, stack, coroutine", [c[1:] for c in FLOOR_CASES],
                         ids=[c[0] for c in FLOOR_CASES])
def test_lua_recursion_below_the_nesting_floor(subprocess_run, modules, stack, coroutine):
    proc = subprocess_run(FLOOR_CHILD % {"modules": modules, "stack": stack, "coroutine": coroutine},
                          timeout=60)
    assert proc.returncode == 0, proc.stdout + proc.stderr[-2000:]
    lines = proc.stdout.splitlines()
    assert lines[-1] == "RecursionError", proc.stdout
    assert [l for l in lines if l.startswith("deepest level:")] == ["deepest level:\tfalse\tC stack overflow"]
