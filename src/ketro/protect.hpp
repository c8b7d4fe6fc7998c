// Protected calls and regions, stack room, and the allocating primitives built
// on them.
#pragma once

#include "errors.hpp"
#include "runtime.hpp"

namespace ketro {

// ---------------------------------------------------------------- internal functions in place

// Lua code can get hold of any C function of the module that Lua calls
// (a call hook sees it) and call it from anywhere.  Such a function runs
// only as the one call the module itself makes of it: the call of the
// function in `slot` of L's stack, marked just before the call is made.
struct CallPlace {
    lua_State* L;
    long slot;
};

// Marks the call of the function below the top `nargs` values of L for the
// scope.  The mark of an enclosing call of the same function (made while a
// hook ran before that function's first step) is put back when it ends.
class PlacedCall {
public:
    PlacedCall(CallPlace*& current, lua_State* L, int nargs)
        : current_(current), outer_(current), mine_{L, ketro_call_slot(L, nargs)} {
        current = &mine_;
    }
    ~PlacedCall() { current_ = outer_; }
    PlacedCall(const PlacedCall&) = delete;
    PlacedCall& operator=(const PlacedCall&) = delete;
private:
    CallPlace*& current_;
    CallPlace* outer_;
    CallPlace mine_;
};

// In the function's first step: whether this call is the marked one, whose
// mark it then takes (a later call in the same slot is another call).  Any
// other call sits above the marked one, or on another thread.
template <class Place>
inline bool in_place(Place*& current, lua_State* L) {
    Place* p = current;
    if (!p || p->L != L || ketro_running_slot(L) != p->slot) return false;
    current = nullptr;
    return true;
}

// ---------------------------------------------------------------- protected calls

// What a Lua error in a protected call becomes.
enum class OnLuaError {
    Raise,   // the translated Python exception (raise_call_error): -1
    Return,  // its Lua status, with the error value left on top
};

// The type-erased body of a protected call: the number of its results, or
// -1 after setting a Python exception.
using ProtectedFn = int (*)(InProtected, lua_State* L, void* body);
int protected_call(LuaRuntime* rt, lua_State* L, int nargs, int nresults, ProtectedFn fn, void* body,
                   OnLuaError on_error);

// Runs body(pass, L) in a protected call (lua_pcall of the module's trampoline)
// with the top `nargs` values as its stack, from index 1.  The body may call
// any Lua API function, so a Lua error may unwind straight through it: it
// must hold nothing with a destructor, which is checked here (a lambda that
// captures plain values or references).  It returns the number of its
// results, or -1 after setting a Python exception.
// Returns 0 with `nresults` results (all of them with LUA_MULTRET) in place
// of the arguments; -1 with a Python exception set (the body's, a
// LuaMemoryError when the stack cannot grow, or the translated Lua error);
// or, with OnLuaError::Return, the Lua status with the error value on top.
template <class Body>
int protect(LuaRuntime* rt, lua_State* L, int nargs, int nresults, Body&& body,
            OnLuaError on_error = OnLuaError::Raise) {
    using B = std::remove_reference_t<Body>;
    static_assert(std::is_trivially_destructible_v<B>, "a Lua error would skip the body's destructor");
    return protected_call(
        rt, L, nargs, nresults,
        [](InProtected in, lua_State* L, void* b) -> int { return (*static_cast<B*>(b))(in, L); },
        const_cast<void*>(static_cast<const void*>(std::addressof(body))), on_error);
}

// Runs body(pass, L) protected, without a call frame (see
// ketro_light_pcall), for bodies that run no Lua code of their own: they
// allocate, or touch a table that has no metatable.  Finalisers that an
// allocation runs are caught as in any protected call.  A Lua error unwinds
// through the body, so it must hold nothing with a destructor: a lambda
// capturing plain values or references.  Needs no function of the module
// in the registry, so it works whatever Lua code did to the registry.
// Returns the Lua status, the error value on top when not 0.
template <class Body>
inline int run_light(lua_State* L, Body& body) {
    static_assert(std::is_trivially_destructible_v<Body>, "a Lua error would skip the body's destructor");
    return ketro_light_pcall(
        L, [](lua_State* L, void* ud) { (*static_cast<Body*>(ud))(ProtectedPass::give(), L); }, &body);
}

// lua_pcall(L, nargs, LUA_MULTRET, errfunc) of the function on top, with
// prepare(pass, L) pushing its nargs arguments in the same protected region
// (see ketro_light_call).  The same rules for prepare as for run_light.
template <class Prepare>
inline int light_call(lua_State* L, Prepare& prepare, int nargs, int errfunc) {
    static_assert(std::is_trivially_destructible_v<Prepare>, "a Lua error would skip the destructor");
    return ketro_light_call(
        L, [](lua_State* L, void* ud) { (*static_cast<Prepare*>(ud))(ProtectedPass::give(), L); }, &prepare,
        nargs, errfunc);
}
// Whether a light region may stand for a full protected call on L now.
// With a hook set, the general path keeps what hooks see exactly as it was.
inline bool light_ok(lua_State* L) { return KETRO_FAST_PATHS && compat::no_hooks(L); }
// run_light, with a Lua failure turned into a Python exception: 0 or -1.
template <class Body>
inline int run_light_py(LuaRuntime* rt, lua_State* L, Body& body) {
    int status = run_light(L, body);
    if (status == 0) return 0;
    raise_call_error(rt, L, status);
    return -1;
}

// A body that only allocates and works on the top of the stack (the
// `nargs` values it takes are the top ones either way): in the frameless
// region when no hook is set, else in a protected call.  It returns its
// result count as protect's bodies do.  0, or -1 with a Python exception.
template <class Body>
int protect_allocation(LuaRuntime* rt, lua_State* L, int nargs, int nresults, Body&& body) {
    if (light_ok(L)) {
        auto light = [&body](InProtected in, lua_State* L) { body(in, L); };
        return run_light_py(rt, L, light);
    }
    return protect(rt, L, nargs, nresults, body);
}

// Allocating primitives, each in its own protected call.  0, or -1 with a
// Python exception (the translated Lua error).  The caller has made room.
int safe_pushlstring(LuaRuntime* rt, lua_State* L, const char* s, size_t len);
int safe_pushlstring_in_room(LuaRuntime* rt, lua_State* L, const char* s, size_t len);  // room for 2 made
int safe_createtable(LuaRuntime* rt, lua_State* L, int narr, int nrec);
int safe_set(LuaRuntime* rt, lua_State* L, int t, bool raw);   // t[key] = value from the top two

}  // namespace ketro
