// Calling Python from Lua: the __call metamethod of POBJECT and the
// python.as_function closures.
//
// Each lua_CFunction is a thin trampoline: its work runs in a function that
// owns every C++ object (the interpreter lock, the switch of the current
// state, references) and leaves the error value on the stack on failure; the
// trampoline raises the Lua error only after all of that has been undone.
#include "ketro.hpp"

namespace ketro {

namespace {

// Merges a _PyArguments record into the positional tuple and keyword dict.
// A keyword's __hash__ runs Python code, which may change or empty the
// record's dict: the merge walks a copy and holds each key and value.
int merge_arguments(PyObject* rec, PyRef& args, PyRef& kwargs) {
    auto* a = (PyArguments*)rec;
    PyRef extra = PyRef::owning(a->args), given = PyRef::owning(a->kwargs);
    if (!extra || !PyTuple_Check(extra.get())) {
        PyErr_Format(PyExc_TypeError, "argument after * must be a tuple, not %.200s",
                     extra ? Py_TYPE(extra.get())->tp_name : "NoneType");
        return -1;
    }
    PyRef joined = PyRef::steal(PySequence_Concat(args.get(), extra.get()));
    if (!joined) return -1;
    args = std::move(joined);
    if (!given || given.get() == Py_None) {
        PyErr_SetString(PyExc_TypeError, "argument after ** must be a mapping, not NoneType");
        return -1;
    }
    if (!PyDict_Check(given.get())) {
        PyErr_Format(PyExc_TypeError, "argument after ** must be a dict, not %.200s", Py_TYPE(given.get())->tp_name);
        return -1;
    }
    PyRef snapshot = PyRef::steal(PyDict_Copy(given.get()));
    if (!snapshot) return -1;
    PyRef merged = PyRef::steal(PyDict_Copy(kwargs.get()));
    if (!merged) return -1;
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(snapshot.get(), &pos, &k, &v)) {
        PyRef key = PyRef::owning(k), value = PyRef::owning(v);
        if (!PyUnicode_Check(key.get())) {
            PyErr_SetString(PyExc_TypeError, "keywords must be strings");
            return -1;
        }
        int has = PyDict_Contains(merged.get(), key.get());
        if (has < 0) return -1;
        if (has) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", "function",
                         key.get());
            return -1;
        }
        if (PyDict_SetItem(merged.get(), key.get(), value.get()) < 0) return -1;
    }
    kwargs = std::move(merged);
    return 0;
}

// A bound method called with its own self first (Lua's obj:meth(x)) gets self once.
PyObject* call_target(PyObject* f, PyObject* first) {
    if (first && Py_TYPE(f) == &PyMethod_Type && PyMethod_GET_SELF(f) == first) return PyMethod_GET_FUNCTION(f);
    return f;
}

PyObject* call_python(LuaRuntime* rt, lua_State* L, PyObject* f, int n) {
    int nargs = n - 1;
    if (nargs == 0) {
        lua_settop(L, 0);
        return PyObject_CallNoArgs(f);
    }
    ConvertedValues values;
    if (values.convert(rt, L, 2, nargs) < 0) return nullptr;
    PyObject* const* items = values.items();
    bool plain = true;
    for (int i = 0; i < nargs && plain; ++i) plain = !PyObject_TypeCheck(items[i], &PyArguments_Type);
    if (plain) {
        lua_settop(L, 0);
        return PyObject_Vectorcall(call_target(f, items[0]), items, (size_t)nargs, nullptr);
    }
    PyRef args = PyRef::steal(PyTuple_New(0));
    PyRef kwargs = PyRef::steal(PyDict_New());
    if (!args || !kwargs) return nullptr;
    for (int i = 0; i < nargs; ++i) {
        PyRef v = PyRef::owning(items[i]);
        if (PyObject_TypeCheck(v.get(), &PyArguments_Type)) {
            if (merge_arguments(v.get(), args, kwargs) < 0) return nullptr;
        } else {
            PyRef one = PyRef::steal(PyTuple_Pack(1, v.get()));
            if (!one) return nullptr;
            PyRef joined = PyRef::steal(PySequence_Concat(args.get(), one.get()));
            if (!joined) return nullptr;
            args = std::move(joined);
        }
    }
    lua_settop(L, 0);
    PyObject* first = PyTuple_GET_SIZE(args.get()) ? PyTuple_GET_ITEM(args.get(), 0) : nullptr;
    PyObject* target = call_target(f, first);
    PyRef kw = PyRef::steal(PyDict_Copy(kwargs.get()));
    if (!kw) return nullptr;
    return PyObject_Call(target, args.get(), PyDict_GET_SIZE(kw.get()) ? kw.get() : nullptr);
}

int py_function_result_to_lua(LuaRuntime* rt, lua_State* L, PyObject* o) {
    if (rt->_unpack_returned_tuples && PyTuple_Check(o)) {
        Py_ssize_t n = PyTuple_GET_SIZE(o);
        if (n > INT_MAX) {
            PyErr_SetString(PyExc_OverflowError, "tuple too large to unpack");
            return -1;
        }
        if (push_lua_arguments(rt, L, o) < 0) return -1;
        return (int)n;
    }
    if (check_lua_stack(L, 1) < 0) return -1;
    int r = py_to_lua(rt, L, o);
    if (r < 0) return -1;
    if (r == 0) lua_pushnil(L);
    return 1;
}

int call(lua_State* L, LuaRuntime* rt, py_object* py_obj) {
    int n = lua_gettop(L);  // the stack as Lua passed it: the object and its arguments
    StateSwitch state(rt, L);
    // The userdata leaves the stack before the call: hold the object.
    PyRef f = PyRef::owning(py_obj->obj);
    PyRef result = PyRef::steal(call_python(rt, L, f.get(), n));
    if (result && (!rt->_pending_unrefs || clean_up_pending_unrefs(rt) == 0))
        return py_function_result_to_lua(rt, L, result.get());
    return -1;
}

}  // namespace

int py_object_call(lua_State* L) { return lua_entry<first_argument, call, A_MSG_CALL, Depth::Counted>(L); }

int py_asfunc_call(lua_State* L) {
    if (lua_gettop(L) == 1 && lua_type(L, 1) == LUA_TLIGHTUSERDATA &&
        lua_topointer(L, 1) == (const void*)&unpack_wrapped_pyfunction) {
        lua_pushvalue(L, lua_upvalueindex(1));
        return 1;
    }
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    return py_object_call(L);
}

int py_as_function(lua_State* L) {
    InProtected in = InProtected::entered(L);
    unpack_single_python_argument_or_jump(in, L);
    // The userdata is on top: argument 1 itself, or what unwrapping left there.
    lua_pushcclosure(L, py_asfunc_call, 1);
    return 1;
}

}  // namespace ketro
