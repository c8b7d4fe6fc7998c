// The process around the runtimes: the interpreter's exit, and fork().
#include "ketro.hpp"
#include "compat/ketro_cstack.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>

namespace ketro {

// ---------------------------------------------------------------- exit

namespace {

// The thread that runs the exit functions, and then finalises the
// interpreter.
std::atomic<unsigned long> exiting_thread{0};

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() || !Py_IsInitialized();
#else
    return _Py_IsFinalizing() || !Py_IsInitialized();
#endif
}

PyObject* note_exit(PyObject*, PyObject*) {
    exiting_thread.store(PyThread_get_thread_ident(), std::memory_order_relaxed);
    interpreter_exiting.store(true, std::memory_order_relaxed);
    Py_RETURN_NONE;
}

PyMethodDef note_exit_def = {"_note_exit", note_exit, METH_NOARGS, nullptr};

}  // namespace

void park_if_finalizing() {
    if (!interpreter_finalizing()) return;
    if (PyThread_get_thread_ident() == exiting_thread.load(std::memory_order_relaxed)) return;
    for (;;) pause();
}

void take_back_interpreter_lock() {
    PyThreadState* ts = released_state;
    released_state = nullptr;
    check_exit();
    PyEval_RestoreThread(ts);
}

// ---------------------------------------------------------------- the C stack

namespace {

thread_local uintptr_t cstack_handler_floor = 0;  // see CSTACK_HANDLER_ROOM

// Lua code may go deeper than the floor, down to a limit of its own: a
// margin that holds one level of C frames that Lua does not see (a C
// function's buffer), the error and its message handler.  A small stack
// keeps an eighth of itself.
constexpr uintptr_t LUA_STACK_MARGIN = 64 * 1024;
constexpr uintptr_t LUA_STACK_MARGIN_MIN = 16 * 1024;
// A "C stack overflow" raised with less than this left runs no message
// handler (a traceback's buffer alone takes 8 KiB on Lua 5.2 and 5.3), and
// a handler that calls further than this fails as Lua's own count makes it
// fail: "error in error handling".
constexpr uintptr_t CSTACK_HANDLER_ROOM = 32 * 1024;

// The bounds of the thread's stack, once, on its first check, whether the
// module or Lua code makes it.  A thread whose bounds cannot be found is not
// checked.
void find_stack_bounds() {
    uintptr_t floor = 0, limit = 0, handler_floor = 0;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void* addr;
        size_t size;
        if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
            ketro_cstack.end = (uintptr_t)addr;
            uintptr_t lua_margin = std::max(std::min<uintptr_t>(LUA_STACK_MARGIN, size / 8),
                                            std::min<uintptr_t>(LUA_STACK_MARGIN_MIN, size / 4));
            uintptr_t floor_margin = std::max(std::min<uintptr_t>(STACK_MARGIN, size / 4),
                                              lua_margin + std::min<uintptr_t>(LUA_STACK_MARGIN_MIN / 2, size / 4));
            floor = ketro_cstack.end + floor_margin;
            limit = ketro_cstack.end + lua_margin;
            handler_floor = ketro_cstack.end + CSTACK_HANDLER_ROOM;
        }
        pthread_attr_destroy(&attr);
    }
    stack_floor = floor;
    ketro_cstack.limit = limit;
    cstack_handler_floor = handler_floor;
}

// Whether sp is below the floor on the thread's own stack.
bool stack_exhausted(uintptr_t sp) {
    if (stack_floor == UINTPTR_MAX) {
        find_stack_bounds();
        if (sp >= stack_floor) return false;
    }
    // Below the thread's stack altogether, the code runs on a stack of its
    // own (a coroutine library's, say), whose bounds are not known here.
    return sp >= ketro_cstack.end;
}

}  // namespace

extern "C" {

__thread ketro_cstack_bounds ketro_cstack = {UINTPTR_MAX, 0};

int ketro_cstack_state(uintptr_t sp) {
    if (ketro_cstack.limit == UINTPTR_MAX) {
        find_stack_bounds();
        if (sp >= ketro_cstack.limit) return 0;
    }
    if (sp < ketro_cstack.end) return 0;
    return sp < cstack_handler_floor ? 2 : 1;
}

intptr_t ketro_cstack_tls_offset(void) {
    return (intptr_t)&ketro_cstack - (intptr_t)__builtin_thread_pointer();
}

}  // extern "C"

bool enter_nesting_slowly(int units, const char* where, uintptr_t sp) {
    if (nesting_used > NESTING_BUDGET - units || (sp < stack_floor && stack_exhausted(sp))) {
        PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- fork

// Every runtime of this module that has a lock, for the child of a fork.
namespace {

LuaRuntime* live_runtimes = nullptr;

const char* const LOST_AT_FORK =
    "this LuaRuntime was in use by another thread when the process forked; it cannot be used in the child process";

// In the child of os.fork(), only the forking thread goes on.  A runtime
// that another thread held, or waited for, is frozen in the middle of that
// thread's work (its Lua state, or its thread lock): it refuses every use,
// and is never closed.  Its lock keeps its count, and no owner: every taker
// goes the way that waits, which refuses.  A runtime that the forking
// thread holds forgets the waiters that are gone.
PyObject* after_fork_in_child(PyObject*, PyObject*) {
    unsigned long me = PyThread_get_thread_ident();
    for (LuaRuntime* rt = live_runtimes; rt; rt = rt->_live_next) {
        TallyMutex* lock = rt->_lock;
        if (!lock) continue;
        if (lock->_count > 0 && lock->_owner == me) {
            lock->_pending_requests = 0;
        } else if (lock->_count > 0 || lock->_pending_requests > 0) {
            rt->_lost_at_fork = 1;
            lock->_owner = 0;
        }
    }
    Py_RETURN_NONE;
}

PyMethodDef after_fork_def = {"_after_fork_in_child", after_fork_in_child, METH_NOARGS, nullptr};

int call_register(const char* module, const char* function, PyMethodDef* def, const char* keyword) {
    PyRef mod = PyRef::steal(PyImport_ImportModule(module));
    if (!mod) return -1;
    PyRef register_ = PyRef::steal(PyObject_GetAttrString(mod.get(), function));
    if (!register_) {
        // A platform without fork() has nothing to register.
        if (keyword && PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return 0;
        }
        return -1;
    }
    PyRef fn = PyRef::steal(PyCFunction_New(def, nullptr));
    if (!fn) return -1;
    PyRef args = PyRef::steal(keyword ? PyTuple_New(0) : PyTuple_Pack(1, fn.get()));
    if (!args) return -1;
    PyRef kwargs;
    if (keyword) {
        kwargs = PyRef::steal(PyDict_New());
        if (!kwargs || PyDict_SetItemString(kwargs.get(), keyword, fn.get()) < 0) return -1;
    }
    PyRef r = PyRef::steal(PyObject_Call(register_.get(), args.get(), kwargs.get()));
    return r ? 0 : -1;
}

}  // namespace

void runtime_born(LuaRuntime* rt) {
    rt->_live_prev = nullptr;
    rt->_live_next = live_runtimes;
    if (live_runtimes) live_runtimes->_live_prev = rt;
    live_runtimes = rt;
}

void runtime_gone(LuaRuntime* rt) {
    if (rt->_live_prev)
        rt->_live_prev->_live_next = rt->_live_next;
    else if (live_runtimes == rt)
        live_runtimes = rt->_live_next;
    if (rt->_live_next) rt->_live_next->_live_prev = rt->_live_prev;
    rt->_live_prev = rt->_live_next = nullptr;
}

int refuse_lost_runtime(int blocking) {
    if (blocking) PyErr_SetString(PyExc_RuntimeError, LOST_AT_FORK);
    return 0;
}

int register_process_hooks() {
    if (call_register("atexit", "register", &note_exit_def, nullptr) < 0) return -1;
    return call_register("os", "register_at_fork", &after_fork_def, "after_in_child");
}

}  // namespace ketro
