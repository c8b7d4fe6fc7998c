"""Faults of LuaJIT itself that plain Lua code reached: resuming a dead
coroutine when memory runs out, flushing the JIT from a VM event handler,
a "bc" handler that lets the collector free the prototype it was handed,
and a finaliser's error thrown from a collector step that a trace exit
drives.  LuaJIT is patched at build time for each (tools/patch-luajit*.cmake);
every case runs in a fresh interpreter, since the unpatched code crashes.
"""
import textwrap

import pytest

from module_facts import COUNTING_ALLOCATOR, LUAJIT


@pytest.fixture
def luajit_child(module_name, subprocess_run):
    """Run code in a fresh interpreter with `lua` bound to the LuaJIT module
    under test; it must print DONE last and exit cleanly."""
    if module_name not in LUAJIT:
        pytest.skip("%s is not LuaJIT" % module_name)

    def run(code, **values):
        prelude = "import ketro.%s as lua\n" % module_name
        prelude += "".join("%s = %r\n" % kv for kv in values.items())
        proc = subprocess_run(prelude + textwrap.dedent(code))
        report = "exit status %r\nstdout:\n%s\nstderr:\n%s" % (
            proc.returncode, proc.stdout[-3000:], proc.stderr[-3000:])
        assert proc.returncode == 0 and proc.stdout.rstrip().endswith("DONE"), report
        assert "AddressSanitizer" not in proc.stderr and "runtime error:" not in proc.stderr, report
        return proc
    return run


# --- coroutine.resume of a coroutine that cannot be resumed, without memory ---

# Each sets up `co` before every try of `f`, a function that tries to resume
# it when it cannot be resumed, and gives what f returns when memory allows.  Under a limit, the
# refusal comes out as MemoryError, or, inside a coroutine, as its error.
REFUSED = [False, "not enough memory"]
RESUME_CASES = {
    "resume_dead": ("co = coroutine.create(function() end) coroutine.resume(co)",
                    "function() return coroutine.resume(co) end",
                    [False, "cannot resume dead coroutine"]),
    "resume_running": ("co = coroutine.create(function() return coroutine.resume(coroutine.running()) end)",
                       "function() return coroutine.resume(co) end",
                       [True, False, "cannot resume running coroutine"]),
}

# The message string is collected before every try, so that the limit meets
# its allocation: with little room the call raises MemoryError, with more it
# gives the message.
RESUME_UNDER_LIMIT = """
rt = lua.LuaRuntime(max_memory=0) if LIMITED else lua.LuaRuntime()
f = rt.eval(CALL)
seen = set()
for room in range(0, 300) if LIMITED else [None]:
    rt.execute(SETUP)
    for _ in range(3):
        rt.gccollect()
    if room is not None:
        rt.set_max_memory(rt.get_memory_used() + room)
    try:
        got = list(f())
    except MemoryError:
        got = None
    finally:
        if room is not None:
            rt.set_max_memory(0)
    assert got in (None, REFUSED, WANT), (room, got)
    seen.add(got != WANT)
assert seen == ({True, False} if LIMITED else {False}), seen
assert rt.execute("return 6 * 7") == 42
print("DONE")
"""


@pytest.mark.parametrize("case", sorted(RESUME_CASES))
def test_resume_that_cannot_resume_without_memory(luajit_child, module_name, case):
    setup, call, want = RESUME_CASES[case]
    # LuaJIT 2.0 runs out of memory only when its low 2 GB are full; the
    # result without a limit is checked there.
    luajit_child(RESUME_UNDER_LIMIT, SETUP=setup, CALL=call, WANT=want, REFUSED=REFUSED,
                 LIMITED=module_name in COUNTING_ALLOCATOR)


# --- flushing the JIT from a VM event handler ---

# Handlers, each attached to one event, that ask for a flush of all traces:
# `note` keeps the error of each refused flush.  Flushing from a handler
# freed the traces and machine code that the compiler or the exit handler
# then went on with.
FLUSH_HANDLERS = {
    # A side trace starts: its parent was flushed under the recorder.
    "trace_side_start": ("trace", "function(what, tr, fn, pc, otr) "
                                  "if what == 'start' and otr then note(pcall(jit.flush)) end end"),
    "trace_every": ("trace", "function() note(pcall(jit.flush)) end"),
    "record": ("record", "function() note(pcall(jit.flush)) end"),
    # The exit handler went on with the flushed trace.
    "texit": ("texit", "function() note(pcall(jit.flush)) end"),
    # A type's shared metatable flushes the traces too.
    "texit_base_metatable": ("texit", "function() note(pcall(debug.setmetatable, 1, nil)) end"),
    "bc": ("bc", "function() note(pcall(jit.flush)) end"),
}

# Exits often enough to compile side traces, and loads a chunk for "bc".
BRANCHY = """
function branchy()
  local s = 0
  for i = 1, 3000 do
    if i % 3 == 0 then s = s + i elseif i % 5 == 0 then s = s - 1 else s = s + 0.5 end
  end
  return s + loadstring("return 1")()
end
"""

FLUSH_IN_HANDLER = """
rt = lua.LuaRuntime()
rt.execute(BRANCHY)
want = rt.eval("branchy()")
rt.execute("refused = {} function note(ok, e) if not ok then refused[#refused + 1] = e end end")
rt.execute("handler = %s jit.flush() jit.attach(handler, %r)" % (HANDLER, EVENT))
for _ in range(3):
    assert rt.eval("branchy()") == want
refused = list(rt.eval("refused").values())
assert refused, "no flush was refused"
for e in refused:
    assert e.endswith("bad action while in VM event handler"), e
# Outside a handler, the flush goes on as before.
rt.execute("jit.attach(handler) jit.flush() debug.setmetatable(1, nil)")
"""


@pytest.mark.parametrize("case", sorted(FLUSH_HANDLERS))
def test_flush_from_vm_event_handler_refused(luajit_child, case):
    event, handler = FLUSH_HANDLERS[case]
    luajit_child(FLUSH_IN_HANDLER + 'print("DONE")\n', BRANCHY=BRANCHY, EVENT=event, HANDLER=handler)


# Handlers that run compiled code (a loop compiled before they were
# attached), directly or in a coroutine: its trace exits overwrote the
# parent trace and exit number of the exit or the trace being compiled, and
# the exit handler went on with another trace's exit.
COMPILED_IN_HANDLER = """
rt = lua.LuaRuntime()
rt.execute(BRANCHY)
rt.execute('''
function hot()
  local s = 0
  for i = 1, 300 do if i % 4 == 0 then s = s + 1 elseif i % 7 == 0 then s = s - 2 else s = s + 0.5 end end
  return s
end
for _ = 1, 20 do hot() end
function mixed()
  local t = {}
  for i = 1, 2000 do t[#t + 1] = (i % 3 == 0) and tostring(i) or i * 2 end
  local s = 0
  for i = 1, #t do if type(t[i]) == 'string' then s = s + #t[i] else s = s + t[i] end end
  return s + branchy()
end
''')
want = rt.eval("branchy()"), rt.eval("mixed()")
rt.execute("handler = %s jit.attach(handler, %r)" % (HANDLER, EVENT))
for k in range(30):
    assert rt.eval("branchy()" if k < 10 else "mixed()") == want[k >= 10]
"""

COMPILED_HANDLERS = {
    "texit": ("texit", "function() assert(hot() == 107.5) end"),
    "texit_coroutine": ("texit", "function() assert(coroutine.wrap(hot)() == 107.5) end"),
    "trace": ("trace", "function() assert(hot() == 107.5) end"),
    "trace_coroutine": ("trace", "function() assert(coroutine.wrap(hot)() == 107.5) end"),
}


@pytest.mark.parametrize("case", sorted(COMPILED_HANDLERS))
def test_vm_event_handler_running_compiled_code(luajit_child, case):
    event, handler = COMPILED_HANDLERS[case]
    luajit_child(COMPILED_IN_HANDLER + 'print("DONE")\n', BRANCHY=BRANCHY, EVENT=event, HANDLER=handler)


# --- a "bc" handler that drops the new prototype ---

# The parser hands each new prototype to a "bc" handler before anything else
# holds it.  A handler that declares no parameter reuses that slot for its
# own locals, and the collector steps it drives freed the prototype, which
# the parser went on to store in its parent and the closure ran.
BC_HANDLERS = {
    "collects": "function() collectgarbage() end",
    "allocates": "function() local t = {} for i = 1, 200 do t[i] = {i} end end",
    "coroutine": "function() for _ = 1, 10 do coroutine.wrap(spin)() end end",
}

BC_HANDLER = """
rt = lua.LuaRuntime()
rt.execute('''
function spin()
  local s = 0
  for i = 1, 200 do if i % 3 == 0 then s = s + 1 else s = s - 0.5 end end
  return s
end
for _ = 1, 10 do spin() end
''')
rt.execute("jit.attach(%s, 'bc')" % HANDLER)
chunk = '''
local acc = 0
for i = 1, 100 do
  local ok, v = pcall(function(a) return a * 2 end, i)
  acc = acc + v + (function() return 1 end)()
end
return acc
'''
for _ in range(100):
    assert rt.execute(chunk) == 10200
"""


@pytest.mark.parametrize("case", sorted(BC_HANDLERS))
def test_bc_handler_without_the_prototype(luajit_child, case):
    luajit_child(BC_HANDLER + 'print("DONE")\n', HANDLER=BC_HANDLERS[case])


# --- a finaliser's error at a trace exit ---

# Compiled code that makes garbage exits its trace for the collector to
# finish a cycle; the exit handler runs the collector a step, and with it
# finalisers that fail.  On LuaJIT 2.0 the error was thrown through the
# exit handler, which the unwinder cannot walk.  LuaJIT 2.1 drops a
# finaliser's error; LuaJIT 2.0 raises it when the interpreter ran the
# collector, and now drops it at an exit.
FAILING_FINALISERS = """
rt = lua.LuaRuntime()
rt.execute('''
failing = true
function fill()
  for k = 1, 50 do
    getmetatable(newproxy(true)).__gc = function() if failing then error("finaliser failed") end end
  end
end
function churn()
  local s = 0
  for i = 1, 100000 do local t = {i} s = s + t[1] end
  return s
end
''')
run = rt.eval("function() pcall(fill) return pcall(churn) end")
stop = rt.eval("function() failing = false end")
for _ in range(40):
    ok, got = run()
    assert ok and got == 5000050000 or not ok and got.endswith("finaliser failed"), got
stop()
"""


def test_failing_finalisers_at_trace_exits(luajit_child):
    luajit_child(FAILING_FINALISERS + 'print("DONE")\n')
