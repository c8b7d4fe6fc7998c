// The globals: globals(), table(), table_from(), and reading one global.
#include "ketro.hpp"

namespace ketro {

int push_field(LuaRuntime* rt, lua_State* L, Anchor name) {
    // Only a table without a metatable is read raw.  Anything else, also
    // what Lua code may have put in the registry's globals slot, is indexed
    // as Lua indexes it: protected, since that may fail.
    if (lua_type(L, -1) == LUA_TTABLE) {
        if (!lua_getmetatable(L, -1)) {
            push_anchor(rt, L, name);
            lua_rawget(L, -2);
            lua_replace(L, -2);  // drops the value below the top without a rotation
            return 0;
        }
        lua_pop(L, 1);
    }
    const char* text = anchor_texts[name];
    return protect(rt, L, 1, 1, [text](InProtected, lua_State* L) {
        lua_getfield(L, 1, text);
        return 1;
    }, OnLuaError::Return);
}

int push_global(LuaRuntime* rt, lua_State* L, Anchor name) {
    compat::push_globals(L);
    return push_field(rt, L, name);
}

PyObject* LuaRuntime_globals(PyObject* o, PyObject*) {
    auto* rt = (LuaRuntime*)o;
    if (assertions() && !rt->_state) return assertion_failed(), nullptr;
    RuntimeScope scope(rt);
    lua_State* L = scope.L();
    if (!L) return state_missing();
    if (check_lua_stack(L, 1) < 0) return nullptr;
    compat::push_globals(L);
    return unpack_lua_results(rt, L, 1);
}

PyObject* LuaRuntime_table(PyObject* o, PyObject* args, PyObject* kwargs) {
    PyRef kw = PyRef::steal(kwargs ? PyDict_Copy(kwargs) : PyDict_New());
    if (!kw) return nullptr;
    PyObject* call_args[3] = {o, args, kw.get()};
    return PyObject_VectorcallMethod(M.s_table_from, call_args, 3, nullptr);
}

PyObject* LuaRuntime_table_from(PyObject* o, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* recursive_obj = Py_False;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, i);
        if (PyUnicode_CompareWithASCIIString(key, "recursive") != 0) {
            PyErr_Format(PyExc_TypeError, "table_from() got an unexpected keyword argument '%U'", key);
            return nullptr;
        }
        recursive_obj = args[nargs + i];
    }
    int recursive = PyObject_IsTrue(recursive_obj);
    if (recursive < 0) return nullptr;
    auto* rt = (LuaRuntime*)o;
    if (assertions() && !rt->_state) return assertion_failed(), nullptr;
    PyRef items = PyRef::steal(PyTuple_New(nargs));
    if (!items) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(items.get(), i, new_ref(args[i]));
    RuntimeScope scope(rt);
    if (!scope.L()) return state_missing();
    return py_to_lua_table(rt, scope.L(), items.get(), recursive != 0, nullptr);
}

}  // namespace ketro
