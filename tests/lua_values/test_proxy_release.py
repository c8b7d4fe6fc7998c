"""Releasing proxies never waits for the runtime lock."""
import json
import subprocess

import pytest

RELEASE_WHILE_BUSY = r'''
import json, threading, time
import ketro.{module} as lua

rt = lua.LuaRuntime()
rt.execute("P1, P2, P3 = {{}}, {{}}, {{}}")
p1, p2, p3 = rt.eval("P1"), rt.eval("P2"), rt.eval("P3")

slots_of = rt.eval("""function()
    local found = {{}}
    for k, v in pairs(debug.getregistry()) do
        if type(k) == 'number' then
            if rawequal(v, P1) then found[1] = k
            elseif rawequal(v, P2) then found[2] = k
            elseif rawequal(v, P3) then found[3] = k end
        end
    end
    return found[1], found[2], found[3]
end""")
# numbers only: reading must not create proxies (which would take slots)
slot_value = rt.eval("""function(k)
    local v = debug.getregistry()[k]
    if type(v) == 'number' then return v end
    return type(v)
end""")
probe_refs = rt.eval("""function()
    local n = 0
    for k, v in pairs(debug.getregistry()) do
        if type(k) == 'number' and (rawequal(v, P1) or rawequal(v, P2)
                                    or rawequal(v, P3)) then
            n = n + 1
        end
    end
    return n
end""")
busy = rt.eval("""function(started)
    started()
    local t0 = os.clock()
    while os.clock() - t0 < {seconds} do end
    return 'done'
end""")

s1, s2, s3 = slots_of()
refs_before = probe_refs()

started = threading.Event()
result = {{}}

def run():
    result['value'] = busy(started.set)

worker = threading.Thread(target=run)
worker.start()
assert started.wait(60)
time.sleep(0.2)           # let the worker get back into its Lua loop

t0 = time.monotonic()
del p1
del p2
del p3
drop_seconds = time.monotonic() - t0
busy_during_drop = worker.is_alive()

worker.join(120)
print(json.dumps(dict(
    slots=[s1, s2, s3],
    refs_before=refs_before,
    drop_seconds=drop_seconds,
    busy_during_drop=busy_during_drop,
    worker_result=result.get('value'),
    refs_after=probe_refs(),
    # luaL_unref chains freed slots: each one holds the slot freed before it
    chain=[slot_value(s3), slot_value(s2)],
    usable=rt.eval("1 + 1"),
)))
'''


def test_release_while_another_thread_runs_lua(module_name, subprocess_run):
    seconds = 1.5
    try:
        proc = subprocess_run(RELEASE_WHILE_BUSY.format(module=module_name,
                                                        seconds=seconds),
                              timeout=30)
    except subprocess.TimeoutExpired:
        pytest.fail("dropping proxies while another thread runs Lua hung")
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    s1, s2, s3 = out["slots"]
    assert None not in (s1, s2, s3)
    assert out["refs_before"] == 3
    # the dropping thread did not wait for the long call
    assert out["busy_during_drop"] is True
    assert out["drop_seconds"] < seconds / 3
    assert out["worker_result"] == "done"
    # released once the call returned, in the order the proxies were dropped
    assert out["refs_after"] == 0
    assert out["chain"] == [s2, s1]
    assert out["usable"] == 2


def test_release_inside_callback_is_immediate(rt, registry_count):
    rt.execute("T = {}")
    holder = [rt.eval("T"), rt.eval("T")]
    seen = []

    def callback():
        seen.append(registry_count("T"))
        holder.pop()
        seen.append(registry_count("T"))
        holder.pop()
        seen.append(registry_count("T"))

    rt.eval("function(f) f() end")(callback)
    assert seen == [2, 1, 0]


def test_release_on_main_thread_is_immediate(rt, registry_count):
    rt.execute("T = {}")
    t = rt.eval("T")
    assert registry_count("T") == 1
    del t
    assert registry_count("T") == 0


@pytest.mark.parametrize("kind", ["function", "thread", "userdata"])
def test_release_of_other_kinds(rt, registry_count, kind):
    rt.execute("""
        V = ({
            ['function'] = function() end,
            thread = coroutine.create(function() coroutine.yield() end),
            userdata = io.stdout,
        })[...]
        if type(V) == 'thread' then coroutine.resume(V) end
    """, kind)
    proxies = [rt.eval("V") for _ in range(3)]
    assert registry_count("V") == 3
    del proxies[:]
    assert registry_count("V") == 0
