// python.args (keyword arguments from Lua) with its _PyArguments record, and
// python.set_overflow_handler.
#include "ketro.hpp"

namespace ketro {

namespace {

// Both fields start null and are filled only after construction, by args_with_gil or
// unpickle_py_arguments.
PyObject* arguments_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* a = (PyArguments*)type->tp_alloc(type, 0);
    if (!a) return nullptr;
    a->args = nullptr;
    a->kwargs = nullptr;
    return (PyObject*)a;
}

// Py_VISIT skips null fields, so a record that was never filled is fine.
int arguments_traverse(PyObject* o, visitproc visit, void* arg) {
    Py_VISIT(((PyArguments*)o)->args);
    Py_VISIT(((PyArguments*)o)->kwargs);
    return 0;
}

int arguments_clear(PyObject* o) {
    Py_CLEAR(((PyArguments*)o)->args);
    Py_CLEAR(((PyArguments*)o)->kwargs);
    return 0;
}

// The object is untracked before its fields are cleared, so the cyclic collector never sees it
// half torn down.
void arguments_dealloc(PyObject* o) {
    PyObject_GC_UnTrack(o);
    arguments_clear(o);
    Py_TYPE(o)->tp_free(o);
}

// Pickles as _unpickle_PyArguments(type, args, kwargs), with None for a null field. The "N" code
// hands the new reference to unpickle over to the tuple.
PyObject* arguments_reduce(PyObject* o, PyObject*) {
    auto* a = (PyArguments*)o;
    PyObject* unpickle = PyObject_GetAttrString(M.module, "_unpickle_PyArguments");
    if (!unpickle) return nullptr;
    return Py_BuildValue("N(OOO)", unpickle, (PyObject*)Py_TYPE(o), a->args ? a->args : Py_None,
                         a->kwargs ? a->kwargs : Py_None);
}

// The protocol argument is ignored; every protocol gets the same reduction.
PyObject* arguments_reduce_ex(PyObject* o, PyObject*) { return arguments_reduce(o, nullptr); }

PyMethodDef arguments_methods[] = {
    {"__reduce__", arguments_reduce, METH_NOARGS, nullptr},
    {"__reduce_ex__", arguments_reduce_ex, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// With exactly one argument, the table at index 1 is already on top. With extra arguments, a copy
// of it is pushed so that unpack_lua_table sees the table on top.
int args_with_gil(LuaRuntime* rt, lua_State* L) {
    GilGuard gil;
    PyRef keep = PyRef::owning((PyObject*)rt);
    if (lua_gettop(L) > 1) {
        lua_pushvalue(L, 1);  // the table on top; a C function has room for it
    }
    // The record is made once its contents are: unpacking runs Python code.
    PyRef pair = PyRef::steal(unpack_lua_table(rt, L));
    if (pair) {
        PyRef rec = PyRef::steal(PyObject_CallNoArgs((PyObject*)&PyArguments_Type));
        if (rec) {
            auto* a = (PyArguments*)rec.get();
            // Index 0 of the unpacked pair becomes args and index 1 becomes kwargs, each with its
            // own reference.
            Py_XSETREF(a->args, new_ref(PyTuple_GET_ITEM(pair.get(), 0)));
            Py_XSETREF(a->kwargs, new_ref(PyTuple_GET_ITEM(pair.get(), 1)));
            // Flags 0 push the record as a plain userdata; any result other than 1 falls through
            // to the error path.
            if (py_to_lua_custom(rt, L, rec.get(), 0) == 1) return 1;
        }
    }
    // The error value is left for Lua. py_args raises it only after this function has returned, so
    // GilGuard and the PyRefs have already been undone.
    store_raised_exception(rt, L, A_MSG_ARGS);
    return -1;
}

}  // namespace

PyObject* unpickle_py_arguments(PyObject*, PyObject* args) {
    PyObject *type, *a, *kw;
    if (!PyArg_ParseTuple(args, "O!OO:_unpickle_PyArguments", &PyType_Type, &type, &a, &kw)) return nullptr;
    // The type is checked here because Py_TPFLAGS_BASETYPE allows subclasses; any other type is
    // refused.
    if (!PyType_IsSubtype((PyTypeObject*)type, &PyArguments_Type)) {
        PyErr_SetString(PyExc_TypeError, "not a _PyArguments type");
        return nullptr;
    }
    if (kw != Py_None && !PyDict_Check(kw)) {
        // Anything else would lose its keywords when the call is made.
        PyErr_Format(PyExc_TypeError, "argument after ** must be a dict, not %.200s", Py_TYPE(kw)->tp_name);
        return nullptr;
    }
    PyObject* rec = PyObject_CallNoArgs(type);
    if (!rec) return nullptr;
    // A subclass's __new__ may give back anything.
    if (!PyObject_TypeCheck(rec, &PyArguments_Type)) {
        PyErr_Format(PyExc_TypeError, "%.200s() did not return a _PyArguments (got %.200s)",
                     ((PyTypeObject*)type)->tp_name, Py_TYPE(rec)->tp_name);
        Py_DECREF(rec);
        return nullptr;
    }
    auto* r = (PyArguments*)rec;
    // None maps back to a null field, the inverse of arguments_reduce.
    Py_XSETREF(r->args, a == Py_None ? nullptr : new_ref(a));
    Py_XSETREF(r->kwargs, kw == Py_None ? nullptr : new_ref(kw));
    return rec;
}

PyTypeObject PyArguments_Type = {PyVarObject_HEAD_INIT(nullptr, 0) KT_QUALNAME("_PyArguments"), sizeof(PyArguments)};

int py_arguments_type_ready() {
    // The GC flag is needed because the record holds references that can form cycles.
    PyArguments_Type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    PyArguments_Type.tp_new = arguments_new;
    PyArguments_Type.tp_dealloc = arguments_dealloc;
    PyArguments_Type.tp_traverse = arguments_traverse;
    PyArguments_Type.tp_clear = arguments_clear;
    PyArguments_Type.tp_methods = arguments_methods;
    return PyType_Ready(&PyArguments_Type);
}

int py_args(lua_State* L) {
    InProtected::entered(L);
    // The upvalue is python.none as made with the runtime (see
    // init_python_lib), unless Lua code replaced it.
    py_object* none = unpack_userdata(L, lua_upvalueindex(1));
    // The upvalue can be replaced by Lua code, so a missing runtime or userdata is reported as a
    // Lua error.
    if (!none || !none->runtime) return luaL_error(L, "missing runtime");
    luaL_checktype(L, 1, LUA_TTABLE);
    int r = args_with_gil(none->runtime, L);
    // On failure the error value is on top, and lua_error raises it.
    return r >= 0 ? r : lua_error(L);
}

int py_set_overflow_handler(lua_State* L) {
    InProtected::entered(L);
    int t = lua_type(L, 1);
    // Nil clears the handler. A function or a live Python object userdata is stored; anything else
    // raises an argument error, and luaL_argerror does not return.
    if (t != LUA_TNIL && t != LUA_TFUNCTION) {
        py_object* p = unpack_userdata(L, 1);
        if (!p || lua_type(L, 1) != LUA_TUSERDATA) luaL_argerror(L, 1, "not a python object");
        if (!p->obj) luaL_argerror(L, 1, "deleted python object");
    }
    // Only the handler is left on the stack, and lua_setfield pops it into the registry under
    // OVERFLOW_KEY.
    lua_settop(L, 1);
    lua_setfield(L, LUA_REGISTRYINDEX, OVERFLOW_KEY);
    return 0;
}

}  // namespace ketro
