// Deferred release of registry references: a proxy that dies while another
// thread holds the runtime lock leaves its reference here, and the next
// holder of the lock gives it back.
#include "ketro.hpp"

namespace ketro {

void add_pending_unref(LuaRuntime* rt, int ref) {
    PyRef n = PyRef::steal(PyLong_FromLong(ref));
    if (n) {
        if (!rt->_pending_unrefs) {
            rt->_pending_unrefs = PyList_New(0);
        }
        if (rt->_pending_unrefs && PyList_Append(rt->_pending_unrefs, n.get()) == 0) return;
    }
    PyErr_WriteUnraisable(M.s_add_pending_unref);
}

int clean_up_pending_unrefs(LuaRuntime* rt) {
    if (!rt->_pending_unrefs || !rt->_state) return 0;
    // luaL_unref pushes two values; without room the list waits.
    if (!compat::room(rt->_state, 2)) return 0;
    PyRef list = PyRef::steal(rt->_pending_unrefs);
    rt->_pending_unrefs = nullptr;
    lua_State* L = rt->_state;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
        int overflow = 0;
        long v = PyLong_AsLongAndOverflow(PyList_GET_ITEM(list.get(), i), &overflow);
        if (overflow || v > INT32_MAX || v < INT32_MIN) {
            PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
            return -1;
        }
        if (v == -1 && PyErr_Occurred()) return -1;
        // The free list exists since construction, so this never allocates.
        luaL_unref(L, LUA_REGISTRYINDEX, (int)v);
    }
    return 0;
}

void release_registry_ref(LuaRuntime* rt, int ref) {
    if (!rt->_state) return;  // closed: the registry is gone with the state
    if (lock_runtime(rt, 0)) {
        if (!compat::room(rt->_state, 2)) {
            add_pending_unref(rt, ref);
            unlock_runtime(rt);
            return;
        }
        luaL_unref(rt->_state, LUA_REGISTRYINDEX, ref);
        if (rt->_pending_unrefs && clean_up_pending_unrefs(rt) < 0) PyErr_WriteUnraisable((PyObject*)rt);
        unlock_runtime(rt);
    } else {
        add_pending_unref(rt, ref);
    }
}

}  // namespace ketro
