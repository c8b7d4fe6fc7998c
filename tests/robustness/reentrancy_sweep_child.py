# Run in a fresh interpreter by test_reentrancy_sweep.py:
#     python reentrancy_sweep_child.py MODULE ['["op/kit+attack", ...]' to leave out]
#
# Python code runs half way through many operations: a codec given as the
# runtime's encoding, a str subclass's __hash__, an object's __getattr__, the
# attribute filter and the overflow handler, and any __del__ that the cyclic
# collector runs when an object is made.  Each piece of the kit below strikes
# from such a point and re-enters the same runtime: it runs the operation's
# coroutines to their end, changes the tables it finds on Lua's stack through
# debug.getlocal, puts another value in every slot of the C frames there
# through debug.setlocal, lowers the memory limit, or drops proxies.  The collector's
# __del__ also walks gc.get_objects() and reads every tuple and list.  Every operation runs under every kit and attack,
# in a fixed order with nothing random.  An operation may fail, but only with
# an ordinary Python exception; afterwards the runtime must still work and
# let another thread in.
#
# stdout: one JSON record per operation, kit and attack (the format of the
# hook sweep).  stderr: "op=<name> hook=<kit+attack> step=0 phase=<phase>"
# before every phase, so the last such line names the attempt that took a
# crash.
import codecs
import faulthandler
import gc
import importlib
import json
import os
import runpy
import sys
import traceback
import types

MODULE = sys.argv[1]
SKIP = set(json.loads(sys.argv[2])) if len(sys.argv) > 2 else set()
lua = importlib.import_module("ketro." + MODULE)

# The thread check and describe() of the memory sweep, which only runs as the
# main script and reads its module from argv.
_memory_sweep = os.path.join(os.path.dirname(os.path.abspath(__file__)), "memory_sweep_child.py")
_argv, sys.argv = sys.argv, [_memory_sweep, MODULE]
sweep = types.SimpleNamespace(**runpy.run_path(_memory_sweep, run_name="memory_sweep_child"))
sys.argv = _argv
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from module_facts import COUNTING_ALLOCATOR  # noqa: E402

HANG_SECONDS = 30
faulthandler.enable()

# Strikes per attempt: enough to hit the first few points where Python code
# runs, few enough to keep the sweep quick.
STRIKES = 3
# Scans of the collector's finaliser per attempt.
SCANS = 60


class State:
    rt = None
    kit = None
    attack = None
    events = 0
    strikes = 0
    scans = 0
    busy = False
    coroutines = []   # the operation's coroutines, for the attack to finish
    dropped = []      # proxies the operation lets the attack drop


S = State()


def strike(kit):
    """Called wherever a piece of the kit runs."""
    if kit != S.kit or S.busy or S.rt is None:
        return
    S.events += 1
    if S.strikes >= STRIKES:
        return
    S.strikes += 1
    S.busy = True
    try:
        ATTACKS[S.attack](S.rt)
    except Exception:
        pass
    finally:
        S.busy = False


# ---------------------------------------------------------------- the kit

CODEC = "ketro_reentrancy_codec"


def _search(name):
    if name != CODEC:
        return None

    def encode(text, errors="strict"):
        strike("codec")
        return codecs.utf_8_encode(text, errors)

    def decode(data, errors="strict"):
        strike("codec")
        return codecs.utf_8_decode(data, errors, True)
    return codecs.CodecInfo(encode, decode, name=CODEC)


codecs.register(_search)


class Key(str):
    """A key whose hash runs Python code, and changes the dict it was last
    put in."""
    home = None

    def __hash__(self):
        strike("hash")
        if S.kit == "hash" and isinstance(Key.home, dict) and not S.busy:
            Key.home.pop("spare", None)
        return str.__hash__(self)

    def __eq__(self, other):
        return str.__eq__(self, other)


class Hostile:
    """An object whose attribute lookups run Python code: going to Lua, it is
    asked for __getitem__."""
    name = "a python attribute"

    def __getattr__(self, name):
        strike("getattr")
        if name == "dynamic":
            return "made on demand"
        raise AttributeError(name)



class Reaper:
    """A cycle whose finaliser runs inside a collection: it reads every tuple
    and list, strikes, and leaves another such cycle behind."""

    def __init__(self):
        self.me = self

    def __del__(self):
        if S.kit != "collector" or S.scans >= SCANS:
            return
        S.scans += 1
        for o in gc.get_objects():
            if type(o) is tuple or type(o) is list:
                for x in o:
                    type(x)
        strike("collector")
        Reaper()


def attribute_filter(obj, name, is_setting):
    strike("handlers")
    return name


def overflow_handler(n):
    strike("handlers")
    return float(n)


KITS = {
    "codec": {"encoding": CODEC, "overflow_handler": float},
    "hash": {"overflow_handler": float},
    "getattr": {"overflow_handler": float},
    "handlers": {"attribute_filter": attribute_filter, "overflow_handler": overflow_handler},
    "collector": {"overflow_handler": float},
}


# ---------------------------------------------------------------- attacks

# Walks the Lua stack from the caller's frame down; every table found in a
# local (the C temporaries of the module's own frames among them) grows new
# hash keys, which rehashes it, and loses its first item.
GETLOCAL = r"""
local seen = {}
for level = 2, 40 do
  if not debug.getinfo(level, 'l') then break end
  for i = 1, 20 do
    local ok, name, value = pcall(debug.getlocal, level, i)
    if not ok or not name then break end
    if type(value) == 'table' and not seen[value] then
      seen[value] = true
      for k = 1, 9 do rawset(value, 'reentered' .. k, k) end
      rawset(value, 1, nil)
    end
  end
end
"""


# Puts 42 in every slot of every C frame on Lua's stack: whatever the
# module's own frames keep there (the table being read, the coroutine being
# resumed, a userdata being filled, a string being decoded) is gone.  A
# coroutine found there also loses its registry references.  The collector
# then frees what nothing else holds, and new strings and coroutines take
# the memory.  The operation runs inside a callback (see attempt), so that
# its slots belong to a frame the debug library can reach.
SETLOCAL = r"""
local reg = debug.getregistry()
local main = _VERSION ~= 'Lua 5.1' and reg[1] or nil
for level = 2, 40 do
  local info = debug.getinfo(level, 'S')
  if not info then break end
  if info.what == 'C' then
    for i = 1, 40 do
      local name, value = debug.getlocal(level, i)
      if not name then break end
      if type(value) == 'thread' and value ~= main then
        for k, v in pairs(reg) do if rawequal(v, value) then reg[k] = nil end end
      end
      debug.setlocal(level, i, 42)
    end
  end
end
collectgarbage() collectgarbage()
local fresh = {}
for i = 1, 200 do fresh[i] = {('x'):rep(i), coroutine.create(function() end)} end
"""


def finish_coroutines(rt):
    for co in list(S.coroutines):
        for _ in range(6):
            try:
                co.send("stop")
            except (StopIteration, lua.LuaError):
                break


def change_tables(rt):
    rt.execute(GETLOCAL)


def rewrite_slots(rt):
    rt.execute(SETLOCAL)


def lower_limit(rt):
    rt.set_max_memory(1, total=True)


def drop_proxies(rt):
    del S.dropped[:]
    S.coroutines = S.coroutines[:1]


# Attacks that reach only what the frames of a callback keep.
NESTED = {"setlocal"}

ATTACKS = {
    "coroutines": finish_coroutines,
    "getlocal": change_tables,
    "setlocal": rewrite_slots,
    "limit": lower_limit,
    "drop": drop_proxies,
}


# ---------------------------------------------------------------- operations

OPS = {}


def op(fn):
    OPS[fn.__name__[len("op_"):]] = fn
    return fn


# More new tables than the module keeps freed proxies for: converting them
# allocates, and so runs the collector, while the result is being built.
TABLES = ", ".join(["{}"] * 24)


def coroutine_body(rt):
    return rt.eval("function(...) local got = {...}"
                   " while got[1] ~= 'stop' do got = {coroutine.yield(" + TABLES + ")} end"
                   " return 'ended' end")


def keep(*proxies):
    S.dropped.extend(proxies)
    return proxies[0]


@op
def op_eval(rt, obj, key):
    return rt.eval("function(...) return ... end")(obj, key, "text", {}, 2 ** 70)


@op
def op_execute(rt, obj, key):
    return rt.execute("local a, b = ... return {a, b}, " + TABLES + ", 'x'", obj, key)


@op
def op_compile(rt, obj, key):
    return rt.compile("local t = {...} return t, #t, " + TABLES)(obj, key, "s")


@op
def op_require(rt, obj, key):
    return rt.require("string").rep("ab", 3)


@op
def op_globals(rt, obj, key):
    g = keep(rt.globals())
    g[key] = obj
    g.text = "text"
    return g[key], g.text, g["string"]


@op
def op_table(rt, obj, key):
    return rt.table(1, "two", obj, **{key: obj, "spare": 2})


@op
def op_table_from(rt, obj, key):
    Key.home = {key: [obj, "a"], "spare": 1, Key("other"): {"x": obj}}
    return (rt.table_from([obj, "s", 2 ** 70, {}, [1, 2]], Key.home),
            rt.table_from(Key.home, [[obj], (key,)], recursive=True))


@op
def op_call_results(rt, obj, key):
    f = keep(rt.eval("function(...) return " + TABLES + ", ... end"))
    return f(obj, key, "text", 2 ** 70)


@op
def op_table_items(rt, obj, key):
    t = keep(rt.eval("{1, 2, 3, x = {}, y = 'why'}"))
    t[key] = obj
    t["spare"] = "text"
    got = t[key], t["y"], t[1], len(t)
    del t["spare"]
    return got, list(t.keys()), list(t.values()), list(t.items())


@op
def op_table_attributes(rt, obj, key):
    t = keep(rt.eval("{x = 1}"))
    t.text = obj
    got = t.text, t.x
    del t.text
    return got, str(t), repr(t), bool(t), lua.lua_type(t)


@op
def op_coroutine_send(rt, obj, key):
    co = coroutine_body(rt).coroutine(obj, key)
    S.coroutines.append(co)
    got = [next(co)]
    for value in (obj, (key, "text"), 2 ** 70, "text"):
        try:
            got.append(co.send(value))
        except StopIteration:
            break
    return got, bool(co)


@op
def op_coroutine_function(rt, obj, key):
    made = rt.eval("coroutine.create(function(...) coroutine.yield(...) return {}, {} end)")
    co = made(obj, key)
    S.coroutines.append(co)
    return next(co), list(co)


@op
def op_unpacks_lua_table(rt, obj, key):
    t = keep(rt.eval("function(o, k) return {o, " + TABLES + ", [k] = o, name = 'n'} end")(obj, key))
    return lua.unpacks_lua_table(lambda *a, **kw: (a, kw))(t)


@op
def op_callback(rt, obj, key):
    f = rt.eval("function(cb, o, k) return cb(" + TABLES + ", o, k, 'text') end")
    return f(lambda *a: a, obj, key)


@op
def op_python_args(rt, obj, key):
    f = rt.eval("function(cb, o, k) return cb(1, python.args{o, " + TABLES + ", [k] = o, text = 's'}) end")
    return f(lambda *a, **kw: (a, sorted(kw)), obj, key)


@op
def op_python_access(rt, obj, key):
    Key.home = {key: obj, "spare": 1}
    f = rt.eval("function(o, d, k) o.extra = {}; local v = o.dynamic"
                " return o.name, v, python.as_itemgetter(d)[k], python.as_attrgetter(d).items, tostring(o), o.extra end")
    return f(obj, Key.home, key)


@op
def op_python_iteration(rt, obj, key):
    Key.home = {key: obj, "spare": 1}
    f = rt.eval("function(seq, d) local r = {}"
                " for i, v in python.enumerate(seq) do r[#r + 1] = v end"
                " for v in python.iter(seq) do r[#r + 1] = v end"
                " for a, b in python.iterex(python.as_attrgetter(d).items()) do r[#r + 1] = a end"
                " return r end")
    return list(f([obj, key, "text", {}, (1, 2)], Key.home).values())


@op
def op_python_call_with_keywords(rt, obj, key):
    Key.home = {key: obj, "spare": 1}
    record = lua._unpickle_PyArguments(lua._PyArguments, (obj,), Key.home)
    return rt.eval("function(f, a) return f(a, {}) end")(lambda *a, **kw: (a, sorted(kw)), record)


@op
def op_overflow(rt, obj, key):
    rt.set_overflow_handler(overflow_handler)
    return rt.eval("function(...) return ... end")(2 ** 80, [2 ** 90])


@op
def op_memory(rt, obj, key):
    used = rt.get_memory_used()
    if used is not None:
        rt.set_max_memory(used + 100000)
        rt.get_max_memory()
    rt.gccollect()
    return rt.eval("{...}", obj, key)


# ---------------------------------------------------------------- driver

def progress(op_name, pair, phase):
    sys.stderr.write("op=%s hook=%s step=0 phase=%s\n" % (op_name, pair, phase))
    sys.stderr.flush()


def attempt(op_name, kit, attack):
    pair = "%s+%s" % (kit, attack)
    record = {"op": op_name, "hook": pair, "events": 0, "problems": [], "outcome": "ok"}
    progress(op_name, pair, "setup")
    limits = {"max_memory": 0} if MODULE in COUNTING_ALLOCATOR else {}
    rt = lua.LuaRuntime(**limits, **KITS[kit])
    S.rt, S.kit, S.attack = rt, kit, attack
    S.events = S.strikes = S.scans = 0
    S.coroutines, S.dropped = [], []
    Key.home = None
    obj, key = Hostile(), Key("key")
    progress(op_name, pair, "attempt")
    faulthandler.dump_traceback_later(HANG_SECONDS, exit=True)
    if kit == "collector":
        Reaper()
        gc.set_threshold(1)
    try:
        if attack in NESTED:
            result = rt.eval("function(op, ...) return op(...) end")(OPS[op_name], rt, obj, key)
        else:
            result = OPS[op_name](rt, obj, key)
        del result
    except Exception as e:
        record["outcome"] = "raised " + type(e).__name__
    except BaseException as e:
        record["problems"].append("not an ordinary exception: %s" % sweep.describe(e))
    finally:
        gc.set_threshold(700, 10, 10)
        S.kit = None
    record["events"] = S.events
    progress(op_name, pair, "after")
    try:
        if MODULE in COUNTING_ALLOCATOR:
            rt.set_max_memory(0)
        if rt.eval("1 + 1") != 2:
            record["problems"].append("the runtime no longer adds")
        problem = sweep.free_thread_can_use(rt)
        if problem:
            record["problems"].append(problem)
    except BaseException as e:
        record["problems"].append("the runtime is broken afterwards: %s\n%s"
                                  % (sweep.describe(e), traceback.format_exc()))
    S.rt = None
    S.coroutines, S.dropped = [], []
    del rt
    gc.collect()
    faulthandler.cancel_dump_traceback_later()
    sys.stdout.write(json.dumps(record) + "\n")
    sys.stdout.flush()


def attacks_of(module):
    return [a for a in ATTACKS if a != "limit" or module in COUNTING_ALLOCATOR]


def main():
    for op_name in OPS:
        for kit in KITS:
            for attack in attacks_of(MODULE):
                if "%s/%s+%s" % (op_name, kit, attack) in SKIP:
                    continue
                attempt(op_name, kit, attack)
    sys.stdout.write("DONE\n")


if __name__ == "__main__":
    main()
