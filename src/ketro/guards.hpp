// Scopes that restore what they change: the interpreter lock, the recursion
// depth, the stack top, the current Lua thread.
#pragma once

#include "runtime.hpp"

namespace ketro {

// ---------------------------------------------------------------- the interpreter lock

// The thread state that this thread gave up around Lua code (GilRelease),
// while the thread runs without the interpreter lock; null while it holds
// the lock.  Every way into Lua code without the lock passes a GilRelease,
// so Lua code that enters Python (a callback, the finaliser of a wrapped
// object, hooks and finalisers alike) finds here the thread state to take
// the lock back with, or null when its thread holds the lock already (Lua
// code run by an operation itself, or a state that closes).
inline thread_local PyThreadState* released_state __attribute__((tls_model("initial-exec"))) = nullptr;

// Set for good when the interpreter runs its exit functions, by the thread
// that goes on to finalise it (core/process.cpp).  From then on, a thread
// that comes back from Lua code to an interpreter that is finalising parks
// for good instead: the interpreter frees every other thread's state, and
// later its own thread-state machinery, while such a thread may still be in
// Lua code (the process waits in the final flush of C's stdout, or in other
// exit work).  The thread touches nothing of Python's any more, as
// CPython's own daemon threads do; the process exits with its status.
// Until the exit, the check costs this one load.
inline std::atomic<bool> interpreter_exiting{false};
__attribute__((cold, noinline)) void park_if_finalizing();
inline void check_exit() {
    if (interpreter_exiting.load(std::memory_order_relaxed)) [[unlikely]]
        park_if_finalizing();
}

// The interpreter lock for a Lua entry point; released when the scope ends.
// Lua code on this thread runs inside an operation (GilRelease gave up the
// lock and kept the thread state) or with the lock held: no lookup of the
// thread's state is needed, and none is made that could find the machinery
// gone at exit.  Between the check for the exit and taking the lock, the
// interpreter may yet start to finalise: taking the lock then is CPython's
// own rule for its daemon threads.
class GilGuard {
public:
    GilGuard() : ts_(released_state) {
        if (!ts_) return;  // the lock is held already
        check_exit();
        released_state = nullptr;
        PyEval_RestoreThread(ts_);
    }
    ~GilGuard() {
        if (!ts_) return;
        PyEval_SaveThread();
        released_state = ts_;
    }
    GilGuard(const GilGuard&) = delete;
    GilGuard& operator=(const GilGuard&) = delete;
private:
    PyThreadState* ts_;
};

// Lua and Python calling each other nest native frames that neither
// interpreter counts (LuaJIT sets no limit of its own), so every callback
// from Lua counts towards Python's recursion limit, as does every level of a
// recursive conversion.  Since a program may raise that limit far beyond
// what the C stack holds, each also takes `units` of the module's own
// budget (see RuntimeScope).  Taken after the interpreter lock; ok() false:
// RecursionError is set.
class RecursionGuard {
public:
    RecursionGuard(const char* where, int units, bool counted = true) {
        if (!enter_nesting(units, where)) return;
        if (counted && Py_EnterRecursiveCall(where) != 0) {
            leave_nesting(units);
            return;
        }
        units_ = units;
        entered_ = counted;
        ok_ = true;
    }
    ~RecursionGuard() {
        if (!ok_) return;
        leave_nesting(units_);
        if (entered_) Py_LeaveRecursiveCall();
    }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
    bool ok() const { return ok_; }
private:
    int units_ = 0;
    bool entered_ = false, ok_ = false;
};

// The interpreter lock given up for the scope, while Lua code runs or a
// thread waits.  The thread state waits in released_state, where a
// GilGuard of Lua code run meanwhile finds it.  Taking the lock back is one
// call, as before the exit check: what inlines around the scope stays as it
// was.
void take_back_interpreter_lock();
class GilRelease {
public:
    GilRelease() { released_state = PyEval_SaveThread(); }
    ~GilRelease() { take_back_interpreter_lock(); }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;
};

// Sets the stack top of L back to where it was when the scope ends.
class StackTop {
public:
    explicit StackTop(lua_State* L) : L_(L), top_(lua_gettop(L)) {}
    ~StackTop() { lua_settop(L_, top_); }
    StackTop(const StackTop&) = delete;
    StackTop& operator=(const StackTop&) = delete;
    int top() const { return top_; }
private:
    lua_State* L_;
    int top_;
};

// Makes the calling Lua thread the runtime's current state for the scope.
class StateSwitch {
public:
    StateSwitch(LuaRuntime* rt, lua_State* L) : rt_(rt), old_(rt->_state) { rt->_state = L; }
    ~StateSwitch() { rt_->_state = old_; }
    StateSwitch(const StateSwitch&) = delete;
    StateSwitch& operator=(const StateSwitch&) = delete;
private:
    LuaRuntime* rt_;
    lua_State* old_;
};

}  // namespace ketro
