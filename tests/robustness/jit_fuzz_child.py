# Run in a fresh interpreter by test_jit_fuzz.py:
#     python jit_fuzz_child.py MODULE SEED STEPS MODE
#
# Random hot loops under random memory limits, reproducible from SEED.  Each
# step makes a chunk of Lua code from random pieces (numbers, tables,
# strings, closures, coroutines, pcall and error, metamethods, Python
# callbacks, dead coroutines resumed and, on LuaJIT, jit.on/off/flush/opt.start
# and jit.attach to every event of handlers that allocate, flush, switch the
# JIT off or run compiled code), runs it once without a limit in a reference runtime, then
# under a limit a random number of bytes above what the runtime under test
# holds: a fresh runtime for every step (MODE "fresh"), or one runtime for
# all of them (MODE "long").  After every step:
# - the result equals the unlimited one, or MemoryError was raised;
# - the memory in use is within the limit plus SLACK, at the end of the step
#   and whenever the chunk calls back into Python;
# - the table kept in the runtime since its creation is intact;
# - with the limit lifted, the runtime runs Lua code again.
#
# stderr: "step=<n>" before every step, so the last one names the step that
# took a crash or hang; the failing chunk follows on an assertion.
# stdout: "DONE <steps> <refused> <most bytes in use past the limit>" at the
# end.
import faulthandler
import importlib
import random
import sys

MODULE, SEED, STEPS, MODE = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
lua = importlib.import_module("ketro." + MODULE)
faulthandler.enable()
HANG_SECONDS = 60

# What the collector, trace exits and the trace compiler may take past the
# limit, counted (see src/ketro/core/memory.cpp): 64 KB in all, then the
# traces are flushed, plus the one exit or compiler step that crossed it,
# which the trace compiler's buffers at LuaJIT's default sizes bound.
SLACK = 256 * 1024

# The runtime under test and its limit while a step runs: `callback` reads
# the memory in use there, between any two steps of the Lua code that
# calls it.
WATCH = {"rt": None, "limit": 0, "peak": 0}


def callback(x):
    rt, limit = WATCH["rt"], WATCH["limit"]
    if rt is not None:
        WATCH["peak"] = max(WATCH["peak"], rt.get_memory_used(total=True) - limit)
    return x + 1

KEEP = r"""
keep = {}
for i = 1, 100 do keep[i] = i * 3 end
for i = 1, 100 do keep["k" .. i] = -i end
function keep_intact()
  for i = 1, 100 do
    if keep[i] ~= i * 3 or keep["k" .. i] ~= -i then return false end
  end
  local n = 0
  for _ in pairs(keep) do n = n + 1 end
  return n == 200
end
"""

# Pieces of a loop body over i; (before the loop, in the loop).  Each adds
# to acc, a number that depends on nothing but the code.
PIECES = {
    "int": lambda r: ("", "acc = acc + (i * %d) %% %d" % (r.randint(1, 99), r.randint(2, 97))),
    "float": lambda r: ("", "acc = acc + i * %s + 0.25" % r.choice(["0.5", "1.5", "2.25"])),
    "branch": lambda r: ("", "if i %% %d == 0 then acc = acc + i else acc = acc - 1 end" % r.randint(2, 9)),
    "inner_loop": lambda r: ("", "for j = 1, i %% %d do acc = acc + j end" % r.randint(2, 9)),
    "new_table": lambda r: ("", "local t = {i, i + 1, x = i}; acc = acc + t[1] + t.x"),
    "fill_table": lambda r: ("local tt = {}",
                             "tt[i %% %d + 1] = i; tt['k' .. i %% %d] = i; acc = acc + #tt"
                             % (r.randint(8, 300), r.randint(8, 300))),
    "concat": lambda r: ("", "local s = 'k' .. i .. '/' .. (i * 3); acc = acc + #s"),
    "rep": lambda r: ("", "acc = acc + #string.rep('xy', i %% %d)" % r.randint(2, 400)),
    "format": lambda r: ("", "acc = acc + #string.format('%d:%s:%5.2f', i, 'v', i / 7)"),
    "tostring": lambda r: ("", "acc = acc + #tostring(i + 0.5)"),
    "buffer": lambda r: ("local parts = {}",
                         "parts[#parts + 1] = i; if #parts > %d then acc = acc + #table.concat(parts, ',')"
                         "; parts = {} end" % r.randint(4, 64)),
    "closure": lambda r: ("", "local function f(a) return a + i end; acc = acc + f(%d)" % r.randint(1, 9)),
    "coroutine": lambda r: ("", "local co = coroutine.wrap(function(a) local b = coroutine.yield(a + 1) "
                                "return b * 2 end); acc = acc + co(i) + co(i)"),
    "pcall_error": lambda r: ("", "local ok, e = pcall(error, {i}); "
                                  "if type(e) ~= 'table' then error(e, 0) end; acc = acc + e[1]"),
    "pcall_fn": lambda r: ("", "local ok, v = pcall(function(a) return a * 2 end, i); "
                               "if not ok then error(v, 0) end; acc = acc + v"),
    "metamethods": lambda r: ("local mt = {__index = function(t, k) return k * 2 end, "
                              "__add = function(a, b) return a.v + b end}",
                              "local o = setmetatable({v = i}, mt); acc = acc + o[3] + (o + 1)"),
    "callback": lambda r: ("", "acc = acc + callback(i)"),
    "keep": lambda r: ("", "acc = acc + keep[i % 100 + 1] + keep['k' .. (i % 100 + 1)]"),
    "proxy": lambda r: ("", "local p = newproxy and newproxy() or {}; acc = acc + 1"),
    # Tables that a trace sinks and makes only at an exit, kept on every
    # k-th iteration; with hotexit raised no side trace takes the exit over,
    # so every such iteration exits.  The memory is read now and then.
    "sunk_exits": lambda r: ("local chain = false; if jit then jit.opt.start('hotexit=%d') end"
                             % r.choice([65535, 65535, 10]),
                             "for j = 1, jit and 64 or 2 do local t = {chain, i, j, i + j, 0, 0}; "
                             "if j %% %d == 0 then chain = t end; acc = acc + t[4] - t[3] end; "
                             "if i %% 7 == 0 then acc = acc + callback(0) - 1 end"
                             % r.choice([2, 2, 3])),
}

# A dead coroutine resumed: its message is made anew once the collector took
# the last one, and a limit may refuse it (MemoryError, never a crash).
PIECES["resume_dead"] = lambda r: (
    "local dead = coroutine.create(function() end); coroutine.resume(dead)",
    "local ok, e = coroutine.resume(dead); "
    "if ok or e ~= 'cannot resume dead coroutine' then error(e, 0) end; acc = acc + 1")

# LuaJIT event handlers, by name, besides `handler` (new_runtime), which
# allocates.  They ask for what would pull the traces from under the
# compiler or the exit handler: a flush of all traces (refused in a handler,
# caught or reported by LuaJIT as "VM handler failed"), a flush of a
# function's traces, the JIT switched off for a while; or they run compiled
# code and a coroutine (its trace exits, and the collector steps it drives,
# in the middle of the compiler's, the exit handler's or the parser's work).
# None changes acc.
JIT_HANDLERS = {
    "flush_handler": "local n = 0 function flush_handler(...) n = n + 1 "
                     "if n % 3 == 0 then jit.flush() elseif n % 3 == 1 then pcall(jit.flush) "
                     "else pcall(debug.setmetatable, 1, nil) end "
                     "events[#events % 64 + 1] = {...} end",
    "off_handler": "local n = 0 function off_handler() n = n + 1 "
                   "if n % 4 == 0 then jit.off() else jit.on() end end",
    "flush_fn_handler": "function flush_fn_handler(what, tr, fn) "
                        "if type(fn) == 'function' then jit.flush(fn) jit.flush(tr) end end",
    "spin_handler": "function spin() local s = 0 for i = 1, 200 do if i % 3 == 0 then s = s + 1 "
                    "else s = s - 0.5 end end return s end for _ = 1, 10 do spin() end "
                    "function spin_handler() spin() coroutine.wrap(spin)() end",
}

EVENTS = ["bc", "trace", "record", "texit"]
JIT_PARAMS = ["hotloop=%d", "hotexit=%d", "maxtrace=%d", "maxrecord=%d", "maxside=%d",
              "maxsnap=%d", "maxirconst=%d", "sizemcode=%d", "maxmcode=%d", "tryside=%d"]
JIT_FLAGS = ["-fold", "+fold", "-loop", "+loop", "-cse", "+cse", "-sink", "+sink", "-dce", "+dce"]


def jit_directives(r):
    """LuaJIT only: switches, flushes, parameters and event handlers, as Lua
    statements run before the loop (their effect outlasts the step in a
    long-lived runtime)."""
    out = []
    for _ in range(r.randint(0, 3)):
        kind = r.random()
        if kind < 0.15:
            out.append("jit.flush()")
        elif kind < 0.25:
            out.append("jit.off(); jit.on()")
        elif kind < 0.3:
            out.append("jit.off()")
        elif kind < 0.55:
            opts = []
            for _ in range(r.randint(1, 3)):
                if r.random() < 0.3:
                    opts.append(r.choice(JIT_FLAGS))
                else:
                    opts.append(r.choice(JIT_PARAMS) % r.choice([1, 2, 5, 10, 56, 100, 500, 4000]))
            out.append("jit.opt.start(%s)" % ", ".join("%r" % o for o in opts))
        elif kind < 0.9:
            name = r.choice(["handler"] + sorted(JIT_HANDLERS))
            out.append("jit.attach(%s, %r)" % (name, r.choice(EVENTS)))
        else:
            out.append("jit.attach(%s)" % r.choice(["handler"] + sorted(JIT_HANDLERS)))
    out.append("jit.on()")
    return out


def make_chunk(r, luajit):
    names = r.sample(sorted(PIECES), r.randint(1, 4))
    before, body = zip(*(PIECES[n](r) for n in names))
    n = r.choice([60, 120, 300, 1000])
    lines = jit_directives(r) if luajit else []
    lines += ["local acc = 0"] + [b for b in before if b]
    lines += ["for i = 1, %d do" % n] + ["  " + b for b in body] + ["end", "return acc"]
    return "\n".join(lines)


def new_runtime(limit=0):
    rt = lua.LuaRuntime(max_memory=limit)
    rt.globals()["callback"] = callback
    rt.execute(KEEP)
    if LUAJIT:
        # Event handlers that allocate; a refusal in one is reported by
        # LuaJIT itself ("VM handler failed") and changes no result.
        rt.execute("events = {} function handler(...) events[#events % 64 + 1] = {...} end")
        for code in JIT_HANDLERS.values():
            rt.execute(code)
    return rt


def outcome(rt, chunk):
    try:
        return ("value", rt.execute(chunk))
    except MemoryError:
        return ("MemoryError", None)


def room(r):
    return r.choice([r.randint(1, 64), r.randint(64, 4096), r.randint(4096, 65536),
                     r.randint(65536, 1 << 20)])


LUAJIT = lua.LuaRuntime().eval("type(jit) == 'table'")
rng = random.Random(SEED)
reference = new_runtime()
long_lived = new_runtime() if MODE == "long" else None
refused = 0
past_limit = 0
for step in range(STEPS):
    sys.stderr.write("step=%d\n" % step)
    sys.stderr.flush()
    faulthandler.dump_traceback_later(HANG_SECONDS, exit=True)
    chunk = make_chunk(rng, LUAJIT)
    want = outcome(reference, chunk)
    assert want[0] == "value", "step %d: fails without a limit:\n%s" % (step, chunk)
    rt = long_lived or new_runtime()
    limit = rt.get_memory_used(total=True) + room(rng)
    rt.set_max_memory(limit, total=True)
    WATCH.update(rt=rt, limit=limit, peak=0)
    try:
        got = outcome(rt, chunk)
        used = rt.get_memory_used(total=True)
    finally:
        rt.set_max_memory(0)
        WATCH["rt"] = None
    context = "step %d, limit %d:\n%s" % (step, limit, chunk)
    assert got in (want, ("MemoryError", None)), "%s\ngot %r, want %r" % (context, got, want)
    refused += got[0] == "MemoryError"
    assert used <= limit + SLACK, "%s\n%d bytes in use" % (context, used)
    assert WATCH["peak"] <= SLACK, "%s\n%d bytes past the limit while it ran" % (context, WATCH["peak"])
    past_limit = max(past_limit, used - limit, WATCH["peak"])
    assert rt.eval("keep_intact()") is True, "%s\nthe kept table changed" % context
    assert rt.execute("return 6 * 7") == 42, context
    if got[0] == "MemoryError" and rng.random() < 0.25:
        assert outcome(rt, chunk) == want, "%s\nwrong result after the limit was lifted" % context
faulthandler.cancel_dump_traceback_later()
print("DONE %d %d %d" % (STEPS, refused, past_limit))
