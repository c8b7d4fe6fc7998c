// Lua tables as call arguments: unpack_lua_table and the two decorators.
#include "ketro.hpp"

namespace ketro {

int safe_next(LuaRuntime* rt, lua_State* L, int t) {
    t = compat::absindex(L, t);
    if (check_lua_stack(L, 3) < 0) return -1;
    int top = lua_gettop(L);  // the key is on top
    lua_pushvalue(L, t);
    lua_insert(L, -2);
    // lua_next raises for a key that is no longer in the table.
    auto next = [](lua_State* L) { return lua_next(L, 1) ? 2 : 0; };  // [table, key]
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
    PyRef args = PyRef::steal(PyTuple_New((Py_ssize_t)length));
    if (!args) return nullptr;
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
            PyObject* old = PyTuple_GET_ITEM(args.get(), i - 1);
            PyTuple_SET_ITEM(args.get(), i - 1, value.release());
            Py_XDECREF(old);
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
    for (Py_ssize_t i = 0; i < (Py_ssize_t)length; ++i) {
        if (!PyTuple_GET_ITEM(args.get(), i)) PyTuple_SET_ITEM(args.get(), i, new_none());
    }
    return PyTuple_Pack(2, args.get(), kwargs.get());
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

// The decorators are ordinary Python closures, so that the wrappers behave
// exactly like Python functions under functools.wraps.
// The wrappers refuse keywords with their own name: functools.wraps renames
// them, and Python's own message would name the decorated function.
static const char decorators_source[] =
    "def unpacks_lua_table(func):\n"
    "    def wrapper(*args, **kw):\n"
    "        if kw:\n"
    "            raise TypeError(\"wrapper() got an unexpected keyword argument '%s'\" % next(iter(kw)))\n"
    "        args, kwargs = _fix_args_kwargs(args)\n"
    "        return func(*args, **kwargs)\n"
    "    return wraps(func)(wrapper)\n"
    "\n"
    "def unpacks_lua_table_method(meth):\n"
    "    def wrapper(*args, **kw):\n"
    "        for key in kw:\n"
    "            if key != 'self':\n"
    "                raise TypeError(\"wrapper() got an unexpected keyword argument '%s'\" % key)\n"
    "        if 'self' in kw:\n"
    "            if args:\n"
    "                raise TypeError(\"wrapper() got multiple values for argument 'self'\")\n"
    "            self = kw['self']\n"
    "        elif args:\n"
    "            self, args = args[0], args[1:]\n"
    "        else:\n"
    "            raise TypeError(\"wrapper() missing 1 required positional argument: 'self'\")\n"
    "        args, kwargs = _fix_args_kwargs(args)\n"
    "        return meth(self, *args, **kwargs)\n"
    "    return wraps(meth)(wrapper)\n";

static const char unpacks_doc[] =
    "unpacks_lua_table(func)\n"
    "\n"
    "A decorator to make the decorated function receive kwargs\n"
    "when it is called from Lua with a single Lua table argument.\n"
    "\n"
    "Python functions wrapped in this decorator can be called from Lua code\n"
    "as ``func(foo, bar)``, ``func{foo=foo, bar=bar}`` and ``func{foo, bar=bar}``.\n"
    "\n"
    "WARNING: avoid using this decorator for functions where the\n"
    "first argument can be a Lua table.\n"
    "\n"
    "WARNING: be careful with ``nil`` values.  Depending on the context,\n"
    "passing ``nil`` as a parameter can mean either \"omit a parameter\"\n"
    "or \"pass None\".  This even depends on the Lua version.  It is\n"
    "possible to use ``python.none`` instead of ``nil`` to pass None values\n"
    "robustly.";

static const char unpacks_method_doc[] =
    "unpacks_lua_table_method(meth)\n"
    "\n"
    "This is :func:`unpacks_lua_table` for methods\n"
    "(i.e. it knows about the 'self' argument).";

int add_decorators(PyObject* module) {
    PyRef ns = PyRef::steal(PyDict_New());
    if (!ns) return -1;
    PyRef fix = PyRef::steal(PyCFunction_NewEx(&fix_args_def, nullptr, nullptr));
    if (!fix) return -1;
    if (PyDict_SetItemString(ns.get(), "_fix_args_kwargs", fix.get()) < 0) return -1;
    if (PyDict_SetItemString(ns.get(), "wraps", M.wraps) < 0) return -1;
    PyRef modname = PyRef::steal(PyModule_GetNameObject(module));
    if (!modname || PyDict_SetItemString(ns.get(), "__name__", modname.get()) < 0) return -1;
    if (PyDict_SetItemString(ns.get(), "__builtins__", PyEval_GetBuiltins()) < 0) return -1;
    PyRef r = PyRef::steal(PyRun_String(decorators_source, Py_file_input, ns.get(), ns.get()));
    if (!r) return -1;
    const char* names[] = {"unpacks_lua_table", "unpacks_lua_table_method"};
    const char* docs[] = {unpacks_doc, unpacks_method_doc};
    for (int i = 0; i < 2; ++i) {
        PyObject* f = PyDict_GetItemString(ns.get(), names[i]);
        if (!f) return -1;
        PyRef doc = PyRef::steal(PyUnicode_FromString(docs[i]));
        if (!doc || PyObject_SetAttrString(f, "__doc__", doc.get()) < 0) return -1;
        if (PyModule_AddObjectRef(module, names[i], f) < 0) return -1;
    }
    return 0;
}

}  // namespace ketro
