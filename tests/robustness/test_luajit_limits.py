"""LuaJIT under a memory limit, and table growth refused halfway.

A luajit21 runtime runs compiled code whether or not its memory is limited,
so a refused allocation can come from a trace being recorded or from a
collection step that compiled code runs.  Either must come out as
MemoryError and leave a working runtime; anything that can take the process
down runs in a fresh interpreter.
"""
import importlib

import pytest

from module_facts import modules_under_test

MODULE_NAMES = modules_under_test()

MEMORY_SLACK = 64 * 1024  # the collector's own allocations are never refused

# Hot loops (far more than LuaJIT's 56 iterations before it records a trace)
# as bodies of function(n, b).  b makes every call's strings new ones, so that
# the string table grows and, once they are garbage, shrinks again.
HOT_LOOPS = {
    "table_fill": "local t = {} for i = 1, n do t[i] = i; t['k' .. (b + i)] = i end return #t",
    "concat": "local s = '' for i = 1, n do s = s .. (b + i) end return #s",
    "string_churn": "local t = {} for i = 1, n do t[i % 64] = 'c' .. (b + i) end return #t",
    "tostring": "local t = {} for i = 1, n do t[#t + 1] = tostring(b + i + 0.5) end return #t",
    "string_rep": "local t = {} for i = 1, n do t[i] = string.rep('x', i % 97 + 1) .. (b + i) end return #t",
    "methods": (
        "local t = {} for i = 1, n do local o = {v = i} function o:get() return self.v end "
        "o.f = function() return i end t[i] = o end "
        "local s = 0 for i = 1, n do s = s + t[i]:get() + t[i].f() end return s"),
    "tables": "local t for i = 1, n do t = {i, i + 1, x = i} end return t[1] + t.x",
}

# Two ways a limit meets compiled code, each with its own runtime per loop:
#   first_traces: the first traces of a fresh runtime are recorded under a
#     limit stepped a byte at a time, with and without a full collection in
#     between, so that the recorder's first allocations are refused over and
#     over;
#   compiled: the loop is compiled before any limit, and every limited call
#     follows an unlimited one that moves the collector a little further, so
#     that over the rounds a limited call meets each point of a collection
#     cycle, including the end of a sweep that shrinks the string table.
STEPPED_SWEEP = r"""
import importlib, sys
lua = importlib.import_module("ketro.luajit21")
N = 200

def progress(text):
    sys.stderr.write(text + "\n")
    sys.stderr.flush()

class Sweep:
    def __init__(self, body):
        self.rt = lua.LuaRuntime(max_memory=0)
        # On already; switched on from Lua as well, so that a build that
        # starts with the JIT off is put to the same test.
        self.rt.execute("jit.on()")
        self.f = self.rt.eval("function(n, b) %s end" % body)
        self.b = 0
        self.refused = 0

    def call(self):
        self.b += N
        return self.f(N, self.b)

    def limited(self, room):
        # No unlimited call after a refusal: in the first stage, that would
        # record the traces without a limit.
        rt = self.rt
        self.b += N
        rt.set_max_memory(rt.get_memory_used() + room)
        try:
            got = self.f(N, self.b)
        except MemoryError:  # lua.LuaMemoryError is one
            self.refused += 1
            return
        finally:
            rt.set_max_memory(0)
        want = self.f(N, self.b)
        assert got == want, (room, got, want)

    def check(self, name):
        self.call()  # with the limit lifted, the loop runs to the end
        assert self.refused, "%s: the limit never refused anything" % name
        assert self.rt.eval("jit.status()")[0] is True, name
        # A loop whose recording failed often enough is blacklisted, which
        # is fine; in the compiled stage, the loop was compiled first.
        if STAGE == "compiled":
            assert self.rt.eval("require('jit.util').traceinfo(1) ~= nil"), "%s: no trace" % name

for name, body in LOOPS.items():
    if STAGE == "first_traces":
        for collect in (False, True):
            progress("%s collect=%s" % (name, collect))
            s = Sweep(body)
            for room in range(1, 1500):
                if collect:
                    s.rt.gccollect()
                s.limited(room)
            s.check(name)
    else:
        progress(name)
        s = Sweep(body)
        s.call()
        for k in range(3000):
            s.call()
            s.limited(1 + k * 61 % 4096)
        s.check(name)
print("DONE")
"""

# Runs a chunk once without a limit, then under each limit `room` bytes above
# the memory in use: each run gives the same result or MemoryError, and the
# runtime works afterwards.
STEP_THROUGH_LIMITS = r"""
def step_through_limits(rt, chunk, rooms):
    want = rt.execute(chunk)
    refused = 0
    for room in rooms:
        rt.set_max_memory(rt.get_memory_used() + room)
        try:
            got = rt.execute(chunk)
        except MemoryError:
            refused += 1
        else:
            assert got == want, (room, got, want)
        finally:
            rt.set_max_memory(0)
        if room % 5 == 1:
            rt.gccollect()
    assert refused, "the limit never refused anything"
    assert rt.execute(chunk) == want
"""

# Lua code that switches the compiler on, flushes it, and turns it off and on
# again, under a limit stepped across the whole chunk, parsing included.
JIT_SWITCHES = r"""
import importlib
lua = importlib.import_module("ketro.luajit21")
CHUNK = '''
jit.on()
local function work(n)
  local t = {}
  for i = 1, n do t[#t + 1] = tostring(i) .. "/" .. i end
  return #table.concat(t, ",")
end
local total = work(300)
jit.flush()
total = total + work(300)
jit.off()
total = total + work(100)
jit.on()
return total + work(300)
'''
rt = lua.LuaRuntime(max_memory=0)
step_through_limits(rt, CHUNK, range(1, 24000, 7))
assert rt.eval("jit.status()")[0] is True
assert rt.eval("require('jit.util').traceinfo(1) ~= nil")
print("DONE")
"""

# The same kind of chunk with the JIT off: a refusal inside tostring of a
# number must unwind cleanly in the interpreter too.
INTERPRETER_TOSTRING = r"""
import importlib
lua = importlib.import_module("ketro.luajit21")
CHUNK = '''
local start = os.clock()
local function work(n)
  local t = {}
  for i = 1, n do t[#t + 1] = tostring(i) end
  return #t
end
return work(300) + work(300)
'''
rt = lua.LuaRuntime(max_memory=0)
rt.execute("jit.off()")
step_through_limits(rt, CHUNK, range(1, 6000))
print("DONE")
"""

LIMIT_HOLDS = r"""
import importlib
lua = importlib.import_module("ketro.luajit21")
LIMIT = 1 << 20
rt = lua.LuaRuntime(max_memory=LIMIT)
assert rt.eval("jit.status()")[0] is True, "JIT off"
f = rt.eval("function() %s end" % BODY)
try:
    f()
except MemoryError:
    pass
else:
    raise AssertionError("the loop ran to its end under the limit")
used = rt.get_memory_used()
assert used <= LIMIT + SLACK, "%d bytes in use under a limit of %d" % (used, LIMIT)
rt.set_max_memory(0)
assert rt.eval("require('jit.util').traceinfo(1) ~= nil"), "the loop was not compiled"
rt.gccollect()
assert rt.eval("#string.rep('y', %d)" % (4 * LIMIT)) == 4 * LIMIT
print("DONE")
"""

LIMITED_HOT_LOOPS = {
    "string_rep": "local t = {} for i = 1, 1e7 do t[i] = string.rep('x', 100 + i % 50) .. i end",
    "table_fill": "local t = {} for i = 1, 1e8 do t[i] = i; t['k' .. i] = i end",
    "concat": "local s = '' local c = string.rep('z', 997) for i = 1, 1e6 do s = s .. c .. i end",
}

# Table growth that the limit refuses halfway: Lua code fills a fresh table,
# each string key before its integer key, so that an integer key is still
# among the hashed keys when the next rehash moves it into a grown array.
# Every pair the code finished must still be there, whichever allocation
# was refused.
TABLE_RESIZE = r"""
import importlib
lua = importlib.import_module("ketro." + MODULE)
rt = lua.LuaRuntime(max_memory=0)
fill = rt.eval('''function(t, progress, n)
  for i = 1, n do
    t["k" .. i] = -i
    t[i] = i * 2
    progress.done = i
  end
end''')
lost = rt.eval('''function(t, done)
  local lost = {}
  for i = 1, done do
    if t[i] ~= i * 2 then lost[#lost + 1] = i end
    if t["k" .. i] ~= -i then lost[#lost + 1] = "k" .. i end
  end
  return table.concat(lost, " ")
end''')
new_table = rt.eval("function() return {}, {done = 0} end")
N = 300
refused = 0
losses = []
for room in range(1, 200000, 16):
    t, progress = new_table()
    rt.gccollect()
    rt.set_max_memory(rt.get_memory_used() + room)
    try:
        fill(t, progress, N)
    except MemoryError:
        refused += 1
    else:
        break
    finally:
        rt.set_max_memory(0)
    done = progress["done"]
    missing = lost(t, done)
    if missing:
        losses.append("room=%d after %d pairs: lost %s" % (room, done, missing[:100]))
    fill(t, progress, N)  # the table still takes writes
    assert lost(t, N) == "", room
else:
    raise AssertionError("the fill never fitted")
assert refused, "the limit never refused anything"
assert not losses, "%d of %d refusals lost keys:\n%s" % (len(losses), refused, "\n".join(losses[:6]))
print("DONE")
"""


@pytest.fixture(scope="module")
def luajit21():
    """The LuaJIT 2.1 module; these tests concern it alone, so they are not
    repeated for every module.  A build without it cannot pass them."""
    return importlib.import_module("ketro.luajit21")


def run_child(subprocess_run, code, **values):
    prelude = "".join("%s = %r\n" % kv for kv in values.items())
    proc = subprocess_run(prelude + code, timeout=120)
    tail = "\n".join(proc.stderr.splitlines()[-15:])
    assert proc.returncode == 0 and proc.stdout.rstrip().endswith("DONE"), (
        "exit status %s\n%s" % (proc.returncode, tail))


@pytest.mark.parametrize("stage", ["first_traces", "compiled"])
def test_stepped_limit_on_hot_loops(luajit21, subprocess_run, stage):
    run_child(subprocess_run, STEPPED_SWEEP, LOOPS=HOT_LOOPS, STAGE=stage)


def test_jit_switched_from_lua_under_stepped_limit(luajit21, subprocess_run):
    run_child(subprocess_run, STEP_THROUGH_LIMITS + JIT_SWITCHES)


def test_tostring_refused_in_interpreter(luajit21, subprocess_run):
    run_child(subprocess_run, STEP_THROUGH_LIMITS + INTERPRETER_TOSTRING)


@pytest.mark.parametrize("loop", sorted(LIMITED_HOT_LOOPS))
def test_limit_holds_in_compiled_loops(luajit21, subprocess_run, loop):
    run_child(subprocess_run, LIMIT_HOLDS, BODY=LIMITED_HOT_LOOPS[loop], SLACK=MEMORY_SLACK)


@pytest.mark.parametrize("kwargs", [{}, {"max_memory": 1 << 20}, {"max_memory": 0},
                                    {"string_hash_seed": 1}])
def test_jit_is_on(luajit21, kwargs):
    rt = luajit21.LuaRuntime(**kwargs)
    assert rt.eval("jit.status()")[0] is True


def test_refused_table_resize_keeps_keys(lua, module_name, subprocess_run):
    if module_name == "luajit20":
        pytest.skip("luajit20 refuses an allocator of ours on 64-bit targets")
    run_child(subprocess_run, TABLE_RESIZE, MODULE=module_name)


# A refused allocation inside the trace compiler, a trace exit or a JIT
# event, one case each (every one of them took the process down or hung):
# run(f, room) calls f under a limit `room` bytes above the memory in use and
# checks that it gives f's unlimited result or MemoryError, and that the
# runtime works afterwards.
JIT_FAULT_PRELUDE = r"""
import importlib
lua = importlib.import_module("ketro.luajit21")

def runtime(setup=""):
    rt = lua.LuaRuntime(max_memory=0)
    rt.globals()["callback"] = lambda x: x + 1
    rt.execute(setup)
    return rt

def run(rt, f, room, want):
    rt.set_max_memory(rt.get_memory_used() + room)
    try:
        got = f()
    except MemoryError:
        got = None
    finally:
        rt.set_max_memory(0)
    assert got in (None, want), (room, got, want)
    assert f() == want, room
    return got is None
"""

STITCHED_LOOP = ("function() local s = 0 for i = 1, 1000 do local x = i * 1.5 + 0.25; "
                 "local y = %s; s = s + x end return s end")

JIT_FAULTS = {
    # The first trace of a runtime recorded with no room at all, again and
    # again: a trace started without its start address was later
    # blacklisted through it.
    "first_trace_without_room": r"""
rt = runtime()
f = rt.eval("function() local s = 0 for i = 1, 1000 do s = s + i end return s end")
rt.set_max_memory(rt.get_memory_used() + 1)
for _ in range(100):
    assert f() == 500500
""",
    # A compiled loop that calls what the JIT does not compile is stitched;
    # a refusal while the stack was shifted for that left it shifted.
    "stitch_newproxy": "CALL = 'newproxy()'",
    "stitch_python_callback": "CALL = 'callback(i)'",
    # Event handlers: the stack grown for a trace exit event, and the
    # string of a trace abort event.
    "texit_event": "EVENT = 'texit'",
    "trace_event": "EVENT = 'trace'",
}

STITCH_SWEEP = r"""
for room in list(range(1, 200)) + list(range(3000, 6000, 25)):
    rt = runtime()
    run(rt, rt.eval(STITCHED % CALL), room, 751000.0)
"""

EVENT_SWEEP = r"""
BRANCHY = ("function() local s = 0 for i = 1, 1000 do "
           "if i % 3 == 0 then s = s + i else s = s - 1 end end return s end")
want = lua.LuaRuntime().eval(BRANCHY)()
for room in range(1, 8000, 13):
    rt = runtime("events = 0; jit.attach(function() events = events + 1 end, '%s')" % EVENT)
    run(rt, rt.eval(BRANCHY), room, want)
"""


@pytest.mark.parametrize("case", sorted(JIT_FAULTS))
def test_jit_fault_under_limit(luajit21, subprocess_run, case):
    code = JIT_FAULTS[case]
    if code.startswith("CALL"):
        code += STITCH_SWEEP
    elif code.startswith("EVENT"):
        code += EVENT_SWEEP
    run_child(subprocess_run, JIT_FAULT_PRELUDE + code + 'print("DONE")\n', STITCHED=STITCHED_LOOP)


# What Lua code makes the process hold under a limit of 1 MB, machine code
# and the trace compiler's memory included: the process grows by at most
# the limit plus PROCESS_SLACK (the C library's own overhead on a megabyte
# of small blocks is most of it), and the memory in use stays within the
# limit plus MEMORY_SLACK.
PROCESS_SLACK = 1 << 20

PROCESS_MEMORY = r"""
import importlib, os
lua = importlib.import_module("ketro.luajit21")
# The sanitizer runtime holds freed blocks back: the process is not measured.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")

def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096

LIMIT = 1 << 20
rt = lua.LuaRuntime(max_memory=LIMIT)
rt.execute(SETUP)
before = resident()
try:
    got = rt.execute(CHUNK)
except MemoryError:
    got = None
assert got in (None, WANT), got
grown = resident() - before
used = rt.get_memory_used()
assert used <= LIMIT + SLACK, "%d bytes in use" % used
assert SANITIZED or grown <= LIMIT + PROCESS_SLACK, "the process grew by %d bytes" % grown
print("DONE")
"""

# Throw-away functions, each with a loop that is compiled: LuaJIT keeps
# their machine code until its traces are flushed.
THROWAWAY_LOOPS = r"""
for k = 1, 100000 do
  loadstring("local s = 0 for i = 1, 100 do s = s + i * " .. k .. " end return s")()
end
return 0
"""

# A concatenation of 150 constants in a compiled loop: the optimiser joins
# constant pieces into new constants.
CONSTANT_CONCAT = ("local n = 0 for i = 1, 200 do local a = '%s' local s = %s n = n + #s end return n"
                   % ("x" * 1000, "..".join(["a"] * 150)))

PROCESS_CASES = {
    "machine_code": ("", THROWAWAY_LOOPS, 0),
    "machine_code_cap_raised": ("jit.opt.start('maxmcode=1000000')", THROWAWAY_LOOPS, 0),
    "machine_code_area_raised": ("jit.opt.start('sizemcode=900', 'maxmcode=1000000')", THROWAWAY_LOOPS, 0),
    "folded_constants": ("", CONSTANT_CONCAT, 30000000),
}


@pytest.mark.parametrize("case", sorted(PROCESS_CASES))
def test_process_memory_under_limit(luajit21, subprocess_run, case):
    setup, chunk, want = PROCESS_CASES[case]
    run_child(subprocess_run, PROCESS_MEMORY, SETUP=setup, CHUNK=chunk, WANT=want,
              SLACK=MEMORY_SLACK, PROCESS_SLACK=PROCESS_SLACK)


# A machine code area too large to place near LuaJIT's own code (the size is
# in KB) made LuaJIT probe for a place forever, in C.  Now the JIT gives up
# on such an area, and the loop runs in the interpreter.
MCODE_AREA = r"""
import importlib
lua = importlib.import_module("ketro." + MODULE)
rt = lua.LuaRuntime(**KWARGS)
rt.execute("jit.opt.start('sizemcode=%d')" % SIZE)
assert rt.eval("(function() local s = 0 for i = 1, 1000 do s = s + i end return s end)()") == 500500
print("DONE")
"""


@pytest.mark.parametrize("size", [2 ** 21, 2 ** 22, 2 ** 31 - 1])
@pytest.mark.parametrize("name,kwargs", [("luajit21", {}), ("luajit21", {"max_memory": 1 << 20}),
                                         ("luajit20", {})])
def test_machine_code_area_that_cannot_fit(subprocess_run, name, kwargs, size):
    if name not in MODULE_NAMES:
        pytest.skip("%s is not built" % name)
    run_child(subprocess_run, MCODE_AREA, MODULE=name, KWARGS=kwargs, SIZE=size)


# Trace exits that allocate, as often as Lua code likes.  A table that a
# trace sinks is made only when the trace exits; with `hotexit` raised no
# side trace takes the exit over, so every second iteration exits, and the
# interpreter, between exits, allocates nothing.  A recursion compiled
# before the limit grows each coroutine's stack in its exits.  What all of
# this takes past the limit is bounded in all: the memory in use, read
# between exits with Python callbacks, stays within the limit plus
# EXIT_BOUND (64 KB of debt, then the traces are flushed, plus the one step
# that crossed it), and the Lua code stops with a memory error.
EXIT_BOUND = 256 * 1024

EXITS_PAST_LIMIT = r"""
import importlib
lua = importlib.import_module("ketro.luajit21")
rt = lua.LuaRuntime(max_memory=0)
peak = [0]
def sample(*_):
    peak[0] = max(peak[0], rt.get_memory_used(total=True) - rt.get_max_memory(total=True))
rt.globals()["sample"] = sample
rt.execute(SETUP)
rt.set_max_memory(rt.get_memory_used() + LIMIT)
peak[0] = 0  # what the set-up sampled without a limit
try:
    got = rt.execute(RUN)
except MemoryError:
    got = None
finally:
    sample()
    rt.set_max_memory(0)
assert peak[0] <= BOUND, "%d bytes in use past the limit (%r)" % (peak[0], got)
assert got in WANT, got
rt.gccollect()
assert rt.eval("jit.status()")[0] is True
assert rt.execute(AFTER) == AFTER_WANT
print("DONE")
"""

SUNK_LOOP = ("local prev = false for i = 1, 1e6 do local t = {prev, i} "
             "if i % 2 == 0 then prev = t end if i % 1000 == 0 then sample() end end return 1")

DEEP_RECURSION = r"""
function rec(n) if n == 0 then return 0 end return 1 + rec(n - 1) end
for i = 1, 200 do rec(200) end
cos = {}
for i = 1, 300 do cos[i] = coroutine.create(function() return rec(8000) end) end
"""

# The same loop compiled beforehand and run where no trace can be flushed:
# in a finaliser and in a VM event handler (which may run under another
# trace's exit handler or the compiler).  The loop stops there with a
# memory error, which LuaJIT reports and drops.
SUNK_FUNCTION = "jit.opt.start('hotexit=65535') function sunk() %s end sunk() collectgarbage()" % SUNK_LOOP

EXIT_CASES = {
    # (setup without a limit, code under the limit, its results, the limit)
    "sunk_tables": ("jit.opt.start('hotexit=65535')", SUNK_LOOP, (None,), 1000000),
    "sunk_tables_in_finaliser": (
        SUNK_FUNCTION,
        "local p = newproxy(true) getmetatable(p).__gc = sunk p = nil collectgarbage() return 1",
        (None, 1), 1000000),
    "sunk_tables_in_vm_event_handler": (
        SUNK_FUNCTION,
        "local function h() jit.attach(h) sunk() end jit.attach(h, 'trace') "
        "local s = 0 for i = 1, 1000 do s = s + i end return 1",
        (None, 1), 1000000),
    "deep_recursion_in_coroutines": (
        DEEP_RECURSION,
        "local done = 0 for i = 1, 300 do if coroutine.resume(cos[i]) then done = done + 1 end "
        "sample() end return done",
        (None, 0), 50000),
}


@pytest.mark.parametrize("case", sorted(EXIT_CASES))
def test_trace_exits_past_limit_are_bounded(luajit21, subprocess_run, case):
    setup, run, want, limit = EXIT_CASES[case]
    after = "return rec(8000)" if "rec" in setup else SUNK_LOOP
    run_child(subprocess_run, EXITS_PAST_LIMIT, SETUP=setup, RUN=run, WANT=want, LIMIT=limit,
              BOUND=EXIT_BOUND, AFTER=after, AFTER_WANT=8000 if "rec" in setup else 1)


# Garbage under a limit, on every module with one: many small functions,
# each loaded, run (and compiled, on LuaJIT) and kept for a while in a ring
# as large as a third of the limit allows (a ring of limit // RING), so that
# what the collector last kept is large.  Lua 5.2 and later collect in full
# before they refuse; on Lua 5.1 and luajit21 the collector did not start
# before the limit (its threshold lay past it), and from the first refusal
# on nearly every call failed, until a collection was asked for by hand.
# Every call must now run.  The larger ring runs in LuaJIT's interpreter:
# there the functions' compiled code would take as much room again.
# Functions whose loops make tables compile to larger traces, which LuaJIT
# keeps, with the functions, until they are flushed: on luajit21 they
# filled a limit of 100 KB with the first area of machine code and the
# ring's traces, and every call failed.
GARBAGE_WORKLOAD = r"""
import importlib
lua = importlib.import_module("ketro." + MODULE)
CHUNK = '''
local keep, n = ...
local load = loadstring or load
for k = 1, 40 do
  local f = load((string.gsub(%r, "K", k)))
  assert(f() == %d * k)
  keep[#keep %% n + 1] = f
end
''' % (LOOP, WANT)
for limit in (100000, 150000, 500000):
    rt = lua.LuaRuntime(max_memory=limit)
    rt.execute(SETUP)
    keep = rt.eval("{}")
    work = rt.eval("function(...) %s end" % CHUNK)
    failed = []
    for call in range(30):
        try:
            work(keep, limit // RING)
            assert rt.eval("1 + 1") == 2
        except lua.LuaError as e:
            failed.append("call %d: %s: %s" % (call, type(e).__name__, e))
    assert not failed, "limit %d: %d of 30 calls failed\n%s" % (limit, len(failed), "\n".join(failed[:3]))
print("DONE")
"""


# The loaded functions' bodies (K is each one's number) and their results
# divided by K.
GARBAGE_LOOPS = {
    "sums": ("local s = 0 for i = 1, 100 do s = s + i * K end return s", 5050),
    "tables": ("local t = {} for i = 1, 100 do t[i] = {i, x = K} end return #t * t[100].x", 100),
}


@pytest.mark.parametrize("loop, ring, setup", [("sums", 3000, ""), ("tables", 3000, ""),
                                               ("sums", 1000, "if jit then jit.off() end")])
def test_garbage_does_not_hold_the_limit(lua, module_name, subprocess_run, loop, ring, setup):
    if module_name == "luajit20":
        pytest.skip("luajit20 refuses an allocator of ours on 64-bit targets")
    run_child(subprocess_run, GARBAGE_WORKLOAD, MODULE=module_name, RING=ring, SETUP=setup,
              LOOP=GARBAGE_LOOPS[loop][0], WANT=GARBAGE_LOOPS[loop][1])


# A collector that Lua code stopped stays stopped under a limit: once the
# limit is lifted, garbage is not collected.  (Lua 5.3 and later collect in
# full before a refusal even then, Lua 5.1, 5.2 and luajit21 refuse.)  On
# luajit21 the collections that the limit asks for started the collector
# again, for good.
COLLECTOR_STOPPED = r"""
import importlib
lua = importlib.import_module("ketro." + MODULE)
rt = lua.LuaRuntime(max_memory=300000)
rt.execute("collectgarbage('stop')")
# Each table escapes for a moment, so that compiled code makes it.
garbage = rt.eval("function(n) local last = {} for i = 1, n do last[1] = {i, i} end end")
try:
    garbage(100000)
except MemoryError:
    pass
rt.set_max_memory(0)
before = rt.get_memory_used()
garbage(20000)
grown = rt.get_memory_used() - before
assert grown > 20000 * 32, "the collector ran: grown by %d bytes" % grown
print("DONE")
"""


def test_stopped_collector_stays_stopped_under_limit(lua, module_name, subprocess_run):
    if module_name == "luajit20":
        pytest.skip("luajit20 refuses an allocator of ours on 64-bit targets")
    run_child(subprocess_run, COLLECTOR_STOPPED, MODULE=module_name)


# A refusal while the message handler runs (the traceback of an error, under
# a tight limit) is a memory error on every Lua; LuaJIT made it "error in
# error handling".  Stepped limits across a function that fails: each call
# gives its own error or MemoryError.
HANDLER_REFUSED = r"""
import importlib
lua = importlib.import_module("ketro." + MODULE)
rt = lua.LuaRuntime(max_memory=0)
f = rt.eval("function() local t = {} for i = 1, 50 do t[i] = ('x'):rep(i) end error('boom ' .. #t) end")
outcomes = set()
for room in range(1, 12000, 7):
    rt.gccollect()
    rt.set_max_memory(rt.get_memory_used() + room)
    try:
        f()
    except MemoryError:
        outcomes.add("MemoryError")
    except lua.LuaError as e:
        assert "boom 50" in str(e), "room %d: %s: %s" % (room, type(e).__name__, e)
        outcomes.add("boom")
    finally:
        rt.set_max_memory(0)
assert outcomes == {"MemoryError", "boom"}, outcomes
print("DONE")
"""


def test_refusal_in_message_handler_is_memory_error(lua, module_name, subprocess_run):
    if module_name == "luajit20":
        pytest.skip("luajit20 refuses an allocator of ours on 64-bit targets")
    run_child(subprocess_run, HANDLER_REFUSED, MODULE=module_name)
