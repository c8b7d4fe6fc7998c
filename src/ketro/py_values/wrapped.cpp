// Wrapped Python objects: the POBJECT userdata, the _PyReference records
// that keep their objects alive, recognition, the argument check of the Lua
// entry points, and the finaliser.
//
// Each userdata takes a slot of the weak-valued references table under a key
// that is never used twice (a per-runtime serial number).  A slot emptied by
// the collector is therefore never handed to another userdata, so a late
// finaliser can only ever release its own slot and its own record.
#include "ketro.hpp"

namespace ketro {

const char* const POBJECT = "POBJECT";
const char* const REFERENCES_TABLE = "KETRO_PYTHON_REFERENCES_TABLE";
const char* const OVERFLOW_KEY = "KETRO_NUMBER_OVERFLOW_CALLBACK_FUNCTION";

// Registry key (a light userdata) under which the POBJECT metatable is also
// kept, so that recognising a wrapped object never pushes a string.
static char pobject_key;
void* pobject_registry_key() { return &pobject_key; }

// ---------------------------------------------------------------- _PyReference

namespace {

FreeList<8> freed_records;

int PyReference_traverse(PyObject* o, visitproc visit, void* arg) {
    Py_VISIT(((PyReference*)o)->_obj);
    return 0;
}

int PyReference_clear(PyObject* o) {
    // A userdata still borrows the object: it stays until the finaliser.
    if (((PyReference*)o)->_held) return 0;
    Py_CLEAR(((PyReference*)o)->_obj);
    Py_CLEAR(((PyReference*)o)->_key);
    return 0;
}

void PyReference_dealloc(PyObject* o) {
    PyObject_GC_UnTrack(o);
    Py_CLEAR(((PyReference*)o)->_obj);
    Py_CLEAR(((PyReference*)o)->_key);
    if (Py_TYPE(o) == &PyReference_Type && freed_records.keep(o)) return;
    Py_TYPE(o)->tp_free(o);
}

PyReference* new_reference_record(PyObject* obj, int64_t serial) {
    auto* r = (PyReference*)freed_records.take(&PyReference_Type);
    if (!r) {
        r = PyObject_GC_New(PyReference, &PyReference_Type);
        if (!r) return nullptr;
    }
    r->_obj = new_ref(obj);
    r->_ref = serial;
    r->_held = 0;
    r->_key = nullptr;
    PyObject_GC_Track(r);
    return r;
}

PyObject* PyReference_reduce(PyObject* o, PyObject*) {
    auto* r = (PyReference*)o;
    PyObject* unpickle = PyObject_GetAttrString(M.module, "_unpickle_PyReference");
    if (!unpickle) return nullptr;
    return Py_BuildValue("N(OOL)", unpickle, (PyObject*)Py_TYPE(o), r->_obj ? r->_obj : Py_None, (long long)r->_ref);
}

PyObject* PyReference_reduce_ex(PyObject* o, PyObject*) { return PyReference_reduce(o, nullptr); }

PyMethodDef PyReference_methods[] = {
    {"__reduce__", PyReference_reduce, METH_NOARGS, nullptr},
    {"__reduce_ex__", PyReference_reduce_ex, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyObject* unpickle_py_reference(PyObject*, PyObject* args) {
    PyObject *type, *obj;
    long long ref;
    if (!PyArg_ParseTuple(args, "OOL:_unpickle_PyReference", &type, &obj, &ref)) return nullptr;
    if (type != (PyObject*)&PyReference_Type) {
        PyErr_SetString(PyExc_TypeError, "not a _PyReference type");
        return nullptr;
    }
    return (PyObject*)new_reference_record(obj, ref);
}

PyTypeObject PyReference_Type = {PyVarObject_HEAD_INIT(nullptr, 0) KT_QUALNAME("_PyReference"),
                                 sizeof(PyReference)};

int py_reference_type_ready() {
    PyReference_Type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    PyReference_Type.tp_dealloc = PyReference_dealloc;
    PyReference_Type.tp_traverse = PyReference_traverse;
    PyReference_Type.tp_clear = PyReference_clear;
    PyReference_Type.tp_methods = PyReference_methods;
    return PyType_Ready(&PyReference_Type);
}

// ---------------------------------------------------------------- recognition

py_object* unpack_userdata(lua_State* L, int n) {
    if (lua_type(L, n) != LUA_TUSERDATA || !compat::room(L, 2)) return nullptr;
    void* p = lua_touserdata(L, n);
    // Lua code can give any userdata the POBJECT metatable (debug.setmetatable,
    // or the registry's entries), but none of the userdata that Lua's own
    // libraries make has the size of a payload.
    if (!p || compat::userdata_size(L, n) != sizeof(py_object)) return nullptr;
    if (!lua_getmetatable(L, n)) return nullptr;
    lua_pushlightuserdata(L, &pobject_key);
    lua_rawget(L, LUA_REGISTRYINDEX);
    bool ok = lua_rawequal(L, -1, -2);
    lua_pop(L, 2);
    return ok ? (py_object*)p : nullptr;
}

py_object* unpack_wrapped_pyfunction(lua_State* L, int n) {
    if (lua_tocfunction(L, n) != py_asfunc_call) return nullptr;
    if (!compat::room(L, 2)) return nullptr;
    lua_pushvalue(L, n);
    lua_pushlightuserdata(L, (void*)&unpack_wrapped_pyfunction);
    if (compat::pcall(L, 1, 1, 0) != 0) return nullptr;
    return unpack_userdata(L, -1);
}

// The argument check of the Lua entry points.  Runs before the interpreter
// lock is taken and raises Lua argument errors only.
py_object* unpack_python_argument_or_jump(InProtected, lua_State* L, int n) {
    py_object* p = lua_isuserdata(L, n) ? unpack_userdata(L, n) : unpack_wrapped_pyfunction(L, n);
    if (!p) luaL_argerror(L, n, "not a python object");
    if (!p->obj) luaL_argerror(L, n, "deleted python object");
    return p;
}

py_object* unpack_single_python_argument_or_jump(InProtected in, lua_State* L) {
    if (lua_gettop(L) > 1) luaL_argerror(L, 2, "invalid arguments");
    return unpack_python_argument_or_jump(in, L, 1);
}

// ---------------------------------------------------------------- pushing

PyObject* build_pyref_key(PyObject* o, int type_flags) {
    PyRef id = PyRef::steal(PyLong_FromVoidPtr(o));
    if (!id) return nullptr;
    PyRef flags = PyRef::steal(PyLong_FromLong(type_flags));
    if (!flags) return nullptr;
    return PyTuple_Pack(2, id.get(), flags.get());
}

namespace {

// Runs protected.  Stack: [references table].  Makes the userdata, gives it
// POBJECT and stores it under its serial.  Returns the userdata.
int new_userdata(InProtected in, lua_State* L, int64_t serial) {
    auto* p = (py_object*)compat::newuserdata(in, L, sizeof(py_object));
    p->obj = nullptr;
    p->runtime = nullptr;
    p->type_flags = 0;
    p->serial = serial;
    p->record = nullptr;
    lua_pushlightuserdata(L, &pobject_key);
    lua_rawget(L, LUA_REGISTRYINDEX);
    // Lua code can rewrite the registry.
    if (!lua_istable(L, -1)) return luaL_error(L, "lost reference");
    lua_setmetatable(L, -2);
    // A finaliser that the allocation ran may have reached this frame
    // through the debug library.
    if (!lua_istable(L, 1)) return luaL_error(L, "internal function called out of place");
    lua_pushvalue(L, -1);
    compat::rawset_key64(in, L, 1, serial);
    return 1;
}

// Pushes the references table: false when the registry holds no table
// there any more (Lua code can reach the registry).  Pushes one value.
bool push_references_table(LuaRuntime* rt, lua_State* L) {
    push_anchor(rt, L, A_REFTABLE);
    lua_rawget(L, LUA_REGISTRYINDEX);
    return lua_type(L, -1) == LUA_TTABLE;
}

// Empties the slot of `serial` if it still holds a value.  The write runs
// protected all the same: nothing is gained by a proof that it cannot
// allocate, and the slot is only a weak reference, which the collector
// clears anyway when the write fails.  Needs room for three values.
void release_slot(lua_State* L, int reftable, int64_t serial) {
    compat::rawget_key64(L, reftable, serial);
    bool present = !lua_isnil(L, -1);
    lua_pop(L, 1);
    if (!present) return;
    auto body = [reftable, serial](InProtected in, lua_State* L) {
        lua_pushnil(L);
        compat::rawset_key64(in, L, reftable, serial);
    };
    if (run_light(L, body) != 0) lua_pop(L, 1);  // the error value
}

}  // namespace

// ---------------------------------------------------------------- the spare userdata

// A callback's exception must reach Lua as itself even when Lua has no
// memory left to wrap it.  The runtime keeps one userdata made in advance,
// with POBJECT and its slot in the references table but no object yet, in a
// registry slot of its own, and wraps such an exception in it.  The next
// exception that wraps normally makes a new spare.

void make_spare_userdata(InProtected in, LuaRuntime* rt, lua_State* L) {
    push_anchor(rt, L, A_REFTABLE);
    lua_rawget(L, LUA_REGISTRYINDEX);
    lua_insert(L, 1);
    new_userdata(in, L, ++rt->_ref_serial);
    lua_remove(L, 1);
    if (rt->_spare_ref == LUA_NOREF)
        rt->_spare_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    else
        lua_rawseti(L, LUA_REGISTRYINDEX, rt->_spare_ref);
}

void replace_spare_userdata(LuaRuntime* rt, lua_State* L) {
    if (rt->_spare_ref == LUA_NOREF || !compat::room(L, 4)) return;
    bool present = compat::rawgeti_type(L, LUA_REGISTRYINDEX, rt->_spare_ref) == LUA_TUSERDATA;
    lua_pop(L, 1);
    if (present) return;
    // Finalisers that the allocation runs may store exceptions of their own.
    ExceptionFrame frame(rt);
    SavedException none;
    if (protect(rt, L, 0, 0, [rt](InProtected in, lua_State* L) {
            make_spare_userdata(in, rt, L);
            return 0;
        }) < 0)
        PyErr_Clear();
}

namespace {

// The serial of the runtime's spare userdata, 0 when it has none now.
// Nothing stays pushed.  Needs room for three values.
int64_t spare_serial(LuaRuntime* rt, lua_State* L) {
    if (rt->_spare_ref == LUA_NOREF) return 0;
    lua_rawgeti(L, LUA_REGISTRYINDEX, rt->_spare_ref);
    py_object* p = unpack_userdata(L, -1);
    int64_t serial = p && !p->obj && !p->runtime && !p->record ? p->serial : 0;
    lua_pop(L, 1);
    return serial;
}

// Pushes the spare userdata of that serial and gives it up; null (nothing
// pushed) when the runtime has no such spare now.
py_object* take_spare_userdata(LuaRuntime* rt, lua_State* L, int64_t serial) {
    if (rt->_spare_ref == LUA_NOREF) return nullptr;
    lua_rawgeti(L, LUA_REGISTRYINDEX, rt->_spare_ref);
    py_object* p = unpack_userdata(L, -1);
    if (!p || p->obj || p->runtime || p->record || p->serial != serial) {
        lua_pop(L, 1);
        return nullptr;
    }
    // The slot holds a value, so the write needs no memory; protected all
    // the same.  The spare stays on the stack, where the caller uses it.
    int ref = rt->_spare_ref;
    auto body = [ref](InProtected, lua_State* L) {
        lua_pushboolean(L, 0);
        lua_rawseti(L, LUA_REGISTRYINDEX, ref);
    };
    if (run_light(L, body) != 0) {
        lua_pop(L, 2);  // the error value and the spare
        return nullptr;
    }
    return p;
}

// Pushes a new userdata of that serial, empty and in its slot of the
// references table, or the spare one; null (nothing pushed) with a Python
// exception.  Making it may run finalisers, and so Python code, which may
// put another value in its stack slot through the debug library: what is
// on top is checked to be that very userdata.
py_object* push_empty_userdata(LuaRuntime* rt, lua_State* L, int64_t serial, bool in_spare) {
    if (in_spare) {
        py_object* spare = take_spare_userdata(rt, L, serial);
        if (!spare) PyErr_NoMemory();
        return spare;
    }
    int top = lua_gettop(L);
    if (!push_references_table(rt, L)) {
        lua_settop(L, top);
        raise_exc(Exc::LuaError, "lost reference");
        return nullptr;
    }
    if (protect(rt, L, 1, 1, [serial](InProtected in, lua_State* L) { return new_userdata(in, L, serial); }) < 0) {
        lua_settop(L, top);
        return nullptr;
    }
    py_object* p = unpack_userdata(L, -1);
    if (p && p->serial == serial && !p->obj && !p->record) return p;
    // The userdata, wherever it is, stays deleted.
    if (push_references_table(rt, L)) release_slot(L, lua_gettop(L), serial);
    lua_settop(L, top);
    raise_exc(Exc::LuaError, "lost reference");
    return nullptr;
}

}  // namespace

// Every Python object is made before the userdata, and the userdata is
// filled as soon as it is on the stack: making an object may start the
// collector, whose finalisers may re-enter the runtime, take the userdata's
// only anchor (a stack slot, through the debug library) and collect it.
int py_to_lua_custom(LuaRuntime* rt, lua_State* L, PyObject* o, int type_flags, bool in_spare) {
    PyRef key = PyRef::steal(build_pyref_key(o, type_flags));
    if (!key) return -1;
    // The references table, the userdata, and a slot's release below them.
    if (check_lua_stack(L, 5) < 0) return -1;
    int top = lua_gettop(L);
    if (!push_references_table(rt, L)) {
        lua_settop(L, top);
        return raise_exc(Exc::LuaError, "lost reference");
    }
    PyObject* rec = PyDict_GetItemWithError(rt->_pyrefs_in_lua, key.get());
    if (!rec && PyErr_Occurred()) {
        lua_settop(L, top);
        return -1;
    }
    // The table is out of Python code's reach (new_private_dict); only a
    // record of the module counts all the same.
    if (rec && Py_TYPE(rec) == &PyReference_Type) {
        // Read before anything runs: the record is only borrowed.
        compat::rawget_key64(L, -1, ((PyReference*)rec)->_ref);
        py_object* p = unpack_userdata(L, -1);
        if (p && p->obj == o && p->runtime == rt) {
            lua_replace(L, -2);  // drops the value below the top without a rotation
            return 1;
        }
    }
    lua_settop(L, top);
    int64_t serial = in_spare ? spare_serial(rt, L) : ++rt->_ref_serial;
    if (serial == 0) {
        PyErr_NoMemory();
        return -1;
    }
    PyRef record = PyRef::steal((PyObject*)new_reference_record(o, serial));
    if (!record) return -1;
    py_object* p = push_empty_userdata(rt, L, serial, in_spare);
    if (!p) return -1;
    p->obj = o;
    p->runtime = rt;
    p->type_flags = type_flags;
    p->record = (PyReference*)new_ref(record.get());
    p->record->_held = 1;
    // The record becomes the table's entry.  The old one stops being it (it
    // forgets its key) and goes before the new one is stored, so that the
    // table holds the new record's own key object; it is released last,
    // once everything is consistent, as releasing it may run Python code.
    PyRef old = PyRef::owning(PyDict_GetItemWithError(rt->_pyrefs_in_lua, key.get()));
    if (old && Py_TYPE(old.get()) == &PyReference_Type) Py_CLEAR(((PyReference*)old.get())->_key);
    if (old && PyDict_DelItem(rt->_pyrefs_in_lua, key.get()) < 0) PyErr_Clear();
    if (!old) PyErr_Clear();
    if (private_set(rt->_pyrefs_in_lua, key.get(), record.get()) < 0) {
        // The userdata is whole: its finaliser gives its record back, and
        // finds no entry to remove.
        lua_settop(L, top);
        return -1;
    }
    p->record->_key = key.release();
    return 1;
}

// ---------------------------------------------------------------- finaliser

static int py_object_gc_with_gil(py_object* p, lua_State* L) {
    GilGuard gil;
    LuaRuntime* rt = p->runtime;
    // A finaliser may run while an exception is on its way (a collection
    // step inside a failing operation); that exception is not this one's.
    SavedException pending;
    int result = 0;
    // The payload goes away with this userdata: it gives up its record, which
    // is removed from the runtime's table if it is still the entry there.
    PyRef rec = PyRef::steal((PyObject*)p->record);
    if (p->record) {
        p->record->_held = 0;
        p->record = nullptr;
    }
    PyObject* key = rec ? ((PyReference*)rec.get())->_key : nullptr;
    if (key) {
        // A record keeps its key only while it is the table's entry, and the
        // table holds that very key object: the lookup matches it by
        // identity, so no comparison runs (one may fail, deep in a
        // recursion).  The table may have been cleared meanwhile (the cycle
        // collector does that), and then there is nothing to remove.
        PyObject* current = PyDict_GetItemWithError(rt->_pyrefs_in_lua, key);
        if (current == rec.get() && PyDict_DelItem(rt->_pyrefs_in_lua, key) == 0 && compat::room(L, 3)) {
            if (push_references_table(rt, L)) release_slot(L, lua_gettop(L), p->serial);
            lua_pop(L, 1);
        }
        if (PyErr_Occurred()) {
            store_raised_exception(rt, L, A_MSG_GC);
            result = -1;
        }
    }
    p->obj = nullptr;
    return result;
}

int py_object_gc(lua_State* L) {
    InProtected::entered(L);
    if (!lua_isuserdata(L, 1)) return 0;
    py_object* p = unpack_userdata(L, 1);
    if (!p || !p->obj) return 0;
    if (py_object_gc_with_gil(p, L) < 0) return lua_error(L);
    return 0;
}

}  // namespace ketro
