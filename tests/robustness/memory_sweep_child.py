# Run in a fresh interpreter by test_memory_sweep.py:
#     python memory_sweep_child.py MODULE ['["operation", ...]' to leave out]
#
# Every operation runs on a fresh runtime whose limit sits `step` bytes above
# what the runtime uses right before the attempt; `step` grows until the
# operation succeeds.  A refused allocation may only surface as MemoryError
# (LuaMemoryError is one); afterwards, with the limit lifted, the runtime must
# still work, hold its data and be free for another thread.
#
# stdout: one JSON record per operation.  stderr: "op=<name> step=<n> rep=<r>"
# before every attempt, so the last such line names the attempt that took a
# crash.
import faulthandler
import gc
import importlib
import json
import os
import sys
import threading
import traceback

# python memory_sweep_child.py MODULE [OPERATIONS_TO_SKIP_AS_JSON]
MODULE = sys.argv[1]
SKIP = set(json.loads(sys.argv[2])) if len(sys.argv) > 2 else set()
lua = importlib.import_module("ketro." + MODULE)

# A sweep of one operation takes a few seconds at most; one that takes longer
# is stuck (a lock that is never released), and the watchdog ends the process
# with the stacks of all threads on stderr.
HANG_SECONDS = 20
faulthandler.enable()

# Every byte up to 4 KiB, so that each allocation of an operation gets its
# turn to be refused, then coarser up to 20000 bytes.
STEPS = list(range(1, 4097)) + list(range(4112, 20001, 16))
MEMORY_ONLY = (MemoryError,)  # lua.LuaMemoryError is a MemoryError subclass

# Where a failure shows depends on addresses (pointer hashes, the registry's
# free slots), so each sweep is repeated on fresh runtimes.
REPS = 3
CURRENT_REP = [0]

KEEP_ITEMS = [(1, "one"), (2, "two"), ("name", "keep"), ("n", 42)]
LONG_KEY = "a key long enough to be a long Lua string, never interned " * 2


def progress(op, step, rep=0):
    sys.stderr.write("op=%s step=%s rep=%s\n" % (op, step, rep))
    sys.stderr.flush()


def report(**record):
    sys.stdout.write(json.dumps(record) + "\n")
    sys.stdout.flush()


def lua_items(table):
    """Sorted (key, value) pairs of a table proxy, nested tables as lists."""
    out = []
    for k, v in table.items():
        if lua.lua_type(v) == "table":
            v = ("table", lua_items(v))
        out.append((k, v))
    return sorted(out, key=repr)


def plain(items):
    return sorted(items, key=repr)


def describe(e):
    text = "%s: %s" % (type(e).__qualname__, e)
    cause = e.__cause__ or e.__context__
    if cause is not None:
        text += " (from %s: %s)" % (type(cause).__qualname__, cause)
    return text


def free_thread_can_use(rt, timeout=10.0):
    """True when another thread can take the runtime lock and run code."""
    box = []

    def work():
        try:
            box.append(rt.eval("2 + 3"))
        except BaseException as e:  # reported by the caller
            box.append(e)

    t = threading.Thread(target=work, daemon=True)
    t.start()
    t.join(timeout)
    if t.is_alive():
        return "thread still waiting for the runtime after %ss" % timeout
    if box != [5]:
        return "other thread got %r" % (box,)
    return None


class Op:
    """One operation of the sweep.

    prepare(rt) -> ctx runs once without a limit; fresh(rt, ctx) -> data runs
    without a limit before every attempt; attempt(rt, ctx, data) -> result
    runs under the limit; check(rt, ctx, result) validates the success."""

    def __init__(self, name, attempt, check, prepare=None, fresh=None,
                 runtime_kwargs=None, allowed=MEMORY_ONLY, reps=REPS,
                 steps=None, headroom=None, stop_on_success=True):
        self.name = name
        self.reps = reps
        self.steps = steps or STEPS
        self.headroom = headroom or (lambda step: step)
        self.stop_on_success = stop_on_success
        self.attempt = attempt
        self.check = check
        self.prepare = prepare or (lambda rt: {})
        self.fresh = fresh or (lambda rt, ctx: None)
        self.runtime_kwargs = runtime_kwargs or {}
        self.allowed = allowed


OPS = []


def op(name, **kw):
    def deco(cls):
        OPS.append(Op(name,
                      attempt=cls.attempt,
                      check=cls.check,
                      prepare=getattr(cls, "prepare", None),
                      fresh=getattr(cls, "fresh", None),
                      **kw))
        return cls
    return deco


# ---------------------------------------------------------------- loading

@op("eval")
class _:
    def attempt(rt, ctx, data):
        return rt.eval("{'a', 'b', n = 3, s = string.rep('xy', 20)}")

    def check(rt, ctx, r):
        assert lua_items(r) == plain([(1, "a"), (2, "b"), ("n", 3), ("s", "xy" * 20)]), lua_items(r)


@op("execute")
class _:
    def attempt(rt, ctx, data):
        return rt.execute(
            "local t = {} for i = 1, 20 do t[i] = 'v' .. i end\n"
            "made = t\n"
            "return t, #t")

    def check(rt, ctx, r):
        t, n = r
        assert n == 20
        assert list(t.values()) == ["v%d" % i for i in range(1, 21)]
        assert rt.eval("rawequal(made, ...)", t)


@op("compile")
class _:
    def attempt(rt, ctx, data):
        return rt.compile("local a, b = ... return a .. b, {a, b}")

    def check(rt, ctx, f):
        s, t = f("left", "right")
        assert s == "leftright"
        assert list(t.values()) == ["left", "right"]


@op("require")
class _:
    def attempt(rt, ctx, data):
        return rt.require("string")

    def check(rt, ctx, m):
        assert rt.eval("rawequal(string, ...)", m)
        assert m.rep("ab", 3) == "ababab"


# ---------------------------------------------------------------- proxies

@op("proxy_call")
class _:
    def prepare(rt):
        return {"f": rt.eval("function(a, b) return a .. b, {a, b} end")}

    def attempt(rt, ctx, data):
        return ctx["f"]("left-" * 10, "right")

    def check(rt, ctx, r):
        s, t = r
        assert s == "left-" * 10 + "right"
        assert list(t.values()) == ["left-" * 10, "right"]


def _table_ctx(rt):
    t = rt.eval("{k = 'v', [1] = {2}, [2] = 'two', [3] = 3}")
    t[LONG_KEY] = "long"
    expected = plain([("k", "v"), (1, ("table", [(1, 2)])), (2, "two"),
                      (3, 3), (LONG_KEY, "long")])
    return {"t": t, "expected": expected}


@op("item_read")
class _:
    prepare = _table_ctx

    def attempt(rt, ctx, data):
        t = ctx["t"]
        return t[LONG_KEY], t[1], t["k"]

    def check(rt, ctx, r):
        assert r[0] == "long" and r[2] == "v"
        assert lua_items(r[1]) == [(1, 2)]
        assert lua_items(ctx["t"]) == ctx["expected"]


@op("attribute_read")
class _:
    prepare = _table_ctx

    def attempt(rt, ctx, data):
        return ctx["t"].k

    def check(rt, ctx, r):
        assert r == "v"
        assert lua_items(ctx["t"]) == ctx["expected"]


@op("item_write_existing")
class _:
    prepare = _table_ctx

    def attempt(rt, ctx, data):
        ctx["t"]["k"] = "a new value " * 4

    def check(rt, ctx, r):
        exp = [kv for kv in ctx["expected"] if kv[0] != "k"]
        exp.append(("k", "a new value " * 4))
        assert lua_items(ctx["t"]) == plain(exp), lua_items(ctx["t"])


@op("item_write_growing")
class _:
    # Four hash entries fill the hash part; a fifth key makes Lua rehash.
    def prepare(rt):
        return {"t": rt.eval("{a = 1, b = 2, c = 3, d = 4}")}

    def attempt(rt, ctx, data):
        ctx["t"]["a fresh key for growth"] = "a str value " * 3

    def check(rt, ctx, r):
        assert lua_items(ctx["t"]) == plain([
            ("a", 1), ("b", 2), ("c", 3), ("d", 4),
            ("a fresh key for growth", "a str value " * 3)]), lua_items(ctx["t"])


@op("item_write_array_growth")
class _:
    def prepare(rt):
        return {"t": rt.eval("{1, 2, 3, 4}")}

    def attempt(rt, ctx, data):
        ctx["t"][5] = rt.table  # a wrapped Python object as value

    def check(rt, ctx, r):
        t = ctx["t"]
        assert [t[i] for i in range(1, 5)] == [1, 2, 3, 4]
        assert t[5] == rt.table
        assert len(t) == 5


@op("item_delete")
class _:
    prepare = _table_ctx

    def attempt(rt, ctx, data):
        del ctx["t"][LONG_KEY]

    def check(rt, ctx, r):
        exp = [kv for kv in ctx["expected"] if kv[0] != LONG_KEY]
        assert lua_items(ctx["t"]) == exp


@op("len")
class _:
    prepare = _table_ctx

    def attempt(rt, ctx, data):
        return len(ctx["t"])

    def check(rt, ctx, r):
        assert r == 3
        assert lua_items(ctx["t"]) == ctx["expected"]


@op("str")
class _:
    def prepare(rt):
        return {"t": rt.eval("{1, 2}")}

    def attempt(rt, ctx, data):
        return str(ctx["t"])

    def check(rt, ctx, r):
        assert r.startswith("<Lua table at 0x"), r
        assert list(ctx["t"].values()) == [1, 2]


@op("str_tostring_metamethod")
class _:
    def prepare(rt):
        return {"t": rt.eval(
            "setmetatable({}, {__tostring = function(t) return 'made ' .. string.rep('z', 30) end})")}

    def attempt(rt, ctx, data):
        return str(ctx["t"])

    def check(rt, ctx, r):
        assert r == "made " + "z" * 30, r


def registry_padding(rt):
    """Proxies held for the length of a sweep, a different number in each
    repetition, so that the registry is filled to a different level when an
    operation starts taking references of its own."""
    return [rt.eval("{}") for _ in range(CURRENT_REP[0] * 3)]


# Iteration takes a registry reference per table value (and one for the
# current key), so a few sizes make the registry grow at different points.
def _iteration_op(n):
    def prepare(rt):
        return {"pad": registry_padding(rt), "t": rt.eval(
            "(function(n) local t = {a = {'a'}, b = {'b'}}"
            " for i = 1, n do t[i] = {i} end return t end)(...)", n)}

    def attempt(rt, ctx, data):
        return list(ctx["t"].items())

    def check(rt, ctx, r):
        got = sorted(((k, list(v.values())) for k, v in r), key=repr)
        exp = [("a", ["a"]), ("b", ["b"])] + [(i, [i]) for i in range(1, n + 1)]
        assert got == sorted(exp, key=repr), got[:5]

    OPS.append(Op("iterate_items_%d" % n, attempt, check, prepare=prepare, reps=12))


for _n in (20, 50, 300):
    _iteration_op(_n)


@op("iterate_keys_values")
class _:
    def prepare(rt):
        return {"t": rt.eval("{x = {1}, y = 'a string value', [{}] = 2, 'first'}")}

    def attempt(rt, ctx, data):
        t = ctx["t"]
        return list(t.keys()), list(t.values())

    def check(rt, ctx, r):
        keys, values = r
        assert len(keys) == len(values) == 4
        assert {k for k in keys if not lua.lua_type(k)} == {"x", "y", 1}
        assert "a string value" in values and "first" in values and 2 in values


# Spelled out rather than unpack(): unpack() reports a stack it cannot grow
# as an ordinary error ("too many results to unpack").
def _spelled(n):
    return ", ".join("r[%d]" % i for i in range(1, n + 1))


@op("many_results")
class _:
    # A hundred table results: a hundred proxies, so the registry grows.
    def prepare(rt):
        return {"pad": registry_padding(rt), "f": rt.eval(
            "function() local r = {} for i = 1, 100 do r[i] = {i} end"
            " return %s end" % _spelled(100))}

    def attempt(rt, ctx, data):
        return ctx["f"]()

    def check(rt, ctx, r):
        assert [list(t.values()) for t in r] == [[i] for i in range(1, 101)]


@op("callback_many_table_args")
class _:
    def prepare(rt):
        return {"pad": registry_padding(rt), "f": rt.eval(
            "function(cb) local r = {} for i = 1, 60 do r[i] = {i} end"
            " return cb(%s) end" % _spelled(60))}

    def attempt(rt, ctx, data):
        return ctx["f"](lambda *ts: sum(t[1] for t in ts))

    def check(rt, ctx, r):
        assert r == sum(range(1, 61))


@op("coroutine_create")
class _:
    def prepare(rt):
        return {"f": rt.eval("function(n) coroutine.yield({n}, 'got ' .. n) end")}

    def attempt(rt, ctx, data):
        return ctx["f"].coroutine(7)

    def check(rt, ctx, co):
        t, s = next(co)
        assert list(t.values()) == [7] and s == "got 7"


@op("coroutine_resume")
class _:
    def prepare(rt):
        return {"f": rt.eval(
            "function(n) while true do n = n + 1; coroutine.yield({n}, 'v' .. n) end end")}

    def fresh(rt, ctx):
        # A coroutine that failed is dead, so every attempt resumes a new one.
        return ctx["f"].coroutine(10)

    def attempt(rt, ctx, co):
        first = next(co)
        return co, first

    def check(rt, ctx, r):
        co, (t, s) = r
        assert list(t.values()) == [11] and s == "v11"
        t2, s2 = next(co)
        assert list(t2.values()) == [12] and s2 == "v12"


def registry_size(rt):
    """Registry slots in use under integer keys.  A released slot holds the
    number of the next free one, so only slots holding something else count."""
    return rt.eval("(function() local n = 0"
                   " for k, v in pairs(debug.getregistry()) do"
                   " if type(k) == 'number' and type(v) ~= 'number' then n = n + 1 end end"
                   " return n end)()")


@op("proxy_release", steps=range(1, 401), headroom=lambda step: 1,
    stop_on_success=False)
class _:
    # Proxies dropped while the state cannot grow at all.  Every step keeps
    # one more proxy alive, so the drops meet the registry at every fill level.
    def prepare(rt):
        rt.gccollect()
        return {"held": [], "start": registry_size(rt)}

    def fresh(rt, ctx):
        ctx["held"].append(rt.eval("{...}", len(ctx["held"])))
        return [rt.eval("{}") for _ in range(ctx["step"] % 7 + 1)]

    def attempt(rt, ctx, victims):
        victims.clear()

    def check(rt, ctx, r):
        held = ctx["held"]
        assert [t[1] for t in held] == list(range(len(held)))
        rt.gccollect()
        grown = registry_size(rt) - ctx["start"]
        assert grown == len(held), "registry grew by %d for %d live proxies" % (grown, len(held))


# ---------------------------------------------------------------- tables from Python

@op("globals")
class _:
    def attempt(rt, ctx, data):
        return rt.globals()

    def check(rt, ctx, g):
        assert lua_items(g["keep"]) == plain(KEEP_ITEMS)


@op("table")
class _:
    def attempt(rt, ctx, data):
        return rt.table(1, 2, "three", x=3, name="a name " * 4)

    def check(rt, ctx, t):
        assert lua_items(t) == plain([(1, 1), (2, 2), (3, "three"), ("x", 3), ("name", "a name " * 4)])


@op("table_from")
class _:
    def attempt(rt, ctx, data):
        return rt.table_from([1, "two", 3.5], {"k": "v" * 50})

    def check(rt, ctx, t):
        assert lua_items(t) == plain([(1, 1), (2, "two"), (3, 3.5), ("k", "v" * 50)])


NESTED = {"a": [1, 2, {"b": "c"}], "d": {"e": [3, "f" * 45]}}


@op("table_from_recursive")
class _:
    def attempt(rt, ctx, data):
        return rt.table_from(NESTED, recursive=True)

    def check(rt, ctx, t):
        assert lua_items(t) == plain([
            ("a", ("table", plain([(1, 1), (2, 2), (3, ("table", [("b", "c")]))]))),
            ("d", ("table", [("e", ("table", [(1, 3), (2, "f" * 45)]))])),
        ]), lua_items(t)


# ---------------------------------------------------------------- Python objects in Lua

def _callback(s, t):
    return s.upper() + "!" * 20, t, {"k": "v"}


@op("python_callback", runtime_kwargs={"unpack_returned_tuples": True})
class _:
    def prepare(rt):
        return {"f": rt.eval(
            "function(cb, s) local r, t, d = cb(s, {1, 2}) return r .. '?', t, d end")}

    def attempt(rt, ctx, data):
        return ctx["f"](_callback, "abc")

    def check(rt, ctx, r):
        s, t, d = r
        assert s == "ABC" + "!" * 20 + "?"
        assert list(t.values()) == [1, 2]
        assert d == {"k": "v"}


@op("python_callback_makes_table")
class _:
    def prepare(rt):
        def cb(s):
            return rt.table_from([s, s * 2])
        return {"f": rt.eval("function(cb) local t = cb('ab') return t[2] .. '!' end"),
                "cb": cb}

    def attempt(rt, ctx, data):
        return ctx["f"](ctx["cb"])

    def check(rt, ctx, r):
        assert r == "abab!"


class Thing:
    def __init__(self):
        self.name = "a python attribute"
        self.items = [1, 2]


@op("lua_reads_python")
class _:
    def prepare(rt):
        return {"f": rt.eval(
            "function(o, d) return o.name .. '!', d['key'] .. '?', o.items end"),
            "o": Thing(), "d": {"key": "an item"}}

    def attempt(rt, ctx, data):
        return ctx["f"](ctx["o"], ctx["d"])

    def check(rt, ctx, r):
        assert r[0] == "a python attribute!" and r[1] == "an item?"
        assert r[2] is ctx["o"].items


@op("lua_writes_python")
class _:
    def prepare(rt):
        return {"f": rt.eval(
            "function(o, d) o.name = 'x' .. string.rep('y', 30); d['key'] = {1, 2} end"),
            "o": Thing(), "d": {}}

    def attempt(rt, ctx, data):
        return ctx["f"](ctx["o"], ctx["d"])

    def check(rt, ctx, r):
        assert ctx["o"].name == "x" + "y" * 30
        assert list(ctx["d"]["key"].values()) == [1, 2]


@op("python_iter")
class _:
    def prepare(rt):
        return {"f": rt.eval(
            "function(o) local r = {} for x in python.iter(o) do r[#r + 1] = x end return r end")}

    def attempt(rt, ctx, data):
        return ctx["f"](["a", "b" * 41, None, 3])

    def check(rt, ctx, r):
        vals = list(r.values())
        assert vals[:2] == ["a", "b" * 41] and vals[3] == 3, vals
        assert len(vals) == 4


@op("python_enumerate")
class _:
    def prepare(rt):
        return {"f": rt.eval(
            "function(o) local r = {} for i, x in python.enumerate(o, 1) do r[#r + 1] = i .. '=' .. x end return r end")}

    def attempt(rt, ctx, data):
        return ctx["f"](("a", "b", "c" * 45))

    def check(rt, ctx, r):
        assert list(r.values()) == ["1=a", "2=b", "3=" + "c" * 45]


def _kw(*a, **k):
    return repr((a, sorted(k.items())))


@op("python_args")
class _:
    def prepare(rt):
        return {"f": rt.eval("function(g) return g(python.args{'a', {}, c = 'd', e = 'f'}) end")}

    def attempt(rt, ctx, data):
        return ctx["f"](_kw)

    def check(rt, ctx, r):
        assert r.startswith("(('a', <Lua table at 0x") and r.endswith("[('c', 'd'), ('e', 'f')])"), r


# A failing handler, a refused allocation inside it included, ends in the
# OverflowError of the conversion by design.
@op("overflow_handler", allowed=MEMORY_ONLY + (OverflowError,))
class _:
    def prepare(rt):
        rt.set_overflow_handler(lambda v: "big:" + str(v))
        return {"f": rt.eval("function(x) return x, type(x) end")}

    def attempt(rt, ctx, data):
        return ctx["f"](2 ** 70)

    def check(rt, ctx, r):
        assert r == ("big:%d" % 2 ** 70, "string"), r


@op("overflow_handler_lua", allowed=MEMORY_ONLY + (OverflowError,))
class _:
    def prepare(rt):
        rt.execute("python.set_overflow_handler(function(v) return {tostring(v)} end)")
        return {"f": rt.eval("function(x) return x[1] end")}

    def attempt(rt, ctx, data):
        return ctx["f"](2 ** 70)

    def check(rt, ctx, r):
        assert r == str(2 ** 70), r


# ---------------------------------------------------------------- driver

def set_keep(rt):
    rt.execute("keep = {'one', 'two', name = 'keep', n = 42}")
    return rt.eval("keep")


def after_checks(rt, keep_proxy):
    """With the limit lifted: the runtime works, its data is intact and the
    runtime lock is free."""
    rt.set_max_memory(0)
    rt.gccollect()
    assert rt.eval("1+1") == 2
    assert lua_items(keep_proxy) == plain(KEEP_ITEMS), lua_items(keep_proxy)
    assert rt.eval("rawequal(keep, ...)", keep_proxy)
    assert rt.execute("local s = string.rep('q', 1000) return #s") == 1000
    msg = free_thread_can_use(rt)
    assert msg is None, msg


def sweep_once(o, rep):
    """One sweep of an operation on a fresh runtime; returns its tally."""
    faulthandler.dump_traceback_later(HANG_SECONDS, exit=True)
    CURRENT_REP[0] = rep
    rt = lua.LuaRuntime(max_memory=0, **o.runtime_kwargs)
    keep_proxy = set_keep(rt)
    ctx = o.prepare(rt)
    tally = {"tried": 0, "refused": 0, "success": None, "wrong": [], "broken": ""}
    result = None
    for step in o.steps:
        ctx["step"] = step
        data = o.fresh(rt, ctx)
        rt.set_max_memory(0)
        rt.gccollect()
        rt.set_max_memory(rt.get_memory_used(total=True) + o.headroom(step), total=True)
        progress(o.name, step, rep)
        tally["tried"] += 1
        try:
            result = o.attempt(rt, ctx, data)
        except o.allowed:
            tally["refused"] += 1
            continue
        except BaseException as e:
            # Keep sweeping: later steps may still crash or corrupt.
            tally["wrong"].append((step, describe(e)))
            continue
        finally:
            rt.set_max_memory(0)
        if tally["success"] is None:
            tally["success"] = step
        if o.stop_on_success:
            break
    data = None
    try:
        if tally["success"] is not None:
            o.check(rt, ctx, result)
        after_checks(rt, keep_proxy)
    except BaseException:
        tally["broken"] = traceback.format_exc(limit=4)
    return tally


def run_op(o):
    tallies = []
    for rep in range(o.reps):
        tally = sweep_once(o, rep)
        tallies.append(tally)
        gc.collect()
        if "thread still waiting" in tally["broken"]:
            break
    summarise(o.name, tallies)


def summarise(name, tallies):
    wrong = [w for t in tallies for w in t["wrong"]]
    broken = [t["broken"] for t in tallies if t["broken"]]
    successes = sorted(set(t["success"] for t in tallies if t["success"] is not None))
    if broken:
        outcome = "broken-after"
    elif any(t["success"] is None for t in tallies):
        outcome = "cap"
    else:
        outcome = "ok"
    detail = ""
    if wrong:
        outcome = "wrong-exception" if outcome == "ok" else outcome + "+wrong-exception"
        kinds = sorted(set(d for _, d in wrong))
        detail = ("%d attempt(s) raised other exceptions, first at step %d; kinds: %s\n"
                  % (len(wrong), wrong[0][0], " | ".join(kinds)))
    if broken:
        detail += broken[0]
    report(op=name, reps=len(tallies), steps=sum(t["tried"] for t in tallies),
           refused=sum(t["refused"] for t in tallies), success_steps=successes,
           outcome=outcome, detail=detail)
    if any("thread still waiting" in b for b in broken):
        # The runtime lock is stuck; leave without waiting on it.
        os._exit(3)


def run_construct():
    """LuaRuntime(max_memory=N) for small N: the set-up itself is never
    limited, so construction must succeed; the first code run may fail."""
    name = "construct"
    faulthandler.dump_traceback_later(HANG_SECONDS, exit=True)
    tally = {"tried": 0, "refused": 0, "success": None, "wrong": [], "broken": ""}
    for step in STEPS:
        progress(name, step)
        tally["tried"] += 1
        try:
            r = lua.LuaRuntime(max_memory=step)
        except BaseException as e:
            tally["wrong"].append((step, "LuaRuntime(max_memory=%d): %s" % (step, describe(e))))
            continue
        try:
            assert r.get_max_memory() == step
            t = r.eval("{1, 2, 3}")
        except MemoryError:
            tally["refused"] += 1
            continue
        except BaseException as e:
            tally["wrong"].append((step, describe(e)))
            continue
        tally["success"] = step
        try:
            assert list(t.values()) == [1, 2, 3]
            r.set_max_memory(0)
            after_checks(r, set_keep(r))
        except BaseException:
            tally["broken"] = traceback.format_exc(limit=4)
        break
    summarise(name, [tally])
    faulthandler.cancel_dump_traceback_later()


def main():
    names = [o.name for o in OPS]
    assert len(set(names)) == len(names)
    if "construct" not in SKIP:
        run_construct()
    for o in OPS:
        if o.name in SKIP:
            continue
        run_op(o)
        faulthandler.cancel_dump_traceback_later()
        gc.collect()
    sys.stdout.write("DONE\n")
    sys.stdout.flush()


# hook_sweep_child.py loads this file for its operations, under another name.
if __name__ == "__main__":
    main()
