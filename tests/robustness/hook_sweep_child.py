# Run in a fresh interpreter by test_hook_sweep.py:
#     python hook_sweep_child.py MODULE ['["op/hook", ...]' to leave out]
#
# Every operation of memory_sweep_child.py, and a few that only matter here,
# runs once under each Lua debug hook below, the hook installed from Lua right
# before the operation.  Hooks are how time limits are put on Lua code, so any
# hook must leave every operation intact: observing hooks must not change a
# result; hooks that call the module's own C functions or overwrite their stack
# slots, and hooks that raise, may make an operation fail, but only with a
# Python exception.  Afterwards, with the hook removed, the runtime must still
# work, hold its data and be free for another thread.
#
# stdout: one JSON record per operation and hook.  stderr: "op=<name>
# hook=<hook> step=<n> phase=<phase>" before every phase, so the last such line
# names the attempt that took a crash.
import faulthandler
import gc
import json
import os
import runpy
import sys
import traceback
import types
import weakref

# python hook_sweep_child.py MODULE [OP/HOOK_PAIRS_TO_SKIP_AS_JSON]
MODULE = sys.argv[1]
SKIP = set(json.loads(sys.argv[2])) if len(sys.argv) > 2 else set()

# The operations, their checks and helpers; the memory sweep itself does not
# run (it runs only as the main script), and reads its module from argv.
_memory_sweep = os.path.join(os.path.dirname(os.path.abspath(__file__)), "memory_sweep_child.py")
_argv, sys.argv = sys.argv, [_memory_sweep, MODULE]
sweep = types.SimpleNamespace(**runpy.run_path(_memory_sweep, run_name="memory_sweep_child"))
sys.argv = _argv
lua = sweep.lua
op = sweep.op

# Per step of an attempt; an operation takes milliseconds, even under the
# sanitizers, so a step this long is stuck and the process ends with the
# stacks of all threads.
HANG_SECONDS = 30
faulthandler.enable()

# install(kind, mask, count, param) puts a hook on the running thread (on
# LuaJIT, on the whole state); stop() removes it and returns how many events
# it acted on.  Events of install and stop themselves are left alone, so that
# a hook that raises cannot keep itself in place.  Standard library functions
# are not attacked: what a hook does to those is Lua's business.
KIT = r"""
local library = {}
for name, lib in pairs(package.loaded) do
  if type(lib) == 'table' and name ~= 'python' then
    for _, v in pairs(lib) do
      if type(v) == 'function' then library[v] = true end
    end
  end
end
for _, v in ipairs(package.searchers or package.loaders) do library[v] = true end
library[ipairs({})] = true

local generation, stopped, events = 0, true, 0
local install, stop

-- The frame whose event the hook sees, or nil to leave it alone.  `level`
-- counts from here: 3 when the hook calls this directly.
local function hooked_frame(level)
  if stopped then return nil end
  local info = debug.getinfo(level, 'nSlf')
  if info == nil or info.func == install or info.func == stop then return nil end
  return info
end

-- A C function of the module, or nil.
local function target(mine)
  if mine ~= generation then return nil end
  local info = hooked_frame(4)
  if info == nil or info.what ~= 'C' or library[info.func] then return nil end
  return info.func
end

-- Overwrites the first three stack slots of f's frame, found from here as
-- debug.getinfo sees it through pcall, with setlocal called the same way.
-- Returns how many slots there were.
local function overwrite(f, value)
  for level = 2, 8 do
    local ok, info = pcall(debug.getinfo, level, 'f')
    if ok and info and info.func == f then
      local n = 0
      for i = 1, 3 do
        local done, name = pcall(debug.setlocal, level, i, value)
        if done and name then n = n + 1 end
      end
      return n
    end
  end
  error('hooked frame not found')
end

function install(kind, mask, count, param)
  generation = generation + 1
  local mine = generation
  events = 0
  local hook
  if kind == 'observe' then
    hook = function()
      if mine == generation and hooked_frame(3) then events = events + 1 end
    end
  elseif kind == 'attack_call' then
    hook = function()
      local f = target(mine)
      if f == nil then return end
      events = events + 1
      pcall(f)
      pcall(f, nil)
      pcall(f, 1)
      pcall(f, 'junk')
      pcall(f, 'x', 'y')
      pcall(f, {}, 1, 2)
      pcall(f, {}, {}, {})
    end
  elseif kind == 'attack_local' then
    hook = function()
      local f = target(mine)
      if f ~= nil then events = events + overwrite(f, param) end
    end
  elseif kind == 'timeout' then
    hook = function()
      if mine == generation and hooked_frame(3) then
        events = events + 1
        if events >= param then error('timeout') end
      end
    end
  else
    error('unknown hook kind ' .. tostring(kind))
  end
  -- For code that puts the same hook on a coroutine of its own.
  HOOK = {hook, mask, count}
  -- Live only once sethook has returned: its return event is not the operation's.
  debug.sethook(hook, mask, count)
  stopped = false
end

function stop()
  stopped = true
  debug.sethook()
  return events
end

return install, stop
"""

# name: (kind, mask, count, param).  The timeout hook counts every call,
# return and instruction and raises from the param-th on; the sweep steps
# param up until the operation finishes first.
HOOKS = {
    "call": ("observe", "c", 0, None),
    "return": ("observe", "r", 0, None),
    "line": ("observe", "l", 0, None),
    "count1": ("observe", "", 1, None),
    "count7": ("observe", "", 7, None),
    "every": ("observe", "crl", 1, None),
    "attack_call": ("attack_call", "cr", 0, None),
    "setlocal_42": ("attack_local", "cr", 0, 42),
    "setlocal_nil": ("attack_local", "cr", 0, None),
    "timeout": ("timeout", "cr", 1, None),
}
OBSERVING = {name for name, h in HOOKS.items() if h[0] == "observe"}

# Every event up to 400, so that the error comes out of each call, return and
# instruction of an ordinary operation in turn; coarser for the long ones.
TIMEOUT_STEPS = list(range(1, 401)) + list(range(405, 3001, 5))


def progress(op_name, hook, step, phase):
    sys.stderr.write("op=%s hook=%s step=%s phase=%s\n" % (op_name, hook, step, phase))
    sys.stderr.flush()


describe = sweep.describe


# ---------------------------------------------------------------- operations only swept here

class Thing:
    def __init__(self):
        self.name = "a python attribute"


@op("coroutine_hooked")
class _:
    # A debug hook belongs to one coroutine, so the body puts the hook on its
    # own; the call into Python and both resumptions then run under it.
    def prepare(rt):
        return {"f": rt.eval(
            "function(cb) if HOOK then debug.sethook(HOOK[1], HOOK[2], HOOK[3]) end"
            " local got = coroutine.yield(cb({1, 2}), 'first')"
            " return {got}, 'done' end")}

    def attempt(rt, ctx, data):
        co = ctx["f"].coroutine(lambda t: t[1] + t[2])
        return next(co), co.send("sent")

    def check(rt, ctx, r):
        first, (t, done) = r
        assert first == (3, "first") and done == "done", r
        assert list(t.values()) == ["sent"]


@op("many_arguments", runtime_kwargs={"unpack_returned_tuples": True})
class _:
    # More values than the stack has room for, both ways: the stack grows.
    def prepare(rt):
        return {"f": rt.eval("function(cb, ...) return select('#', cb(...)), select('#', ...) end")}

    def attempt(rt, ctx, data):
        return ctx["f"](lambda *a: a + a, *range(300))

    def check(rt, ctx, r):
        assert r == (600, 300), r


@op("lua_error")
class _:
    def prepare(rt):
        return {"f": rt.eval(
            "function() local t = setmetatable({}, {__index = function(t, k)"
            " error('boom ' .. k) end}) return t.x end")}

    # The error is the result; any other one (a hook's) goes on as raised.
    def attempt(rt, ctx, data):
        try:
            ctx["f"]()
        except lua.LuaError as e:
            if "boom x" not in str(e):
                raise
            return e

    def check(rt, ctx, r):
        assert type(r) is lua.LuaError, r


@op("python_error_through_lua")
class _:
    def prepare(rt):
        err = KeyError("from the callback")

        def cb():
            raise err
        return {"err": err, "cb": cb,
                "f": rt.eval("function(cb) local ok, e = pcall(cb) error(e, 0) end")}

    def attempt(rt, ctx, data):
        try:
            ctx["f"](ctx["cb"])
        except KeyError as e:
            return e

    def check(rt, ctx, r):
        assert r is ctx["err"], repr(r)


@op("gccollect")
class _:
    # Collecting the userdata of Python objects runs the module's __gc.
    def prepare(rt):
        return {"f": rt.eval(
            "function(o) local t = {} for i = 1, 8 do t[i] = python.as_function(o) end end")}

    def fresh(rt, ctx):
        o = Thing()
        ctx["f"](o)
        return weakref.ref(o)

    def attempt(rt, ctx, ref):
        rt.gccollect()
        return ref

    def check(rt, ctx, ref):
        gc.collect()
        assert ref() is None, "the collected userdata still holds its object"


@op("unpacks_lua_table")
class _:
    def prepare(rt):
        return {"f": rt.eval("function(g) return g{1, 'two', x = 3} end"),
                "g": lua.unpacks_lua_table(lambda *a, **k: (a, k))}

    def attempt(rt, ctx, data):
        return ctx["f"](ctx["g"])

    def check(rt, ctx, r):
        assert r == ((1, "two"), {"x": 3}), r


@op("python_wrappers")
class _:
    def prepare(rt):
        return {"f": rt.eval(
            "function(o, d, g)"
            " local r = {}"
            " for k, v in python.iterex(python.as_attrgetter(d).items()) do r[#r + 1] = k .. '=' .. v end"
            " return python.as_attrgetter(o).name, python.as_itemgetter(d).k,"
            " python.as_function(g)(2), table.concat(r) end"),
            "o": Thing(), "d": {"k": "v"}}

    def attempt(rt, ctx, data):
        return ctx["f"](ctx["o"], ctx["d"], lambda x: x * 10)

    def check(rt, ctx, r):
        assert r == ("a python attribute", "v", 20, "k=v"), r


@op("set_overflow_handler", allowed=sweep.MEMORY_ONLY + (OverflowError,))
class _:
    def prepare(rt):
        return {"f": rt.eval("function(x) return x, type(x) end")}

    def attempt(rt, ctx, data):
        rt.set_overflow_handler(lambda v: "big")
        return ctx["f"](2 ** 70)

    def check(rt, ctx, r):
        assert r == ("big", "string"), r


# ---------------------------------------------------------------- driver

UNRAISABLE = []
sys.unraisablehook = lambda u: UNRAISABLE.append(
    "%s: %s (in %r)" % (type(u.exc_value).__qualname__, u.exc_value, u.object))


def wrong_exception(e, o, hook):
    """Whether an operation may not end with e under the hook."""
    kind = HOOKS[hook][0]
    # SystemError: a C function returned NULL without an exception, or the
    # other way round; AssertionError: the module's own consistency checks.
    if hook in OBSERVING or isinstance(e, (SystemError, AssertionError)) or not isinstance(e, Exception):
        return True
    if kind == "timeout":
        # Nothing ran out of memory; the conversion errors an operation turns
        # any failure into by design are fine.
        if isinstance(e, MemoryError):
            return True
        extra = tuple(c for c in o.allowed if not issubclass(c, MemoryError))
        return not isinstance(e, (lua.LuaError,) + extra)
    return False


def after_checks(rt, keep_proxy):
    """With the hook removed: the runtime works, its data is intact and the
    runtime lock is free."""
    assert rt.eval("1+1") == 2
    assert sweep.lua_items(keep_proxy) == sweep.plain(sweep.KEEP_ITEMS), sweep.lua_items(keep_proxy)
    assert rt.eval("rawequal(keep, ...)", keep_proxy)
    assert rt.execute("local s = string.rep('q', 1000) return #s") == 1000
    msg = sweep.free_thread_can_use(rt)
    assert msg is None, msg


def run_pair(o, hook):
    kind, mask, count, param = HOOKS[hook]
    progress(o.name, hook, "-", "setup")
    rt = lua.LuaRuntime(**o.runtime_kwargs)
    keep_proxy = sweep.set_keep(rt)
    install, stop = rt.execute(KIT)
    ctx = o.prepare(rt)
    ctx["step"] = 1
    del UNRAISABLE[:]
    rec = {"op": o.name, "hook": hook, "tries": 0, "returned": 0, "events": 0,
           "raised": [], "finished": False, "problems": []}
    problems = rec["problems"]
    stepped = kind == "timeout"
    for step in (TIMEOUT_STEPS if stepped else ["-"]):
        faulthandler.dump_traceback_later(HANG_SECONDS, exit=True)
        data = o.fresh(rt, ctx)
        progress(o.name, hook, step, "attempt")
        rec["tries"] += 1
        install(kind, mask, count, step if stepped else param)
        result = exc = None
        returned = False
        try:
            result = o.attempt(rt, ctx, data)
        except BaseException as e:
            exc = e
        progress(o.name, hook, step, "stop")
        try:
            events = stop()
        except BaseException as e:
            problems.append("stop-raised at step %s: %s" % (step, describe(e)))
            break
        rec["events"] += events
        data = None
        progress(o.name, hook, step, "check")
        if exc is not None:
            text = describe(exc)
            if wrong_exception(exc, o, hook):
                problems.append("wrong-exception at step %s: %s" % (step, text))
            elif type(exc).__qualname__ not in rec["raised"]:
                rec["raised"].append(type(exc).__qualname__)
        else:
            returned = True
            rec["returned"] += 1
            try:
                o.check(rt, ctx, result)
            except BaseException:
                problems.append("wrong-result at step %s: %s" % (
                    step, traceback.format_exc(limit=2).strip().splitlines()[-1]))
        result = exc = None
        try:
            assert rt.eval("1+1") == 2
        except BaseException as e:
            problems.append("broken-after at step %s: %s" % (step, describe(e)))
            break
        # The timeout is stepped until the operation finishes before it.
        if not stepped or (returned and events < step):
            rec["finished"] = True
            break
        if len(problems) >= 5:
            break
    progress(o.name, hook, "-", "after")
    try:
        after_checks(rt, keep_proxy)
    except BaseException:
        problems.append("broken-after:\n" + traceback.format_exc(limit=4))
    gc.collect()
    if UNRAISABLE:
        problems.append("unraisable: %s" % " | ".join(sorted(set(UNRAISABLE))))
    if problems:
        rec["outcome"] = ",".join(sorted(set(p.split(" ")[0].rstrip(":") for p in problems)))
    elif not rec["finished"]:
        rec["outcome"] = "cap"
    elif rec["raised"]:
        rec["outcome"] = "raised " + ",".join(rec["raised"])
    else:
        rec["outcome"] = "ok"
    sys.stdout.write(json.dumps(rec) + "\n")
    sys.stdout.flush()
    # A crash from here on comes from what the pair left behind.
    progress(o.name, hook, "-", "teardown")
    faulthandler.cancel_dump_traceback_later()


def main():
    for o in sweep.OPS:
        for hook in HOOKS:
            if "%s/%s" % (o.name, hook) in SKIP:
                continue
            run_pair(o, hook)
            gc.collect()
    sys.stdout.write("DONE\n")
    sys.stdout.flush()


main()
