// Release of registry references.  A release writes the registry (the
// slot, and the head of Lua's free list), and Lua code can empty and refill
// the registry: then the free list's key is gone, the next write may rehash
// the registry, and that allocates, which a memory limit may refuse.  So
// every release runs in a protected region, and one that fails waits in
// the runtime's list, as does one made while another thread holds the
// runtime lock; the next holder of the lock tries again.  A reference is
// in the list or given back, never both and never twice.
#include "ketro.hpp"

namespace ketro {

namespace {

// luaL_unref in a frameless protected region, which needs nothing that Lua
// code could have taken from the registry.  True when the reference was
// given back.  The caller holds the runtime lock and made room for two.
bool unref_protected(lua_State* L, int ref) {
    auto body = [ref](InProtected, lua_State* L) { luaL_unref(L, LUA_REGISTRYINDEX, ref); };
    if (run_light(L, body) == 0) return true;
    lua_pop(L, 1);  // the error value
    return false;
}

}  // namespace

// Making the list can start the collector, whose finalisers may queue
// references of their own (and make the list first): theirs is kept.
void add_pending_unref(LuaRuntime* rt, int ref) {
    PyRef n = PyRef::steal(PyLong_FromLong(ref));
    if (n && !rt->_pending_unrefs) {
        PyObject* list = new_private_list();
        if (rt->_pending_unrefs)
            Py_XDECREF(list);
        else
            rt->_pending_unrefs = list;
    }
    if (n && rt->_pending_unrefs && PyList_Append(rt->_pending_unrefs, n.get()) == 0) return;
    PyErr_WriteUnraisable(M.s_add_pending_unref);
}

int clean_up_pending_unrefs(LuaRuntime* rt) {
    if (!rt->_pending_unrefs || !rt->_state) return 0;
    lua_State* L = rt->_state;
    // luaL_unref pushes two values; without room the list waits.
    if (!compat::room(L, 2)) return 0;
    PyObject* list = rt->_pending_unrefs;
    Py_ssize_t n = PyList_GET_SIZE(list);
    bool left = false;
    // No Python code runs in this loop: the list is the module's own (no
    // Python code sees it), its items are exact ints the module made, and
    // a release runs no Lua code.  A released item becomes None
    // in place, which needs no memory, so that a release that fails keeps
    // the list exact whatever follows.
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(list, i);
        if (item == Py_None) continue;
        int overflow = 0;
        long v = PyLong_AsLongAndOverflow(item, &overflow);
        if (overflow || v > INT32_MAX || v < INT32_MIN) {
            PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
            return -1;
        }
        if (v == -1 && PyErr_Occurred()) return -1;
        if (!unref_protected(L, (int)v)) {
            left = true;
            continue;
        }
        PyList_SET_ITEM(list, i, new_none());
        Py_DECREF(item);
    }
    if (!left) Py_CLEAR(rt->_pending_unrefs);
    return 0;
}

void release_ref_locked(LuaRuntime* rt, lua_State* L, int ref) {
    if (ref == LUA_NOREF || ref == LUA_REFNIL) return;
    if (!compat::room(L, 2) || !unref_protected(L, ref)) add_pending_unref(rt, ref);
}

void release_registry_ref(LuaRuntime* rt, int ref) {
    if (!rt->_state) return;  // closed: the registry is gone with the state
    if (lock_runtime(rt, 0)) {
        release_ref_locked(rt, rt->_state, ref);
        if (rt->_pending_unrefs && clean_up_pending_unrefs(rt) < 0) PyErr_WriteUnraisable((PyObject*)rt);
        unlock_runtime(rt);
    } else {
        add_pending_unref(rt, ref);
    }
}

}  // namespace ketro
