"""TallyMutex, the re-entrant runtime lock, and a runtime shared by threads."""
import pickle
import sys
import subprocess
import threading

import pytest

RELEASE_MSG = "cannot release un-acquired lock"


def in_thread(fn, timeout=30):
    """Run fn on another thread and hand back what it returned or raised."""
    out = {}

    def target():
        try:
            out["value"] = fn()
        except BaseException as e:  # handed back to the test thread
            out["error"] = e

    t = threading.Thread(target=target)
    t.start()
    t.join(timeout)
    assert not t.is_alive(), "thread did not finish"
    if "error" in out:
        raise out["error"]
    return out["value"]


@pytest.fixture
def lock(lua):
    return lua.TallyMutex()


def test_reentrant_acquire_and_release(lock):
    assert lock._is_owned() is False
    for _ in range(3):
        assert lock.acquire() is True
        assert lock._is_owned() is True
    for _ in range(3):
        assert lock._is_owned() is True
        assert lock.release() is None
    assert lock._is_owned() is False
    with pytest.raises(RuntimeError) as ei:
        lock.release()
    assert str(ei.value) == RELEASE_MSG


def test_release_of_a_fresh_lock(lock):
    with pytest.raises(RuntimeError) as ei:
        lock.release()
    assert ei.value.args == (RELEASE_MSG,)


def test_release_from_another_thread_is_refused(lock):
    lock.acquire()

    def release_elsewhere():
        owned = lock._is_owned()
        with pytest.raises(RuntimeError) as ei:
            lock.release()
        return owned, str(ei.value)

    assert in_thread(release_elsewhere) == (False, RELEASE_MSG)
    # The owner still holds it, with its count unchanged.
    assert lock._is_owned() is True
    lock.release()
    assert lock._is_owned() is False


def run_or_fail(subprocess_run, code, timeout):
    """Run code in a fresh interpreter: a lock that deadlocks must fail the
    test, not hang the test run."""
    try:
        return subprocess_run(code, timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail("deadlock: the code did not finish within %s seconds" % timeout)


def run_threads(subprocess_run, module_name, body, timeout=30):
    code = "import threading, time\nimport ketro.%s as m\n" % module_name + body
    proc = run_or_fail(subprocess_run, code, timeout)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.splitlines()


def test_non_blocking_attempt_on_a_held_lock_fails(subprocess_run, module_name):
    lines = run_threads(subprocess_run, module_name, """
def in_thread(fn):
    out = []
    t = threading.Thread(target=lambda: out.append(fn()))
    t.start()
    t.join(20)
    return out[0] if out else "no result"

lock = m.TallyMutex()
lock.acquire()
for call in (lambda: lock.acquire(False), lambda: lock.acquire(None),
             lambda: lock.acquire(blocking=0), lambda: lock.acquire(blocking="")):
    print(in_thread(call), in_thread(call))
print("owner", lock._is_owned())
# Re-entry by the owner still works after the failed attempts.
print("reenter", lock.acquire(False))
lock.release()
lock.release()

def take():
    got = lock.acquire(False)
    owned = lock._is_owned()
    lock.release()
    return got, owned, lock._is_owned()

print(in_thread(take), lock._is_owned())
""")
    assert lines == ["False False"] * 4 + [
        "owner True", "reenter True", "(True, True, False) False"]


def test_acquire_truth_test_failure_leaves_lock_untouched(lock):
    class Bad:
        def __bool__(self):
            raise ZeroDivisionError("no truth")

    with pytest.raises(ZeroDivisionError):
        lock.acquire(Bad())
    assert lock._is_owned() is False
    with pytest.raises(RuntimeError):
        lock.release()


def test_acquire_rejects_unknown_keyword(lock):
    with pytest.raises(TypeError):
        lock.acquire(block=True)
    with pytest.raises(TypeError):
        lock.acquire(True, True)
    assert lock._is_owned() is False


def test_with_statement(lock):
    with lock as entered:
        assert entered is True
        assert lock._is_owned() is True
        with lock:
            assert lock._is_owned() is True
        assert lock._is_owned() is True
    assert lock._is_owned() is False


def test_with_statement_releases_on_exception(lock):
    err = KeyError("inside")
    with pytest.raises(KeyError) as ei:
        with lock:
            raise err
    assert ei.value is err
    assert lock._is_owned() is False


@pytest.mark.parametrize("args, kwargs", [
    ((None, None, None), {}),
    ((), {"t": None, "v": None, "tb": None}),
    ((ValueError, ValueError("x"), None), {}),
])
def test_exit_accepts_three_arguments(lock, args, kwargs):
    lock.acquire()
    assert lock.__exit__(*args, **kwargs) is None
    assert lock._is_owned() is False


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    ((None, None), {}),
    ((None, None, None, None), {}),
    ((None, None), {"x": None}),
])
def test_exit_with_wrong_arguments(lock, args, kwargs):
    lock.acquire()
    with pytest.raises(TypeError):
        lock.__exit__(*args, **kwargs)
    assert lock._is_owned() is True
    lock.release()


def test_exit_without_holding(lock):
    with pytest.raises(RuntimeError) as ei:
        lock.__exit__(None, None, None)
    assert str(ei.value) == RELEASE_MSG


def test_constructor_ignores_arguments(lua):
    lk = lua.TallyMutex(1, 2, key="value")
    assert lk.acquire() is True
    lk.release()


def test_subclass_works_as_lock(lua):
    class MyLock(lua.TallyMutex):
        pass

    lk = MyLock()
    with lk:
        assert lk._is_owned()
    assert not lk._is_owned()


def test_cannot_be_pickled(lock):
    with pytest.raises(TypeError):
        pickle.dumps(lock)


def test_destroying_a_held_lock(lua, monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    lk = lua.TallyMutex()
    assert lk.acquire() and lk.acquire()
    assert lk._is_owned()
    assert sys.getrefcount(lk) == 2  # nothing else holds it: the deletion frees it
    del lk
    assert reports == []


def test_destroying_a_contended_lock(subprocess_run, module_name):
    # The underlying lock is then held on behalf of the owner.
    lines = run_threads(subprocess_run, module_name, """
lk = m.TallyMutex()
lk.acquire()
out = []
t = threading.Thread(target=lambda: out.append(lk.acquire(False)))
t.start()
t.join(20)
print(out)
del lk
print("done")
""")
    assert lines == ["[False]", "done"]


def test_blocking_acquire_waits_without_the_interpreter_lock(subprocess_run, module_name):
    # If the waiting thread kept the interpreter lock, the owner could not run
    # Python code to release and the process would hang until the timeout.
    proc = run_or_fail(subprocess_run, f"""
        import threading, time
        import ketro.{module_name} as m
        lock = m.TallyMutex()
        lock.acquire()
        state = {{}}
        waiting = threading.Event()

        def waiter():
            waiting.set()
            state["got"] = lock.acquire()
            state["owned"] = lock._is_owned()
            lock.release()
            state["after"] = lock._is_owned()
            try:
                lock.release()
            except RuntimeError as e:
                state["error"] = str(e)

        t = threading.Thread(target=waiter)
        t.start()
        waiting.wait()
        # Busy Python work while the other thread blocks in acquire().
        end = time.monotonic() + 0.3
        n = 0
        while time.monotonic() < end:
            n += 1
        print("alive", t.is_alive(), n > 1000)
        print("owner-still", lock._is_owned())
        lock.release()
        t.join(30)
        print(sorted(state.items()))
        print("released", lock._is_owned())
    """, 30)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "alive True True",
        "owner-still True",
        "[('after', False), ('error', 'cannot release un-acquired lock'), "
        "('got', True), ('owned', True)]",
        "released False",
    ]


def test_lock_handover_among_several_waiters(subprocess_run, module_name):
    proc = run_or_fail(subprocess_run, f"""
        import threading
        import ketro.{module_name} as m
        lock = m.TallyMutex()
        inside = []
        overlaps = []

        def worker(i):
            for _ in range(200):
                with lock:
                    if inside:
                        overlaps.append(i)
                    inside.append(i)
                    inside.pop()

        threads = [threading.Thread(target=worker, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        print(overlaps, lock._is_owned(), lock.acquire(False))
    """, 40)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["[]", "False", "True"]


def test_runtime_shared_by_threads(subprocess_run, module_name):
    # Thread A runs a long Lua loop; thread B wants the same runtime and must
    # wait for the runtime lock; thread C runs plain Python meanwhile, which is
    # only possible if neither A nor B keeps the interpreter lock.
    proc = run_or_fail(subprocess_run, f"""
        import threading, time
        import ketro.{module_name} as m
        rt = m.LuaRuntime()
        started = threading.Event()
        a_done = threading.Event()
        res = {{}}

        def mark_loop_end():
            res["a_loop_end"] = time.monotonic()

        def a():
            res["a"] = rt.execute('''
                local started, finished = ...
                started()
                local t0 = os.clock()
                while os.clock() - t0 < 1.0 do end
                finished()
                return 'A'
            ''', started.set, mark_loop_end)
            a_done.set()

        def b():
            started.wait(30)
            res["b_start"] = time.monotonic()
            res["b"] = rt.eval("'B'")
            res["b_end"] = time.monotonic()

        def c():
            started.wait(30)
            n = 0
            while not a_done.is_set():
                n += 1
            res["c"] = n

        threads = [threading.Thread(target=f) for f in (a, b, c)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        print(res["a"], res["b"])
        print("b waited for a", res["b_start"] < res["a_loop_end"] <= res["b_end"])
        print("c ran meanwhile", res["c"] > 10000)
        print(rt.eval("1+1"))
    """, 40)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "A B",
        "b waited for a True",
        "c ran meanwhile True",
        "2",
    ]


def test_separate_runtimes_do_not_share_a_lock(subprocess_run, module_name):
    proc = run_or_fail(subprocess_run, f"""
        import threading, time
        import ketro.{module_name} as m
        slow, fast = m.LuaRuntime(), m.LuaRuntime()
        started = threading.Event()
        res = {{}}

        def a():
            res["a"] = slow.execute('''
                (...)()
                local t0 = os.clock()
                while os.clock() - t0 < 1.0 do end
                return 'A'
            ''', started.set)
            res["a_end"] = time.monotonic()

        t = threading.Thread(target=a)
        t.start()
        started.wait(30)
        res["b"] = fast.eval("'B'")
        res["b_end"] = time.monotonic()
        t.join(60)
        print(res["a"], res["b"], res["b_end"] < res["a_end"])
    """, 40)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["A", "B", "True"]


def test_runtime_lock_released_after_failures(subprocess_run, module_name):
    # Each operation must give the runtime lock back on every exit; one that
    # keeps it makes the next thread wait for ever.
    lines = run_threads(subprocess_run, module_name, """
rt = m.LuaRuntime()
other = m.LuaRuntime()

def boom():
    raise KeyError("callback")

failures = [
    lambda: rt.execute("error('x')"),
    lambda: rt.execute("x ="),
    lambda: rt.compile("x ="),
    lambda: rt.eval("(...)()", boom),
    lambda: rt.eval("string.char(255)"),
    lambda: rt.eval("...", 1, 2**64),
    lambda: rt.require("no_such_module"),
    lambda: rt.set_overflow_handler(other.eval("print")),
    lambda: rt.eval("1", mode=5),
    lambda: rt.require(5),
]
for i, fail in enumerate(failures):
    try:
        fail()
    except Exception:
        pass
    else:
        print(i, "did not fail")
    t = threading.Thread(target=lambda: rt.eval("1"))
    t.start()
    t.join(10)
    if t.is_alive():
        print(i, "lock still held")
        break
for use in (lambda: rt.nogc().__enter__(), lambda: rt.nogc().__exit__(),
            rt.gccollect, lambda: rt.lua_implementation, lambda: rt.lua_version,
            lambda: rt.require("string"), lambda: rt.compile("return 1")()):
    use()
    t = threading.Thread(target=lambda: rt.eval("1"))
    t.start()
    t.join(10)
    if t.is_alive():
        print("lock still held after success")
        break
print("done")
""", timeout=60)
    assert lines == ["done"]
