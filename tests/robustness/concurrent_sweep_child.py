# Run in a fresh interpreter by test_concurrent_sweep.py:
#     python concurrent_sweep_child.py MODULE SEED SECONDS
#
# Every public operation of the runtime and of every proxy class, against a
# runtime that another thread uses.  Each operation either holds the runtime
# lock while it touches the Lua state, or touches no Lua state at all; each
# is declared here as one or the other, and both phases check it.
#
# 1. The probe.  One thread holds the runtime lock (inside a Python callback
#    of a Lua call) while every operation starts at once on threads of its
#    own.  An operation that touches no Lua state must finish meanwhile; any
#    other must wait until the holder lets go.  One that finishes anyway has
#    touched the Lua state without the lock.
# 2. The sweep.  The mutator keeps the Lua state moving: it resumes a
#    coroutine that recurses deep, collects and yields (its stack and call
#    records grow and are freed again), calls Lua functions whose Python
#    callbacks use the runtime again and give up the interpreter lock
#    meanwhile, and runs full collections.  The sweeper meanwhile calls every
#    operation in bursts, in a seeded order, and checks every result.  An
#    operation that touched the state without the lock would meet it in
#    mid-change: a crash, a sanitizer report or a wrong result.
#
# Every attribute that the classes define must be claimed by an operation
# here (or be named in NOT_SWEPT with the reason): a new method cannot slip
# past the sweep.
#
# stdout: "UNCOVERED <class>.<name>" for a name no operation claims, "ERROR
# ..." for a wrong result or a declaration that the probe contradicts,
# "COUNTS {...}", then "DONE".
import faulthandler
import importlib
import pickle
import random
import sys
import threading
import time
import traceback

MODULE = sys.argv[1]
SEED = int(sys.argv[2])
SECONDS = float(sys.argv[3])
lua = importlib.import_module("ketro." + MODULE)

# A thread stuck on the runtime lock ends the process with every stack.
faulthandler.dump_traceback_later(SECONDS + 120, exit=True)
# Frequent switches between the threads' Python code.
sys.setswitchinterval(1e-4)

rng = random.Random(SEED)
BURST = 0.02  # seconds of calls to one operation at a time in the sweep
counting = MODULE != "luajit20"  # LuaJIT 2.0 takes no allocator of ours
rt = lua.LuaRuntime(max_memory=0) if counting else lua.LuaRuntime()
errors = []

# ---------------------------------------------------------------- shared values

rt.execute("""
    -- Grows its stack and call records 3000 deep, then collects (which
    -- shrinks them again) and yields.
    function deep_body()
        local function down(n) if n == 0 then return 0 end return 1 + down(n - 1) end
        while true do
            down(3000)
            collectgarbage()
            coroutine.yield(1)
        end
    end
    -- A Python callback inside a coroutine: the runtime's current state is
    -- the coroutine while the callback runs.
    function calling_body(cb)
        while true do
            local t = {}
            for i = 1, 100 do t[i] = tostring(i) .. '.' end
            coroutine.yield(cb(#t))
        end
    end
    function churn(cb)
        local t = {}
        for i = 1, 300 do t[i] = {i, tostring(i)} end
        return cb(#t) + #t
    end
    function two_steps(a)
        local b = coroutine.yield(a)
        coroutine.yield(b * 2)
    end
    written = {1, 2, 3}    -- the operations that write use string keys
    read = {1, 2, 3, k = 'v'}
    own = {1, 2, 3, k = 'v'}    -- the mutator's
    callable = setmetatable({}, {__call = function(self, a) return a + 1 end})
    -- A userdata of its own with every metamethod a proxy uses.
    local u = io.stderr
    debug.setmetatable(u, {
        __call = function(self, a) return a * 2 end,
        __index = function(self, k) return tostring(k) .. '!' end,
        __tostring = function() return 'a userdata' end,
    })
    udata = u
""")
G = rt.globals()
W, R, OWN = G.written, G.read, G.own
CALLABLE = G.callable
U = G.udata
MAKE = rt.eval("coroutine.create(function(a) coroutine.yield(a) end)")
TWO_STEPS = G.two_steps
deep = G.deep_body.coroutine()
next(deep)


def reenter(n):
    # Gives up the interpreter lock while this thread holds the runtime.
    time.sleep(0)
    return rt.eval("... + 1", n)


calling = G.calling_body.coroutine(reenter)
next(calling)
churn = G.churn
KEYS, VALUES = ["1", "2", "3", "k"], ["1", "2", "3", "v"]


def fail(what):
    raise AssertionError("wrong result: " + what)


def raises(exc, fn, *args):
    try:
        fn(*args)
    except exc:
        return
    raise AssertionError("%r did not raise %s" % (fn, exc.__name__))


# ---------------------------------------------------------------- the operations

class Op:
    def __init__(self, name, waits, body, prepare):
        self.name = name
        self.waits = waits
        self.body = body
        self.prepare = prepare


OPS = []


def op(name, waits=True, prepare=lambda: None):
    """The operation `name` (Class.attribute).  Its body makes that call
    first, on what prepare() returned (made beforehand, as that may need the
    lock), then checks the result.  waits: it touches the Lua state, so it
    must wait for another thread that holds the runtime lock; False: it
    touches no Lua state and must not wait."""
    def deco(fn):
        OPS.append(Op(name, waits, fn, prepare))
        return fn
    return deco


# -- LuaRuntime

@op("LuaRuntime.__new__", waits=False)
def _(_):
    # A runtime of its own: the lock of this one is not involved.
    other = lua.LuaRuntime()
    assert other.eval("1 + 1") == 2


@op("LuaRuntime.eval")
def _(_):
    assert rt.eval("... * 2", 21) == 42


@op("LuaRuntime.execute")
def _(_):
    assert rt.execute("local a, b = ... return b, a", 1, "x") == ("x", 1)


@op("LuaRuntime.compile")
def _(_):
    assert rt.compile("return 7")() == 7


@op("LuaRuntime.require")
def _(_):
    assert rt.require("string").rep("ab", 2) == "abab"


@op("LuaRuntime.globals")
def _(_):
    assert rt.globals()["read"]["k"] == "v"


@op("LuaRuntime.table")
def _(_):
    t = rt.table(1, 2, x=3)
    assert (t[1], t[2], t["x"]) == (1, 2, 3)


@op("LuaRuntime.table_from")
def _(_):
    t = rt.table_from([1, 2], {"k": [3]}, recursive=True)
    assert (t[1], t[2], t["k"][1]) == (1, 2, 3)


@op("LuaRuntime.nogc", waits=False)
def _(_):
    assert type(rt.nogc()).__name__ == "_LuaNoGC"


@op("_LuaNoGC.__new__", waits=False)
def _(_):
    type(rt.nogc())(rt)


@op("_LuaNoGC.__enter__", prepare=lambda: rt.nogc())
def _(guard):
    guard.__enter__()
    guard.__exit__(None, None, None)


@op("_LuaNoGC.__exit__", prepare=lambda: rt.nogc())
def _(guard):
    guard.__exit__(None, None, None)


@op("LuaRuntime.gccollect")
def _(_):
    rt.gccollect()


# The counters of the allocator are read and written as whole words, from
# any thread: no Lua state is involved.
@op("LuaRuntime.get_max_memory", waits=False)
def _(_):
    assert rt.get_max_memory() == (0 if counting else None)


@op("LuaRuntime.get_memory_used", waits=False)
def _(_):
    if counting:
        assert rt.get_memory_used() >= 0 and rt.get_memory_used(total=True) > 0
    else:
        assert rt.get_memory_used() is None


@op("LuaRuntime.set_max_memory", waits=False)
def _(_):
    if counting:
        rt.set_max_memory(0)
    else:
        raises(RuntimeError, rt.set_max_memory, 0)


@op("LuaRuntime.set_overflow_handler")
def _(_):
    rt.set_overflow_handler(float)
    rt.set_overflow_handler(None)


@op("LuaRuntime.lua_version", waits=False)
def _(_):
    assert rt.lua_version == lua.LUA_VERSION


@op("LuaRuntime.lua_implementation")
def _(_):
    assert rt.lua_implementation.startswith(("Lua", "LuaJIT"))


# Pickling is refused without a look at the Lua state.
for _cls, _obj in (("LuaRuntime", lambda: rt), ("_LuaObject", lambda: R),
                   ("_LuaIter", lambda: iter(R)), ("_LuaNoGC", lambda: rt.nogc())):
    @op(_cls + ".__reduce__", waits=False, prepare=_obj)
    def _(o):
        raises(TypeError, o.__reduce__)

    @op(_cls + ".__reduce_ex__", waits=False, prepare=_obj)
    def _(o):
        raises(TypeError, pickle.dumps, o)


# -- every proxy class

for _o in (lambda: U, lambda: W, lambda: churn, lambda: MAKE, lambda: deep):
    _cls = type(_o())

    @op(_cls.__name__ + ".__init__", waits=False, prepare=lambda cls=_cls: cls)
    def _(cls):
        raises(TypeError, cls)

    @op(_cls.__name__ + ".__new__", waits=False, prepare=lambda cls=_cls: cls)
    def _(cls):
        # A record without a runtime touches no Lua state.
        empty = cls.__new__(cls)
        raises(AssertionError, repr, empty)
        raises(AssertionError, lua.lua_type, empty)


@op("_LuaObject.__repr__")
def _(_):
    for o, kind in ((U, "userdata"), (R, "table"), (churn, "function"), (deep, "thread")):
        assert repr(o).startswith("<Lua %s at 0x" % kind), repr(o)


@op("_LuaObject.__str__")
def _(_):
    assert str(U) == "a userdata"
    assert str(R).startswith("<Lua table at 0x")


@op("_LuaObject.__bool__", waits=False)
def _(_):
    assert all(map(bool, (U, R, churn)))


@op("_LuaObject.__call__")
def _(_):
    assert U(21) == 42


@op("_LuaObject.__getattribute__")
def _(_):
    assert U.name == "name!"


@op("_LuaObject.__getattr__")
def _(_):
    assert U.__getattr__("x") == "x!"


@op("_LuaObject.__getitem__")
def _(_):
    assert U["key"] == "key!" and U[3] == "3!"


@op("_LuaObject.__len__")
def _(_):
    assert len(U) > 0  # the raw length: the size of the userdata


@op("_LuaObject.__iter__", waits=False)
def _(_):
    raises(TypeError, iter, U)


@op("lua_type")
def _(_):
    for o, kind in ((U, "userdata"), (R, "table"), (churn, "function"), (deep, "thread")):
        assert lua.lua_type(o) == kind


# -- tables

@op("_LuaTable.__getitem__")
def _(_):
    assert (R[1], R["k"]) == (1, "v")


@op("_LuaTable.__len__")
def _(_):
    assert len(R) == 3


@op("_LuaTable.__setitem__")
def _(_):
    W["item"] = 5
    assert W["item"] == 5


@op("_LuaTable.__delitem__", prepare=lambda: W.__setitem__("gone", 1))
def _(_):
    del W["gone"]
    assert W["gone"] is None


@op("_LuaTable.__setattr__")
def _(_):
    W.attr = [1]
    assert W.attr == [1]


@op("_LuaTable.__delattr__", prepare=lambda: W.__setitem__("lost", 1))
def _(_):
    del W.lost
    assert W.lost is None


# Making an iterator looks at nothing in Lua; stepping it does.
@op("_LuaTable.__iter__", waits=False)
def _(_):
    assert type(iter(R)).__name__ == "_LuaIter"


@op("_LuaTable.keys", waits=False)
def _(_):
    assert type(R.keys()).__name__ == "_LuaIter"


@op("_LuaTable.values", waits=False)
def _(_):
    assert type(R.values()).__name__ == "_LuaIter"


@op("_LuaTable.items", waits=False)
def _(_):
    assert type(R.items()).__name__ == "_LuaIter"


@op("_LuaIter.__new__", waits=False)
def _(_):
    assert type(iter(R))(R, 2) is not None


@op("_LuaIter.__iter__", waits=False, prepare=lambda: R.items())
def _(it):
    assert iter(it) is it


@op("_LuaIter.__next__", prepare=lambda: R.items())
def _(it):
    assert sorted(str(k) for k, v in it) == KEYS


@op("_LuaIter.__repr__", prepare=lambda: R.values())
def _(it):
    assert repr(it).startswith("LuaIter(<Lua table at 0x")


@op("_LuaTable.__call__")
def _(_):
    assert CALLABLE(1) == 2


# -- functions and coroutines

@op("_LuaFunction.__call__")
def _(_):
    assert churn(lambda n: n) == 600


@op("_LuaFunction.coroutine")
def _(_):
    co = TWO_STEPS.coroutine(3)
    assert next(co) == 3


@op("_LuaCoroutineFunction.__call__")
def _(_):
    assert list(MAKE(4)) == [4]


@op("_LuaThread.__next__", prepare=lambda: TWO_STEPS.coroutine(3))
def _(co):
    assert next(co) == 3


@op("_LuaThread.send", prepare=lambda: TWO_STEPS.coroutine(3))
def _(co):
    assert co.send(None) == 3 and co.send(5) == 10
    raises(StopIteration, co.send, None)


@op("_LuaThread.__iter__", waits=False, prepare=lambda: TWO_STEPS.coroutine(3))
def _(co):
    assert iter(co) is co


@op("_LuaThread.__bool__")
def _(_):
    # The mutator resumes these all the while.
    assert bool(deep) is True and bool(calling) is True


@op("_LuaThread.__call__")
def _(_):
    raises(lua.LuaError, deep)


# -- the decorators, and proxies dropped

@lua.unpacks_lua_table
def add(a, b=0):
    return a + b


class Adder:
    @lua.unpacks_lua_table_method
    def add(self, a, b=0):
        return a + b


@op("unpacks_lua_table", prepare=lambda: rt.table(1, b=2))
def _(t):
    assert add(t) == 3


@op("unpacks_lua_table_method", prepare=lambda: rt.table(4, b=5))
def _(t):
    assert Adder().add(t) == 9


# A proxy or iterator dropped while another thread holds the lock leaves
# its reference for the holder to release: it never waits.
@op("dealloc", waits=False, prepare=lambda: [[rt.eval("{...}", i) for i in range(10)]])
def _(box):
    made = box.pop()
    its = [iter(t) for t in made]
    del made, its


# Attributes that no operation above claims, and why.
NOT_SWEPT = {
    # Closing a runtime that another thread uses is tested in
    # test_finaliser_in_use.py, case by case.
    "LuaRuntime.__del__",
}


def uncovered():
    classes = [lua.LuaRuntime, type(rt.nogc()), type(iter(R))]
    classes += [type(o) for o in (U, W, churn, MAKE, deep)]
    names = {"%s.%s" % (c.__name__, n) for c in classes for n in vars(c) if n != "__doc__"}
    return sorted(names - {o.name for o in OPS} - NOT_SWEPT)


# ---------------------------------------------------------------- 1. the probe

HOLD = rt.eval("function(cb) cb() end")


def probe():
    """Every operation at once, while another thread holds the runtime lock."""
    held, release = threading.Event(), threading.Event()

    def hold():
        held.set()
        release.wait()

    holder = threading.Thread(target=HOLD, args=(hold,))
    prepared = [o.prepare() for o in OPS]
    finished = {}
    failures = {}

    def run(o, arg):
        try:
            o.body(arg)
        except BaseException:
            failures[o.name] = traceback.format_exc()
        finished[o.name] = release.is_set()

    holder.start()
    held.wait()
    runners = [threading.Thread(target=run, args=(o, arg)) for o, arg in zip(OPS, prepared)]
    for t in runners:
        t.start()
    # Those that need no lock finish; those that do are left waiting.
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and any(o.name not in finished for o in OPS if not o.waits):
        time.sleep(0.01)
    time.sleep(0.2)
    early = dict(finished)
    release.set()
    holder.join()
    for t in runners:
        t.join(60)
    for o in OPS:
        if o.name in failures:
            errors.append("probe of %s:\n%s" % (o.name, failures[o.name]))
        elif o.waits and o.name in early:
            errors.append("%s finished while another thread held the runtime lock" % o.name)
        elif not o.waits and o.name not in early:
            errors.append("%s, which touches no Lua state, waited for the runtime lock" % o.name)


# ---------------------------------------------------------------- 2. the sweep

stop = threading.Event()
counts = {}


def mutate():
    steps = [
        lambda: next(deep) == 1 or fail("deep coroutine"),
        lambda: next(calling) == 101 or fail("calling coroutine"),
        lambda: churn(reenter) == 601 or fail("churn"),
        rt.gccollect,
        lambda: len(list(OWN.items())) == 4 or fail("own table"),
    ]
    mrng = random.Random(SEED + 1)
    n = 0
    try:
        while not stop.is_set():
            mrng.choice(steps)()
            n += 1
    except BaseException:
        errors.append("mutator after %d rounds:\n%s" % (n, traceback.format_exc()))
    counts["mutator rounds"] = n


def sweep():
    order = list(range(len(OPS)))
    deadline = time.monotonic() + SECONDS
    rounds = 0
    try:
        while rounds == 0 or time.monotonic() < deadline:
            rng.shuffle(order)
            for i in order:
                o = OPS[i]
                # A burst long enough to meet the mutator at every stage.
                until = time.monotonic() + BURST
                while True:
                    o.body(o.prepare())
                    counts[o.name] = counts.get(o.name, 0) + 1
                    if time.monotonic() >= until:
                        break
            rounds += 1
    except BaseException:
        errors.append("sweeper in round %d at %s:\n%s" % (rounds, o.name, traceback.format_exc()))
    finally:
        stop.set()


for name in uncovered():
    print("UNCOVERED " + name)
probe()
mutator = threading.Thread(target=mutate, name="mutator")
mutator.start()
sweep()
mutator.join()

# The runtime still works, and another thread can have it.
box = []
t = threading.Thread(target=lambda: box.append(rt.eval("2 + 3")))
t.start()
t.join(30)
if box != [5]:
    errors.append("another thread got %r from the runtime afterwards" % (box,))

for e in errors:
    print("ERROR " + e.replace("\n", "\n    "))
print("COUNTS %r" % ({"operations": len(OPS), "swept": len([o for o in OPS if counts.get(o.name)]),
                       "mutator rounds": counts.get("mutator rounds", 0)},))
print("DONE")
