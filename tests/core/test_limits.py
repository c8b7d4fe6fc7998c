"""What a runtime does not do, as the README says: Ctrl-C waits for Lua
code to come back to Python, LuaJIT's compiled code runs no count hook, a
runtime is no sandbox, and os.exit skips Python's own exit."""
import pytest


def test_ctrl_c_waits_for_lua_to_return_or_call_back(module_name, subprocess_run, tmp_path):
    # The interrupt arrives while Lua code runs (a shell sends it, then makes
    # the file that the loop waits for); Lua code runs on to its end and the
    # KeyboardInterrupt comes after.  A loop that calls a Python function
    # stops at the call.
    flag = tmp_path / "sent"
    proc = subprocess_run(f"""
        import os, subprocess
        from ketro.{module_name} import LuaRuntime
        rt = LuaRuntime()
        def interrupt():
            return subprocess.Popen(["sh", "-c", "sleep 0.1; kill -INT {{}}; touch {flag}".format(os.getpid())])
        kill = interrupt()
        try:
            rt.execute('''
                repeat local f = io.open("{flag}") if f then f:close() end until f
                finished = true
            ''')
            while True:
                pass
        except KeyboardInterrupt:
            print("after the loop:", rt.eval("finished"))
        kill.wait()
        os.remove("{flag}")
        calls = []
        kill = interrupt()
        try:
            rt.execute("local f = ... while true do f() end", lambda: calls.append(1))
        except KeyboardInterrupt:
            print("at a call:", len(calls) > 0)
        kill.wait()
    """, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["after the loop: True", "at a call: True"]


HOOKED_LOOP = """
    if jit then jit.%s() end
    local n = 0
    debug.sethook(function() n = n + 1 end, "", 100)
    local s = 0
    for i = 1, 100000 do s = s + i end
    debug.sethook()
    return n
"""


@pytest.mark.parametrize("jit", ["on", "off"])
def test_luajit_runs_no_count_hook_in_compiled_code(rt, facts, jit):
    # The loop turns hot and is compiled after its first few iterations.
    count = rt.execute(HOOKED_LOOP % jit)
    if facts.luajit and jit == "on":
        assert count < 10
    else:
        assert count >= 100000 // 100


@pytest.mark.parametrize("options", [
    {}, {"register_eval": False}, {"register_builtins": False},
    {"register_eval": False, "register_builtins": False},
])
def test_runtime_is_no_sandbox(lua, options, tmp_path):
    rt = lua.LuaRuntime(**options)
    path = tmp_path / "written"
    rt.execute("""
        local path = ...
        local f = assert(io.open(path, "w"))
        f:write(type(os.execute), " ", type(os.remove), " ", type(require), " ", type(debug.getinfo))
        f:close()
    """, str(path))
    assert path.read_text() == "function function function function"


def test_os_exit_skips_pythons_exit(module_name, subprocess_run):
    proc = subprocess_run(f"""
        import atexit, sys
        from ketro.{module_name} import LuaRuntime
        atexit.register(lambda: print("atexit ran", flush=True))
        try:
            LuaRuntime().execute("os.exit(3)")
        finally:
            print("finally ran", flush=True)
    """)
    assert (proc.returncode, proc.stdout) == (3, "")
