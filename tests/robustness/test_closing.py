"""Closing a runtime whose Lua finalisers misbehave: they fail, make new
finalisable objects, or ask for collections, from Lua or from Python.

The close ends soon, in every Lua, and touches no memory it does not own.
Every finaliser pending when the close begins runs exactly once; an object
made finalisable while the state closes is freed without its finaliser, and
a collection asked for while the state closes does nothing.  A Python object
wrapped during the close is released all the same.

Each case runs in a fresh interpreter with a timeout: a crash, a hang or a
sanitizer report fails it.
"""
import pytest

from module_facts import COUNTING_ALLOCATOR

# Text that a crash, a sanitizer report or Lua's panic handler leaves.  (Lua
# reports failing finalisers itself on some versions, which is no fault.)
FAILURE_MARKERS = ("PANIC", "AddressSanitizer", "runtime error:")

CHILD = """
import gc
import ketro.%(module)s as lua

class Tracked:
    live = 0
    def __init__(self):
        Tracked.live += 1
    def __del__(self):
        Tracked.live -= 1

failed = 0

def make_runtime():
    rt = lua.LuaRuntime(max_memory=%(max_memory)r)
    def collect():  # given to Lua, a reference cycle: gc.collect() closes it
        global failed
        try:
            rt.gccollect()
        except Exception:
            failed += 1
    return rt, collect

rt, collect = make_runtime()
if "collect()" not in %(finaliser)r:
    collect = None
try:
    rt.execute('''
        local collect, Tracked = ...
        local mt = {}
        function make()  -- a userdata where tables take no finaliser
            if newproxy then
                local u = newproxy(true)
                getmetatable(u).__gc = mt.__gc
                return u
            end
            return setmetatable({}, mt)
        end
        -- Each finaliser counts itself with a mark on stdout: the io
        -- library, unlike a Python callback, lives through the close.
        mt.__gc = function() io.write("+") %(finaliser)s end
        keep, made = {}, 0
        for i = 1, %(objects)d do
            local o = make()
            keep[i] = o
            made = i
        end
    ''', collect, Tracked)
except lua.LuaMemoryError:
    pass
if %(max_memory)r:
    rt.set_max_memory(0)
made = rt.eval("made")
if %(max_memory)r:
    rt.set_max_memory(%(max_memory)r)
del rt, collect
gc.collect()
print("\\nresult", made, Tracked.live, failed)
"""

# name: max_memory (None: no limit), objects, what each finaliser does after
# counting itself.  Under a limit the objects are made until memory runs out,
# so that neither the stack nor anything else can grow while the state closes.
CASES = {
    # Each failure left its error value on the stack, until a finaliser was
    # pushed past the stack's end.
    "failing, until memory runs out": (100_000, 10**6, "error('x')"),
    "failing, more than a stack holds": (None, 1_100_000, "error('x')"),
    # Each collection walked the heap and ran the next finalisers nested
    # inside the one that asked, until one failed before it started, or
    # freed memory still in use.
    "collecting": (None, 50_000, "collectgarbage()"),
    "stepping": (None, 50_000, "collectgarbage('step', 100000)"),
    "collecting from Python": (None, 20_000, "collect()"),
    "restarting the collector": (
        None, 3_000, "collectgarbage('restart') local t = {} for i = 1, 1000 do t[i] = {} end"),
    # Each new object was queued too, and its finaliser made the next one;
    # the collections that queue them: emergency ones under a limit, those
    # asked for, the steps of a large allocation, LuaJIT's own passes.
    "making, until memory runs out": (100_000, 10**6, "make()"),
    "making, collecting and failing, until memory runs out": (
        100_000, 10**6, "make() collectgarbage() error('x')"),
    "making and collecting": (None, 2_000, "make() collectgarbage()"),
    "making and allocating": (None, 200, "make() local t = {} for i = 1, 2000 do t[i] = {} end"),
    # A Python object wrapped during the close, whose userdata is then freed
    # without its finaliser.
    "wrapping and collecting": (None, 2_000, "keep[#keep + 1] = Tracked() collectgarbage()"),
}


@pytest.mark.parametrize("case", list(CASES))
def test_close_with_misbehaving_finalisers(subprocess_run, module_name, case):
    max_memory, objects, finaliser = CASES[case]
    if max_memory is not None and module_name not in COUNTING_ALLOCATOR:
        pytest.skip("%s runs without a counting allocator" % module_name)
    proc = subprocess_run(CHILD % {"module": module_name, "max_memory": max_memory,
                                   "objects": objects, "finaliser": finaliser},
                          timeout=60)
    ran = proc.stdout.count("+")
    report = "exit status %r\n%d finalisers ran\nstdout:\n%s\nstderr (end):\n%s" % (
        proc.returncode, ran, proc.stdout.replace("+", ""), proc.stderr[-3000:])
    assert proc.returncode == 0, report
    for marker in FAILURE_MARKERS:
        assert marker not in proc.stdout + proc.stderr, report
    result = [line.split() for line in proc.stdout.splitlines() if line.startswith("result")]
    assert len(result) == 1, report
    made, live, failed = map(int, result[0][1:])
    # every finaliser pending at the close ran once (under a limit, also
    # that of an object made when memory ran out, before it was kept)
    assert made <= ran <= made + (max_memory is not None), report
    assert made == objects if max_memory is None else made > 0, report
    assert live == 0, report
    assert failed == 0, report
