// Lua tables as call arguments: unpack_lua_table and the two decorators.
#include "ketro.hpp"

namespace ketro {

int safe_next(LuaRuntime* rt, lua_State* L, int t) {
    t = compat::absindex(L, t);
    // A proxy of a table may find something else in its registry slot, which
    // Lua code can rewrite.
    if (lua_type(L, t) != LUA_TTABLE) {
        PyErr_Format(PyExc_TypeError, "cannot iterate over non-table (found Lua %s)", luaL_typename(L, t));
        return -1;
    }
    if (check_lua_stack(L, 3) < 0) return -1;
    int top = lua_gettop(L);  // the key is on top
    lua_pushvalue(L, t);
    lua_insert(L, -2);
    // lua_next raises for a key that is no longer in the table.
    auto next = [](InProtected, lua_State* L) { return lua_next(L, 1) ? 2 : 0; };  // [table, key]
    if (protect(rt, L, 2, LUA_MULTRET, next) < 0) return -1;
    return lua_gettop(L) > top - 1 ? 1 : 0;
}

PyObject* unpack_lua_table(LuaRuntime* rt, lua_State* L) {
    if (assertions() && !rt) return assertion_failed(), nullptr;
    PyRef kwargs = PyRef::steal(PyDict_New());
    if (!kwargs) return nullptr;
    if (check_lua_stack(L, 2) < 0) return nullptr;
    StackTop restore(L);
    int top = restore.top();
    size_t length;
    if (get_object_length(rt, L, &length) < 0) return nullptr;
    if (length > (size_t)PY_SSIZE_T_MAX) {
        PyErr_Format(PyExc_OverflowError, "Size too large to represent: %zu", length);
        return nullptr;
    }
    // The positional values wait in an array until the traversal is over:
    // it converts, and so runs Python code, at every step.
    ConvertedValues args;
    if (args.reserve((Py_ssize_t)length) < 0) return nullptr;
    lua_pushnil(L);
    for (;;) {
        int r = safe_next(rt, L, top);
        if (r < 0) return nullptr;
        if (r == 0) break;
        PyRef key = PyRef::steal(py_from_lua(rt, L, -2));
        if (!key) return nullptr;
        PyRef value = PyRef::steal(py_from_lua(rt, L, -1));
        if (!value) return nullptr;
        PyObject* k = key.get();
        if (PyLong_Check(k) && !PyBool_Check(k)) {
            Py_ssize_t i = PyLong_AsSsize_t(k);
            if (i == -1 && PyErr_Occurred()) PyErr_Clear();
            if (i < 1 || (size_t)i > length) {
                PyErr_SetString(PyExc_IndexError, "table index out of range");
                return nullptr;
            }
            args.put(i - 1, value.release());
        } else if (PyBytes_Check(k)) {
            PyRef name = PyRef::steal(decode_lua_string(rt->_src_enc, rt->_source_encoding, PyBytes_AS_STRING(k),
                                                        (size_t)PyBytes_GET_SIZE(k)));
            if (!name) return nullptr;
            if (PyDict_SetItem(kwargs.get(), name.get(), value.get()) < 0) return nullptr;
        } else if (PyUnicode_Check(k)) {
            if (PyDict_SetItem(kwargs.get(), k, value.get()) < 0) return nullptr;
        } else {
            PyErr_SetString(PyExc_TypeError, "table key is neither an integer nor a string");
            return nullptr;
        }
        lua_pop(L, 1);
    }
    PyRef tuple = PyRef::steal(args.to_tuple());
    if (!tuple) return nullptr;
    return PyTuple_Pack(2, tuple.get(), kwargs.get());
}

static PyObject* fix_args_kwargs(PyObject*, PyObject* args) {
    if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) != 1 ||
        !PyObject_TypeCheck(PyTuple_GET_ITEM(args, 0), &LuaTable_Type)) {
        PyRef kw = PyRef::steal(PyDict_New());
        if (!kw) return nullptr;
        return PyTuple_Pack(2, args, kw.get());
    }
    auto* table = (LuaObject*)PyTuple_GET_ITEM(args, 0);
    LuaRuntime* rt = table->_runtime;
    if (!rt || (assertions() && !rt->_state)) return runtime_missing();
    PyRef keep = PyRef::owning((PyObject*)table);
    RuntimeScope scope(rt);
    lua_State* L = scope.L();
    if (!L) return state_missing();
    if (check_lua_stack(L, 1) < 0) return nullptr;
    if (push_lua_object(table, L) < 0) return nullptr;
    return unpack_lua_table(rt, L);
}

static PyMethodDef fix_args_def = {"_fix_args_kwargs", fix_args_kwargs, METH_O, nullptr};

// The decorators are Python closures from ketro/_decorators.py, made around
// this module's _fix_args_kwargs, so that the wrappers behave exactly like
// Python functions under functools.wraps.
int add_decorators(PyObject* module) {
    PyRef maker = PyRef::steal(PyImport_ImportModule("ketro._decorators"));
    if (!maker) return -1;
    PyRef fix = PyRef::steal(PyCFunction_NewEx(&fix_args_def, nullptr, nullptr));
    if (!fix) return -1;
    PyRef made = PyRef::steal(PyObject_CallMethod(maker.get(), "make", "O", fix.get()));
    if (!made) return -1;
    if (!PyTuple_Check(made.get()) || PyTuple_GET_SIZE(made.get()) != 2) {
        PyErr_SetString(PyExc_SystemError, "ketro._decorators.make() must give two decorators");
        return -1;
    }
    PyRef modname = PyRef::steal(PyModule_GetNameObject(module));
    if (!modname) return -1;
    const char* names[] = {"unpacks_lua_table", "unpacks_lua_table_method"};
    for (int i = 0; i < 2; ++i) {
        PyObject* f = PyTuple_GET_ITEM(made.get(), i);
        if (PyObject_SetAttrString(f, "__module__", modname.get()) < 0) return -1;
        if (PyModule_AddObjectRef(module, names[i], f) < 0) return -1;
    }
    return 0;
}

}  // namespace ketro
