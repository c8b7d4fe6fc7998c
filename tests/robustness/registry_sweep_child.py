# Run in a fresh interpreter by test_registry_sweep.py:
#     python registry_sweep_child.py MODULE
#
# Every operation of memory_sweep_child.py runs on a runtime whose registry
# Lua code has emptied and refilled (so that the registry was rehashed, and
# the module's slots and the head of Lua's free list are gone), first with a
# memory limit below what the runtime already uses, then with the limit
# lifted.  The operation may fail, but only with a Python exception.  Then
# everything the operation made is released (proxies, iterations cut short
# and run to their end) and the runtime is closed.  On LuaJIT 2.0, which has
# no memory limit, only the registry is rewritten.
#
# stdout: one JSON record per operation, then DONE.  stderr: "op=<name>
# phase=<phase>" before every phase, so the last such line names the phase
# that took a crash.
import faulthandler
import gc
import json
import os
import runpy
import sys
import types

MODULE = sys.argv[1]

_memory_sweep = os.path.join(os.path.dirname(os.path.abspath(__file__)), "memory_sweep_child.py")
_argv, sys.argv = sys.argv, [_memory_sweep, MODULE]
sweep = types.SimpleNamespace(**runpy.run_path(_memory_sweep, run_name="memory_sweep_child"))
sys.argv = _argv
lua = sweep.lua

HANG_SECONDS = 30
faulthandler.enable()

REWRITE = """
local reg, keep = debug.getregistry(), {%s}
for k in pairs(reg) do if not keep[k] then reg[k] = nil end end
for i = 1, 255 do reg['fill' .. i] = true end
"""
# Everything goes; or everything but the globals (Lua 5.2 and later keep
# them in the registry), so that objects made after the rewrite run too.
VARIANTS = {
    "everything": REWRITE % "",
    "all but the globals": REWRITE % "[2] = true",
}

try:
    lua.LuaRuntime(max_memory=0)
    LIMITS = True
except lua.LuaError:
    LIMITS = False


def phase(name, what):
    sys.stderr.write("op=%s phase=%s\n" % (name, what))
    sys.stderr.flush()


def attempt(o, rt, ctx, data):
    """The outcome of one attempt: 'ok' or the exception's class name.  What
    the attempt returned is dropped at once (a proxy is released then)."""
    try:
        o.attempt(rt, ctx, data)
        return "ok"
    except Exception as e:
        return type(e).__name__


def sweep_op(o, variant):
    phase(o.name, variant + ": prepare")
    kwargs = dict(o.runtime_kwargs)
    if LIMITS:
        kwargs["max_memory"] = 0
    rt = lua.LuaRuntime(**kwargs)
    ctx = o.prepare(rt)
    ctx["step"] = 64
    data = o.fresh(rt, ctx)
    # A table iteration under way, and a proxy of every kind, to be
    # released after the rewrite.
    iteration = iter(rt.eval("{1, 2, 3, a = 4}").items())
    next(iteration)
    held = [rt.eval("{}"), rt.eval("function() end"),
            rt.eval("coroutine.create(function() coroutine.yield() end)")]
    phase(o.name, variant + ": rewrite")
    rt.execute(VARIANTS[variant])
    record = {"op": o.name, "variant": variant}
    # The operation's objects made again, on the rewritten registry.
    phase(o.name, variant + ": prepare again")
    try:
        after = o.prepare(rt)
        after["step"] = 64
        after_data = o.fresh(rt, after)
        record["made again"] = "ok"
    except Exception as e:
        after = after_data = None
        record["made again"] = type(e).__name__
    runs = [("before", ctx, data)] + ([("after", after, after_data)] if after is not None else [])
    if LIMITS:
        rt.set_max_memory(1, total=True)
        for which, c, d in runs:
            phase(o.name, "%s: limited, objects made %s" % (variant, which))
            record["limited " + which] = attempt(o, rt, c, d)
        phase(o.name, variant + ": releases under the limit")
        record["next"] = attempt_on(next, iteration)
        del held[0]
        rt.set_max_memory(0)
    for which, c, d in runs:
        phase(o.name, "%s: lifted, objects made %s" % (variant, which))
        record["lifted " + which] = attempt(o, rt, c, d)
    record["rest"] = attempt_on(list, iteration)
    phase(o.name, variant + ": close")
    runs = ctx = data = after = after_data = held = iteration = None
    rt = None
    gc.collect()
    return record


def main():
    for o in sweep.OPS:
        for variant in VARIANTS:
            faulthandler.dump_traceback_later(HANG_SECONDS, exit=True)
            record = sweep_op(o, variant)
            faulthandler.cancel_dump_traceback_later()
            sys.stdout.write(json.dumps(record) + "\n")
            sys.stdout.flush()
    sys.stdout.write("DONE\n")
    sys.stdout.flush()


def attempt_on(step, iteration):
    """'ok' or the class name of what step(iteration) raised."""
    try:
        step(iteration)
        return "ok"
    except Exception as e:
        return type(e).__name__


if __name__ == "__main__":
    main()
