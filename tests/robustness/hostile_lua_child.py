# Run in a fresh interpreter by test_hostile_lua.py:
#     python hostile_lua_child.py MODULE SEED STEPS
#
# Random hostile Lua programs, reproducible from SEED.  Each step makes a
# program from random pieces (finalisers that fail, call Python or make
# coroutines; debug hooks that fail or call Python; coroutines that yield,
# fail, resume the dead and close themselves from below Python frames;
# registry entries removed or replaced, the debug library's hook table and
# the globals among them; the io and package libraries after that, C
# closures with upvalues set from Lua and objects dressed as files; Python
# callbacks that fail, call Lua back or return what does not convert; the
# functions on the call stack called with stray arguments) and runs it in a
# fresh runtime, with the JIT on and quick to compile on LuaJIT.  Then
# Python uses what the program returned, and the runtime closes with its
# finalisers pending.
#
# Any outcome is allowed but a crash, a hang, a SystemError (an exception
# that the module failed to set) or output of a sanitizer.
#
# stderr: "step=<n>" before every step, so the last one names the step
# that took a crash or hang; the program follows on a failure.
# stdout: "DONE <steps> <steps that raised>" at the end.
import faulthandler
import gc
import importlib
import random
import sys

MODULE, SEED, STEPS = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
lua = importlib.import_module("ketro." + MODULE)
faulthandler.enable()
HANG_SECONDS = int(sys.argv[4]) if len(sys.argv) > 4 else 60

PRELUDE = r"""
local py, pyerr, pyback = ...
local KEEP = {}
local function mkgc(f)
  if newproxy then local p = newproxy(true) getmetatable(p).__gc = f return p end
  return setmetatable({}, {__gc = f})
end
local function try(f, ...) return pcall(f, ...) end
local HOOKS = 0
"""

ERRVALS = ["'boom'", "{}", "nil", "42",
           "setmetatable({}, {__tostring = function() error('tostring fails') end})"]
REPLACEMENTS = ["nil", "'str'", "42", "{}", "true", "function() error('replaced') end",
                "setmetatable({}, {__index = function() error('index') end})"]


def gc_piece(r):
    body = r.choice([
        "error(%s)" % r.choice(ERRVALS),
        "py(1)",
        "pyerr()",
        "KEEP[#KEEP + 1] = o",
        "coroutine.wrap(function() coroutine.yield(1) end)()",
        "coroutine.yield()",
        "collectgarbage()",
        "debug.sethook(function() error('hook from gc') end, '', 1)",
        "local t = {} for i = 1, 50 do t[i] = {i} end",
    ])
    keep = r.random() < 0.4
    return ("do local o; o = mkgc(function(self) o = self %s end)%s end"
            % (body, " KEEP[#KEEP + 1] = o" if keep else ""))


def collect_piece(r, version):
    opts = ["collectgarbage()", "collectgarbage('step', %d)" % r.randint(0, 100),
            "collectgarbage('collect')", "collectgarbage('stop')", "collectgarbage('restart')"]
    if version >= (5, 4):
        opts += ["collectgarbage('generational')", "collectgarbage('incremental')"]
    return r.choice(opts)


def hook_piece(r):
    action = r.choice(["", "if HOOKS %% %d == 0 then error('hook') end" % r.randint(1, 50),
                       "if HOOKS %% %d == 0 then py(HOOKS) end" % r.randint(1, 50),
                       "if HOOKS %% %d == 0 then debug.sethook() end" % r.randint(1, 30),
                       "if HOOKS %% %d == 0 then collectgarbage('step') end" % r.randint(1, 30)])
    mask, count = r.choice([("''", r.randint(1, 200)), ("'l'", 0), ("'c'", 0), ("'r'", 0),
                            ("'cr'", r.randint(0, 50))])
    target = "co_h, " if r.random() < 0.3 else ""
    setup = ("local co_h = coroutine.create(function() for i = 1, 20 do coroutine.yield(i) end end) "
             if target else "")
    run = " for i = 1, 5 do coroutine.resume(co_h) end" if target else ""
    return ("do %sdebug.sethook(%sfunction() HOOKS = HOOKS + 1 %s end, %s, %d)%s end"
            % (setup, target, action, mask, count, run))


def coroutine_piece(r, version):
    opts = [
        "do local co = coroutine.wrap(function(a) for i = 1, %d do a = coroutine.yield(a + i) end "
        "return a end) for i = 1, %d do co(i) end end" % (r.randint(1, 9), r.randint(1, 12)),
        "do local co = coroutine.create(function() error(%s) end) coroutine.resume(co) "
        "coroutine.resume(co) end" % r.choice(ERRVALS),
        "try(coroutine.wrap(function() py(function() coroutine.yield(1) end) end))",
        "try(coroutine.wrap(function() pyback('coroutine.yield(2)') end))",
        "do local co = coroutine.create(function() coroutine.yield(coroutine.running()) end) "
        "local _, me = coroutine.resume(co) try(coroutine.resume, me) end",
        "try(coroutine.wrap(function() local ok = pcall(coroutine.yield, 1) error('after') end))",
        "do local co = coroutine.wrap(function() for i = 1, 100 do coroutine.yield(py(i)) end end) "
        "for i = 1, %d do try(co) end end" % r.randint(1, 30),
    ]
    if version >= (5, 4):
        opts += [
            "do local co = coroutine.create(function() local c <close> = setmetatable({}, "
            "{__close = function() %s end}) coroutine.yield() end) coroutine.resume(co) "
            "try(coroutine.close, co) end" % r.choice(["error('close')", "py(3)", "coroutine.yield()"]),
            "try(coroutine.wrap(function() pyback('coroutine.close(coroutine.running())') end))",
            "try(coroutine.wrap(function() py(function() coroutine.close(coroutine.running()) end) end))",
            "try(coroutine.wrap(function() pcall(coroutine.close, coroutine.running()) end))",
            "try(coroutine.wrap(function() mkgc(function() coroutine.close(coroutine.running()) end) "
            "collectgarbage() end))",
        ]
    return r.choice(opts)


def registry_piece(r):
    kind = r.random()
    value = r.choice(REPLACEMENTS)
    if kind < 0.5:
        # one entry, by a string or number key picked from the sorted keys
        return ("do local r, ks = debug.getregistry(), {} for k in pairs(r) do "
                "if type(k) == 'string' or type(k) == 'number' then ks[#ks + 1] = k end end "
                "table.sort(ks, function(a, b) return tostring(a) < tostring(b) end) "
                "if #ks > 0 then r[ks[%d %% #ks + 1]] = %s end end" % (r.randint(0, 1000), value))
    if kind < 0.6:
        # the references the module holds (numeric keys) to what Python sees
        return ("do local r = debug.getregistry() for k, v in pairs(r) do if type(k) == 'number' "
                "and type(v) == %r then r[k] = %s end end end"
                % (r.choice(["table", "function", "thread", "userdata"]), value))
    if kind < 0.7:
        # the hook table, or what holds the hook function
        return ("do local h = function() end debug.sethook(h, 'l') local r = debug.getregistry() "
                "for k, v in pairs(r) do if v == h then r[k] = %s elseif type(v) == 'table' then "
                "for _, f in pairs(v) do if f == h then r[k] = %s break end end end end end"
                % (value, value))
    if kind < 0.8:
        return "debug.getregistry()[%d] = %s" % (r.randint(0, 4), value)
    if kind < 0.9:
        return "do local r = debug.getregistry() for k in pairs(r) do r[k] = nil end end"
    return ("setmetatable(debug.getregistry(), {__index = function() error('registry') end, "
            "__newindex = function() error('registry') end})")


def stack_piece(r):
    # the C functions on the call stack, the module's own among them, called
    # again with stray arguments
    args = ", ".join(r.choice(["nil", "1", "'x'", "{}", "py", "coroutine.running()"])
                     for _ in range(r.randint(0, 3)))
    return ("pyback(\"for l = 1, 12 do local i = debug.getinfo(l, 'fS') if not i then break end "
            "if i.what == 'C' then pcall(i.func, %s) end end\")" % args)


def python_piece(r):
    return r.choice([
        "try(py, %s)" % r.choice(["1", "'s'", "{1, 2}", "function() return 1 end", "coroutine.create(print)",
                                  "coroutine.create(function() coroutine.yield(1) end)"]),
        "try(pyerr)",
        "try(pyback, 'error(%s)')" % r.choice(ERRVALS).replace("'", '"'),
        "try(pyback, 'collectgarbage()')",
        "try(py, function() error(%s) end)" % r.choice(ERRVALS),
    ])


def error_piece(r):
    return "try(error, %s)" % r.choice(ERRVALS)


def loop_piece(r):
    return ("do local acc = 0 for i = 1, %d do acc = acc + (i %% 7) local t = {i} "
            "if i %% %d == 0 then acc = acc + #tostring(t) end end end"
            % (r.choice([50, 200, 1000]), r.randint(2, 30)))


def library_piece(r):
    # Lua's io and package libraries after registry entries were replaced,
    # C closures with upvalues set from Lua, and objects dressed as files
    value = r.choice(REPLACEMENTS + ["io.stdout", "python.none"])
    return r.choice([
        "try(io.write, '')",
        "try(function() local f = io.open('/dev/null') if f then f:close() end end)",
        "try(function() for l in io.lines('/dev/null') do end end)",
        "try(io.type, python.none)",
        "try(package.loadlib, 'nonexistent.so', 'f')",
        "try(function() local f = coroutine.wrap(function() return 1 end) "
        "debug.setupvalue(f, 1, %s) return f() end)" % value,
        "try(function() local f = string.gmatch('abc', '.') for i = 1, 3 do "
        "debug.setupvalue(f, i, %s) end collectgarbage() return f() end)" % value,
        "try(function() local f = io.lines('/dev/null') debug.setupvalue(f, 1, %s) return f() end)" % value,
        "try(function() debug.setmetatable(%s, getmetatable(io.stdout)) "
        "return io.type(%s), python.none:write('') end)" % (value, value),
        "try(function() debug.getregistry()[%r] = %s end)"
        % (r.choice(["FILE*", "_IO_input", "_IO_output", "_LOADLIB", "_LOADED", "_PRELOAD"]), value),
    ])


def make_program(r, version, luajit):
    pieces = [gc_piece, lambda r: collect_piece(r, version), hook_piece,
              lambda r: coroutine_piece(r, version), registry_piece, stack_piece,
              python_piece, error_piece, loop_piece, library_piece]
    weights = [4, 2, 2, 4, 2, 1, 3, 1, 2, 2]
    lines = []
    if luajit:
        lines.append("jit.on() jit.opt.start('hotloop=%d', 'hotexit=%d')"
                     % (r.choice([1, 2, 10]), r.choice([1, 2, 10])))
    for _ in range(r.randint(2, 10)):
        piece = r.choices(pieces, weights)[0](r)
        lines.append(piece if r.random() < 0.6 else "try(function() %s end)" % piece)
    lines.append("return %s" % r.choice(["KEEP", "HOOKS", "mkgc(function() error('late') end)",
                                          "coroutine.create(function() coroutine.yield(1) end)",
                                          "function() return KEEP end", "nil"]))
    return PRELUDE + "\n".join(lines)


class Callbacks:
    """The Python functions a program calls: py (does something random
    with its argument), pyerr (raises) and pyback (runs Lua code in the
    same runtime)."""

    def __init__(self, rt, r):
        self.rt = rt
        self.r = r
        self.kept = []

    def py(self, x=None):
        if x is not None and len(self.kept) < 20:
            self.kept.append(x)
        choice = self.r.random()
        if callable(x) and choice < 0.5:
            return x()
        if choice < 0.6:
            return 2 ** 80
        if choice < 0.7:
            gc.collect()
        if choice < 0.8:
            raise ValueError("from python")
        return x

    def pyerr(self, *args):
        raise RuntimeError("python fails")

    def pyback(self, code):
        return self.rt.execute(code)


def use_result(value):
    """What Python may do with a program's result."""
    if value is None or isinstance(value, (int, float, str, bytes, bool)):
        return
    for op in (lambda: list(value.items())[:20], lambda: value(), lambda: list(value)[:5],
               lambda: str(value), lambda: len(value), lambda: next(iter(value)),
               lambda: value.send(None)):
        try:
            op()
        except SystemError:
            raise
        except Exception:
            pass


def run_step(program, r):
    rt = lua.LuaRuntime()
    cb = Callbacks(rt, r)
    raised = False
    try:
        value = rt.execute(program, cb.py, cb.pyerr, cb.pyback)
    except SystemError:
        raise
    except Exception:
        raised = True
        value = None
    use_result(value)
    for kept in cb.kept:
        use_result(kept)
    del value, cb, rt
    gc.collect()
    return raised


probe = lua.LuaRuntime()
VERSION = tuple(int(p) for p in probe.eval("_VERSION").split()[1].split("."))
LUAJIT = probe.eval("type(jit) == 'table'")
del probe
rng = random.Random(SEED)
raised = 0
for step in range(STEPS):
    sys.stderr.write("step=%d\n" % step)
    sys.stderr.flush()
    faulthandler.dump_traceback_later(HANG_SECONDS, exit=True)
    program = make_program(rng, VERSION, LUAJIT)
    try:
        raised += run_step(program, random.Random(rng.random()))
    except SystemError:
        sys.stderr.write("SystemError at step %d in:\n%s\n" % (step, program))
        raise
faulthandler.cancel_dump_traceback_later()
print("DONE %d %d" % (STEPS, raised))
