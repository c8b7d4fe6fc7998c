// Table proxies: assignment, deletion and iteration (_LuaIter).
#include "ketro.hpp"

namespace ketro {

namespace {

// t[name] = value, or deletion when value is null.
int table_set(LuaObject* obj, PyObject* name, PyObject* value) {
    if (!obj->_runtime) return runtime_missing();
    LuaRuntime* rt = obj->_runtime;
    RuntimeScope scope(rt);
    lua_State* L = scope.L();
    if (!L) return state_missing();
    // Five slots are made up front: the table, the key and the value take three, and the rest is
    // left for the conversions and the set that follow.
    if (check_lua_stack(L, 5) < 0) return -1;
    if (push_lua_object(obj, L) < 0) return -1;
    // The table's absolute slot is kept, because the key and the value are pushed above it and
    // safe_set must still find it.
    int t = lua_gettop(L);
    int r = py_to_lua(rt, L, name, true);
    if (r < 0) return -1;
    if (r == 0) {
        // None as a key needs python.none, which Lua code has removed.
        PyErr_SetString(PyExc_TypeError, "cannot use None as a table key");
        return -1;
    }
    // A null value means deletion, and Lua removes a key by storing nil under it. A value that
    // converts to nothing (r == 0) also pushes nil, so t[k] = None deletes the key just as del
    // t[k] does.
    if (value) {
        r = py_to_lua(rt, L, value);
        if (r < 0) return -1;
        if (r == 0) lua_pushnil(L);
    } else {
        lua_pushnil(L);
    }
    // __newindex may run, and a NaN or nil key raises.
    return safe_set(rt, L, t, false);
}

// Python passes a null value here for `del t[key]`, and table_set turns that into a nil store.
int LuaTable_ass_subscript(PyObject* o, PyObject* key, PyObject* value) {
    return table_set((LuaObject*)o, key, value);
}

// The index becomes the Lua key unchanged, so index 1 writes Lua key 1, with no shift from
// Python's zero base.
int LuaTable_sq_ass_item(PyObject* o, Py_ssize_t i, PyObject* value) {
    PyRef key = PyRef::steal(PyLong_FromSsize_t(i));
    if (!key) return -1;
    return table_set((LuaObject*)o, key.get(), value);
}

}  // namespace

// Dunder names go to Python's generic setter and never reach the table. Other str names are
// encoded with the runtime's source encoding and used as byte-string keys. Any other name is
// converted as it stands.
int LuaTable_setattro(PyObject* o, PyObject* name, PyObject* value) {
    auto* obj = (LuaObject*)o;
    if (!obj->_runtime) return runtime_missing();
    if ((PyUnicode_Check(name) || PyBytes_Check(name)) && is_dunder(name))
        return PyObject_GenericSetAttr(o, name, value);
    if (PyUnicode_Check(name)) {
        PyRef b = PyRef::steal(source_encode(obj->_runtime, name));
        if (!b) return -1;
        return table_set(obj, b.get(), value);
    }
    return table_set(obj, name, value);
}

// ---------------------------------------------------------------- _LuaIter

enum What { KEYS = 1, VALUES = 2, ITEMS = 3 };

// _refiter is LUA_REFNIL before the first step, so traversal starts from a nil key. While
// iterating it is a registry reference holding the last key, and after the end it is LUA_NOREF.
// _obj is cleared at the end. A _what other than KEYS or VALUES yields pairs.
struct LuaIter {
    PyObject_HEAD
    LuaRuntime* _runtime;
    LuaObject* _obj;
    int _refiter;
    char _what;
};

PyTypeObject LuaIter_Type = {PyVarObject_HEAD_INIT(nullptr, 0) KT_QUALNAME("_LuaIter"), sizeof(LuaIter)};

// No Lua work is done here: the first call to next starts the traversal.
static PyObject* make_iter(LuaObject* obj, int what) {
    if (!obj->_runtime) return runtime_missing();
    auto* it = PyObject_GC_New(LuaIter, &LuaIter_Type);
    if (!it) return nullptr;
    it->_runtime = (LuaRuntime*)new_ref((PyObject*)obj->_runtime);
    it->_obj = (LuaObject*)new_ref((PyObject*)obj);
    it->_refiter = LUA_REFNIL;
    it->_what = (char)what;
    PyObject_GC_Track(it);
    return (PyObject*)it;
}

static PyObject* LuaIter_new(PyTypeObject*, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"obj", "what", nullptr};
    PyObject *obj, *what;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO:_LuaIter", (char**)kw, &obj, &what)) return nullptr;
    if (!is_lua_object(obj)) {
        PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", "obj",
                     LuaObject_Type.tp_name, Py_TYPE(obj)->tp_name);
        return nullptr;
    }
    int overflow = 0;
    // Only the low byte of what is kept. For example, 257 & 0xff gives 1, which is KEYS, and 3
    // gives ITEMS.
    long w = PyLong_AsLongAndOverflow(what, &overflow);
    if (w == -1 && PyErr_Occurred()) return nullptr;
    if (overflow || w > INT32_MAX || w < INT32_MIN) {
        PyErr_Format(PyExc_OverflowError, "value too large to convert to %.200s", "int");
        return nullptr;
    }
    return make_iter((LuaObject*)obj, (int)(w & 0xff));
}

namespace {

// One step of the raw traversal, run protected.  Stack: [table, previous
// key].  lua_next raises for a key that is no longer in the table; the key
// reference may need memory.  No Python object is made here: the conversion
// runs afterwards.  0 at the end, else 2: key and value.
int next_step(InProtected, lua_State* L, int* refiter) {
    // lua_next pops the previous key and, unless the traversal is over, pushes the next key and
    // value.
    if (!lua_next(L, 1)) return 0;
    // Keep the key for the next step: [table, key, value, key]
    lua_pushvalue(L, 2);
    // The first step takes a new registry reference. Later steps overwrite that same slot, so each
    // iterator holds at most one reference. Both calls pop the copied key, which leaves [table,
    // key, value].
    if (*refiter == LUA_REFNIL)
        *refiter = luaL_ref(L, LUA_REGISTRYINDEX);
    else
        lua_rawseti(L, LUA_REGISTRYINDEX, *refiter);
    return 2;
}

}  // namespace

static PyObject* LuaIter_step(PyObject* o) {
    auto* it = (LuaIter*)o;
    // A null _obj marks a finished iteration, and returning null with no exception reads as
    // StopIteration.
    if (!it->_obj) return nullptr;
    if (!it->_runtime) return runtime_missing();
    LuaRuntime* rt = it->_runtime;
    RuntimeScope scope(rt);
    lua_State* L = scope.L();
    if (!L) return state_missing();
    if (check_lua_stack(L, 3) < 0) return nullptr;
    // This is checked again after the scope is entered, since _obj may have been cleared in the
    // meantime.
    if (!it->_obj) return nullptr;
    if (push_lua_object(it->_obj, L) < 0) return nullptr;
    if (lua_type(L, -1) != LUA_TTABLE) {
        PyErr_Format(PyExc_TypeError, "cannot iterate over non-table (found %R)", (PyObject*)it->_obj);
        return nullptr;
    }
    if (it->_refiter == LUA_NOREF) return nullptr;
    if (it->_refiter == LUA_REFNIL)
        lua_pushnil(L);
    else
        lua_rawgeti(L, LUA_REGISTRYINDEX, it->_refiter);
    // A local copy is handed to the step and always written back. A reference taken just before a
    // failure is therefore still recorded and can be released later.
    int refiter = it->_refiter;
    // base is the height below the table and the previous key, which the protected call consumes.
    // If the top equals base, the step returned nothing; otherwise the key sits at base+1 and the
    // value at base+2.
    int base = lua_gettop(L) - 2;
    int status = protect(rt, L, 2, LUA_MULTRET,
                         [&refiter](InProtected in, lua_State* L) { return next_step(in, L, &refiter); });
    it->_refiter = refiter;
    if (status < 0) return nullptr;
    // At the end the key reference is given back and _obj is dropped, so every later call returns
    // at the first check.
    if (lua_gettop(L) == base) {
        int ref = it->_refiter;
        it->_refiter = LUA_NOREF;
        release_ref_locked(rt, L, ref);
        Py_CLEAR(it->_obj);
        return nullptr;
    }
    int k = base + 1, v = base + 2;
    // Conversion to Python happens only now, outside the protected step, as next_step requires.
    if (it->_what == KEYS) return py_from_lua(rt, L, k);
    if (it->_what == VALUES) return py_from_lua(rt, L, v);
    // ITEMS and any other _what build a (key, value) tuple. If either conversion fails, the other
    // result is released.
    PyRef key = PyRef::steal(py_from_lua(rt, L, k));
    if (!key) return nullptr;
    PyRef val = PyRef::steal(py_from_lua(rt, L, v));
    if (!val) return nullptr;
    return PyTuple_Pack(2, key.get(), val.get());
}

// A null result with no exception ends the iteration normally. A pending exception is passed
// through stop_iteration_as_error.
static PyObject* LuaIter_next(PyObject* o) {
    PyObject* r = LuaIter_step(o);
    // A finaliser run by the step may have called Python code that raised.
    if (!r && PyErr_Occurred()) return stop_iteration_as_error("table iteration");
    return r;
}

static PyObject* LuaIter_repr(PyObject* o) {
    auto* it = (LuaIter*)o;
    return PyUnicode_FromFormat("LuaIter(%R)", it->_obj ? (PyObject*)it->_obj : Py_None);
}

static int LuaIter_traverse(PyObject* o, visitproc visit, void* arg) {
    auto* it = (LuaIter*)o;
    Py_VISIT(it->_runtime);
    Py_VISIT(it->_obj);
    return 0;
}

// The pending exception is saved so that releasing the reference cannot replace it. LUA_REFNIL
// means no reference was ever taken, and LUA_NOREF means it was already given back; in both cases
// there is nothing to release.
static void LuaIter_dealloc(PyObject* o) {
    auto* it = (LuaIter*)o;
    PyObject_GC_UnTrack(o);
    {
        SavedException saved;
        LuaRuntime* rt = it->_runtime;
        it->_runtime = nullptr;
        if (rt && it->_refiter != LUA_NOREF) {
            int ref = it->_refiter;
            it->_refiter = LUA_NOREF;
            if (ref != LUA_REFNIL) release_registry_ref(rt, ref);
        }
        Py_XDECREF(rt);
        Py_CLEAR(it->_obj);
    }
    PyObject_GC_Del(o);
}

static PyObject* LuaIter_self(PyObject* o) { return new_ref(o); }

static PyMethodDef LuaIter_methods[] = {
    {"__reduce__", refuse_pickle, METH_NOARGS, nullptr},
    {"__reduce_ex__", refuse_pickle, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int lua_iter_type_ready() {
    LuaIter_Type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    LuaIter_Type.tp_new = LuaIter_new;
    LuaIter_Type.tp_dealloc = LuaIter_dealloc;
    LuaIter_Type.tp_traverse = LuaIter_traverse;
    LuaIter_Type.tp_iter = LuaIter_self;
    LuaIter_Type.tp_iternext = LuaIter_next;
    LuaIter_Type.tp_repr = LuaIter_repr;
    LuaIter_Type.tp_methods = LuaIter_methods;
    return PyType_Ready(&LuaIter_Type);
}

// ---------------------------------------------------------------- table methods

PyObject* LuaTable_iter(PyObject* o) { return make_iter((LuaObject*)o, KEYS); }
static PyObject* LuaTable_keys(PyObject* o, PyObject*) { return make_iter((LuaObject*)o, KEYS); }
static PyObject* LuaTable_values(PyObject* o, PyObject*) { return make_iter((LuaObject*)o, VALUES); }
static PyObject* LuaTable_items(PyObject* o, PyObject*) { return make_iter((LuaObject*)o, ITEMS); }

static PyMethodDef LuaTable_methods[] = {
    {"keys", LuaTable_keys, METH_NOARGS,
     "_LuaTable.keys(self)\n\nReturns an iterator over the keys of a table that this\n"
     "object represents.  Same as iter(obj)."},
    {"values", LuaTable_values, METH_NOARGS,
     "_LuaTable.values(self)\n\nReturns an iterator over the values of a table that this\nobject represents."},
    {"items", LuaTable_items, METH_NOARGS,
     "_LuaTable.items(self)\n\nReturns an iterator over the key-value pairs of a table\n"
     "that this object represents."},
    {nullptr, nullptr, 0, nullptr},
};

static PyMappingMethods LuaTable_as_mapping;
static PySequenceMethods LuaTable_as_sequence;

// After _LuaObject: a table proxy reads as any proxy and adds writes.
int lua_table_type_ready() {
    // Table proxies start from a copy of _LuaObject's mapping and sequence slots, so length and
    // reads stay the same, and then add item assignment on top. This needs _LuaObject to be ready
    // first.
    proxy_base_slots(&LuaTable_Type, &LuaObject_Type, false, nullptr);
    LuaTable_as_mapping = *LuaObject_Type.tp_as_mapping;
    LuaTable_as_mapping.mp_ass_subscript = LuaTable_ass_subscript;
    LuaTable_as_sequence = *LuaObject_Type.tp_as_sequence;
    LuaTable_as_sequence.sq_ass_item = LuaTable_sq_ass_item;
    LuaTable_Type.tp_methods = LuaTable_methods;
    LuaTable_Type.tp_as_mapping = &LuaTable_as_mapping;
    LuaTable_Type.tp_as_sequence = &LuaTable_as_sequence;
    LuaTable_Type.tp_setattro = LuaTable_setattro;
    LuaTable_Type.tp_iter = LuaTable_iter;
    return PyType_Ready(&LuaTable_Type);
}

}  // namespace ketro
