// Lua tables from Python sequences and mappings (table_from and the
// recursive conversion).
#include "ketro.hpp"

namespace ketro {

namespace {

// Stores key and value (the top two) into the table at slot, raw.
inline int store_pair(LuaRuntime* rt, lua_State* L, int slot) { return safe_set(rt, L, slot, true); }

int fill_from_dict(LuaRuntime* rt, lua_State* L, int slot, PyObject* d, bool recursive, PyObject* map) {
    Py_ssize_t size = PyDict_GET_SIZE(d);
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    for (;;) {
        if (PyDict_GET_SIZE(d) != size) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            return -1;
        }
        if (!PyDict_Next(d, &pos, &k, &v)) break;
        PyRef key = PyRef::owning(k), value = PyRef::owning(v);
        int top = lua_gettop(L);
        int r = py_to_lua(rt, L, key.get(), true, recursive, map);
        if (r < 0) return -1;
        if (r == 0) continue;  // None as a key, with python.none removed: nothing to store under
        if (py_to_lua(rt, L, value.get(), false, recursive, map) < 0 || store_pair(rt, L, slot) < 0) {
            lua_settop(L, top);
            return -1;
        }
    }
    return 0;
}

int fill_from_mapping(LuaRuntime* rt, lua_State* L, int slot, PyObject* m, bool recursive, PyObject* map) {
    PyRef it = PyRef::steal(PyObject_GetIter(m));
    if (!it) return -1;
    while (PyRef key = PyRef::steal(PyIter_Next(it.get()))) {
        PyRef value = PyRef::steal(PyObject_GetItem(m, key.get()));
        if (!value) return -1;
        int top = lua_gettop(L);
        int r = py_to_lua(rt, L, key.get(), true, recursive, map);
        if (r < 0) return -1;
        if (r == 0) continue;
        if (py_to_lua(rt, L, value.get(), false, recursive, map) < 0 || store_pair(rt, L, slot) < 0) {
            lua_settop(L, top);
            return -1;
        }
    }
    return PyErr_Occurred() ? -1 : 0;
}

int fill_from_lua_table(LuaRuntime* rt, lua_State* L, int slot, LuaObject* t) {
    if (t->_runtime != rt) return raise_exc(Exc::LuaError, "cannot mix objects from different Lua runtimes");
    int top = lua_gettop(L);
    if (check_lua_stack(L, 4) < 0) return -1;
    if (push_lua_object(t, L) < 0) return -1;
    int src = lua_gettop(L);
    lua_pushnil(L);
    for (;;) {
        int r = safe_next(rt, L, src);
        if (r < 0) {
            lua_settop(L, top);
            return -1;
        }
        if (r == 0) break;
        lua_pushvalue(L, -2);
        lua_insert(L, -2);  // [key, key, value]
        if (safe_set(rt, L, slot, false) < 0) {
            lua_settop(L, top);
            return -1;
        }
    }
    lua_settop(L, top);
    return 0;
}

int store_element(LuaRuntime* rt, lua_State* L, int slot, PyObject* item, bool recursive, PyObject* map,
                  long long index, long long* narr) {
    // Within the array part made up front, a plain value is stored without
    // any allocation, so it needs no protected call.  A key stored outside
    // it may rehash the table and shrink that part, so from then on every
    // store goes the protected way (*narr = 0).
    if (index <= *narr && push_plain(L, item, false)) {
        compat::rawseti(L, slot, (lua_Integer)index);
        return 0;
    }
    if (index > *narr) *narr = 0;
    int top = lua_gettop(L);
    compat::pushinteger64(L, index);
    if (py_to_lua(rt, L, item, false, recursive, map) < 0 || store_pair(rt, L, slot) < 0) {
        lua_settop(L, top);
        return -1;
    }
    return 0;
}

int fill_from_iterable(LuaRuntime* rt, lua_State* L, int slot, PyObject* o, bool recursive, PyObject* map,
                       long long* index, long long* narr) {
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
        // Python code run by a conversion may change a list: read it afresh.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(o); ++i) {
            PyRef item = PyRef::owning(PySequence_Fast_GET_ITEM(o, i));
            if (store_element(rt, L, slot, item.get(), recursive, map, *index, narr) < 0) return -1;
            *index += 1;
        }
        return 0;
    }
    PyRef it = PyRef::steal(PyObject_GetIter(o));
    if (!it) return -1;
    while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) {
        if (store_element(rt, L, slot, item.get(), recursive, map, *index, narr) < 0) return -1;
        *index += 1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

}  // namespace

PyObject* py_to_lua_table(LuaRuntime* rt, lua_State* L, PyObject* items, bool recursive, PyObject* mapped_tables) {
    bool nested = mapped_tables != nullptr;
    PyRef own_map;
    if (recursive && !mapped_tables) {
        own_map = PyRef::steal(PyDict_New());
        if (!own_map) return nullptr;
        mapped_tables = own_map.get();
    }
    // A container met again inside a recursive conversion gets its table back.
    if (recursive && nested && PyTuple_GET_SIZE(items) == 1) {
        PyRef id = PyRef::steal(PyLong_FromVoidPtr(PyTuple_GET_ITEM(items, 0)));
        if (!id) return nullptr;
        PyObject* known = PyDict_GetItemWithError(mapped_tables, id.get());
        if (known) return new_ref(PyTuple_GET_ITEM(known, 1));
        if (PyErr_Occurred()) return nullptr;
    }
    RecursionGuard recursion(" while converting to a Lua table", 1);
    if (!recursion.ok()) return nullptr;
    if (check_lua_stack(L, 5) < 0) return nullptr;
    StackTop restore(L);
    long long narr = 0, nrec = 0;  // narr: the intact array part (see store_element)
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items); ++i) {
        PyObject* item = PyTuple_GET_ITEM(items, i);
        if (PyList_CheckExact(item) || PyTuple_CheckExact(item)) narr += PySequence_Fast_GET_SIZE(item);
        else if (PyDict_Check(item)) nrec += PyDict_GET_SIZE(item);
    }
    if (narr > (1 << 26)) narr = 1 << 26;
    if (nrec > (1 << 26)) nrec = 1 << 26;
    if (safe_createtable(rt, L, (int)narr, (int)nrec) < 0) return nullptr;
    int slot = lua_gettop(L);
    PyRef result = PyRef::steal(new_lua_table(rt, L, slot));
    if (!result) return nullptr;
    long long index = 1;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items); ++i) {
        PyObject* item = PyTuple_GET_ITEM(items, i);
        if (recursive) {
            PyRef id = PyRef::steal(PyLong_FromVoidPtr(item));
            if (!id) return nullptr;
            int known = PyDict_Contains(mapped_tables, id.get());
            if (known < 0) return nullptr;
            // An item already converted in this call adds nothing more.
            if (known) continue;
            // The entry holds the container too: its id() must not be reused
            // by another object during the conversion.
            PyRef entry = PyRef::steal(PyTuple_Pack(2, item, result.get()));
            if (!entry || PyDict_SetItem(mapped_tables, id.get(), entry.get()) < 0) return nullptr;
        }
        int r;
        if (PyDict_Check(item)) {
            narr = 0;
            r = fill_from_dict(rt, L, slot, item, recursive, mapped_tables);
        } else if (PyObject_TypeCheck(item, &LuaTable_Type)) {
            narr = 0;
            r = fill_from_lua_table(rt, L, slot, (LuaObject*)item);
        } else {
            int is_mapping = PyObject_IsInstance(item, M.Mapping);
            if (is_mapping < 0) return nullptr;
            if (is_mapping) narr = 0;
            r = is_mapping ? fill_from_mapping(rt, L, slot, item, recursive, mapped_tables)
                           : fill_from_iterable(rt, L, slot, item, recursive, mapped_tables, &index, &narr);
        }
        if (r < 0) return nullptr;
    }
    return result.release();
}

}  // namespace ketro
