#!/usr/bin/env python3
"""Instruction counts of one operation under callgrind, ketro and floor.

    .venv/bin/python benchmarks/callgrind_top.py                  # call1_int, call1_str, callback
    .venv/bin/python benchmarks/callgrind_top.py --ops call0 --modules luajit21 --top 15
    .venv/bin/python benchmarks/callgrind_top.py --ops getattr --sides ketro,floor,floor+

For each module, operation and side (ketro, floor, floor+), a child Python runs the operation many
times under ``valgrind --tool=callgrind`` with collection switched on only
inside the function that Python calls (the proxy's or the floor's vectorcall,
CPython's PyObject_GetItem / GetAttr / SetItem for table access, table_from
itself), and the script prints instructions per operation, their split
between ketro, Lua, CPython and libc, and the functions with the highest self
cost.  Operations: call0, call1_int, call1_str, callback, callback1_int,
getitem, getattr, setitem, table_from, resume.  The ketro module is loaded from the build folder when an
unstripped copy with the same code is there, so that its functions have names.
Needs valgrind; run.py builds the floors (run it once first).
"""
from __future__ import annotations

import argparse
import importlib
import os
import re
import subprocess
import sys
import sysconfig
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))

N = 20_000


def _loop(stmt, **names):
    ns = dict(names)
    exec(f"def _run():\n    for _ in range({N}):\n        {stmt}\n", ns)
    return ns["_run"]


VECTORCALL = {
    "ketro": "ketro::(anonymous namespace)::LuaObject_vectorcall*",
    "floor": "floor_function_vectorcall",
    "floor+": "floor_plus_function_vectorcall",
}
BOTH = lambda fn: {"ketro": fn, "floor": fn, "floor+": fn}  # noqa: E731

# op -> (set-up taking a runtime and returning the runner, operations per
# run, the function inside which instructions count, per side).  For the
# Lua loops the count covers the whole drive(...) call, the Lua loop too.
OPS = {
    "call0": (lambda rt: _loop("f()", f=rt.eval("function() end")), N, VECTORCALL),
    "call1_int": (lambda rt: _loop("f(12345)", f=rt.eval("function(x) return x end")), N, VECTORCALL),
    "call1_str": (lambda rt: _loop("f('hello')", f=rt.eval("function(x) return x end")), N, VECTORCALL),
    "callback": (lambda rt: (lambda f=rt.eval("function(f, n) for i = 1, n do f() end end"):
                             f(lambda: None, N)), N, VECTORCALL),
    "callback1_int": (lambda rt: (lambda f=rt.eval("function(f, n) for i = 1, n do f(i) end end"):
                                  f(lambda x: None, N)), N, VECTORCALL),
    "getitem": (lambda rt: _loop("t[1]", t=rt.eval("{10, x = 1}")), N, BOTH("PyObject_GetItem")),
    "getattr": (lambda rt: _loop("t.x", t=rt.eval("{10, x = 1}")), N, BOTH("PyObject_GetAttr")),
    "setitem": (lambda rt: _loop("t[1] = 2", t=rt.eval("{10, x = 1}")), N, BOTH("PyObject_SetItem")),
    "table_from": (lambda rt: (lambda items=list(range(1000)): [rt.table_from(items) for _ in range(50)]),
                   50 * 1000, {"ketro": "ketro::LuaRuntime_table_from*", "floor": "FloorRuntime_table_from",
                                 "floor+": "FloorRuntime_table_from"}),
    "resume": (lambda rt: _loop("next(co)", co=rt.eval("function() while true do coroutine.yield(1) end end")
                                .coroutine()), N,
               {"ketro": "ketro::LuaThread_next*", "floor": "FloorThread_next", "floor+": "FloorThread_next"}),
}


def unstripped_module(name):
    """The build folder's copy of ketro.<name> when it has symbols."""
    ext = sysconfig.get_config_var("EXT_SUFFIX")
    for d in sorted((ROOT / "build").glob("cp*")):
        p = d / (name + ext)
        if p.exists():
            return p
    return None


def load_ketro(name, prefer_unstripped):
    import ketro
    if prefer_unstripped:
        p = unstripped_module(name)
        if p:
            # The package looks in the build folder first for its modules.
            ketro.__path__.insert(0, str(p.parent))
    return importlib.import_module(f"ketro.{name}")


def inner(op, name, side):
    setup = OPS[op][0]
    kmod = load_ketro(name, True)
    if side == "ketro":
        rt = kmod.LuaRuntime()
    else:
        # A floor linked against the very copy of the module loaded above.
        import run as bench_run
        out_dir = HERE / "build" / "floors-callgrind"
        modname, why = bench_run.build_floor(name, kmod.__file__, out_dir=out_dir)
        if not modname:
            sys.exit(why)
        sys.path.insert(0, str(out_dir))
        rt = importlib.import_module(modname).Runtime(plus=side == "floor+")
    setup(rt)()


LINE = re.compile(r"^\s*([\d,]+)\s+(?:\(\s*[\d.]+%\)\s+)?(.*)$")


def annotate(out_file, top):
    txt = subprocess.run(["callgrind_annotate", "--inclusive=no", "--threshold=100", out_file],
                         capture_output=True, text=True, check=True).stdout
    total, rows, in_table = None, [], False
    for line in txt.splitlines():
        m = LINE.match(line)
        if not m:
            continue
        count = int(m.group(1).replace(",", ""))
        what = m.group(2).strip()
        if "PROGRAM TOTALS" in what:
            total = count
            continue
        if what.startswith("file:function") or not what:
            continue
        rows.append((count, what))
    return total, rows


def short(what):
    # "file:function [object]" -> "function  (object basename)"
    m = re.match(r"^(.*?):(.*?)(?:\s+\[(.*)\])?$", what)
    if not m:
        return what
    fn = m.group(2)
    obj = os.path.basename(m.group(3) or "")
    obj = re.sub(r"\.cpython-.*\.so$", ".so", obj)
    fn = fn.replace("(anonymous namespace)::", "")
    fn = re.sub(r"\(.*\)( const)?$", "", fn) if not fn.startswith("0x") else fn
    return f"{fn}  [{obj}]"


def group(what):
    """ketro, the floor, Lua, Python or the C library."""
    if "ketro::" in what or "ketro_" in what:
        return "ketro"
    obj = what.rsplit("[", 1)[-1] if "[" in what else ""
    if "floor_" in obj:
        return "floor"
    if re.search(r"/(lua|luajit)\d+\.", obj):
        return "Lua"
    if "libpython" in obj or "python3" in os.path.basename(obj.rstrip("]")):
        return "Python"
    if "libc" in obj or "libm" in obj or "ld-linux" in obj:
        return "libc"
    return "other"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--ops", default="call1_int,call1_str,callback")
    ap.add_argument("--modules", default="lua54,luajit21")
    ap.add_argument("--sides", default="ketro,floor", help="any of ketro, floor, floor+ (default ketro,floor)")
    ap.add_argument("--top", type=int, default=10)
    ap.add_argument("--inner", nargs=3, metavar=("OP", "MODULE", "SIDE"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.inner:
        inner(*args.inner)
        return 0
    for name in args.modules.split(","):
        if not unstripped_module(name):
            print(f"note: no unstripped ketro.{name} in build/: functions of ketro show as addresses")
        for op in args.ops.split(","):
            for side in args.sides.split(","):
                with tempfile.TemporaryDirectory() as tmp:
                    out = os.path.join(tmp, "cg.out")
                    cmd = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", "--collect-atstart=no",
                           f"--toggle-collect={OPS[op][2][side]}", sys.executable, __file__, "--inner", op, name, side]
                    r = subprocess.run(cmd, capture_output=True, text=True)
                    if r.returncode != 0:
                        print(f"{name} {op} {side}: valgrind failed\n{r.stderr[-2000:]}")
                        continue
                    total, rows = annotate(out, args.top)
                n = OPS[op][1]
                print(f"\n{name} {op} {side}: {total / n:,.0f} instructions per operation "
                      f"(inside {OPS[op][2][side]}, {n} operations)")
                groups = {}
                for count, what in rows:
                    g = group(what)
                    groups[g] = groups.get(g, 0) + count
                print("  by part: " + ", ".join(f"{g} {c / n:,.0f}" for g, c in
                                                 sorted(groups.items(), key=lambda kv: -kv[1]) if c >= n / 2))
                print(f"  top {args.top} functions by self cost (instructions per operation):")
                for count, what in rows[:args.top]:
                    print(f"  {count / n:8.1f}  {short(what)}")
                if side == "ketro":
                    own = [(c, w) for c, w in rows if group(w) == "ketro" and c >= n / 2][:args.top]
                    print(f"  top {args.top} of ketro's own functions:")
                    for count, what in own:
                        print(f"  {count / n:8.1f}  {short(what)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
