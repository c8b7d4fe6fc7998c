#!/usr/bin/env python3
"""Benchmarks of ketro against floors: the least work each operation needs.

For every operation and every chosen module, the same Python statement runs
against a ketro ``LuaRuntime`` and against two floor runtimes from
``benchmarks/floors/floor.c``.  The floor is a small C extension compiled for
the same Lua and linked against the ketro module itself, so all sides run
the very same Lua code; it does only what the operation needs with the raw
Lua C API and CPython API.  The floor+ (``Runtime(plus=True)``) adds back the
steps that ketro's documented behaviour requires (runtime lock, message
handler, interpreter lock released around table reads, protected string
pushes).  Repeats of the three sides alternate, so that noise reaches all,
and the table shows the medians in ns per operation, the ratios of ketro to
each floor and the spread (interquartile range over median) of each side.

    .venv/bin/python benchmarks/run.py                 # lua54 and luajit21
    .venv/bin/python benchmarks/run.py --all           # every built module
    .venv/bin/python benchmarks/run.py --modules lua53 --ops call1_int,iter
    .venv/bin/python benchmarks/run.py --quick         # fewer, shorter repeats
    .venv/bin/python benchmarks/run.py --baseline build/baseline-site
                                    # also an earlier build, side by side

With --baseline, the modules of a ketro package built elsewhere (for example
from an earlier commit: ``pip install --target build/baseline-site .`` in a
checkout of it) run as a fourth side, "before", in the same alternating
repeats, and the table adds their figures and the ratio of now to before.
Where the quickjs peer installs, its figure for the same operation stands in
the row of every module.

Figures of Python-driven operations include the Python loop that drives them
(the same on every side).  Lua-driven ones (callback, lua_getattr) have the
time of the same Lua loop without the measured operation subtracted.
"""
from __future__ import annotations

import argparse
import gc
import hashlib
import importlib
import importlib.util
import json
import os
import platform
import re
import statistics
import subprocess
import sys
import sysconfig
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
FLOOR_SRC = HERE / "floors" / "floor.c"
FLOOR_OUT = HERE / "build" / "floors"

DEFAULT_MODULES = ("lua54", "luajit21")
ALL_MODULES = ("lua55", "lua54", "lua53", "lua52", "lua51", "luajit21", "luajit20")

clock = time.perf_counter_ns


# ---------------------------------------------------------------- the floor modules

def _build_dirs():
    """Build folders of the project, the one of this Python first."""
    tag = "cp%d%d" % sys.version_info[:2]
    dirs = sorted((ROOT / "build").glob("cp*"))
    return [d for d in dirs if d.name.startswith(tag + "-")] + [d for d in dirs if not d.name.startswith(tag + "-")]


def _source_dirs():
    dirs = []
    cache = None
    for b in _build_dirs():
        if (b / "CMakeCache.txt").exists():
            cache = b / "CMakeCache.txt"
            break
    if cache:
        m = re.search(r"^LUA_SOURCES_DIR:PATH=(.*)$", cache.read_text(errors="replace"), re.M)
        if m and m.group(1):
            dirs.append(Path(m.group(1)))
    for var in ("LUA_SOURCES_DIR", "LUA_EXTRA_SOURCES"):
        if os.environ.get(var):
            dirs.append(Path(os.environ[var]))
    dirs.append(ROOT / "build" / "lua-sources")
    return dirs


_TREE_PATTERNS = {
    "lua55": ("lua5.5-5.5*", "lua-5.5*"),
    "lua54": ("lua5.4-5.4*", "lua-5.4*"),
    "lua53": ("lua5.3-5.3*", "lua-5.3*"),
    "lua52": ("lua5.2-5.2*", "lua-5.2*"),
    "lua51": ("lua5.1-5.1*", "lua-5.1*"),
    "luajit21": ("luajit2-2.1*", "LuaJIT-2.1*", "luajit-2.1*"),
    "luajit20": ("LuaJIT-2.0*", "luajit-2.0*", "luajit2-2.0*"),
}


def lua_include_dir(name):
    """The folder with lua.h of the Lua that the module `name` was built from."""
    for b in _build_dirs():
        if name.startswith("luajit"):
            cands = [b / f"luajit-{name}" / "src"]
        else:
            cands = sorted((b / "lua-src" / name).glob("*/src"))
        for c in cands:
            if (c / "lua.h").exists() and (c / "luaconf.h").exists():
                return c
    for d in _source_dirs():
        for pat in _TREE_PATTERNS.get(name, ()):
            for c in sorted(d.glob(pat)):
                if (c / "src" / "lua.h").exists() and (c / "src" / "luaconf.h").exists():
                    return c / "src"
    return None


def header_version(inc):
    text = (inc / "lua.h").read_text(errors="replace")
    m = re.search(r"#define\s+LUA_VERSION_NUM\s+(\d+)", text)
    if m:
        return int(m.group(1))
    major = re.search(r"#define\s+LUA_VERSION_MAJOR_N\s+(\d+)", text)
    minor = re.search(r"#define\s+LUA_VERSION_MINOR_N\s+(\d+)", text)
    return int(major.group(1)) * 100 + int(minor.group(1)) if major and minor else None


def build_floor(name, ketro_so, verbose=False, out_dir=FLOOR_OUT):
    """Compiles floor_<name> into out_dir if needed; returns (module name, None) or (None, reason)."""
    inc = lua_include_dir(name)
    if inc is None:
        return None, f"no Lua headers found for {name}"
    out_dir.mkdir(parents=True, exist_ok=True)
    modname = f"floor_{name}"
    out = out_dir / (modname + sysconfig.get_config_var("EXT_SUFFIX"))
    cc = os.environ.get("CC", "cc")
    cmd = [cc, "-O2", "-fPIC", "-shared", "-fvisibility=hidden", "-Wall", "-Wno-unused-function",
           f"-DFLOOR_MODULE={modname}", f"-I{sysconfig.get_paths()['include']}", f"-I{inc}",
           str(FLOOR_SRC), "-o", str(out),
           # The Lua API comes from the ketro module itself: the same code, loaded once.
           str(Path(ketro_so).resolve()), "-Wl,-z,now"]
    st = os.stat(ketro_so)
    stamp_text = "\n".join([hashlib.sha256(FLOOR_SRC.read_bytes()).hexdigest(),
                            hashlib.sha256((inc / "lua.h").read_bytes()).hexdigest(),
                            hashlib.sha256((inc / "luaconf.h").read_bytes()).hexdigest(),
                            " ".join(cmd), f"{st.st_size} {st.st_mtime_ns}"])
    stamp = out.with_name(out.name + ".stamp")
    if out.exists() and stamp.exists() and stamp.read_text() == stamp_text:
        return modname, None
    if verbose:
        print("  " + " ".join(cmd))
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        return None, f"compiling the floor for {name} failed:\n{r.stderr.strip()}"
    stamp.write_text(stamp_text)
    return modname, None


# ---------------------------------------------------------------- timing

def py_loop(stmt, **names):
    """A function (reps) -> (wall ns, net ns) running `stmt` reps times with
    `names` as fast locals."""
    params = ", ".join(names)
    src = (f"def _loop(_n, {params}):\n"
           f"    _t = _clock()\n"
           f"    for _ in _range(_n):\n"
           f"        {stmt}\n"
           f"    _t = _clock() - _t\n"
           f"    return _t, _t\n")
    ns = {"_clock": clock, "_range": range}
    exec(src, ns)
    fn = ns["_loop"]
    values = tuple(names.values())
    return lambda reps: fn(reps, *values)


def lua_loop(drive, empty, arg):
    """A function (n) -> (wall ns, net ns): drive(arg, n) less empty(arg, n)."""
    def run(n):
        t0 = clock()
        drive(arg, n)
        t1 = clock()
        empty(arg, n)
        t2 = clock()
        return t2 - t0, (t1 - t0) - (t2 - t1)
    return run


class Obj:
    def __init__(self):
        self.value = 1


def noop():
    pass


def noop1(x):
    pass


# Each case: name, what one operation is, ops per repetition, and a set-up
# that takes a runtime (ketro's or the floor's; both have eval and
# table_from, and their proxies answer the same Python syntax) and returns
# (measure, check).  check() gives a value that must agree across sides.

ITER_N = 100_000
TABLE_FROM_N = 1000


def case_call0(rt):
    f = rt.eval("function() end")
    return py_loop("f()", f=f), lambda: f()


def case_call1_int(rt):
    f = rt.eval("function(x) return x end")
    return py_loop("f(x)", f=f, x=12345), lambda: f(12345)


def case_call1_str(rt):
    f = rt.eval("function(x) return x end")
    return py_loop("f(x)", f=f, x="hello"), lambda: f("hello")


def case_callback(rt):
    drive = rt.eval("function(f, n) for i = 1, n do f() end end")
    empty = rt.eval("function(f, n) for i = 1, n do end end")
    calls = []
    return lua_loop(drive, empty, noop), lambda: (drive(lambda: calls.append(1), 3), len(calls))[1]


def case_callback1_int(rt):
    drive = rt.eval("function(f, n) for i = 1, n do f(i) end end")
    empty = rt.eval("function(f, n) for i = 1, n do end end")
    seen = []
    return lua_loop(drive, empty, noop1), lambda: (drive(seen.append, 3), seen)[1]


def case_getitem(rt):
    t = rt.eval("{10, 20, 30, x = 1}")
    return py_loop("t[1]", t=t), lambda: t[1]


def case_getattr(rt):
    t = rt.eval("{10, 20, 30, x = 1}")
    return py_loop("t.x", t=t), lambda: t.x


def case_setitem(rt):
    t = rt.eval("{10, 20, 30, x = 1}")

    def check():
        t[1] = 2
        return t[1]
    return py_loop("t[1] = 2", t=t), check


def case_iter(rt):
    t = rt.eval(f"(function() local t = {{}} for i = 1, {ITER_N} do t[i] = i end return t end)()")
    return py_loop("list(t.items())", t=t), lambda: sum(k + v for k, v in t.items())


def case_eval(rt):
    return py_loop("rt.eval(c)", rt=rt, c="1+1"), lambda: rt.eval("1+1")


def case_resume(rt):
    co = rt.eval("function() while true do coroutine.yield(1) end end").coroutine()
    return py_loop("next(co)", co=co), lambda: next(co)


def case_table_from(rt):
    items = list(range(TABLE_FROM_N))
    return py_loop("rt.table_from(items)", rt=rt, items=items), lambda: rt.table_from(items)[TABLE_FROM_N]


def case_lua_getattr(rt):
    drive = rt.eval("function(o, n) local x for i = 1, n do x = o.value end return x end")
    empty = rt.eval("function(o, n) local x for i = 1, n do x = o end return x end")
    return lua_loop(drive, empty, Obj()), lambda: drive(Obj(), 2)


CASES = [
    # name, unit, ops per repetition, set-up
    ("call0", "call", 1, case_call0),
    ("call1_int", "call", 1, case_call1_int),
    ("call1_str", "call", 1, case_call1_str),
    ("callback", "call", 1, case_callback),
    ("callback1_int", "call", 1, case_callback1_int),
    ("getitem", "read", 1, case_getitem),
    ("getattr", "read", 1, case_getattr),
    ("setitem", "write", 1, case_setitem),
    ("iter", "entry", ITER_N, case_iter),
    ("eval", "eval", 1, case_eval),
    ("resume", "step", 1, case_resume),
    ("table_from", "item", TABLE_FROM_N, case_table_from),
    ("lua_getattr", "read", 1, case_lua_getattr),
]


def calibrate(measure, ops_per_rep, target_ns, max_reps=10_000_000):
    reps = 1
    while True:
        wall, _ = measure(reps)
        if wall >= target_ns or reps >= max_reps:
            return reps
        grow = target_ns / max(wall, 1) * 1.2
        reps = min(max_reps, max(reps * 2, int(reps * min(grow, 100))))


def quartiles(xs):
    xs = sorted(xs)
    if len(xs) < 4:
        return xs[0], statistics.median(xs), xs[-1]
    q = statistics.quantiles(xs, n=4)
    return q[0], q[1], q[2]


def summarise(samples):
    q1, med, q3 = quartiles(samples)
    return {"median": med, "iqr_rel": (q3 - q1) / med if med > 0 else float("nan"), "samples": samples}


def run_sides(setups, ops_per_rep, repeats, target_ns):
    """setups: {side: measure}, ketro's first.  Alternating repeats; ns per op
    for each side, and under "ratios" ketro's ratio to each other side."""
    reps = {side: calibrate(m, ops_per_rep, target_ns) for side, m in setups.items()}
    samples = {side: [] for side in setups}
    sides = list(setups)
    for i in range(repeats):
        for side in (sides if i % 2 == 0 else sides[::-1]):
            _, net = setups[side](reps[side])
            samples[side].append(net / (reps[side] * ops_per_rep))
    out = {side: summarise(s) for side, s in samples.items()}
    # A ratio is the median of the ratios of neighbouring samples, so that a
    # burst of noise during one repeat weighs on both sides of it.
    out["ratios"] = {}
    for side in sides[1:]:
        pairs = [x / y for x, y in zip(samples[sides[0]], samples[side]) if y > 0]
        out["ratios"][side] = statistics.median(pairs) if pairs else None
    return out


# ---------------------------------------------------------------- peers

_KEEP_ALIVE = []


def peer_quickjs():
    import quickjs
    ctx = quickjs.Context()
    f0 = ctx.eval("(function() {})")
    f1 = ctx.eval("(function(x) { return x; })")
    ctx.add_callable("noop", noop)
    drive = ctx.eval("(function(n) { for (let i = 0; i < n; i++) noop(); })")
    empty = ctx.eval("(function(n) { for (let i = 0; i < n; i++) {} })")

    def lua_like(n):
        t0 = clock()
        drive(n)
        t1 = clock()
        empty(n)
        t2 = clock()
        return t2 - t0, (t1 - t0) - (t2 - t1)
    return f"quickjs {getattr(quickjs, '__version__', '')}".strip(), {
        "call0": py_loop("f()", f=f0),
        "call1_int": py_loop("f(x)", f=f1, x=12345),
        "call1_str": py_loop("f(x)", f=f1, x="hello"),
        "callback": lua_like,
    }, {}


def peer_mini_racer(repeats, target_ns):
    import asyncio
    from py_mini_racer import MiniRacer, mini_racer
    mr = MiniRacer()
    _KEEP_ALIVE.append(mr)  # its functions die with it
    f0 = mr.eval("(function() {})")
    f1 = mr.eval("(function(x) { return x; })")
    version = f"mini-racer (V8 {mr.v8_version})"
    measures = {
        "call0": py_loop("f()", f=f0),
        "call1_int": py_loop("f(x)", f=f1, x=12345),
        "call1_str": py_loop("f(x)", f=f1, x="hello"),
    }

    # Python callbacks of mini-racer are async only: JS awaits each call.
    async def anoop(*args):
        return None

    async def callback_samples():
        out = []
        with mini_racer() as amr:
            drive = amr.eval("(async function(f, n) { for (let i = 0; i < n; i++) await f(); })")
            empty = amr.eval("(async function(f, n) { for (let i = 0; i < n; i++) {} })")
            async with amr.wrap_py_function(anoop) as jsf:
                n = 1
                while True:
                    t0 = clock()
                    await drive(jsf, n)
                    wall = clock() - t0
                    if wall >= target_ns or n >= 100_000:
                        break
                    n = max(n * 2, int(n * target_ns / max(wall, 1)))
                for _ in range(repeats):
                    t0 = clock()
                    await drive(jsf, n)
                    t1 = clock()
                    await empty(jsf, n)
                    t2 = clock()
                    out.append(((t1 - t0) - (t2 - t1)) / n)
        return out

    extra = {"callback (async)": lambda: asyncio.run(callback_samples())}
    return version, measures, extra


# ---------------------------------------------------------------- main

def fmt_ns(x):
    if x is None:
        return "-"
    if x >= 100_000:
        return f"{x:,.0f}"
    if x >= 100:
        return f"{x:.0f}"
    return f"{x:.1f}"


def fmt_pct(x):
    return "-" if x is None or x != x else f"{100 * x:.0f}%" if x >= 0.095 else f"{100 * x:.1f}%"


def machine_text():
    cpu = platform.processor() or ""
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return f"Python {platform.python_version()} on {cpu or platform.machine()}, {os.cpu_count()} CPUs"


def load_baseline(site, name):
    """ketro.<name> from another build, loaded beside this one under its own
    package name (each module carries its own Lua and module state)."""
    path = Path(site, "ketro", name + sysconfig.get_config_var("EXT_SUFFIX"))
    if not path.exists():
        return None
    found = importlib.util.spec_from_file_location("ketro_baseline." + name, path)
    mod = importlib.util.module_from_spec(found)
    found.loader.exec_module(mod)
    return mod


def built_modules():
    import ketro
    ext = sysconfig.get_config_var("EXT_SUFFIX")
    return [name for name in ALL_MODULES
            if any((Path(d) / (name + ext)).exists() for d in ketro.__path__)]


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--modules", help="comma-separated ketro modules (default: lua54,luajit21)")
    ap.add_argument("--all", action="store_true", help="every built ketro module")
    ap.add_argument("--ops", help="comma-separated operations (default: all): " + ", ".join(c[0] for c in CASES))
    ap.add_argument("--repeats", type=int, default=11, help="alternating repeats per side (default 11)")
    ap.add_argument("--target-ms", type=float, default=15.0, help="time of one repeat (default 15 ms)")
    ap.add_argument("--quick", action="store_true", help="5 repeats of 5 ms")
    ap.add_argument("--no-peers", action="store_true", help="skip the optional quickjs / mini-racer rows")
    ap.add_argument("--json", metavar="PATH", help="also write the results as JSON")
    ap.add_argument("--baseline", metavar="SITE", help="folder holding another build's ketro package, "
                    "measured side by side as 'before'")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args(argv)
    if args.quick:
        args.repeats, args.target_ms = 5, 5.0
    target_ns = int(args.target_ms * 1e6)

    if args.all:
        modules = built_modules()
    elif args.modules:
        modules = [m.strip() for m in args.modules.split(",") if m.strip()]
    else:
        modules = list(DEFAULT_MODULES)
    ops = [c for c in CASES if not args.ops or c[0] in args.ops.split(",")]
    if args.ops:
        unknown = set(args.ops.split(",")) - {c[0] for c in CASES}
        if unknown:
            ap.error("unknown operations: " + ", ".join(sorted(unknown)))

    FLOOR_OUT.mkdir(parents=True, exist_ok=True)
    sys.path.insert(0, str(FLOOR_OUT))
    print(machine_text())
    started = time.time()
    rows, notes, results = [], [], []
    for name in modules:
        try:
            kmod = importlib.import_module(f"ketro.{name}")
        except ImportError as e:
            notes.append(f"ketro.{name}: not importable ({e})")
            continue
        krt = kmod.LuaRuntime()
        base_rt = None
        if args.baseline:
            bmod = load_baseline(args.baseline, name)
            if bmod is None:
                notes.append(f"{name}: no module in the baseline {args.baseline}")
            else:
                base_rt = bmod.LuaRuntime()
        floor_rt = plus_rt = None
        modname, why = build_floor(name, kmod.__file__, args.verbose)
        if modname:
            importlib.invalidate_caches()
            fmod = importlib.import_module(modname)
            floor_rt = fmod.Runtime()
            plus_rt = fmod.Runtime(plus=True)
            inc = lua_include_dir(name)
            hv = header_version(inc)
            major, minor = krt.lua_version
            if hv != major * 100 + minor:
                notes.append(f"{name}: floor headers say LUA_VERSION_NUM {hv}, module says {major}.{minor}")
        else:
            notes.append(f"{name}: no floor ({why})")
        print(f"{name}: {krt.lua_implementation}" + ("" if floor_rt else "  (no floor)"))
        for op, unit, per_rep, setup in ops:
            gc.collect()
            sides = {"ketro": setup(krt)}
            if base_rt is not None:
                sides["before"] = setup(base_rt)
            if floor_rt is not None:
                sides["floor"] = setup(floor_rt)
                sides["floor+"] = setup(plus_rt)
                kc = sides["ketro"][1]()
                for side in ("floor", "floor+"):
                    fc = sides[side][1]()
                    if kc != fc:
                        notes.append(f"{name} {op}: ketro gives {kc!r}, the {side} {fc!r}")
            gc.disable()
            try:
                res = run_sides({s: v[0] for s, v in sides.items()}, per_rep, args.repeats, target_ns)
            finally:
                gc.enable()
            k, f, fp, b = res["ketro"], res.get("floor"), res.get("floor+"), res.get("before")
            ratio, ratio_plus = res["ratios"].get("floor"), res["ratios"].get("floor+")
            rows.append([op, name, k["median"], f and f["median"], ratio, fp and fp["median"], ratio_plus,
                         b and b["median"], res["ratios"].get("before"), None,
                         "/".join(fmt_pct(x["iqr_rel"]) if x else "-" for x in (k, f, fp))])
            results.append({"operation": op, "module": name, "unit": unit, "ketro": k, "floor": f,
                            "ratio": ratio, "floor_plus": fp, "ratio_plus": ratio_plus, "before": b,
                            "ratio_before": res["ratios"].get("before")})
            if args.verbose:
                print(f"  {op}: {fmt_ns(k['median'])} ns vs {fmt_ns(f and f['median'])} ns, "
                      f"{fmt_ns(fp and fp['median'])} ns")
        del krt, floor_rt, plus_rt, base_rt
        gc.collect()

    if not args.no_peers:
        peers = []
        try:
            peers.append(peer_quickjs())
        except ImportError:
            notes.append("quickjs: not installed (pip install quickjs)")
        except Exception as e:  # a peer that breaks must not stop the run
            notes.append(f"quickjs: skipped ({type(e).__name__}: {e})")
        try:
            peers.append(peer_mini_racer(args.repeats, target_ns))
        except ImportError:
            notes.append("mini-racer: not installed (pip install mini-racer)")
        except Exception as e:
            notes.append(f"mini-racer: skipped ({type(e).__name__}: {e})")
        for label, measures, extra in peers:
            short = label.split(" ")[0]
            print(f"peer: {label}")
            for op, m in measures.items():
                gc.collect()
                gc.disable()
                try:
                    res = run_sides({"peer": m}, 1, args.repeats, target_ns)["peer"]
                except Exception as e:
                    notes.append(f"{short} {op}: failed ({type(e).__name__}: {e})")
                    continue
                finally:
                    gc.enable()
                if short == "quickjs":
                    # Beside every module's figure for the same operation.
                    for row in rows:
                        if row[0] == op and row[9] is None and row[1] in modules:
                            row[9] = res["median"]
                else:
                    rows.append([op, short, res["median"], None, None, None, None, None, None, None,
                                 fmt_pct(res["iqr_rel"])])
                results.append({"operation": op, "module": short, "peer": res})
            for op, fn in extra.items():
                try:
                    res = summarise(fn())
                except Exception as e:
                    notes.append(f"{short} {op}: failed ({type(e).__name__}: {e})")
                    continue
                rows.append([op, short, res["median"], None, None, None, None, None, None, None,
                             fmt_pct(res["iqr_rel"])])
                results.append({"operation": op, "module": short, "peer": res})

    print()
    head = ["operation", "module", "ketro ns", "floor ns", "ratio", "floor+ ns", "ratio+", "before ns",
            "now/before", "quickjs ns", "spread k/f/f+"]
    fmt_ratio = lambda r: "-" if r is None else f"{r:.2f}"  # noqa: E731
    table = [head] + [[op, mod, fmt_ns(k), fmt_ns(f), fmt_ratio(r), fmt_ns(fp), fmt_ratio(rp), fmt_ns(b),
                       fmt_ratio(rb), fmt_ns(q), s]
                      for op, mod, k, f, r, fp, rp, b, rb, q, s in rows]
    # Columns that no row fills are left out.
    keep = [i for i in range(len(head)) if i < 3 or any(row[i] != "-" for row in table[1:])]
    table = [[row[i] for i in keep] for row in table]
    head = table[0]
    widths = [max(len(str(row[i])) for row in table) for i in range(len(head))]
    align = ["<", "<"] + [">"] * (len(head) - 2)
    for j, row in enumerate(table):
        print("  ".join(f"{str(c):{a}{w}}" for c, a, w in zip(row, align, widths)))
        if j == 0:
            print("  ".join("-" * w for w in widths))
    print()
    print("ns per operation, median of %d alternating repeats of ~%g ms each; ratio, ratio+, now/before = "
          "ketro over floor, floor+, the baseline build (median of the ratios of neighbouring repeats); "
          "spread = interquartile range / median (ketro/floor/floor+)." % (args.repeats, args.target_ms))
    print("floor = the bare work of the operation; floor+ = the floor plus the steps ketro's documented "
          "behaviour requires (benchmarks/README.md).")
    print("Per entry for iter, per item for table_from; callback and lua_getattr have the empty Lua loop "
          "subtracted.  quickjs ns: the quickjs peer's figure for the same operation; mini-racer rows put "
          "the peer's figure in the ketro column.")
    for n in notes:
        print("note: " + n)
    print(f"total {time.time() - started:.0f} s")
    if args.json:
        Path(args.json).write_text(json.dumps({"machine": machine_text(), "results": results}, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
