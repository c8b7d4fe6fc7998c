// Scopes that restore what they change: the interpreter lock, the recursion
// depth, the stack top, the current Lua thread.
#pragma once

#include "runtime.hpp"

namespace ketro {

// The interpreter lock for a Lua entry point; released when the scope ends.
class GilGuard {
public:
    GilGuard() : s_(PyGILState_Ensure()) {}
    ~GilGuard() { PyGILState_Release(s_); }
    GilGuard(const GilGuard&) = delete;
    GilGuard& operator=(const GilGuard&) = delete;
private:
    PyGILState_STATE s_;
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
// thread waits.
class GilRelease {
public:
    GilRelease() : ts_(PyEval_SaveThread()) {}
    ~GilRelease() { PyEval_RestoreThread(ts_); }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;
private:
    PyThreadState* ts_;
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
