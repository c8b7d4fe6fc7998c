"""Memory accounting and the memory limit of a runtime."""
import pytest

from module_facts import COUNTING_ALLOCATOR

NO_LIMIT_MSG = "max_memory must be set on LuaRuntime creation"
MAX_SIZE = 2**64 - 1


def counting_runtime(lua, module_name, **kwargs):
    """A runtime with the counting allocator, or None where the build
    cannot make one (after checking that it says so)."""
    if not module_name in COUNTING_ALLOCATOR:
        with pytest.raises(lua.LuaError) as ei:
            lua.LuaRuntime(**kwargs)
        assert ei.value.args == ("Failed to initialise Lua runtime",)
        return None
    return lua.LuaRuntime(**kwargs)


def base_usage(rt):
    return rt.get_memory_used(total=True) - rt.get_memory_used()


class Bad:
    def __bool__(self):
        raise ZeroDivisionError("truth")


def test_default_allocator_counts_nothing(rt):
    assert rt.get_max_memory() is None
    assert rt.get_max_memory(total=True) is None
    assert rt.get_max_memory(True) is None
    assert rt.get_memory_used() is None
    assert rt.get_memory_used(True) is None
    assert rt.get_memory_used(total=Bad()) is None  # total not looked at
    with pytest.raises(RuntimeError) as ei:
        rt.set_max_memory(1000)
    assert ei.value.args == (NO_LIMIT_MSG,)
    with pytest.raises(RuntimeError) as ei:
        rt.set_max_memory(0, total=True)
    assert ei.value.args == (NO_LIMIT_MSG,)


@pytest.mark.parametrize("value, exc, message", [
    (-1, OverflowError, "can't convert negative value to size_t"),
    (2**64, OverflowError, None),
    ("1000", TypeError, "an integer is required"),
    (None, TypeError, "an integer is required"),
])
def test_set_max_memory_converts_before_checking_allocator(rt, value, exc, message):
    with pytest.raises(exc) as ei:
        rt.set_max_memory(value)
    if message is not None:
        assert ei.value.args == (message,)


@pytest.mark.parametrize("max_memory", [0, -5])
def test_counting_without_limit(lua, module_name, max_memory):
    rt = counting_runtime(lua, module_name, max_memory=max_memory)
    if rt is None:
        return
    assert rt.get_max_memory() == 0
    assert rt.get_max_memory(total=True) == 0
    assert rt.get_memory_used() == 0
    base = rt.get_memory_used(total=True)
    assert base > 0
    rt.execute("big = string.rep('a', 100000)")
    assert rt.get_memory_used() >= 100000
    assert rt.get_memory_used(total=True) == rt.get_memory_used() + base
    # No limit: a lot more fits.
    assert rt.eval("#string.rep('b', 3000000)") == 3000000


def test_limit_is_relative_to_setup(lua, module_name):
    rt = counting_runtime(lua, module_name, max_memory=1000000)
    if rt is None:
        return
    base = base_usage(rt)
    assert base > 0
    assert rt.get_max_memory() == 1000000
    assert rt.get_max_memory(total=True) == 1000000 + base
    assert rt.get_max_memory(1) == 1000000 + base


@pytest.mark.parametrize("args, kwargs, relative, total", [
    ((0,), {}, 0, 0),
    ((0,), {"total": True}, 0, 0),
    ((5000000,), {}, 5000000, "base+5000000"),
    ((5000000, True), {}, "5000000-base", 5000000),
    ((5000000,), {"total": True}, "5000000-base", 5000000),
    ((5000000,), {"total": 0}, 5000000, "base+5000000"),
    ((1000.9,), {}, 1000, "base+1000"),
    ((True,), {}, 1, "base+1"),
    ((MAX_SIZE,), {"total": True}, "max-1-base", MAX_SIZE - 1),
    ((MAX_SIZE - 1,), {"total": True}, "max-1-base", MAX_SIZE - 1),
])
def test_set_max_memory(lua, module_name, args, kwargs, relative, total):
    rt = counting_runtime(lua, module_name, max_memory=0)
    if rt is None:
        return
    base = base_usage(rt)

    def resolve(value):
        if not isinstance(value, str):
            return value
        return {
            "base+5000000": base + 5000000, "5000000-base": 5000000 - base,
            "base+1000": base + 1000, "base+1": base + 1,
            "max-1-base": MAX_SIZE - 1 - base,
        }[value]

    assert rt.set_max_memory(*args, **kwargs) is None
    assert rt.get_max_memory() == resolve(relative)
    assert rt.get_max_memory(total=True) == resolve(total)
    assert rt.get_memory_used() is not None


def test_limit_sum_at_marker_is_moved_down(lua, module_name):
    rt = counting_runtime(lua, module_name, max_memory=0)
    if rt is None:
        return
    base = base_usage(rt)
    rt.set_max_memory(MAX_SIZE - base)
    assert rt.get_max_memory(total=True) == MAX_SIZE - 1
    assert rt.get_memory_used() is not None


@pytest.mark.parametrize("value, exc, message", [
    (-1, OverflowError, "can't convert negative value to size_t"),
    (2**64, OverflowError, None),
    ("1000", TypeError, "an integer is required"),
    (object(), TypeError, "an integer is required"),
])
def test_bad_set_max_memory_changes_nothing(lua, module_name, value, exc, message):
    rt = counting_runtime(lua, module_name, max_memory=123456)
    if rt is None:
        return
    with pytest.raises(exc) as ei:
        rt.set_max_memory(value)
    if message is not None:
        assert ei.value.args == (message,)
    assert rt.get_max_memory() == 123456


def test_total_by_truth_value(lua, module_name):
    rt = counting_runtime(lua, module_name, max_memory=100000)
    if rt is None:
        return
    base = base_usage(rt)
    assert rt.get_max_memory(total="yes") == 100000 + base
    assert rt.get_max_memory(total="") == 100000
    assert rt.get_memory_used(total=[1]) == rt.get_memory_used() + base
    with pytest.raises(ZeroDivisionError):
        rt.get_memory_used(total=Bad())
    with pytest.raises(ZeroDivisionError):
        rt.get_max_memory(total=Bad())
    with pytest.raises(ZeroDivisionError):
        rt.set_max_memory(1000, total=Bad())
    with pytest.raises(TypeError):
        rt.get_memory_used(totally=True)
    with pytest.raises(TypeError):
        rt.set_max_memory()


def test_seed_alone_counts_without_limit(lua, module_name):
    rt = counting_runtime(lua, module_name, string_hash_seed=99)
    if rt is None:
        return
    used = rt.get_memory_used()
    assert used > 0
    assert used == rt.get_memory_used(total=True)
    assert rt.get_max_memory() == 0
    rt.set_max_memory(used + 500000)
    assert rt.get_max_memory() == used + 500000
    assert rt.get_max_memory(total=True) == used + 500000


MEMORY_DOCS = {
    "get_max_memory": [
        "LuaRuntime.get_max_memory(self, total=False)",
        "",
        "Maximum memory allowed to be used by this LuaRuntime.",
        "0 indicates no limit meanwhile None indicates that the default lua",
        "allocator is being used and ``set_max_memory()`` cannot be used.",
        "",
        "If ``total`` is True, the base memory used by the lua runtime",
        "will be included in the limit.",
    ],
    "get_memory_used": [
        "LuaRuntime.get_memory_used(self, total=False)",
        "",
        "Memory currently in use.",
        "This is None if the default lua allocator is used and 0 if",
        "``max_memory`` is 0.",
        "",
        "If ``total`` is True, the base memory used by the lua runtime",
        "will be included.",
    ],
    "set_max_memory": [
        "LuaRuntime.set_max_memory(self, size_t max_memory, total=False)",
        "",
        "Set maximum allowed memory for this LuaRuntime.",
        "",
        "If `max_memory` is 0, there will be no limit.",
        "If ``total`` is True, the base memory used by the LuaRuntime itself",
        "will be included in the memory limit.",
        "",
        "If max_memory was set to None during creation, this will raise a",
        "RuntimeError.",
    ],
}


@pytest.mark.parametrize("name", sorted(MEMORY_DOCS))
def test_memory_method_docs(lua, name):
    doc = getattr(lua.LuaRuntime, name).__doc__
    assert doc.rstrip("\n").split("\n") == MEMORY_DOCS[name]


# -- running into the limit (in a fresh interpreter each) ------------------------------

def run_limited(subprocess_run, module_name, body):
    if not module_name in COUNTING_ALLOCATOR:
        return None
    proc = subprocess_run("import ketro.%s as m\n" % module_name + body, timeout=180)
    assert proc.returncode == 0, proc.stderr
    assert "PANIC" not in proc.stderr
    return proc.stdout.splitlines()


def test_eval_past_the_limit(subprocess_run, module_name):
    lines = run_limited(subprocess_run, module_name, """
rt = m.LuaRuntime(max_memory=300000)
for call in (lambda: rt.execute("big = string.rep('a', 1000000)"),
             lambda: rt.eval("string.rep('b', 1000000)"),
             lambda: rt.compile("return string.rep('c', 1000000)")()):
    try:
        call()
    except m.LuaMemoryError as e:
        # A failed allocation gives no message; Lua 5.3's string buffers
        # report it as an ordinary error that mentions the memory.
        print("LuaMemoryError", e.args == () or "not enough memory" in e.args[0],
              isinstance(e, m.LuaError), isinstance(e, MemoryError))
print(rt.eval("big"))
print(rt.eval("1+1"))
rt.set_max_memory(0)
print(rt.get_max_memory())
print(rt.execute("big = string.rep('a', 1000000); return #big"))
""")
    if lines is None:
        return
    assert lines == ["LuaMemoryError True True True"] * 3 + ["None", "2", "0", "1000000"]


def test_load_past_the_limit(subprocess_run, module_name):
    lines = run_limited(subprocess_run, module_name, """
rt = m.LuaRuntime(max_memory=0)
code = "local t = {" + ",".join(str(i) for i in range(20000)) + "} return #t"
rt.set_max_memory(rt.get_memory_used(total=True) + 2000, total=True)
for name, call in (("execute", lambda: rt.execute(code)),
                   ("compile", lambda: rt.compile(code))):
    try:
        call()
    except m.LuaMemoryError as e:
        print(name, type(e).__name__, e.args)
rt.set_max_memory(0)
print(rt.execute(code))
""")
    if lines is None:
        return
    assert lines == [
        "execute LuaMemoryError ('not enough memory',)",
        "compile LuaMemoryError ('not enough memory',)",
        "20000",
    ]


def test_limit_below_current_usage(subprocess_run, module_name):
    lines = run_limited(subprocess_run, module_name, """
rt = m.LuaRuntime(max_memory=0)
rt.set_max_memory(1, total=True)
for code in ("1", "string.rep('x', 100)", "{}"):
    try:
        print(rt.eval(code))
    except MemoryError as e:
        print(isinstance(e, m.LuaMemoryError))
rt.set_max_memory(0)
print(rt.eval("#string.rep('x', 100)"))
""")
    if lines is None:
        return
    assert lines == ["True", "True", "True", "100"]


def test_seed_runtime_with_limit(subprocess_run, module_name):
    lines = run_limited(subprocess_run, module_name, """
rt = m.LuaRuntime(string_hash_seed=5)
rt.set_max_memory(rt.get_memory_used() + 200000)
try:
    rt.execute("big = string.rep('a', 1000000)")
except m.LuaMemoryError as e:
    print("LuaMemoryError", e.args == () or "not enough memory" in e.args[0])
rt.set_max_memory(0)
print(rt.eval("#string.rep('a', 1000000)"))
""")
    if lines is None:
        return
    assert lines == ["LuaMemoryError True", "1000000"]


def test_large_arguments_past_the_limit(subprocess_run, module_name):
    # Arguments are pushed outside Lua's own protected code; running out of
    # memory there must still end in an exception, not in a Lua panic.
    lines = run_limited(subprocess_run, module_name, """
rt = m.LuaRuntime(max_memory=200000)
for call in (lambda: rt.eval("#(...)", "x" * 1000000),
             # distinct strings: Lua 5.1 and LuaJIT would share equal ones
             lambda: rt.eval("select('#', ...)", *[("%04d" % i) * 250 for i in range(1000)])):
    try:
        call()
    except Exception as e:
        print("refused", isinstance(e, (m.LuaError, MemoryError)))
rt.gccollect()  # LuaJIT does not collect by itself when an allocation fails
print(rt.eval("1+1"))
""")
    if lines is None:
        return
    assert lines == ["refused True", "refused True", "2"]


# --- a Lua that refuses our allocator ---------------------------------------

@pytest.mark.parametrize("kwargs", [{"max_memory": 10**6}, {"string_hash_seed": 7}])
def test_refused_allocator_says_why(subprocess_run, module_name, kwargs):
    # LuaJIT 2.0 on 64-bit targets writes its own reason before refusing;
    # the runtime is not made, and the next one without our allocator is.
    if module_name in COUNTING_ALLOCATOR:
        pytest.skip("this Lua takes an allocator of ours")
    proc = subprocess_run(f"""
        import ketro.{module_name} as m
        try:
            m.LuaRuntime(**{kwargs!r})
        except m.LuaError as e:
            print(e.args)
        print(m.LuaRuntime().eval("1 + 1"))
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["('Failed to initialise Lua runtime',)", "2"]
    assert proc.stderr == "Must use luaL_newstate() for 64 bit target\n"


# LuaJIT 2.0 on 64-bit targets keeps every object in the lowest 2 GB of
# addresses, so a runtime without any limit of ours can still run out of
# memory.  Each operation runs with that space filled up to the last few
# bytes; it must give its result or LuaMemoryError, never take the process
# down, and the runtime must work once the space is free again.
ARENA_FILLED = r"""
import ketro.luajit20 as m
rt = m.LuaRuntime()
co = rt.eval('''function(...)
    local n, got = 0, select('#', ...)
    while true do
        n = n + 1
        got = select('#', coroutine.yield(n, got))
    end
end''').coroutine()
assert next(co) == (1, 0)
sent = 1
fill = rt.eval('''function()
    FILL = FILL or {}
    local function add(size) FILL[#FILL + 1] = string.rep('x', size) .. #FILL end
    local size = 2^26
    while size >= 16 do
        if not pcall(add, size) then size = size / 2 end
    end
end''')
T = rt.eval("{}")
drop = rt.eval("function() FILL = nil end")
OPS = {
    "send": lambda: co.send(tuple(range(5000)))[1] == 5000,
    "call": lambda: rt.eval("select('#', ...)", *range(3000)) == 3000,
    "big string": lambda: rt.eval("#(...)", "y" * 100_000) == 100_000,
    "table_from": lambda: len(rt.table_from(list(range(50_000)))) == 50_000,
    "setitem": lambda: T.__setitem__("k" * 50_000, 1) is None,
    "execute": lambda: rt.execute("return #string.rep('z', 70000)") == 70000,
    "callback": lambda: rt.eval("(...)(string.rep('w', 70000))", len) == 70000,
}
for name, op in OPS.items():
    for _ in range(3):
        try:
            fill()
            assert op(), name
            sent += name == "send"
        except m.LuaMemoryError:
            pass
        print(name, "survived")
drop()
rt.gccollect()
assert all(op() for op in OPS.values())
assert co.send(None) == (sent + 2, 0)
print("works")
"""


def test_filled_low_memory_survived(subprocess_run, module_name):
    if module_name != "luajit20":
        pytest.skip("only LuaJIT 2.0 keeps its objects in a fixed space")
    proc = subprocess_run(ARENA_FILLED, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.splitlines()[-1] == "works"


# Memory runs out in code that LuaJIT has compiled, and in the fast
# functions whose string results are interned from machine code (string.sub,
# string.rep), at any depth of Lua frames and through every way of calling
# in.  LuaJIT 2.0 fills its fixed space to the last bytes; the others run
# against a limit.  Loops are compiled while there is room, then run with
# none; each step gives its result or LuaMemoryError, and afterwards the
# runtime works.  A seed picks the order of the steps and how full the space
# is left.
FULL_SPACE = r"""
import random, sys
import ketro.{module} as m
R = random.Random({seed})
rt = m.LuaRuntime() if {unlimited} else m.LuaRuntime(max_memory=64 << 20)
lua = rt.execute('''
local lua = {{}}
BIG = string.rep('b', 100000)
function lua.chain(n) local l for i = 1, n do l = {{l}} end return l ~= nil end
function lua.strings(n) local l for i = 1, n do l = {{tostring(i), l}} end return l ~= nil end
function lua.pcalled(n)
    local l
    for i = 1, n do
        local ok, v = pcall(function(x) return {{x}} end, l)
        if not ok then return v == 'not enough memory' end
        l = v
    end
    return l ~= nil
end
function lua.deep(n, ...)
    if n == 0 then return #string.sub(BIG, 1, 70000) + #string.rep('w', 70000) end
    return (lua.deep(n - 1, n, ...))
end
function lua.fill(stop)
    FILL = FILL or {{}}
    local function add(size) FILL[#FILL + 1] = string.rep('x', size) .. #FILL end
    local size = 2^26
    while size >= stop do
        if not pcall(add, size) then size = size / 2 end
    end
end
function lua.drop() FILL = nil end
return lua''')
LOOPS = ["chain", "strings", "pcalled"]
for name in LOOPS:
    assert lua[name](1000)  # compiled while there is room
STEPS = [(name, None) for name in LOOPS] + [("deep", d) for d in range(0, 30, 3)]
R.shuffle(STEPS)
lua.fill(R.choice([16, 1024, 65536]))
for name, depth in STEPS:
    for how in ("direct", "execute", "pcall"):
        arg = 2**31 if depth is None else depth
        try:
            if how == "direct":
                got = lua[name](arg)
            elif how == "execute":
                got = rt.execute("local f, n = ... return f(n)", lua[name], arg)
            else:
                got = rt.eval("select(2, assert(pcall(...)))", lua[name], arg)
            assert got == (140000 if depth is not None else True), (name, got)
        except m.LuaMemoryError:
            pass
    print(name, depth, "survived", flush=True)
lua.drop()
rt.gccollect()
assert all(lua[name](1000) for name in LOOPS)
assert lua.deep(5) == 140000
print("works")
"""


@pytest.mark.parametrize("seed", [1, 2])
def test_full_space_in_compiled_code_and_fast_functions(subprocess_run, module_name, seed):
    code = FULL_SPACE.format(module=module_name, seed=seed, unlimited=module_name == "luajit20")
    proc = subprocess_run(code, timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.splitlines()[-1] == "works"


# A caller of lua_pcall keeps its values in the registers that the C calling
# convention says a callee gives back unchanged.  When LuaJIT 2.0 runs out
# of its space inside compiled code, the error leaves the machine code and
# the C helpers it called without their epilogues: the registers must still
# come back as they were given.  A tiny C function calls lua_pcall with
# known values in r12 and r13 and checks them afterwards.
PINNED_PCALL = r"""
typedef int (*pcall_t)(void *, int, int, int);
int pcall_pinned(pcall_t pcall, void *L) {
    register long a __asm__("r12") = 0x1234567;
    register long b __asm__("r13") = 0x7654321;
    __asm__ volatile("" : "+r"(a), "+r"(b));
    int status = pcall(L, 0, 0, 0);
    __asm__ volatile("" : "+r"(a), "+r"(b));
    return a == 0x1234567 && b == 0x7654321 ? status : -1;
}
"""

REGISTERS_AFTER_FULL_SPACE = r"""
import ctypes
import ketro.luajit20 as m
lua = ctypes.CDLL(m.__file__)
pin = ctypes.CDLL({pin!r})
lua.luaL_newstate.restype = ctypes.c_void_p
lua.luaL_openlibs.argtypes = [ctypes.c_void_p]
lua.luaL_loadstring.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
lua.lua_getfield.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p]
lua.lua_pcall.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int]
lua.lua_settop.argtypes = [ctypes.c_void_p, ctypes.c_int]
pin.pcall_pinned.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
L = lua.luaL_newstate()
lua.luaL_openlibs(L)
assert lua.luaL_loadstring(L, b'''
function chain(n) local l for i = 1, n do l = {{l}} end return l ~= nil end
function strings(n) local l for i = 1, n do l = {{tostring(i), l}} end return l ~= nil end
for i = 1, 3 do chain(1000) strings(1000) end
FILL = {{}}
local function add(size) FILL[#FILL + 1] = string.rep('x', size) .. #FILL end
local size = 2^26
while size >= {stop} do
    if not pcall(add, size) then size = size / 2 end
end
function run_chain() return chain(2^31) end
function run_strings() return strings(2^31) end
''') == 0
assert lua.lua_pcall(L, 0, 0, 0) == 0
pcall = ctypes.cast(lua.lua_pcall, ctypes.c_void_p).value
LUA_GLOBALSINDEX = -10002
for name in (b"run_chain", b"run_strings") * 3:
    lua.lua_getfield(L, LUA_GLOBALSINDEX, name)
    print(name.decode(), pin.pcall_pinned(pcall, L), flush=True)
    lua.lua_settop(L, 0)
"""


@pytest.mark.parametrize("stop", [1024, 65536])
def test_registers_kept_when_compiled_code_runs_out_of_space(subprocess_run, module_name, tmp_path, stop):
    import platform
    import shutil
    import subprocess

    if module_name != "luajit20":
        pytest.skip("only LuaJIT 2.0 keeps its objects in a fixed space that Lua code can fill")
    if platform.machine() != "x86_64" or not shutil.which("cc"):
        pytest.skip("the check pins x86-64 registers and needs a C compiler")
    src = tmp_path / "pin.c"
    src.write_text(PINNED_PCALL)
    pin = tmp_path / "pin.so"
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", str(pin), str(src)], check=True)
    proc = subprocess_run(REGISTERS_AFTER_FULL_SPACE.format(pin=str(pin), stop=stop), timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]
    lines = proc.stdout.splitlines()
    assert len(lines) == 6, proc.stdout
    # 4: the memory error; -1: r12 or r13 came back changed.
    assert all(line.split()[1] in ("4", "0") for line in lines), proc.stdout
