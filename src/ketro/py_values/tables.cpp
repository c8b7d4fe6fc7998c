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

// Stores the item under `index`: converted first (which may run Python
// code, and that may re-enter the runtime and reshape the very table, found
// through the debug library), then stored in a protected region in which
// no Python code runs.
int store_element(LuaRuntime* rt, lua_State* L, int slot, PyObject* item, bool recursive, PyObject* map,
                  long long index) {
    int top = lua_gettop(L);
    compat::pushinteger64(L, index);
    if (!push_plain(L, item, false) && py_to_lua(rt, L, item, false, recursive, map) < 0) {
        lua_settop(L, top);
        return -1;
    }
    if (store_pair(rt, L, slot) < 0) {
        lua_settop(L, top);
        return -1;
    }
    return 0;
}

// A run of plain items of the list or tuple `seq` from *i on, stored under
// *index on in one protected region: converting them runs no Python code
// (exact numbers, bools, None), so the sequence stays as it is meanwhile.
// Stops at the first item that is not plain.  Every store is protected: Lua
// code run earlier may have shrunk the table's array part and lowered the
// memory limit.  0, or -1 with a Python exception.
int store_plain_run(LuaRuntime* rt, lua_State* L, int slot, PyObject* seq, Py_ssize_t* i, long long* index) {
    struct Run {
        PyObject* seq;
        Py_ssize_t i;
        long long index;
        int slot;
        bool lost;
    } run{seq, *i, *index, slot, false};
    auto body = [&run](InProtected in, lua_State* L) {
        // The slot is a C temporary, which Lua code can rewrite.
        run.lost = lua_type(L, run.slot) != LUA_TTABLE;
        if (run.lost) return;
        for (; run.i < PySequence_Fast_GET_SIZE(run.seq); ++run.i, ++run.index) {
            if (!push_plain(L, PySequence_Fast_GET_ITEM(run.seq, run.i), false)) return;
            compat::rawseti(in, L, run.slot, (lua_Integer)run.index);
        }
    };
    int r = run_light_py(rt, L, body);
    // What was stored before a failure stays: the caller drops the table.
    *i = run.i;
    *index = run.index;
    if (r == 0 && run.lost) return raise_exc(Exc::LuaError, "lost reference");
    return r;
}

int fill_from_iterable(LuaRuntime* rt, lua_State* L, int slot, PyObject* o, bool recursive, PyObject* map,
                       long long* index) {
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
        // Python code run by a conversion may change a list: read it afresh.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(o);) {
            if (store_plain_run(rt, L, slot, o, &i, index) < 0) return -1;
            if (i >= PySequence_Fast_GET_SIZE(o)) break;
            PyRef item = PyRef::owning(PySequence_Fast_GET_ITEM(o, i));
            if (store_element(rt, L, slot, item.get(), recursive, map, *index) < 0) return -1;
            *index += 1;
            ++i;
        }
        return 0;
    }
    PyRef it = PyRef::steal(PyObject_GetIter(o));
    if (!it) return -1;
    while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) {
        if (store_element(rt, L, slot, item.get(), recursive, map, *index) < 0) return -1;
        *index += 1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

// The table of an entry of the map of containers converted so far.  The
// map is out of Python code's reach (new_private_dict); what it holds is
// checked before it is used all the same.
PyObject* known_table(LuaRuntime* rt, PyObject* entry) {
    PyObject* table = PyTuple_CheckExact(entry) && PyTuple_GET_SIZE(entry) == 2 ? PyTuple_GET_ITEM(entry, 1) : nullptr;
    if (!table || !PyObject_TypeCheck(table, &LuaTable_Type) || ((LuaObject*)table)->_runtime != rt) {
        PyErr_SetString(PyExc_RuntimeError, "the map of converted containers changed during the conversion");
        return nullptr;
    }
    return new_ref(table);
}

}  // namespace

PyObject* py_to_lua_table(LuaRuntime* rt, lua_State* L, PyObject* items, bool recursive, PyObject* mapped_tables) {
    bool nested = mapped_tables != nullptr;
    PyRef own_map;
    if (recursive && !mapped_tables) {
        own_map = PyRef::steal(new_private_dict());
        if (!own_map) return nullptr;
        mapped_tables = own_map.get();
    }
    // A container met again inside a recursive conversion gets its table back.
    if (recursive && nested && PyTuple_GET_SIZE(items) == 1) {
        PyRef id = PyRef::steal(PyLong_FromVoidPtr(PyTuple_GET_ITEM(items, 0)));
        if (!id) return nullptr;
        PyObject* known = PyDict_GetItemWithError(mapped_tables, id.get());
        if (known) return known_table(rt, known);
        if (PyErr_Occurred()) return nullptr;
    }
    RecursionGuard recursion(" while converting to a Lua table", 1);
    if (!recursion.ok()) return nullptr;
    if (check_lua_stack(L, 5) < 0) return nullptr;
    StackTop restore(L);
    long long narr = 0, nrec = 0;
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
            if (!entry || private_set(mapped_tables, id.get(), entry.get()) < 0) return nullptr;
        }
        int r;
        if (PyDict_Check(item)) {
            r = fill_from_dict(rt, L, slot, item, recursive, mapped_tables);
        } else if (PyObject_TypeCheck(item, &LuaTable_Type)) {
            r = fill_from_lua_table(rt, L, slot, (LuaObject*)item);
        } else {
            int is_mapping = PyObject_IsInstance(item, M.Mapping);
            if (is_mapping < 0) return nullptr;
            r = is_mapping ? fill_from_mapping(rt, L, slot, item, recursive, mapped_tables)
                           : fill_from_iterable(rt, L, slot, item, recursive, mapped_tables, &index);
        }
        if (r < 0) return nullptr;
    }
    return result.release();
}

}  // namespace ketro
