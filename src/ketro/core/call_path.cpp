// The one road by which Python runs a Lua function: make room, push the
// arguments, call protected with the interpreter lock released and Lua's
// debug.traceback as message handler, release queued references, convert.
#include "ketro.hpp"

#include <climits>

namespace ketro {

// A value that can be pushed without allocating (and so without raising).
bool push_plain(lua_State* L, PyObject* o, bool wrap_none) {
    if (o == Py_None) {
        if (wrap_none) return false;
        lua_pushnil(L);
        return true;
    }
    if (o == Py_True || o == Py_False) {
        lua_pushboolean(L, o == Py_True);
        return true;
    }
    if (PyFloat_CheckExact(o)) {
        lua_pushnumber(L, PyFloat_AS_DOUBLE(o));
        return true;
    }
    if (PyLong_CheckExact(o)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow || (v == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        compat::pushinteger64(L, v);
        return true;
    }
    return false;
}

namespace {

}  // namespace

int push_lua_arguments_array(LuaRuntime* rt, lua_State* L, PyObject* const* items, Py_ssize_t n,
                             bool first_may_be_nil) {
    if (n == 0) return 0;
    if (n > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "tuple too large to unpack");
        return -1;
    }
    if (check_lua_stack(L, (int)n) < 0) return -1;
    int old_top = lua_gettop(L);
    for (Py_ssize_t i = 0; i < n; ++i) {
        bool wrap_none = i == 0 && !first_may_be_nil;
        if (push_plain(L, items[i], wrap_none)) continue;
        int r = py_to_lua(rt, L, items[i], wrap_none);
#ifdef KETRO_LUAJIT
        // LuaJIT keeps no record of the room made earlier: a collection run
        // by that conversion may have shrunk the stack again.
        if (r == 1 && check_lua_stack(L, (int)(n - i - 1)) < 0) r = -1;
#endif
        if (r == 1) continue;
        if (r == 0) PyErr_Format(PyExc_TypeError, "failed to convert argument at index %d", (int)i);
        lua_settop(L, old_top);
        return -1;
    }
    return 0;
}

int push_lua_arguments(LuaRuntime* rt, lua_State* L, PyObject* args, bool first_may_be_nil) {
    if (!args || args == Py_None) return 0;
    return push_lua_arguments_array(rt, L, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args),
                                    first_may_be_nil);
}

PyObject* call_prepared_array(LuaRuntime* rt, lua_State* L, int handler, PyObject* const* args, Py_ssize_t n) {
    if (push_lua_arguments_array(rt, L, args, n) < 0) return nullptr;
    return execute_prepared_call(rt, L, (int)n, handler);
}

namespace {

int traceback_field_fn(lua_State* L, void*) {
    lua_getfield(L, 1, "traceback");
    return 1;
}

// Pushes the message handler (or nil).  Without metatables on the globals
// and on `debug`, a raw lookup with anchored keys gives the same answer and
// cannot raise; otherwise the lookup runs protected.  Returns 0, or a Lua
// status with the error value pushed instead.
int push_message_handler(LuaRuntime* rt, lua_State* L) {
    int status = push_global(rt, L, A_DEBUG);
    if (status != 0) return status;
    if (lua_type(L, -1) != LUA_TTABLE) {
        // Only a table's traceback field can be the handler.
        lua_pop(L, 1);
        lua_pushnil(L);
        return 0;
    }
    if (!lua_getmetatable(L, -1)) {
        push_anchor(rt, L, A_TRACEBACK);
        lua_rawget(L, -2);
        lua_replace(L, -2);  // drops the value below the top without a rotation
        return 0;
    }
    lua_pop(L, 1);
    int py_failed = 0;
    return protected_run_raw(rt, L, 1, 1, traceback_field_fn, nullptr, &py_failed);
}

}  // namespace

PyObject* unpack_lua_results(LuaRuntime* rt, lua_State* L, int n) {
    if (n == 0) Py_RETURN_NONE;
    int first = lua_gettop(L) - n + 1;
    if (n == 1) return py_from_lua(rt, L, first);
    PyRef tuple = PyRef::steal(PyTuple_New(n));
    if (!tuple) return nullptr;
    for (int i = 0; i < n; ++i) {
        PyObject* v = py_from_lua(rt, L, first + i);
        if (!v) return nullptr;
        PyTuple_SET_ITEM(tuple.get(), i, v);
    }
    return tuple.release();
}

int push_call_handler(LuaRuntime* rt, lua_State* L) {
    if (check_lua_stack(L, 4) < 0) return -1;
    // The handler is looked up on every call, so that a debug.traceback
    // that Lua code replaced is used from the next call on.
    if (KETRO_FAST_PATHS && ketro_push_handler_raw(L, rt->_key_debug, rt->_key_traceback)) return 1;
    int status = push_message_handler(rt, L);
    if (status == 0) return 0;
    raise_call_error(rt, L, status);
    return -1;
}

PyObject* execute_prepared_call(LuaRuntime* rt, lua_State* L, int nargs, int handler) {
    int errfunc = lua_type(L, handler) == LUA_TFUNCTION ? handler : 0;
    PyThreadState* ts = PyEval_SaveThread();
    int status = compat::pcall(L, nargs, LUA_MULTRET, errfunc);
    PyEval_RestoreThread(ts);
    if (rt->_pending_unrefs && clean_up_pending_unrefs(rt) < 0) return nullptr;
    int n = lua_gettop(L) - handler;
    if (status == 0) return unpack_lua_results(rt, L, n);
    raise_call_error(rt, L, status);
    return nullptr;
}

}  // namespace ketro
