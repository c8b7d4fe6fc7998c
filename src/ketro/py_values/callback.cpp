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

constexpr Py_ssize_t SMALL_ARGS = 8;

// Merges a _PyArguments record into the positional tuple and keyword dict.
int merge_arguments(PyObject* rec, PyRef& args, PyRef& kwargs) {
    auto* a = (PyArguments*)rec;
    if (!a->args || !PyTuple_Check(a->args)) {
        PyErr_Format(PyExc_TypeError, "argument after * must be a tuple, not %.200s",
                     a->args ? Py_TYPE(a->args)->tp_name : "NoneType");
        return -1;
    }
    PyRef joined = PyRef::steal(PySequence_Concat(args.get(), a->args));
    if (!joined) return -1;
    args = std::move(joined);
    if (!a->kwargs || a->kwargs == Py_None) {
        PyErr_SetString(PyExc_TypeError, "argument after ** must be a mapping, not NoneType");
        return -1;
    }
    if (!PyDict_Check(a->kwargs)) {
        PyErr_Format(PyExc_TypeError, "argument after ** must be a dict, not %.200s", Py_TYPE(a->kwargs)->tp_name);
        return -1;
    }
    PyRef merged = PyRef::steal(PyDict_Copy(kwargs.get()));
    if (!merged) return -1;
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(a->kwargs, &pos, &k, &v)) {
        if (!PyUnicode_Check(k)) {
            PyErr_SetString(PyExc_TypeError, "keywords must be strings");
            return -1;
        }
        int has = PyDict_Contains(merged.get(), k);
        if (has < 0) return -1;
        if (has) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", "function", k);
            return -1;
        }
        if (PyDict_SetItem(merged.get(), k, v) < 0) return -1;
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
    PyObject* small[SMALL_ARGS];
    int converted = 0;
    bool fast = nargs <= SMALL_ARGS;
    PyRef args, kwargs;
    struct Release {
        PyObject** items; int* count;
        ~Release() { for (int i = 0; i < *count; ++i) Py_DECREF(items[i]); }
    } release{small, &converted};
    if (fast) {
        for (int i = 2; i <= n; ++i) {
            PyObject* v = py_from_lua(rt, L, i);
            if (!v) return nullptr;
            small[converted++] = v;
            if (PyObject_TypeCheck(v, &PyArguments_Type)) fast = false;
        }
    }
    if (fast) {
        lua_settop(L, 0);
        PyObject* target = call_target(f, small[0]);
        if (target != f) return PyObject_Vectorcall(target, small, (size_t)nargs, nullptr);
        return PyObject_Vectorcall(f, small, (size_t)nargs, nullptr);
    }
    args = PyRef::steal(PyTuple_New(0));
    kwargs = PyRef::steal(PyDict_New());
    if (!args || !kwargs) return nullptr;
    for (int i = 2; i <= n; ++i) {
        PyRef v;
        if (i - 2 < converted) {
            v = PyRef::owning(small[i - 2]);
        } else {
            v = PyRef::steal(py_from_lua(rt, L, i));
            if (!v) return nullptr;
        }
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
