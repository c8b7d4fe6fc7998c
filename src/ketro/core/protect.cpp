// The one road by which the module runs Lua API calls that may raise: a
// plain C callback run inside lua_pcall.  A Lua error unwinds only through
// the callback's own frame, which holds no C++ objects with destructors.
// Everything else in the module calls only Lua functions that cannot raise,
// so ordinary C++ scopes and owned references are safe there.
#include "ketro.hpp"

#include <climits>

namespace ketro {

namespace {

struct Protected {
    ProtectedFn fn;
    void* ctx;
    int py_failed;
    int hooks;        // the hook state to give the body (see ketro_hooks_pause)
    lua_State* L;     // where, and in which stack slot, the trampoline must run
    long slot;
};

// The call being made, for the trampoline: kept per thread, so that nothing
// needs to be pushed for it.  It is set only between the protected call's
// start and the trampoline's first step, a window in which no hook runs.
thread_local Protected* current = nullptr;

int protect_trampoline(lua_State* L) {
    // Lua code may get hold of this function (through the debug library)
    // and call it, even while a protected call is starting (from a finaliser
    // that the call's stack check runs, or as that finaliser itself).  Only
    // the call in the very slot where the protected call put it runs the
    // body: any other call sits above it.
    Protected* p = current;
    if (!p || p->L != L || ketro_running_slot(L) != p->slot)
        return luaL_error(L, "internal function called out of place");
    current = nullptr;
    ketro_hooks_resume(L, p->hooks);
    int n = p->fn(L, p->ctx);
    ketro_hooks_pause(L);
    if (n < 0) {
        p->py_failed = 1;
        return 0;
    }
    return n;
}

#if LUA_VERSION_NUM < 502
int grow_stack(lua_State* L) {
    int n = *(int*)lua_touserdata(L, 1);
    if (!lua_checkstack(L, n)) luaL_error(L, "stack overflow");
    return 0;
}
#endif

}  // namespace

int get_from_lua_table(lua_State* L);
int py_iter_next(lua_State* L);
const lua_CFunction cfuncs[CF_COUNT] = {protect_trampoline, get_from_lua_table, py_iter_next};

void install_cfuncs([[maybe_unused]] lua_State* L, [[maybe_unused]] LuaRuntime* rt) {
#if LUA_VERSION_NUM < 502
    for (int i = 0; i < CF_COUNT; ++i) {
        lua_pushcfunction(L, cfuncs[i]);
        rt->_cfunc_refs[i] = luaL_ref(L, LUA_REGISTRYINDEX);
    }
#endif
}

int check_lua_stack(lua_State* L, int extra) {
    if (extra < 0) {
        if (assertions()) return assertion_failed();
    }
#if LUA_VERSION_NUM < 502
    // lua_checkstack would raise when growing fails, so grow in a protected
    // call first; the second lua_checkstack then only records the room.
    if (extra >= 0 && ketro_stack_room(L) <= (long)extra) {
        int want = extra;
        if (extra > INT_MAX - 8 || lua_cpcall(L, grow_stack, &want) != 0) {
            if (extra <= INT_MAX - 8) lua_pop(L, 1);
            return raise_exc(Exc::LuaMemoryError, nullptr);
        }
        if (ketro_stack_room(L) <= (long)extra) return raise_exc(Exc::LuaMemoryError, nullptr);
    }
#ifdef KETRO_LUAJIT
    // LuaJIT's lua_checkstack records nothing beyond the room itself.
    if (extra >= 0) return 0;
#endif
#endif
    if (!lua_checkstack(L, extra)) return raise_exc(Exc::LuaMemoryError, nullptr);
    return 0;
}

int protected_call_prepared(lua_State* L, int nargs, int nresults, ProtectedFn fn, void* ctx, int* py_failed) {
    Protected p{fn, ctx, 0, 0, L, ketro_call_slot(L, nargs)};
    // A finaliser run by this call's stack check may start a protected call
    // of its own before the trampoline's first step: the outer one is put
    // back afterwards.
    Protected* outer = current;
    p.hooks = ketro_hooks_pause(L);
    current = &p;
    int status = compat::pcall(L, nargs, nresults, 0);
    current = outer;
    ketro_hooks_resume(L, p.hooks);
    *py_failed = status == 0 && p.py_failed;
    if (*py_failed && nresults > 0) lua_pop(L, nresults);
    return status;
}

int protected_run_raw(LuaRuntime* rt, lua_State* L, int nargs, int nresults, ProtectedFn fn, void* ctx,
                      int* py_failed) {
    push_cfunc(rt, L, CF_TRAMPOLINE);
    if (nargs > 0) compat::rotate_insert(L, -(nargs + 1));
    return protected_call_prepared(L, nargs, nresults, fn, ctx, py_failed);
}

int protected_run(LuaRuntime* rt, lua_State* L, int nargs, int nresults, ProtectedFn fn, void* ctx) {
    if (check_lua_stack(L, 2) < 0) {
        lua_pop(L, nargs);
        return -1;
    }
    int py_failed = 0;
    int status = protected_run_raw(rt, L, nargs, nresults, fn, ctx, &py_failed);
    if (status != 0) return status;
    return py_failed ? -1 : 0;
}

int protected_run_py(LuaRuntime* rt, lua_State* L, int nargs, int nresults, ProtectedFn fn, void* ctx) {
    int status = protected_run(rt, L, nargs, nresults, fn, ctx);
    if (status <= 0) return status;
    raise_call_error(rt, L, status);
    return -1;
}

int protected_prepared_py(LuaRuntime* rt, lua_State* L, int nargs, int nresults, ProtectedFn fn, void* ctx) {
    int py_failed = 0;
    int status = protected_call_prepared(L, nargs, nresults, fn, ctx, &py_failed);
    if (status == 0) return py_failed ? -1 : 0;
    raise_call_error(rt, L, status);
    return -1;
}

// ---------------------------------------------------------------- safe primitives

namespace {

struct StrCtx { const char* s; size_t len; };
int pushlstring_fn(lua_State* L, void* c) {
    auto* ctx = (StrCtx*)c;
    lua_pushlstring(L, ctx->s, ctx->len);
    return 1;
}

struct TableCtx { int narr, nrec; };
int createtable_fn(lua_State* L, void* c) {
    auto* ctx = (TableCtx*)c;
    lua_createtable(L, ctx->narr, ctx->nrec);
    return 1;
}

int rawset_fn(lua_State* L, void*) {
    lua_rawset(L, 1);
    return 0;
}

int settable_fn(lua_State* L, void*) {
    lua_settable(L, 1);
    return 0;
}

}  // namespace

int safe_pushlstring(LuaRuntime* rt, lua_State* L, const char* s, size_t len) {
    if (check_lua_stack(L, 2) < 0) return -1;
    return safe_pushlstring_in_room(rt, L, s, len);
}

int safe_pushlstring_in_room(LuaRuntime* rt, lua_State* L, const char* s, size_t len) {
    if (light_ok(L)) {
        auto body = [s, len](lua_State* L) { lua_pushlstring(L, s, len); };
        return run_light_py(rt, L, body);
    }
    StrCtx ctx{s, len};
    push_cfunc(rt, L, CF_TRAMPOLINE);
    return protected_prepared_py(rt, L, 0, 1, pushlstring_fn, &ctx);
}

int safe_createtable(LuaRuntime* rt, lua_State* L, int narr, int nrec) {
    if (check_lua_stack(L, 2) < 0) return -1;
    if (light_ok(L)) {
        auto body = [narr, nrec](lua_State* L) { lua_createtable(L, narr, nrec); };
        return run_light_py(rt, L, body);
    }
    TableCtx ctx{narr, nrec};
    push_cfunc(rt, L, CF_TRAMPOLINE);
    return protected_prepared_py(rt, L, 0, 1, createtable_fn, &ctx);
}

// table at t, key and value on top: t[key] = value, raw or not; pops both.
int safe_set(LuaRuntime* rt, lua_State* L, int t, bool raw) {
    t = compat::absindex(L, t);
    if (check_lua_stack(L, 2) < 0) return -1;
    // Without a metatable, a write runs no Lua code: only the table's
    // growth may fail.
    if (light_ok(L) && (raw || !compat::has_metatable(L, t))) {
        auto body = [t](lua_State* L) { lua_rawset(L, t); };
        return run_light_py(rt, L, body);
    }
    lua_pushvalue(L, t);
    lua_insert(L, -3);
    return protected_run_py(rt, L, 3, 0, raw ? rawset_fn : settable_fn, nullptr);
}

}  // namespace ketro
