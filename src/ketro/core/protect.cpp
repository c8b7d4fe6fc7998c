// The one road by which the module runs Lua API calls that may raise: a
// body run inside lua_pcall of the module's trampoline (protect), or inside
// Lua's own frameless protected region (run_light).  A Lua error unwinds
// only through the body's own frame, which holds no C++ objects with
// destructors.
// Everything else in the module calls only Lua functions that cannot raise,
// so ordinary C++ scopes and owned references are safe there.
#include "ketro.hpp"

#include <climits>

namespace ketro {

namespace {

// Where, and in which stack slot, the trampoline must run (see in_place),
// and what it runs there.
struct Protected : CallPlace {
    ProtectedFn fn;
    void* ctx;
    int py_failed;
    int hooks;  // the hook state to give the body (see ketro_hooks_pause)
};

// The call being made, for the trampoline: kept per thread, so that nothing
// needs to be pushed for it.  It is set only between the protected call's
// start and the trampoline's first step, a window in which no hook runs.
thread_local Protected* current = nullptr;

int protect_trampoline(lua_State* L) {
    InProtected in = InProtected::entered(L);
    // Lua code may get hold of this function (through the debug library)
    // and call it, even while a protected call is starting (from a finaliser
    // that the call's stack check runs, or as that finaliser itself).  Only
    // the call in the very slot where the protected call put it runs the
    // body: any other call sits above it.
    Protected* p = current;
    if (!in_place(current, L)) return luaL_error(L, "internal function called out of place");
    ketro_hooks_resume(L, p->hooks);
    int n = p->fn(in, L, p->ctx);
    ketro_hooks_pause(L);
    if (n < 0) {
        p->py_failed = 1;
        return 0;
    }
    return n;
}

}  // namespace

const lua_CFunction cfuncs[CF_COUNT] = {protect_trampoline, get_from_lua_table, py_iter_next};

void install_cfuncs(InProtected, lua_State* L, LuaRuntime* rt) {
    if constexpr (compat::light_cfunctions) return;
    for (int i = 0; i < CF_COUNT; ++i) {
        lua_pushcfunction(L, cfuncs[i]);
        rt->_cfunc_refs[i] = luaL_ref(L, LUA_REGISTRYINDEX);
    }
}

int check_lua_stack(lua_State* L, int extra) {
    if (extra < 0) {
        if (assertions()) return assertion_failed();
    }
    if (!compat::make_room(L, extra)) return raise_exc(Exc::LuaMemoryError, nullptr);
    return 0;
}

int protected_call(LuaRuntime* rt, lua_State* L, int nargs, int nresults, ProtectedFn fn, void* body,
                   OnLuaError on_error) {
    if (check_lua_stack(L, 2) < 0) {
        lua_pop(L, nargs);
        return -1;
    }
    if (push_cfunc(rt, L, CF_TRAMPOLINE) < 0) {
        lua_pop(L, nargs);
        return -1;
    }
    if (nargs > 0) compat::rotate_insert(L, -(nargs + 1));
    Protected p{{L, ketro_call_slot(L, nargs)}, fn, body, 0, 0};
    // A finaliser run by this call's stack check may start a protected call
    // of its own before the trampoline's first step: the outer one is put
    // back afterwards.
    Protected* outer = current;
    p.hooks = ketro_hooks_pause(L);
    current = &p;
    int status = compat::pcall(L, nargs, nresults, 0);
    current = outer;
    ketro_hooks_resume(L, p.hooks);
    if (status == 0) {
        if (!p.py_failed) return 0;
        if (nresults > 0) lua_pop(L, nresults);
        return -1;
    }
    if (on_error == OnLuaError::Return) return status;
    raise_call_error(rt, L, status);
    return -1;
}

// ---------------------------------------------------------------- safe primitives

int safe_pushlstring(LuaRuntime* rt, lua_State* L, const char* s, size_t len) {
    if (check_lua_stack(L, 2) < 0) return -1;
    return safe_pushlstring_in_room(rt, L, s, len);
}

int safe_pushlstring_in_room(LuaRuntime* rt, lua_State* L, const char* s, size_t len) {
    return protect_allocation(rt, L, 0, 1, [s, len](InProtected, lua_State* L) {
        lua_pushlstring(L, s, len);
        return 1;
    });
}

int safe_createtable(LuaRuntime* rt, lua_State* L, int narr, int nrec) {
    if (check_lua_stack(L, 2) < 0) return -1;
    return protect_allocation(rt, L, 0, 1, [narr, nrec](InProtected, lua_State* L) {
        lua_createtable(L, narr, nrec);
        return 1;
    });
}

// table at t, key and value on top: t[key] = value, raw or not; pops both.
int safe_set(LuaRuntime* rt, lua_State* L, int t, bool raw) {
    t = compat::absindex(L, t);
    // A raw write takes a table; the slot is a C temporary, which Lua code
    // can rewrite through the debug library.
    if (raw && lua_type(L, t) != LUA_TTABLE) {
        lua_pop(L, 2);
        return raise_exc(Exc::LuaError, "lost reference");
    }
    if (check_lua_stack(L, 2) < 0) return -1;
    // Without a metatable, a write runs no Lua code: only the table's
    // growth may fail.
    if (light_ok(L) && lua_type(L, t) == LUA_TTABLE && (raw || !compat::has_metatable(L, t))) {
        auto body = [t](InProtected, lua_State* L) { lua_rawset(L, t); };
        return run_light_py(rt, L, body);
    }
    lua_pushvalue(L, t);
    lua_insert(L, -3);
    return protect(rt, L, 3, 0, [raw](InProtected, lua_State* L) {
        if (raw)
            lua_rawset(L, 1);
        else
            lua_settable(L, 1);
        return 0;
    });
}

}  // namespace ketro
