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
        // A collection run by that conversion may have shrunk the stack.
        if (compat::room_may_shrink && r == 1 && check_lua_stack(L, (int)(n - i - 1)) < 0) r = -1;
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

namespace {

// The message handler's slot for lua_pcall, or 0 when it holds no function.
int handler_slot(lua_State* L, int handler, int flags) {
    bool function = flags >= 0 ? (flags & HANDLER_FUNCTION) != 0 : lua_type(L, handler) == LUA_TFUNCTION;
    return function ? handler : 0;
}

// A call whose arguments are all plain values or strings pushes them inside
// the call's own protected region (with the interpreter lock released, as
// for the call): one region for the strings and the call instead of one per
// string, and nothing on the Lua stack that lua_pcall would not leave there.
// The caller keeps the str and bytes objects alive.
constexpr int FUSED_MAX = CALL_ROOM_ARGS;

struct FusedArg {
    enum Kind : int { NIL, BOOLEAN, NUMBER, INTEGER, STRING } kind;
    union {
        int b;
        lua_Number d;
        long long i;
        struct {
            const char* s;
            size_t len;
        } str;
    };
};

struct FusedCall {
    FusedArg args[FUSED_MAX];
    int nargs;
    bool has_strings;
};

// false: an argument needs the general conversion.
bool prepare_fused(LuaRuntime* rt, PyObject* const* args, Py_ssize_t n, FusedCall& fc) {
    fc.nargs = (int)n;
    fc.has_strings = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* o = args[i];
        FusedArg& a = fc.args[i];
        if (o == Py_None) {
            a.kind = FusedArg::NIL;
        } else if (o == Py_True || o == Py_False) {
            a.kind = FusedArg::BOOLEAN;
            a.b = o == Py_True;
        } else if (PyFloat_CheckExact(o)) {
            a.kind = FusedArg::NUMBER;
            a.d = PyFloat_AS_DOUBLE(o);
        } else if (PyLong_CheckExact(o)) {
            int overflow = 0;
            a.kind = FusedArg::INTEGER;
            a.i = PyLong_AsLongLongAndOverflow(o, &overflow);
            if (overflow) return false;  // the overflow handler's business
        } else if (PyBytes_CheckExact(o)) {
            a.kind = FusedArg::STRING;
            a.str.s = PyBytes_AS_STRING(o);
            a.str.len = (size_t)PyBytes_GET_SIZE(o);
            fc.has_strings = true;
        } else if (PyUnicode_CheckExact(o) && rt->_enc == Enc::Utf8) {
            Py_ssize_t len;
            a.kind = FusedArg::STRING;
            a.str.s = PyUnicode_AsUTF8AndSize(o, &len);
            if (!a.str.s) {
                // The general conversion raises it in its place.
                PyErr_Clear();
                return false;
            }
            a.str.len = (size_t)len;
            fc.has_strings = true;
        } else {
            return false;
        }
    }
    return true;
}

// An argument that is no string: pushed without allocating.
inline void push_fused_plain(lua_State* L, const FusedArg& a) {
    switch (a.kind) {
        case FusedArg::NIL: lua_pushnil(L); break;
        case FusedArg::BOOLEAN: lua_pushboolean(L, a.b); break;
        case FusedArg::NUMBER: lua_pushnumber(L, a.d); break;
        case FusedArg::INTEGER: compat::pushinteger64(L, a.i); break;
        case FusedArg::STRING: break;
    }
}

// A call without strings.
void push_plain_fused(lua_State* L, const FusedCall& fc) {
    for (int i = 0; i < fc.nargs; ++i) push_fused_plain(L, fc.args[i]);
}

void push_fused(InProtected, lua_State* L, const FusedCall& fc) {
    for (int i = 0; i < fc.nargs; ++i) {
        const FusedArg& a = fc.args[i];
        if (a.kind == FusedArg::STRING)
            lua_pushlstring(L, a.str.s, a.str.len);
        else
            push_fused_plain(L, a);
    }
}

}  // namespace

PyObject* call_prepared_array(LuaRuntime* rt, lua_State* L, int handler, PyObject* const* args, Py_ssize_t n,
                              bool room_made, int flags) {
    if (n == 0) return execute_prepared_call(rt, L, 0, handler, flags);
    FusedCall fc;
    if (KETRO_FAST_PATHS && n <= FUSED_MAX && light_ok(L) && prepare_fused(rt, args, n, fc)) {
        if (!room_made && check_lua_stack(L, (int)n) < 0) return nullptr;
        if (!fc.has_strings) {
            push_plain_fused(L, fc);  // nothing that allocates
            return execute_prepared_call(rt, L, (int)n, handler, flags);
        }
        auto prepare = [&fc](InProtected in, lua_State* L) { push_fused(in, L, fc); };
        int errfunc = handler_slot(L, handler, flags);
        int status;
        {
            GilRelease unlocked;
            status = light_call(L, prepare, fc.nargs, errfunc);
        }
        return finish_prepared_call(rt, L, status, handler);
    }
    if (push_lua_arguments_array(rt, L, args, n) < 0) return nullptr;
    return execute_prepared_call(rt, L, (int)n, handler, flags);
}

namespace {

// Pushes the message handler (or nil).  Without metatables on the globals
// and on `debug`, a raw lookup with anchored keys gives the same answer and
// cannot raise; otherwise the lookup runs protected.  Returns 0, -1 with a
// Python exception, or a Lua status with the error value pushed instead.
int push_message_handler(LuaRuntime* rt, lua_State* L) {
    int status = push_global(rt, L, A_DEBUG);
    if (status != 0) return status;
    if (lua_type(L, -1) != LUA_TTABLE) {
        // Only a table's traceback field can be the handler.
        lua_pop(L, 1);
        lua_pushnil(L);
        return 0;
    }
    return push_field(rt, L, A_TRACEBACK);
}

}  // namespace

PyObject* unpack_lua_results(LuaRuntime* rt, lua_State* L, int n) {
    if (n == 0) Py_RETURN_NONE;
    int first = lua_gettop(L) - n + 1;
    if (n == 1) return py_from_lua(rt, L, first);
    ConvertedValues values;
    if (values.convert(rt, L, first, n) < 0) return nullptr;
    return values.to_tuple();
}

int push_call_handler(LuaRuntime* rt, lua_State* L, int room) {
    // One check makes room for the handler's lookup and for the caller.
    if (check_lua_stack(L, 4 + room) < 0) return -1;
    // The handler is looked up on every call, so that a debug.traceback
    // that Lua code replaced is used from the next call on.
    if (KETRO_FAST_PATHS) {
        int found = ketro_push_handler_raw(L, rt->_fixed[A_DEBUG], rt->_fixed[A_TRACEBACK]);
        if (found) return HANDLER_RAW | (found == 2 ? HANDLER_FUNCTION : 0);
    }
    int status = push_message_handler(rt, L);
    if (status == 0) return lua_type(L, -1) == LUA_TFUNCTION ? HANDLER_FUNCTION : 0;
    if (status < 0) return -1;
    raise_call_error(rt, L, status);
    return -1;
}

PyObject* execute_prepared_call(LuaRuntime* rt, lua_State* L, int nargs, int handler, int flags) {
    int errfunc = handler_slot(L, handler, flags);
    int status;
    {
        GilRelease unlocked;
        status = compat::pcall(L, nargs, LUA_MULTRET, errfunc);
    }
    return finish_prepared_call(rt, L, status, handler);
}

PyObject* finish_prepared_call(LuaRuntime* rt, lua_State* L, int status, int handler) {
    if (rt->_pending_unrefs && clean_up_pending_unrefs(rt) < 0) return nullptr;
    int n = lua_gettop(L) - handler;
    if (status == 0) return unpack_lua_results(rt, L, n);
    raise_call_error(rt, L, status);
    return nullptr;
}

}  // namespace ketro
