// Python values to Lua: one function decides, by a fixed order of type
// tests, what every Python value becomes on the Lua stack.
#include "ketro.hpp"

namespace ketro {

// Returns 1 with one string pushed, or -1 with a Python exception. The UTF-8 path reads the str's
// own UTF-8 buffer, while other encodings make an encoded bytes copy. Because the errors argument
// is null, strict errors apply, so an unencodable character fails.
int push_encoded_unicode_string(LuaRuntime* rt, lua_State* L, PyObject* s) {
    if (rt->_enc == Enc::Utf8) {
        Py_ssize_t len;
        const char* p = PyUnicode_AsUTF8AndSize(s, &len);
        if (!p) return -1;
        return safe_pushlstring(rt, L, p, (size_t)len) < 0 ? -1 : 1;
    }
    PyRef b = PyRef::steal(PyUnicode_AsEncodedString(s, PyBytes_AS_STRING(rt->_encoding), nullptr));
    if (!b) return -1;
    return safe_pushlstring(rt, L, PyBytes_AS_STRING(b.get()), (size_t)PyBytes_GET_SIZE(b.get())) < 0 ? -1 : 1;
}

namespace {

// Called while the OverflowError is set; 1 pushed, 0 nothing, -1 new error.
int py_to_lua_handle_overflow(LuaRuntime* rt, lua_State* L, PyObject* o) {
    // The OverflowError is taken out so that the Lua calls and the handler run with no Python
    // exception pending.
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    int result = 0;
    if (check_lua_stack(L, 2) < 0) {
        result = -1;
    } else {
        int top = lua_gettop(L);
        push_anchor(rt, L, A_OVERFLOW);
        lua_rawget(L, LUA_REGISTRYINDEX);
        // A nil means no handler is set: result stays 0 and the OverflowError comes back.
        if (lua_isnil(L, -1)) {
            lua_pop(L, 1);
        } else if (py_to_lua_custom(rt, L, o, 0) < 0) {
            lua_settop(L, top);
            result = -1;
        } else {
            // What a failing handler stores is not the caller's exception:
            // the caller gets the OverflowError.
            ExceptionFrame handler_frame(rt);
            if (compat::pcall(L, 1, 1, 0) == 0)
                result = 1;
            else
                lua_settop(L, top);
        }
    }
    // Result 0 covers both a missing handler and a failing one. A result of -1 means a newer error
    // set by the stack check or the wrapping, so the OverflowError is dropped.
    if (result == 0) {
        PyErr_Restore(t, v, tb);
        return -1;
    }
    Py_XDECREF(t);
    Py_XDECREF(v);
    Py_XDECREF(tb);
    return result;
}

int push_int(LuaRuntime* rt, lua_State* L, PyObject* o) {
    // A -1 return is an error only when an exception is set. For example, -1 itself is pushed as
    // -1, while 2**63 overflows and goes to the handler.
    long long v = PyLong_AsLongLong(o);
    if (v == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return -1;
        return py_to_lua_handle_overflow(rt, L, o);
    }
    compat::pushinteger64(L, v);
    return 1;
}

// Returns 0 with nothing pushed when Lua code has removed the value under the anchor;
// fill_from_dict then skips that key.
int push_py_none(LuaRuntime* rt, lua_State* L) {
    push_anchor(rt, L, A_PY_NONE);
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        return 0;
    }
    return 1;
}

// The exact built-in types answer without a lookup. Other objects are probed for __getitem__,
// which may run Python code: an AttributeError gives 0, and any other error gives -1.
int has_getitem(PyObject* o) {
    PyTypeObject* t = Py_TYPE(o);
    if (t == &PyList_Type || t == &PyTuple_Type || t == &PyDict_Type || t == &PyUnicode_Type) return 1;
    PyObject* attr = PyObject_GetAttr(o, M.s_getitem);
    if (attr) {
        Py_DECREF(attr);
        return 1;
    }
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return 0;
    }
    return -1;
}

}  // namespace

// Returns 1 with one value pushed, 0 with nothing pushed (only for None with wrap_none), or -1
// with a Python exception. The bool test must precede PyLong_Check, since bool is an int subclass.
int py_to_lua(LuaRuntime* rt, lua_State* L, PyObject* o, bool wrap_none, bool recursive, PyObject* mapped_tables) {
    if (o == Py_None) {
        if (wrap_none) return push_py_none(rt, L);
        lua_pushnil(L);
        return 1;
    }
    if (o == Py_True || o == Py_False) {
        lua_pushboolean(L, o == Py_True);
        return 1;
    }
    PyTypeObject* type = Py_TYPE(o);
    if (type == &PyFloat_Type) {
        lua_pushnumber(L, (lua_Number)PyFloat_AS_DOUBLE(o));
        return 1;
    }
    if (PyLong_Check(o)) return push_int(rt, L, o);
    if (PyBytes_Check(o)) {
        return safe_pushlstring(rt, L, PyBytes_AS_STRING(o), (size_t)PyBytes_GET_SIZE(o)) < 0 ? -1 : 1;
    }
    // Without an encoding, a str is not pushed as a Lua string and falls through to the later
    // tests.
    if (PyUnicode_Check(o) && rt->_encoding) return push_encoded_unicode_string(rt, L, o);
    if (is_lua_object(o)) {
        auto* lo = (LuaObject*)o;
        if (lo->_runtime != rt) return raise_exc(Exc::LuaError, "cannot mix objects from different Lua runtimes");
        return push_lua_object(lo, L);
    }
    if (PyFloat_Check(o)) {
        lua_pushnumber(L, (lua_Number)PyFloat_AS_DOUBLE(o));
        return 1;
    }
    if (type == &PyProtocolWrapper_Type) {
        auto* w = (PyProtocolWrapper*)o;
        return py_to_lua_custom(rt, L, w->_obj, w->_type_flags);
    }
    // The cheap list and dict checks come before the ABC isinstance tests, which can run Python
    // code. At top level a new private map is made, so that containers met twice share one table.
    if (recursive) {
        int is_container = PyList_Check(o) || PyDict_Check(o);
        if (!is_container) {
            is_container = PyObject_IsInstance(o, M.Sequence);
            if (is_container < 0) return -1;
        }
        if (!is_container) {
            is_container = PyObject_IsInstance(o, M.Mapping);
            if (is_container < 0) return -1;
        }
        if (is_container) {
            PyRef owned_map;
            if (!mapped_tables) {
                owned_map = PyRef::steal(new_private_dict());
                if (!owned_map) return -1;
                mapped_tables = owned_map.get();
            }
            PyRef items = PyRef::steal(PyTuple_Pack(1, o));
            if (!items) return -1;
            PyRef table = PyRef::steal(py_to_lua_table(rt, L, items.get(), true, mapped_tables));
            if (!table) return -1;
            return push_lua_object((LuaObject*)table.get(), L);
        }
    }
    // An object with __getitem__ gets the flags that as_itemgetter sets, and any other object gets
    // flags 0.
    int gi = has_getitem(o);
    if (gi < 0) return -1;
    return py_to_lua_custom(rt, L, o, gi ? OBJ_AS_INDEX : 0);
}

}  // namespace ketro
