"""Faults where Python and Lua meet: teardown of reference cycles, numbers
that overflow twice, internal functions that Lua code gets hold of, failed
resumptions, exceptions under memory pressure or left over from earlier
calls, the text of numbers, codec names, dunder names, unpickling, serial
numbers beyond 32 bits and the messages of a few refusals.

Anything that could take the process down runs in a fresh interpreter.
"""
import codecs
import json
import re
import textwrap
import types

import pytest

from module_facts import COUNTING_ALLOCATOR


# Text that a crash, a sanitizer report, Lua's panic handler or an error
# escaping a finaliser while the state closes leaves on stdout or stderr.
FAILURE_MARKERS = ("PANIC", "AddressSanitizer", "runtime error:", "ERROR in finalizer")


@pytest.fixture
def isolated(subprocess_run, module_name):
    """Run code in a fresh interpreter with `lua` bound to the module under
    test; returns the lines of stdout.  A crash, a non-zero exit or any of
    FAILURE_MARKERS in the output fails the test."""
    def run(code):
        full = "import ketro.%s as lua\n%s" % (module_name, textwrap.dedent(code))
        proc = subprocess_run(full)
        report = "exit status %r\nstdout:\n%s\nstderr:\n%s" % (
            proc.returncode, proc.stdout, proc.stderr)
        assert proc.returncode == 0, report
        for marker in FAILURE_MARKERS:
            assert marker not in proc.stdout + proc.stderr, report
        return proc.stdout.splitlines()
    return run


def needs_memory_limit(module_name):
    if module_name not in COUNTING_ALLOCATOR:
        pytest.skip("%s runs without a counting allocator" % module_name)


# --- a reference cycle through the runtime, collected with a Lua finaliser ---

# The holder keeps something of the runtime (and so the runtime itself); Lua
# keeps the holder.  Only Python's cycle collector can free the lot, and the
# Lua finaliser then runs while the state closes, touching the holder.
CYCLE = """
import gc
import sys

class Holder:
    pass

def build():
    rt = lua.LuaRuntime()
    holder = Holder()
    holder.x = "alive"
    holder.keep = {"function": lambda: rt.eval("function() end"),
                   "table": lambda: rt.table(1, 2),
                   "runtime": lambda: rt}[%r]()
    rt.execute(r'''
        local obj = ...
        local function finaliser()
            local ok, value = pcall(function() return obj.x end)
            io.write("FINALISER ", tostring(ok), " ", tostring(value), "\\n")
            io.flush()
        end
        local sentinel
        if newproxy then            -- Lua 5.1: no __gc for tables
            sentinel = newproxy(true)
            getmetatable(sentinel).__gc = finaliser
        else
            sentinel = setmetatable({}, {__gc = finaliser})
        end
        KEEP = {obj, sentinel}
    ''', holder)

# A freed object that is used shows only at times: several rounds make
# the damage surface reliably in an ordinary build.
for _ in range(5):
    build()
    gc.collect()
    print("COLLECTED")
    sys.stdout.flush()
"""


@pytest.mark.parametrize("keeps", ["function", "table", "runtime"])
def test_collected_cycle_with_lua_finaliser(isolated, keeps):
    out = isolated(CYCLE % keeps)
    # Each runtime is freed by its collection, not left for the process exit.
    assert len(out) == 10 and out[1::2] == ["COLLECTED"] * 5, out
    for line in out[0::2]:
        # The finaliser sees the object whole, or a clean Lua error: the
        # object is gone, or the cycle collector has cleared its attributes.
        assert line == "FINALISER true alive" or (
            line.startswith("FINALISER false")
            and ("deleted python object" in line or "has no attribute 'x'" in line)), out


# --- numbers that overflow again, and recursion through both languages ---

@pytest.mark.parametrize("handler, value", [
    ("lambda n: n", 2**80),
    ("lambda n: n & (2**64 - 1)", 2**64 - 1),
], ids=["returns-its-argument", "returns-unsigned-64-bit"])
@pytest.mark.parametrize("path", [
    "ident(VALUE)",
    "rt.eval('function(f) return f() end')(lambda: VALUE)",
    "rt.table(VALUE)",
    "rt.table()[1] = VALUE",
], ids=["argument", "callback-result", "table-item", "setitem"])
def test_overflow_handler_result_overflowing_again(isolated, handler, value, path):
    out = isolated("""
        rt = lua.LuaRuntime(overflow_handler=%s)
        ident = rt.eval('function(x) return x end')
        VALUE = %d
        refused = 0
        # repeated, so that what a failure leaves behind piles up
        for attempt in range(50):
            try:
                %s
            except OverflowError:
                refused += 1
        print(refused, ident(5))
    """ % (handler, value, path))
    assert out == ["50 5"]


RECURSIONS = {
    "call": """
        f = rt.eval('function(g) return g() end')
        def start():
            return f(start)
    """,
    "attribute": """
        f = rt.eval('function(o) return o.x end')
        class Deep:
            def __getattr__(self, name):
                return f(self)
        def start():
            return f(Deep())
    """,
    "str": """
        f = rt.eval('function(o) return tostring(o) end')
        class Deep:
            def __str__(self):
                return f(self)
        def start():
            return f(Deep())
    """,
    "iteration": """
        f = rt.eval('function(o) for x in python.iter(o) do return x end end')
        def deep():
            yield f(deep())
        def start():
            return f(deep())
    """,
    "coroutine.wrap": """
        f = rt.eval('function(g) return coroutine.wrap(function() return g() end)() end')
        def start():
            return f(start)
    """,
    "send": """
        f = rt.eval('function(g) return g() end')
        def start():
            return f.coroutine(start).send(None)
    """,
}


# The module bounds the nesting itself, also where Python's recursion limit
# allows more than the C stack holds (plain Python code recurses that deep
# without it).  Where Lua itself makes C calls on the way (tostring, a
# for-loop, coroutine.wrap), the C-call limit of Lua 5.x may come first.
@pytest.mark.parametrize("limit", [None, 15000, 200000])
@pytest.mark.parametrize("path", list(RECURSIONS))
def test_endless_recursion_through_lua_raises(isolated, facts, path, limit):
    out = isolated("""
        import sys
        if %r:
            sys.setrecursionlimit(%r)
        rt = lua.LuaRuntime()
        %s
        try:
            start()
        except Exception as exc:
            print("raised", type(exc).__name__, str(exc).splitlines()[0])
        print(rt.eval("1 + 1"))
    """ % (limit, limit, textwrap.indent(textwrap.dedent(RECURSIONS[path]), "        ").strip()))
    assert len(out) == 2 and out[1] == "2", out
    if not facts.luajit and path in ("str", "iteration", "coroutine.wrap") and "LuaError" in out[0]:
        assert out[0].startswith("raised LuaError ") and out[0].endswith("C stack overflow"), out
    else:
        assert out[0] == "raised RecursionError maximum recursion depth exceeded while calling Lua from Python"


# --- internal functions that Lua code can reach ---

# A call hook that calls every C function it sees being called, unless Lua's
# own libraries provide it, out of place: with no arguments, with a table
# and a key, and with junk.  The calls are counted, with those of the first
# two kinds that did not fail.
HOOK_SCRIPT = r"""
import json

HOOK = '''
    local known = {}
    for _, value in pairs(_G) do
        known[value] = true
        if type(value) == 'table' then
            for _, f in pairs(value) do known[f] = true end
        end
    end
    local getinfo, pcall, tostring = debug.getinfo, pcall, tostring
    STOLEN = {calls = 0, succeeded = {}}
    debug.sethook(function()
        local f = getinfo(2, 'f').func
        if known[f] or getinfo(f, 'S').what ~= 'C' then return end
        STOLEN.calls = STOLEN.calls + 1
        local ok, err = pcall(f)
        if ok then STOLEN.succeeded[#STOLEN.succeeded + 1] = tostring(err) end
        ok, err = pcall(f, {a = 'A'}, 'a')
        if ok then STOLEN.succeeded[#STOLEN.succeeded + 1] = 'table and key: ' .. tostring(err) end
        pcall(f, {}, 1, 2)
    end, 'c')
'''


class Obj:
    a = 5


def setitem(rt):
    t = rt.table(1, 2, 3)
    t[1] = "x"
    return list(t.items())


OPS = {
    "table": (lambda rt: list(rt.table(1, 2, 3).items()), [[1, 1], [2, 2], [3, 3]]),
    "setitem": (setitem, [[1, "x"], [2, 2], [3, 3]]),
    "eval": (lambda rt: rt.eval("1 + 1"), 2),
    "callback": (lambda rt: rt.eval("function(f, x) return f(x) end")(lambda x: x * 2, 21), 42),
    "attribute": (lambda rt: rt.eval("function(o) return o.a end")(Obj()), 5),
    "python.iter": (lambda rt: rt.eval(
        "function(l) local s = 0 for x in python.iter(l) do s = s + x end return s end")([1, 2, 3]), 6),
    "python.enumerate": (lambda rt: rt.eval(
        "function(l) local s = 0 for i, x in python.enumerate(l) do s = s + i * x end return s end")(
        [1, 2, 3]), 8),
    "table_from": (lambda rt: list(rt.table_from({"a": 1}).items()), [["a", 1]]),
    "as_function": (lambda rt: rt.eval("function(f) return python.as_function(f)(-3) end")(abs), 3),
    "globals": (lambda rt: rt.globals()["type"](1), "number"),
    "index metamethod": (lambda rt: rt.eval(
        "setmetatable({}, {__index = function(t, k) return k .. '!' end})")["x"], "x!"),
    "len": (lambda rt: len(rt.table(1, 2)), 2),
    "str": (lambda rt: str(rt.eval("setmetatable({}, {__tostring = function() return 'T' end})")), "T"),
    "coroutine": (lambda rt: list(rt.eval(
        "function() coroutine.yield(1) coroutine.yield(2) end").coroutine()), [1, 2]),
    "many arguments": (lambda rt: rt.eval("function(...) return select('#', ...) end")(*range(300)), 300),
}

for name, (op, expected) in OPS.items():
    rt = lua.LuaRuntime()
    rt.execute(HOOK)
    try:
        value = json.loads(json.dumps(op(rt)))
        outcome = "ok" if value == expected else "wrong result %r" % (value,)
    except Exception as exc:
        outcome = "%s: %s" % (type(exc).__name__, str(exc).splitlines()[0] if str(exc) else "")
    rt.execute("debug.sethook()")
    if outcome == "ok" and rt.eval("1 + 1") != 2:
        outcome = "runtime broken afterwards"
    stolen = rt.eval("STOLEN")
    print(json.dumps({"op": name, "outcome": outcome, "calls": stolen["calls"],
                      "succeeded": list(stolen["succeeded"].values())}))
"""


def test_internal_functions_called_from_a_debug_hook(isolated):
    records = [json.loads(line) for line in isolated(HOOK_SCRIPT)]
    assert records
    failed = ["%(op)s: %(outcome)s" % r for r in records if r["outcome"] != "ok"]
    misplaced = ["%(op)s: %(succeeded)s" % r for r in records if r["succeeded"]]
    assert not failed, failed
    assert not misplaced, "called out of place without an error: %s" % misplaced
    # The hook did get hold of functions beyond Lua's own libraries.
    assert sum(r["calls"] for r in records) > 0


# Lua code can give any userdata the metatable of wrapped objects, get hold
# of a light userdata of the module (a call hook sees the arguments of the
# module's own calls), and replace the upvalue of python.args: none of this
# makes the module read a foreign userdata as one of its own.
FORGED = {
    "io file with the metatable": "debug.setmetatable(io.stdout, getmetatable(python.none)) return io.stdout",
    "io file": "return io.stdout",
    "light userdata of the module": "return LIGHT",
}

FORGED_USES = {
    "__tostring": ("getmetatable(python.none).__tostring(x)", "not a python object"),
    "__call": ("getmetatable(python.none).__call(x)", "not a python object"),
    "__index": ("getmetatable(python.none).__index(x, 'k')", "not a python object"),
    "python.as_attrgetter": ("python.as_attrgetter(x)", "not a python object"),
    "python.iter": ("python.iter(x)", "not a python object"),
    "python.args upvalue": ("debug.setupvalue(python.args, 1, x) python.args({})", "missing runtime"),
}

CATCH_LIGHT = """
    debug.sethook(function()
        if LIGHT == nil and debug.getinfo(2, 'S').what == 'C' then
            local _, v = debug.getlocal(2, 1)
            if type(v) == 'userdata' and getmetatable(v) == nil then LIGHT = v end
        end
    end, 'c')
"""


@pytest.mark.parametrize("use", list(FORGED_USES))
@pytest.mark.parametrize("forged", list(FORGED))
def test_foreign_userdata_is_never_taken_for_a_wrapped_object(isolated, module_name, forged, use):
    code, message = FORGED_USES[use]
    out = isolated("""
        rt = lua.LuaRuntime()
        rt.execute(%r)
        # Unwrapping the closure calls it with a light userdata of the module.
        rt.eval("function(f) return f end")(rt.eval("python.as_function")(abs))
        rt.execute("debug.sethook()")
        print(rt.eval("type(LIGHT)"))
        print(*rt.execute("local x = (function() %s end)()"
                          " local ok, e = pcall(function() %s end) return ok, tostring(e)"))
        print(rt.eval("1 + 1"))
    """ % (CATCH_LIGHT, FORGED[forged], code))
    assert out[0] == "userdata" and out[2] == "2", out
    if use == "python.args upvalue":
        # The debug library touches no upvalue of a C function (Lua 5.1's
        # own rule, and the build's for the others).
        assert out[1].startswith("True "), out
    else:
        assert out[1].startswith("False ") and message in out[1], out


# The table getter, as a call hook sees it during an item read, called again
# from Lua with a table and a key.
def test_table_getter_refuses_a_call_out_of_place(rt):
    t = rt.eval("setmetatable({}, {__index = function(t, k) return 'mm:' .. k end})")
    rt.execute("""
        SEEN = {}
        debug.sethook(function()
            local info = debug.getinfo(2, 'fS')
            if info.what == 'C' and info.func ~= debug.sethook then SEEN[#SEEN + 1] = info.func end
        end, 'c')
    """)
    assert t["x"] == "mm:x"
    rt.execute("debug.sethook()")
    assert rt.eval("#SEEN") > 0
    results = rt.execute("""
        local r = {}
        for i, f in ipairs(SEEN) do r[i] = {pcall(f, {a = 'A'}, 'a')} end
        return r
    """)
    for r in results.values():
        assert list(r.values()) == [False, "internal function called out of place"]


# The registry's globals slot holding no table (Lua 5.2 and later; the others
# have no such slot): every call reads the message handler from the
# globals, as lua_getglobal would, and so fails with its error.
@pytest.mark.parametrize("value, error", [
    ("42", "attempt to index a number value"),
    ("true", "attempt to index a boolean value"),
    ("nil", "attempt to index a nil value"),
])
@pytest.mark.parametrize("operation", ["eval", "call", "require", "getitem"])
def test_globals_slot_without_a_table(isolated, facts, value, error, operation):
    out = isolated("""
        rt = lua.LuaRuntime()
        f = rt.eval("function(x) return x end")
        t = rt.eval("setmetatable({}, {__index = function(t, k) return k end})")
        operations = {
            "eval": lambda: rt.eval("1 + 1"),
            "call": lambda: f(2),
            "require": lambda: rt.require("string"),
            "getitem": lambda: t[2],
        }
        rt.execute("if _VERSION ~= 'Lua 5.1' then debug.getregistry()[2] = %s end")
        try:
            result = operations[%r]()
            print("returned", type(result).__name__)
        except lua.LuaError as e:
            print("raised", e)
        print(type(rt.globals()).__name__)
    """ % (value, operation))
    if facts.version >= (5, 2):
        assert out == ["raised " + error, {"42": "int", "true": "bool", "nil": "NoneType"}[value]]
    else:
        assert out[0] == ("returned _LuaTable" if operation == "require" else "returned int"), out
        assert out[1] == "_LuaTable"


# Lua code can rewrite any registry entry: the module checks what it finds
# there before relying on it, and fails with LuaError "lost reference".
# "internal functions": the C functions that Lua 5.1 and LuaJIT keep there
# (the other Luas keep none, and the operations just work).  The strings
# that the module pushes are none of its business.
REGISTRY_TAMPERING = {
    "strings": (
        """
        local registry = debug.getregistry()
        for k, v in pairs(registry) do if type(v) == 'string' then registry[k] = 42 end end
        """,
        ["f(python_function) is len", "f(None)", "t['x']", "iterate([1, 2])", "str(named)",
         "'stack traceback' in str(pytest.raises(lua.LuaError, error).value)",
         "str(pytest.raises(ZeroDivisionError, call, lambda: 1 / 0).value)"]),
    "references table": (
        "debug.getregistry().KETRO_PYTHON_REFERENCES_TABLE = 42",
        ["f(object())", "f(python_function)"]),
    "metatable of wrapped objects": (
        """
        local registry, mt = debug.getregistry(), getmetatable(python.none)
        for k, v in pairs(registry) do if v == mt then registry[k] = 42 end end
        """,
        ["f(object())", "f(python_function)"]),
    # What the function of a proxy of a table does with the table it finds.
    "a table's slot": (
        """
        local registry = debug.getregistry()
        for k, v in pairs(registry) do if v == T then registry[k] = 42 end end
        """,
        ["list(t2)", "rt.table_from(t2)", "lua.unpacks_lua_table(lambda *a: a)(t2)"]),
    "internal functions": (
        """
        local known = {}
        for _, lib in pairs(package.loaded) do
            if type(lib) == 'table' then for _, v in pairs(lib) do known[v] = true end end
        end
        for _, v in ipairs(package.loaders or package.searchers) do known[v] = true end
        local registry = debug.getregistry()
        for k, v in pairs(registry) do
            if type(v) == 'function' and not known[v] and debug.getinfo(v, 'S').what == 'C' then
                registry[k] = function() return 'impostor' end
            end
        end
        """,
        ["t['x']", "len(t)", "iterate([1, 2])"]),
}


@pytest.mark.parametrize("entry", list(REGISTRY_TAMPERING))
def test_registry_entries_rewritten_by_lua(isolated, facts, entry):
    setup, actions = REGISTRY_TAMPERING[entry]
    out = isolated("""
        import pytest
        rt = lua.LuaRuntime()
        f = rt.eval("function(x) return x end")
        python_function = len
        t = rt.eval("setmetatable({}, {__index = function(t, k) return k end})")
        iterate = rt.eval("function(l) local s = 0 for x in python.iter(l) do s = s + x end return s end")
        t2 = rt.eval("function() T = {1, 2} return T end")()
        co = rt.eval("function() coroutine.yield(1) coroutine.yield(2) end").coroutine()
        error = rt.eval("function() error('e') end")
        call = rt.eval("function(g) return g() end")
        named = rt.eval("setmetatable({}, {__tostring = function() return 'named' end})")
        next(co)
        rt.execute(%r)
        for action in %r:
            try:
                print(action, "returned", eval(action))
            except (lua.LuaError, TypeError) as e:
                print(action, "raised", e)
        print(rt.eval("1 + 1"))
        del co, f, t, t2, iterate, error, call, named
        rt = None
        import gc; gc.collect()
        print("closed")
    """ % (textwrap.dedent(setup), actions))
    assert out[-2:] == ["2", "closed"], out
    if entry == "strings":
        assert out[:-2] == ["f(python_function) is len returned True", "f(None) returned None", "t['x'] returned x",
                            "iterate([1, 2]) returned 3", "str(named) returned named",
                            "'stack traceback' in str(pytest.raises(lua.LuaError, error).value) returned True",
                            "str(pytest.raises(ZeroDivisionError, call, lambda: 1 / 0).value) returned division by zero"]
    elif entry == "a table's slot":
        assert out[:-2] == [
            "list(t2) raised cannot iterate over non-table (found <Lua number>)",
            "rt.table_from(t2) raised cannot iterate over non-table (found Lua number)",
            "lua.unpacks_lua_table(lambda *a: a)(t2) raised cannot iterate over non-table (found Lua number)"], out
    elif entry == "internal functions" and facts.version >= (5, 2):
        assert out[:-2] == ["t['x'] returned x", "len(t) returned 0", "iterate([1, 2]) returned 3"]
    else:
        assert out[:-2] == ["%s raised lost reference" % a for a in actions], out


class Plain:
    pass


@pytest.mark.parametrize("kind", ["object", "itemgetter"])
def test_newindex_metamethod_without_value_stores_none(lua, rt, kind):
    if kind == "object":
        target = Plain()
        target.y = 5
        wrapped = target
        read = lambda: target.y
    else:
        target = {"y": 5}
        wrapped = lua.as_itemgetter(target)
        read = lambda: target["y"]
    ok, err = rt.execute("""
        local o = ...
        local ok, err = pcall(getmetatable(o).__newindex, o, 'y')
        return ok, tostring(err)
    """, wrapped)
    assert ok is True, err
    assert read() is None


def test_index_metamethod_without_key_looks_up_none(lua, rt):
    lookup = "local o = ...; return pcall(getmetatable(o).__index, o)"
    ok, value = rt.execute(lookup, lua.as_itemgetter({None: "under None", "y": 1}))
    assert (ok, value) == (True, "under None")
    ok, err = rt.execute(lookup, Plain())
    assert ok is False
    # getattr(obj, None): the name looked up is None, not some Lua value.
    assert "NoneType" in str(err), err


# --- a failed send leaves the coroutine suspended ---

COUNTER = """function(...)
    local n, got = 0, select('#', ...)
    while true do
        n = n + 1
        got = select('#', coroutine.yield(n, got))
    end
end"""


class Refused(Exception):
    pass


def refuse(n):
    raise Refused(n)


# (runtime options, Lua overflow handler, value sent, exception expected)
SEND_FAILURES = {
    "overflow handler raises": (
        dict(overflow_handler=refuse), None, 2**80, (OverflowError, Refused)),
    "overflow handler raises on the second value": (
        dict(overflow_handler=refuse), None, (1, 2**80), (OverflowError, Refused)),
    "Lua overflow handler fails": (
        {}, "function(n) error('refused') end", 2**80, OverflowError),
    "string beyond the memory limit": (
        dict(max_memory=200_000), None, "x" * 1_000_000, MemoryError),
    "second value beyond the memory limit": (
        dict(max_memory=200_000), None, ("a", "x" * 1_000_000), MemoryError),
}


@pytest.mark.parametrize("failure", list(SEND_FAILURES))
@pytest.mark.parametrize("made_by", ["coroutine()", "coroutine.create"])
def test_failed_send_keeps_coroutine_suspended(lua, module_name, failure, made_by):
    options, lua_handler, value, expected = SEND_FAILURES[failure]
    if "max_memory" in options:
        needs_memory_limit(module_name)
    rt = lua.LuaRuntime(**options)
    if lua_handler:
        rt.set_overflow_handler(rt.eval(lua_handler))
    if made_by == "coroutine()":
        co = rt.eval(COUNTER).coroutine()
    else:
        co = rt.eval("coroutine.create(%s)" % COUNTER)()
    assert next(co) == (1, 0)
    with pytest.raises(expected):
        co.send(value)
    assert bool(co) is True
    # resumed with exactly what is sent now: nothing of the failed send
    assert co.send(None) == (2, 0)
    assert next(co) == (3, 0)
    assert co.send(7) == (4, 1)


@pytest.mark.parametrize("count", [5000, 9000])
def test_send_grows_the_suspended_coroutine(lua, count):
    # Both counts outgrow the coroutine's stack; 9000 is beyond what Lua 5.1
    # and LuaJIT allow on one stack, where the send is refused instead.
    rt = lua.LuaRuntime()
    co = rt.eval(COUNTER).coroutine()
    assert next(co) == (1, 0)
    try:
        assert co.send(tuple(range(count))) == (2, count)
        n = 3
    except lua.LuaMemoryError:
        assert count > 8000
        n = 2
    assert bool(co) is True
    assert co.send(None) == (n, 0)


# --- a callback's exception when Lua has no memory left ---

class Squeezed(Exception):
    pass


SQUEEZED = Squeezed("raised while Lua's memory is exhausted")

PRESSURE_PATHS = {
    "plain call": "function(cb) return cb() end",
    "coroutine.wrap": "function(cb) return coroutine.wrap(function() return cb() end)() end",
    "caught and raised again": "function(cb) local ok, e = pcall(cb) error(e, 0) end",
}


@pytest.mark.parametrize("path", list(PRESSURE_PATHS))
def test_callback_exception_under_exhausted_memory(lua, module_name, path):
    needs_memory_limit(module_name)
    wrong = {}
    for room in range(0, 1024, 8):
        rt = lua.LuaRuntime(max_memory=0)
        call = rt.eval(PRESSURE_PATHS[path])

        def callback():
            # After a full collection an emergency collection frees nothing:
            # exactly `room` bytes are left for everything that follows.
            rt.gccollect()
            rt.set_max_memory(rt.get_memory_used(total=True) + room, total=True)
            raise SQUEEZED

        try:
            call(callback)
        except Exception as exc:
            # Lua may itself run out of memory while it carries the error out
            # (its message handler, coroutine.wrap); then LuaMemoryError is
            # the truth.  Anything else must be the callback's own exception.
            if exc is not SQUEEZED and not isinstance(exc, lua.LuaMemoryError):
                wrong[room] = "%s: %s" % (type(exc).__name__, str(exc).split("\n")[0])
        else:
            wrong[room] = "no exception"
        rt.set_max_memory(0)
        # the exception does not come back in a later, unrelated failure
        try:
            rt.execute("error('later', 0)")
        except lua.LuaError as exc:
            if not str(exc).startswith("later"):
                wrong[room] = "later call: %r" % str(exc)
        except Exception as exc:
            wrong[room] = "later call: %r" % exc
    assert not wrong, "room in bytes -> what the caller got: %s" % wrong


# --- an exception that could not be wrapped for Lua ---

class Unwrappable(Exception):
    """Its wrapping fails: looking for __getitem__ raises."""
    def __getattr__(self, name):
        raise KeyError(name)


class Handled(Exception):
    pass


def squeeze(rt):
    """Leaves Lua no memory for anything new."""
    rt.gccollect()
    rt.set_max_memory(rt.get_memory_used(total=True), total=True)


# What keeps an exception from being wrapped when its callback fails.
WRAP_FAILURES = {
    "wrapping raises": lambda rt: None,
    "no memory": squeeze,
}

# Lua code catches what the callback `fail` raised (`x`, then `x2` raised by
# a second failure in a row) and raises it again after a callback `handled`
# raised an exception that Lua handled.  (first chunk, second chunk,
# expected: "x" for the first exception, or the fixed text)
CAUGHT_AND_RAISED = {
    "after another exception": (
        "local fail, fail2, handled = ...; local _, e = pcall(fail); pcall(handled); error(e, 0)", None, "x"),
    "in a later call": (
        "local fail = ...; KEPT = select(2, pcall(fail))",
        "local fail, fail2, handled = ...; pcall(handled); error(KEPT, 0)", "x"),
    "second failure in a row": (
        "local fail, fail2, handled = ...; pcall(fail); local _, e = pcall(fail2); pcall(handled); error(e, 0)",
        None, "error during Python call"),
}


@pytest.mark.parametrize("scenario", list(CAUGHT_AND_RAISED))
@pytest.mark.parametrize("failure", list(WRAP_FAILURES))
def test_exception_that_could_not_be_wrapped(lua, module_name, failure, scenario):
    # The error value that Lua gets stands for the callback's own exception
    # or for the fixed text, never for one that Lua code handled since.
    if failure == "no memory":
        needs_memory_limit(module_name)
    rt = lua.LuaRuntime(max_memory=0) if failure == "no memory" else lua.LuaRuntime()
    exceptions = {"x": Unwrappable("x"), "x2": Unwrappable("x2")}

    def raiser(name):
        def fail():
            WRAP_FAILURES[failure](rt)
            raise exceptions[name]
        return fail

    def handled():
        if failure == "no memory":
            rt.set_max_memory(0)
        raise Handled("handled by Lua")

    first, second, expected = CAUGHT_AND_RAISED[scenario]
    with pytest.raises(Exception) as exc:
        rt.execute(first, raiser("x"), raiser("x2"), handled)
        if failure == "no memory":
            rt.set_max_memory(0)
        rt.execute(second, raiser("x"), raiser("x2"), handled)
    if failure == "no memory" and isinstance(exc.value, lua.LuaMemoryError):
        return  # Lua itself ran out of memory while it carried the error out
    if expected == "x":
        assert exc.value is exceptions["x"]
    else:
        assert type(exc.value) is lua.LuaError and str(exc.value) == expected


# --- a stored exception never stands in for a later error ---

FIXED_TEXTS = [
    "error during Python call",
    "error reading Python attribute/item",
    "error writing Python attribute/item",
    "error during Python str() call",
    "error while cleaning up a Python object",
    "error during type adaptation",
    "error creating an iterator",
    "error creating an iterator with enumerate()",
    "error while calling next(iterator)",
    "error while calling python.args()",
]


class Stored(Exception):
    pass


def raise_stored():
    raise Stored("caught by Lua")


@pytest.mark.parametrize("text", FIXED_TEXTS)
@pytest.mark.parametrize("when", ["later call", "same call"])
def test_lua_error_with_fixed_text_after_caught_exception(lua, rt, text, when):
    for level in (0, 1):
        raise_text = "error(%r, %d)" % (text, level)
        if when == "later call":
            assert rt.execute("local ok = pcall(...); return ok", raise_stored) is False
            code = raise_text
        else:
            code = "pcall(...); " + raise_text
        with pytest.raises(lua.LuaError) as exc:
            rt.execute(code, raise_stored)
        assert text in str(exc.value)


class Other(Exception):
    pass


def _other_after_stored_in_later_call(lua, x):
    rt = lua.LuaRuntime()
    rt.execute("pcall(...)", raise_stored)
    rt.execute("error(...)", x)


def _other_after_stored_in_same_call(lua, x):
    lua.LuaRuntime().execute("local f, x = ...; pcall(f); error(x)", raise_stored, x)


def _other_caught_first_raised_after_stored(lua, x):
    def raise_x():
        raise x
    lua.LuaRuntime().execute(
        "local fx, f = ...; local ok, e = pcall(fx); pcall(f); error(e)", raise_x, raise_stored)


def _other_after_overflow_handler_raised(lua, x):
    def refuse_big(n):
        raise Stored(n)
    rt = lua.LuaRuntime(overflow_handler=refuse_big)
    ident = rt.eval("function(v) return v end")

    def convert():
        try:
            ident(2**80)   # the handler raises while the argument is converted
        except OverflowError:
            pass
    rt.execute("local convert, x = ...; convert(); error(x)", convert, x)


OTHER_EXCEPTION = {
    "raised in a later call": _other_after_stored_in_later_call,
    "raised in the same call": _other_after_stored_in_same_call,
    "caught earlier, raised after another was stored": _other_caught_first_raised_after_stored,
    "raised after the overflow handler raised": _other_after_overflow_handler_raised,
}


@pytest.mark.parametrize("scenario", list(OTHER_EXCEPTION))
def test_wrapped_exception_raised_by_lua_is_itself(lua, scenario):
    x = Other("raised by Lua code")
    with pytest.raises(Exception) as exc:
        OTHER_EXCEPTION[scenario](lua, x)
    assert exc.value is x


@pytest.mark.parametrize("level", ["", ", 0"])
def test_error_with_as_function_of_exception(lua, rt, level):
    e = ValueError("behind a function")
    with pytest.raises(ValueError) as exc:
        rt.execute("error(python.as_function(...)%s)" % level, e)
    assert exc.value is e


@pytest.mark.parametrize("obj", [ValueError("gone"), Plain()], ids=["exception", "object"])
def test_error_with_as_function_of_finalized_object(rt, obj):
    with pytest.raises(ReferenceError):
        rt.execute("""
            local u = ...
            local f = python.as_function(u)
            getmetatable(u).__gc(u)
            error(f)
        """, obj)


@pytest.mark.parametrize("debug", [
    'function(m) return "HANDLED" end',
    'setmetatable({}, {__call = function() return "HANDLED" end})',
], ids=["function", "callable-table"])
@pytest.mark.parametrize("call", ["eval", "execute", "function"])
def test_debug_that_is_no_table_does_not_handle_errors(lua, rt, debug, call):
    rt.execute("debug = " + debug)
    with pytest.raises(lua.LuaError) as exc:
        if call == "eval":
            rt.eval('error("boom")')
        elif call == "execute":
            rt.execute('error("boom")')
        else:
            rt.eval('function() error("boom") end')()
    assert "boom" in str(exc.value)
    assert "HANDLED" not in str(exc.value)


# --- numbers read as Lua writes them ---

@pytest.mark.parametrize("expr", [
    "2^53", "1/3", "0/0", "-(0/0)", "123456789012345", "1e100", "-0.0", "3",
    "2^63", "math.pi", "1/0",
])
def test_number_text_matches_lua_tostring(lua, rt, expr):
    want = rt.eval("tostring(%s)" % expr)
    t = rt.eval("setmetatable({}, {__tostring = function() return %s end})" % expr)
    assert str(t) == want
    # a coroutine's error passes no message handler: the number itself
    co = rt.eval("coroutine.create(function() error(%s, 0) end)" % expr)()
    with pytest.raises(lua.LuaError) as exc:
        next(co)
    assert str(exc.value) == want


# --- encoding names go through Python's codec registry ---

UNKNOWN_ENCODINGS = ["u-t-f-8", "u_t_f_8", "iso88591", "L-1"]
KNOWN_ENCODINGS = ["UTF8", "utf_8", "U8", "latin-1", "ISO-8859-1", "l1"]

CONVERSIONS = {
    "decode": lambda rt: rt.eval('"\\195\\169"'),
    "decode ascii": lambda rt: rt.eval('"x"'),
    "encode": lambda rt: rt.eval("...", "\xe9"),
}


@pytest.mark.parametrize("name", UNKNOWN_ENCODINGS)
@pytest.mark.parametrize("conversion", list(CONVERSIONS))
def test_encoding_unknown_to_python_is_refused(lua, name, conversion):
    with pytest.raises(LookupError):
        codecs.lookup(name)
    with pytest.raises(LookupError):
        rt = lua.LuaRuntime(encoding=name, source_encoding="utf-8")
        CONVERSIONS[conversion](rt)


@pytest.mark.parametrize("name", KNOWN_ENCODINGS)
def test_encoding_known_to_python_works(lua, name):
    codec = codecs.lookup(name)
    rt = lua.LuaRuntime(encoding=name)
    assert rt.eval("...", "\xe9") == "\xe9"
    literal = "".join("\\%d" % b for b in codec.encode("\xe9")[0])
    assert rt.eval('"%s"' % literal) == "\xe9"


# --- '__' and '___' are double-underscore names too ---

@pytest.mark.parametrize("name", ["__", "___"])
def test_short_dunder_names_never_reach_lua(rt, name):
    t = rt.eval("setmetatable({}, {__index = function(t, k) return 'found ' .. k end})")
    t[name] = "lua value"
    with pytest.raises(AttributeError):
        getattr(t, name)
    with pytest.raises(AttributeError):
        delattr(t, name)
    assert t[name] == "lua value"
    fresh = rt.eval("{}")
    with pytest.raises(AttributeError):
        setattr(fresh, name, 1)
    assert rt.eval("function(t) return next(t) end")(fresh) is None


@pytest.mark.parametrize("name", ["_", "x__", "__x"])
def test_names_with_fewer_underscores_reach_lua(rt, name):
    t = rt.eval("setmetatable({}, {__index = function(t, k) return 'found ' .. k end})")
    assert getattr(t, name) == "found " + name


# --- _unpickle_PyArguments ---

@pytest.mark.parametrize("kwargs", [
    types.MappingProxyType({"a": 1}), [("a", 1)], ("a",),
], ids=["mappingproxy", "list", "tuple"])
def test_unpickle_arguments_refuses_other_keyword_containers(lua, kwargs):
    with pytest.raises(TypeError):
        lua._unpickle_PyArguments(lua._PyArguments, (1,), kwargs)


@pytest.mark.parametrize("kwargs", [{"a": 1}, None])
def test_unpickle_arguments_takes_dict_or_none(lua, kwargs):
    record = lua._unpickle_PyArguments(lua._PyArguments, (1,), kwargs)
    assert type(record) is lua._PyArguments


# What a subclass's __new__ gives back is checked before the record's fields
# are written; pickle.loads reaches the same function.
UNPICKLE_SCRIPT = """
import pickle

class Odd(lua._PyArguments):
    def __new__(cls):
        return object()

class Made:
    def __reduce__(self):
        return (lua._unpickle_PyArguments, (Odd, (1, 2), {"a": 1}))

class Fine(lua._PyArguments):
    pass

for attempt in (lambda: lua._unpickle_PyArguments(Odd, (1, 2), {"a": 1}),
                lambda: pickle.loads(pickle.dumps(Made()))):
    try:
        print("made", type(attempt()).__name__)
    except TypeError as e:
        print("TypeError", e)
fine = lua._unpickle_PyArguments(Fine, (1, 2), {"a": 1})
print(type(fine).__name__, lua.LuaRuntime().eval("function(f, a) return f(a) end")(
    lambda *a, **kw: (a, kw), fine))
"""


def test_unpickle_arguments_checks_what_the_class_made(isolated):
    refused = "TypeError Odd() did not return a _PyArguments (got object)"
    assert isolated(UNPICKLE_SCRIPT) == [refused, refused, "Fine ((1, 2), {'a': 1})"]


# --- references-table keys beyond 32 bits ---

# The runtime numbers the slots of its references table with a 64-bit
# serial.  Reaching 2**32 for real takes too long, so the serial is found in
# the runtime object (the one word that reads 777 after the 777th wrap and
# 778 after the next) and moved on by hand.
SERIAL_SCRIPT = """
import ctypes
import json
import struct

TARGET = %d
rt = lua.LuaRuntime()
highest = rt.eval('''function()
    local m = 0
    for k in pairs(debug.getregistry().KETRO_PYTHON_REFERENCES_TABLE) do
        if k > m then m = k end
    end
    return m
end''')
rt.execute("HELD = {}")
hold = rt.eval("function(o) HELD[#HELD + 1] = o end")
held = []

def wrap_new():
    o = object()
    held.append(o)
    hold(o)

def offsets(value):
    raw = ctypes.string_at(id(rt), type(rt).__basicsize__)
    return {off for off in range(0, len(raw) - 7, 8) if struct.unpack_from("q", raw, off)[0] == value}

while highest() < 777:
    wrap_new()
found = offsets(777)
wrap_new()
found &= offsets(778)
assert len(found) == 1, found
ctypes.c_int64.from_address(id(rt) + found.pop()).value = TARGET - 1

obj = object()
rt.eval("function(o) KEPT = o end")(obj)
same = rt.eval("function(o) return rawequal(o, KEPT) end")(obj)
key = rt.eval('''function()
    for k, v in pairs(debug.getregistry().KETRO_PYTHON_REFERENCES_TABLE) do
        if rawequal(v, KEPT) then return k end
    end
end''')()
rt.execute("KEPT = nil; collectgarbage(); collectgarbage()")
check = rt.eval("function(o, i) return rawequal(o, HELD[i]) end")
lost = [i for i, o in enumerate(held, 1) if not check(o, i)]
print(json.dumps({"same": same, "key": key, "lost": lost}))
"""


@pytest.mark.parametrize("target", [2**32 + 5, 2**31 + 5], ids=["2**32+5", "2**31+5"])
def test_reference_keys_beyond_32_bits(isolated, target):
    out = isolated(SERIAL_SCRIPT % target)
    result = json.loads(out[-1])
    assert result["same"] is True
    assert result["key"] == target
    # objects wrapped long before keep their own slots
    assert result["lost"] == []


# --- finalized objects as error values; keyword arguments to classes ---

@pytest.mark.parametrize("obj", [ValueError("gone"), Plain()], ids=["exception", "object"])
@pytest.mark.parametrize("where", ["coroutine()", "coroutine.create", "__tostring"])
def test_finalized_object_as_error_value_gives_empty_message(lua, rt, obj, where):
    body = "function(u) getmetatable(u).__gc(u) error(u) end"
    with pytest.raises(lua.LuaError) as exc:
        if where == "coroutine()":
            next(rt.eval(body).coroutine(obj))
        elif where == "coroutine.create":
            next(rt.eval("coroutine.create(%s)" % body)(obj))
        else:
            str(rt.eval("""function(u)
                getmetatable(u).__gc(u)
                return setmetatable({}, {__tostring = function() error(u) end})
            end""")(obj))
    assert str(exc.value) == ""


CLASSES = {
    "_LuaTable": lambda lua, rt: type(rt.table()),
    "_LuaFunction": lambda lua, rt: type(rt.eval("print")),
    "_LuaCoroutineFunction": lambda lua, rt: type(rt.eval("coroutine.create(function() end)")),
    "_LuaThread": lambda lua, rt: type(rt.eval("function() end").coroutine()),
    "_LuaObject": lambda lua, rt: type(rt.eval("io.stdout")),
    "protocol wrapper": lambda lua, rt: type(lua.as_attrgetter(object())),
}


@pytest.mark.parametrize("cls", list(CLASSES))
def test_class_called_with_keyword_argument(lua, rt, cls):
    with pytest.raises(TypeError) as exc:
        CLASSES[cls](lua, rt)(x=1)
    assert re.fullmatch(r"\S*__init__\(\) got an unexpected keyword argument 'x'", str(exc.value)), \
        str(exc.value)


# --- a wrapped object whose userdata Lua frees without its finaliser ---

@pytest.mark.parametrize("strip", [
    "getmetatable(x).__gc = nil",
    "debug.setmetatable(x, nil)",
], ids=["finaliser-removed", "metatable-removed"])
def test_userdata_freed_without_finaliser(isolated, strip):
    # The userdata goes without its finaliser ever running; pushing the
    # object again replaces its record, which must not reach into the freed
    # userdata (the sanitizer build reports it), and the object stays usable.
    out = isolated("""
        import gc
        rt = lua.LuaRuntime()
        class O:
            x = "alive"
        o = O()
        rt.eval("function(x) %s end")(o)
        rt.execute("collectgarbage(); collectgarbage(); collectgarbage()")
        rt.globals().again = o
        print(rt.eval("again.x"))
        del rt
        gc.collect()
        print("DONE")
    """ % strip)
    assert out == ["alive", "DONE"]


# --- sending exactly as many values as a coroutine has free slots ---

def test_send_filling_coroutine_stack_under_limit(isolated, module_name):
    needs_memory_limit(module_name)
    # Whatever the number of values, a send that cannot make room is a
    # MemoryError and leaves the coroutine suspended.
    out = isolated("""
        rt = lua.LuaRuntime(max_memory=10**7)
        f = rt.eval("function() local n = 0 while true do n = n + 1; coroutine.yield(n) end end")
        for k in range(1, 60):
            co = f.coroutine()
            next(co)
            rt.gccollect()
            rt.set_max_memory(rt.get_memory_used(total=True) + 16, total=True)
            try:
                co.send(tuple(range(k)))
            except MemoryError:
                pass
            rt.set_max_memory(10**7)
            assert co.send(None) in (2, 3), k
        print("DONE")
    """)
    assert out == ["DONE"]


# --- a protected operation run by a finaliser while another one starts ---

def test_operation_in_finaliser_during_another_operation(isolated):
    # An aggressive collector runs Lua finalisers at the start of ordinary
    # operations; a finaliser that itself does an operation must not disturb
    # the one that was starting.
    out = isolated("""
        rt = lua.LuaRuntime()
        g = rt.globals()
        plain, other = rt.eval("{}"), rt.eval("{}")
        errors = []
        def cb():
            try:
                plain[1] = 2
            except Exception as e:
                errors.append(str(e))
        def pyfin():
            other[1] = 1
        g.cb, g.pyfin = cb, pyfin
        rt.execute('''
          -- a collection step at nearly every allocation, as each Lua spells it
          pcall(collectgarbage, "incremental", 0, 1, 0)
          pcall(collectgarbage, "param", "pause", 0)
          pcall(collectgarbage, "param", "stepmul", 1)
          pcall(collectgarbage, "setpause", 0)
          pcall(collectgarbage, "setstepmul", 1)
          local unpack = table.unpack or unpack
          local args = {}
          local mt = {__gc = function() if pyfin then pyfin() end end}
          for round = 1, 40 do
            for i = 1, 5000 do
              local t = setmetatable({}, mt)
              if newproxy then local u = newproxy(true); getmetatable(u).__gc = mt.__gc end
            end
            for k = 1, 60 do
              (function(...) local t = {}; for i = 1, 5000 do t[i] = i end; cb() end)(unpack(args, 1, k))
            end
          end
          pyfin = nil  -- the finalisers left for the state's closing do nothing
        ''')
        print(len(errors), errors[:1])
    """)
    assert out == ["0 []"]


def test_memory_error_after_lua_handled_an_exception(lua, module_name):
    needs_memory_limit(module_name)
    # Lua code caught the callback's exception and carried on; running out of
    # memory later is a memory error, not that exception.
    rt = lua.LuaRuntime(max_memory=0)

    def bad():
        raise ValueError("caught and handled by Lua")

    f = rt.eval("""function(bad)
        local ok = pcall(bad)
        local t = {}
        for i = 1, 1e7 do t[i] = {} end
    end""")
    rt.set_max_memory(2_000_000)
    with pytest.raises(lua.LuaMemoryError):
        f(bad)


# --- a cycle whose Lua finaliser calls Python code of the same cycle ---

CYCLE_CALLING_PYTHON = """
import gc

class Holder:
    def __del__(self):
        # A Python finaliser of the cycle may still use the runtime's
        # proxies, after or before the runtime closed its state.
        try:
            self.t[1] = 1
            print("DEL used proxy")
        except AssertionError:
            print("DEL runtime closed")

def build():
    rt = lua.LuaRuntime()
    box = {}
    holder = Holder()
    rt.globals().f = lambda: (box.get("t"), holder)
    rt.execute('''
        local sentinel
        if newproxy then
            sentinel = newproxy(true)
            getmetatable(sentinel).__gc = function() f() end
        else
            sentinel = setmetatable({}, {__gc = function() f() end})
        end
        KEEP = sentinel
    ''')
    t = rt.table()
    box["t"] = t
    holder.t = t
    t.d = box

for _ in range(5):
    build()
    gc.collect()
print("DONE")
"""


def test_cycle_finaliser_calls_python_of_the_cycle(isolated):
    # The cycle collector clears objects only after every finaliser ran: the
    # runtime closes its state (running the Lua finaliser, which calls a
    # Python function of the cycle) before anything is cleared.
    out = isolated(CYCLE_CALLING_PYTHON)
    assert out[-1] == "DONE", out
    assert all(line in ("DEL used proxy", "DEL runtime closed") for line in out[:-1]), out


# --- Python code that runs half way through an operation ---

# A finaliser that the collector runs while values are converted walks
# gc.get_objects() and reads every tuple of seven: a tuple filled item by
# item while converting shows it empty slots.  Each finaliser leaves another
# such object behind, and the collector runs at every allocation.
HALF_BUILT_TUPLES = {
    "call results": """
        f = rt.eval("function() return {}, {}, {}, {}, {}, {}, {} end")
        def run():
            return f()
    """,
    "yielded values": """
        body = rt.eval("function() while true do coroutine.yield({}, {}, {}, {}, {}, {}, {}) end end")
        co = body.coroutine()
        def run():
            return next(co)
    """,
    "unpacks_lua_table": """
        t = rt.eval("{{}, {}, {}, {}, {}, {}, {}}")
        unpacked = lua.unpacks_lua_table(lambda *a: a)
        def run():
            return unpacked(t)
    """,
    "python.args": """
        f = rt.eval("function(g) return g(python.args{{}, {}, {}, {}, {}, {}, {}}) end")
        def run():
            return f(lambda *a: a)
    """,
}

SCANNER = """
import gc

class Scanner:
    def __init__(self):
        self.me = self
    def __del__(self):
        for o in gc.get_objects():
            if type(o) is tuple and len(o) == 7:
                [type(x) for x in o]
        Scanner()

rt = lua.LuaRuntime()
%s
Scanner()
gc.set_threshold(1)
for _ in range(20):
    got = run()
gc.set_threshold(700)
print(len(got), sorted(set(lua.lua_type(x) for x in got)))
"""


@pytest.mark.parametrize("path", list(HALF_BUILT_TUPLES))
def test_no_half_built_tuple_while_converting(isolated, path):
    assert isolated(SCANNER % textwrap.dedent(HALF_BUILT_TUPLES[path])) == ["7 ['table']"]


# The module's own bookkeeping, looked for by Python code that runs half way
# through an operation (a callback, a __getattr__ lookup, a finaliser)
# through the collector: gc.get_objects() and gc.get_referents(rt).  It must
# find nothing it could rewrite, and the operation goes on as if it had not
# looked.
BOOKKEEPING_PRELUDE = """
import gc, threading, weakref

rt = lua.LuaRuntime()

def reported(kind):
    return [o for o in gc.get_referents(rt) if type(o) is kind]

def tracked(kind, test):
    return [o for o in gc.get_objects() if type(o) is kind and test(o)]
"""

BOOKKEEPING = {
    "recursive table_from": ("""
        class Rewriter:
            def __init__(self):
                self.me = self
            def __del__(self):
                for o in gc.get_objects():
                    if type(o) is dict and o and all(type(k) is int and type(v) is tuple for k, v in o.items()):
                        for k in o:
                            o[k] = 12345
                Rewriter()
        inner = [1, 2]
        data = [[inner] * 3 for _ in range(30)]
        Rewriter()
        gc.set_threshold(1)
        try:
            for _ in range(20):
                t = rt.table_from(data, recursive=True)
        except RuntimeError as e:
            print(e)
        gc.set_threshold(700)
        print(rt.eval("function(t) return rawequal(t[1][1], t[30][3]) end")(t))
    """, ["True"]),
    "references waiting for release": ("""
        class Emptier:
            def __index__(self):
                for lst in lists():
                    lst.clear()
                return 3
        def lists():
            return [o for o in gc.get_referents(rt) + gc.get_objects()
                    if type(o) is list and o and all(type(x) is int for x in o)]
        def hold(tables):
            # Dropped by another thread while this one holds the runtime:
            # the references wait.
            th = threading.Thread(target=tables.clear)
            th.start()
            th.join()
            print(sum(len(lst) for lst in lists()))
            for lst in lists():
                lst.extend([Emptier()] * 3)
        tables = [rt.eval("{}") for _ in range(5)]
        rt.eval("function(f, t) f(t) end")(hold, tables)
        print(rt.eval("1 + 1"))
    """, ["0", "2"]),
    # The records of wrapped objects: values replaced, and a key that
    # collides with the next object's and runs Python code when compared.
    "wrapped-object records": ("""
        class Plain:
            pass
        first, second = Plain(), Plain()
        rt.globals().first = first
        compared = []
        class Collider:
            def __hash__(self):
                return hash((id(second), 0))
            def __eq__(self, other):
                compared.append(other)
                return False
        def has_records(d):
            return any(type(v).__name__ == "_PyReference" for v in d.values())
        for d in reported(dict) + tracked(dict, has_records):
            for k in list(d):
                d[k] = object()
            d[Collider()] = None
        rt.globals().second = second
        rt.globals().first = first
        print(rt.eval("first") is first, rt.eval("second") is second, compared)
        gone = weakref.ref(first)
        del first
        rt.execute("first = nil collectgarbage() collectgarbage()")
        print(gone() is None)
    """, ["True True []", "True"]),
    # The exceptions that callbacks stored earlier in the same operation.
    "stored exceptions": ('''
        def fail(text):
            raise ValueError(text)
        def vandal():
            for q in reported(list):
                q[:] = [(KeyError, item[1], 42) for item in q] + [5]
        rt.globals().fail = fail
        rt.globals().vandal = vandal
        try:
            rt.execute("""
                local _, first = pcall(fail, 'first')
                pcall(fail, 'second')
                vandal()
                error(first)
            """)
        except ValueError as e:
            print("ValueError", e)
    ''', ["ValueError first"]),
    # The runtime lock, released from a callback while the operation holds it.
    "runtime lock": ("""
        def vandal():
            for lock in reported(lua.TallyMutex):
                lock.release()
            return "released"
        rt.globals().vandal = vandal
        print(rt.eval("vandal()"))
        done = []
        worker = threading.Thread(target=lambda: done.append(rt.eval("1 + 1")), daemon=True)
        worker.start()
        worker.join(10)
        print(done)
    """, ["released", "[2]"]),
}


@pytest.mark.parametrize("what", list(BOOKKEEPING))
def test_bookkeeping_rewritten_by_python_code(isolated, what):
    code, expected = BOOKKEEPING[what]
    assert isolated(BOOKKEEPING_PRELUDE + textwrap.dedent(code)) == expected


# A runtime being made is not among gc.get_objects(): a finaliser that the
# collector runs meanwhile could otherwise use it half made, or close it.
HALF_BUILT_RUNTIME = """
import gc

class Closer:
    def __init__(self):
        self.me = self
    def __del__(self):
        for o in gc.get_objects():
            if isinstance(o, lua.LuaRuntime) and not any(o is m for m in made):
                o.eval("python.none")
                o.__del__()
        Closer()

made = []
Closer()
gc.set_threshold(1)
for _ in range(5):
    made.append(lua.LuaRuntime(attribute_handlers=(getattr, setattr)))
gc.set_threshold(700)
print([rt.eval("1 + 1") for rt in made])
"""


def test_runtime_unreachable_while_made(isolated):
    assert isolated(HALF_BUILT_RUNTIME) == ["[2, 2, 2, 2, 2]"]


# A keyword of python.args whose __hash__ changes the record's dict while a
# call from Lua merges it: the call gets the keywords as they were.
KEYWORD_MERGE = """
d = {}
armed = []

class Key(str):
    def __hash__(self):
        if armed:
            %s
        return str.__hash__(self)

d[Key("alpha")] = [1, 2, 3]
d[Key("beta")] = "b"
record = lua._unpickle_PyArguments(lua._PyArguments, (0,), d)
armed.append(True)
f = lua.LuaRuntime().eval("function(g, a) return g(a) end")
print(f(lambda *a, **kw: (a, sorted(kw.items())), record))
"""


@pytest.mark.parametrize("change", [
    "d.clear()",
    "d.clear(); d.update({str(i): i for i in range(40)})",
], ids=["cleared", "refilled"])
def test_keyword_dict_changed_while_merged(isolated, change):
    out = isolated(KEYWORD_MERGE % change)
    assert out == ["((0,), [('alpha', [1, 2, 3]), ('beta', 'b')])"]


# A coroutine that Python code, run while send() converts its argument,
# resumes to its end: send() then fails as Lua fails a dead coroutine.
SEND_TO_ENDING = """
import codecs

co = None

def end_it():
    if co is None:
        return
    try:
        co.send(b"stop")
    except (StopIteration, lua.LuaError):
        pass

def search(name):
    if name == "ketro_test_ender":
        def encode(text, errors="strict"):
            end_it()
            return codecs.utf_8_encode(text, errors)
        return codecs.CodecInfo(encode, codecs.utf_8_decode, name=name)
codecs.register(search)

class Ender:
    def __getattr__(self, name):
        end_it()
        raise AttributeError(name)

def handler(n):
    end_it()
    return 0

rt = lua.LuaRuntime(encoding="ketro_test_ender", overflow_handler=handler)
co = rt.eval("function() while true do if coroutine.yield(1) == 'stop' then %s end end end").coroutine()
next(co)

for attempt in (lambda: co.send(%s), lambda: co.send(1)):
    try:
        print("sent", attempt())
    except Exception as e:
        print(type(e).__name__, e)
"""


@pytest.mark.parametrize("value", ["Ender()", "'text'", "2**80"], ids=["getattr", "codec", "overflow"])
@pytest.mark.parametrize("end, after", [
    ("return 'done'", "StopIteration "),
    ("error('failed', 0)", "LuaError cannot resume dead coroutine"),
], ids=["returns", "raises"])
def test_send_to_a_coroutine_that_ends_while_converting(isolated, value, end, after):
    assert isolated(SEND_TO_ENDING % (end, value)) == ["LuaError cannot resume dead coroutine", after]


# A codec given as the encoding is Python code: when it re-enters the runtime,
# Lua code can empty the stack slot that holds the string being decoded and
# collect it.  The codec must still read the string as it was.
FREEING_CODEC = """
import codecs

rt = None

def search(name):
    if name != "ketro_test_freeing":
        return None
    def decode(data, errors="strict"):
        if rt is not None and len(data) > 50:
            rt.execute('''
                for level = 2, 6 do
                  local info = debug.getinfo(level, 'S')
                  if info and info.what == 'C' then
                    for i = 1, 4 do pcall(debug.setlocal, level + 1, i, nil) end
                  end
                end
                collectgarbage() collectgarbage()
                local fill = {}
                for i = 1, 200 do fill[i] = string.rep(string.char(65 + i % 26), 120 + i % 3) end
            ''')
        return codecs.utf_8_decode(bytes(data), errors, True)
    return codecs.CodecInfo(codecs.utf_8_encode, decode, name=name)
codecs.register(search)

rt = lua.LuaRuntime(encoding="ketro_test_freeing")
f = rt.eval("function(cb) return cb(string.rep('x', 120)) end")
print(f(lambda s: s) == "x" * 120)
"""


def test_codec_that_frees_the_string_it_decodes(isolated):
    assert isolated(FREEING_CODEC) == ["True"]


# What the module pushes for an operation lives in slots of the C frame below
# it (here the callback the operation runs in), which Lua code reaches
# through the debug library.  Python code that runs half way through the
# operation (the overflow handler, or a finaliser that the collector runs
# when an object is made) puts 42 in every such slot that holds a value of
# one type (a coroutine also loses its registry reference), collects, and
# reuses the freed memory.  The operation must then neither touch what was
# there nor take 42 for it.
SLOT_REWRITE = r'''
import gc

REWRITE = """
local kind, note = ...
local reg = debug.getregistry()
local main = _VERSION ~= 'Lua 5.1' and reg[1] or nil
local found, size
for level = 2, 50 do
  local info = debug.getinfo(level, 'S')
  if not info then break end
  if info.what == 'C' then
    for i = 1, 50 do
      local name, v = debug.getlocal(level, i)
      if not name then break end
      if type(v) == kind and not SEEN[v] and (kind ~= 'string' or v:find(string.char(233))) then
        if note then
          SEEN[v] = true
        else
          found = true
          if kind == 'string' then size = #v end
          for k, r in pairs(reg) do
            if kind == 'thread' and rawequal(r, v) and r ~= main then reg[k] = nil end
          end
          debug.setlocal(level, i, 42)
        end
      end
    end
  end
end
if not found then return false end
collectgarbage() collectgarbage()
FRESH = {}
for i = 1, 2000 do
  FRESH[i] = size and ('x'):rep(size - 4) .. ('%%04d'):format(i) or coroutine.create(function() end)
end
return true
"""

rt = lua.LuaRuntime()
rt.execute("SEEN = setmetatable({}, {__mode = 'k'})")

def rewrite(kind, note=False):
    return rt.execute(REWRITE, kind, note)

class Strike:
    """Python code that the collector runs (a callback, as a finaliser would
    be): armed, it strikes at every collection until it found its target."""
    kind = None
    ballast = []

def on_collection(phase, info):
    if Strike.kind and phase == "start" and rewrite(Strike.kind):
        Strike.kind = None
    elif Strike.kind:
        Strike.ballast.append([[]])  # the next object made collects again

gc.callbacks.append(on_collection)

def collector(kind):
    rewrite(kind, True)  # what is there already is not the operation's
    Strike.kind = kind
    gc.collect()
    gc.set_threshold(1)

class Plain:
    pass

%s

try:
    got = rt.eval("function(f) return f() end")(run)
except Exception as e:
    got = "%%s: %%s" %% (type(e).__name__, str(e).splitlines()[0])
Strike.kind = None
gc.set_threshold(700, 10, 10)
print(ascii(got))
'''

SLOT_REWRITES = {
    # The table's type was read before the key's conversion.
    "table read": ("""
        t = rt.eval("{}")
        rt.set_overflow_handler(lambda n: rewrite("table") and 1.0)
        def run():
            return t[2 ** 70]
    """, "LuaError: attempt to index a number value"),
    # The coroutine was held across the arguments' conversion.
    "send": ("""
        co = rt.eval("function() local c = coroutine.create(function(...)"
                     " while true do coroutine.yield(...) end end) coroutine.resume(c) return c end")()
        rt.set_overflow_handler(lambda n: rewrite("thread") and 1.0)
        def run():
            return co.send((2 ** 70, 2))
    """, "LuaError: lost reference"),
    # A new userdata was held while its record was made.
    "wrapped object": ("""
        check = rt.eval("function(x) return type(x) end")
        def run():
            o = Plain()
            # Records of wrapped objects are reused: these take every spare one.
            rt.globals().KEEP = rt.table(*[Plain() for _ in range(20)])
            collector("userdata")
            return check(o)
    """, "userdata"),
    # Invalid UTF-8 is read again as Latin-1 after the strict decode failed.
    "message in Latin-1": ("""
        def run():
            collector("string")
            try:
                rt.execute("error(('caf\\\\233'):rep(30) .. 1, 0)")
            except lua.LuaError as e:
                return str(e).splitlines()[0]
    """, "caf\xe9" * 30 + "1"),
}


@pytest.mark.parametrize("case", list(SLOT_REWRITES))
def test_stack_slot_rewritten_while_python_code_runs(isolated, case):
    setup, expected = SLOT_REWRITES[case]
    got = isolated(SLOT_REWRITE % textwrap.dedent(setup))
    assert got[-1] == ascii(expected)
