// Lua values to Python: plain values are copied, tables, functions,
// coroutines and userdata become proxies, and the Lua side of a Python
// object gives back that very object.
#include "ketro.hpp"

#include <cmath>

namespace ketro {

// Wraps the value at slot n as a table proxy without checking its Lua type.
PyObject* new_lua_table(LuaRuntime* rt, lua_State* L, int n) { return make_proxy(&LuaTable_Type, rt, L, n); }

namespace {

// With Lua integers, the number's subtype decides between int and float. Without them every number
// is a double, and only an integral one inside the signed 64-bit range becomes an int.
PyObject* number_from_lua(lua_State* L, int n) {
    if constexpr (compat::has_integers) {
        if (compat::isinteger(L, n)) return PyLong_FromLongLong((long long)compat::tointeger(L, n));
        return PyFloat_FromDouble((double)compat::tonumber(L, n));
    } else {
        double d = (double)compat::tonumber(L, n);
        // Integral values in the 64-bit range become ints.
        if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
            long long i = (long long)d;
            if ((double)i == d) return PyLong_FromLongLong(i);
        }
        return PyFloat_FromDouble(d);
    }
}

PyObject* function_from_lua(LuaRuntime* rt, lua_State* L, int n) {
    // Only closures made around py_asfunc_call can hold a wrapped Python object. For them two
    // copies of the function go on the stack: one is consumed by the call and the other is kept
    // for a proxy.
    if (lua_tocfunction(L, n) == py_asfunc_call && check_lua_stack(L, 4) == 0) {
        // The call below may run finalisers, and so Python code that puts
        // another value in slot n: the proxy, if any, is made of this copy.
        lua_pushvalue(L, n);
        lua_pushvalue(L, -1);
        // Ask the closure for its userdata with the unwrap key.
        int status = protect(rt, L, 1, 1, [](InProtected, lua_State* L) {
            lua_pushlightuserdata(L, (void*)&unpack_wrapped_pyfunction);
            lua_call(L, 1, 1);
            return 1;
        }, OnLuaError::Return);
        // Status 0 means the closure returned one value. If that value unpacks to a Python object,
        // the kept copy is popped and the object itself is returned. A deleted object raises
        // ReferenceError instead.
        if (status == 0) {
            py_object* p = unpack_userdata(L, -1);
            lua_pop(L, 1);
            if (p) {
                lua_pop(L, 1);
                if (!p->obj) {
                    PyErr_SetString(PyExc_ReferenceError, "deleted python object");
                    return nullptr;
                }
                return new_ref(p->obj);
            }
        } else if (status > 0) {
            lua_pop(L, 1);  // the error value
        }
        // A failed unwrap attempt is dropped, and the function still becomes an ordinary proxy of
        // the kept copy.
        PyErr_Clear();
        PyObject* r = make_proxy(&LuaFunction_Type, rt, L, -1);
        lua_pop(L, 1);
        return r;
    }
    // Also reached when the stack could not grow by four; that error is dropped too.
    PyErr_Clear();
    return make_proxy(&LuaFunction_Type, rt, L, n);
}

PyObject* thread_from_lua(LuaRuntime* rt, lua_State* L, int n) {
    lua_State* co = lua_tothread(L, n);
    lua_Debug ar;
    // An OK status, only the body function on its stack and no call frame mean the coroutine was
    // created but never resumed.
    if (lua_status(co) == LUA_OK && lua_gettop(co) == 1 && lua_getstack(co, 0, &ar) == 0) {
        // Created and never resumed: it stands for its body function.
        if (check_lua_stack(L, 1) < 0 || check_lua_stack(co, 1) < 0) return nullptr;
        lua_pushvalue(co, 1);
        // When co is L itself, the pushed copy is already on L's stack.
        if (co != L) lua_xmove(co, L, 1);
        PyObject* r = make_proxy(&LuaCoroutineFunction_Type, rt, L, -1);
        lua_pop(L, 1);
        return r;
    }
    // Any other thread, whether running, suspended or finished, gets a thread proxy.
    return new_lua_thread(rt, L, n);
}

}  // namespace

PyObject* py_from_lua(LuaRuntime* rt, lua_State* L, int n) {
    switch (lua_type(L, n)) {
    case LUA_TNONE:  // an argument that Lua code left out
    case LUA_TNIL: Py_RETURN_NONE;
    case LUA_TBOOLEAN:
        if (lua_toboolean(L, n)) Py_RETURN_TRUE;
        Py_RETURN_FALSE;
    case LUA_TNUMBER: return number_from_lua(L, n);
    case LUA_TSTRING: {
        size_t len;
        const char* s = compat::string_at(L, n, &len);
        // Bytes are decoded with the runtime's encoding settings.
        return decode_lua_string(rt->_enc, rt->_encoding, s, len);
    }
    case LUA_TTABLE: return make_proxy(&LuaTable_Type, rt, L, n);
    case LUA_TFUNCTION: return function_from_lua(rt, L, n);
    // Userdata that wraps a Python object gives back that object, and one whose object was deleted
    // raises ReferenceError. Other userdata becomes a plain proxy.
    case LUA_TUSERDATA: {
        py_object* p = unpack_userdata(L, n);
        if (p) {
            if (!p->obj) {
                PyErr_SetString(PyExc_ReferenceError, "deleted python object");
                return nullptr;
            }
            return new_ref(p->obj);
        }
        return make_proxy(&LuaObject_Type, rt, L, n);
    }
    case LUA_TTHREAD: return thread_from_lua(rt, L, n);
    // Light userdata and any other type end here.
    default: return make_proxy(&LuaObject_Type, rt, L, n);
    }
}

ConvertedValues::~ConvertedValues() { clear(); }

// Slots are emptied from the end, and each is nulled before its release, since a release can run a
// finaliser. A heap buffer is freed and the inline one is used again.
void ConvertedValues::clear() {
    while (n_ > 0) {
        PyObject* v = items_[--n_];
        items_[n_] = nullptr;
        Py_XDECREF(v);
    }
    if (items_ != inline_) PyMem_Free(items_);
    items_ = inline_;
}

int ConvertedValues::reserve(Py_ssize_t n) {
    clear();
    if (n > INLINE) {
        // Guards n * sizeof(PyObject*) against overflow before the allocation.
        if ((size_t)n > PY_SSIZE_T_MAX / sizeof(PyObject*)) {
            PyErr_NoMemory();
            return -1;
        }
        auto** heap = (PyObject**)PyMem_Malloc((size_t)n * sizeof(PyObject*));
        if (!heap) {
            PyErr_NoMemory();
            return -1;
        }
        items_ = heap;
    }
    // Slots start null so that a half-filled array can be cleared and to_tuple can tell unfilled
    // slots. n_ is set to the full size at once.
    for (Py_ssize_t i = 0; i < n; ++i) items_[i] = nullptr;
    n_ = n;
    return 0;
}

int ConvertedValues::convert(LuaRuntime* rt, lua_State* L, int first, int n) {
    if (reserve(n) < 0) return -1;
    for (int i = 0; i < n; ++i) {
        PyObject* v = py_from_lua(rt, L, first + i);
        // A failed conversion leaves the values already converted in place; clear or the
        // destructor releases them.
        if (!v) return -1;
        items_[i] = v;
    }
    return 0;
}

PyObject* ConvertedValues::to_tuple() {
    PyObject* tuple = PyTuple_New(n_);
    if (!tuple) return nullptr;
    // Nothing below calls out: the tuple is whole before anything can see it.
    for (Py_ssize_t i = 0; i < n_; ++i) {
        PyObject* v = items_[i];
        items_[i] = nullptr;
        // Ownership moves into the tuple, and a slot never filled becomes None. The clear that
        // follows then only frees a heap buffer.
        PyTuple_SET_ITEM(tuple, i, v ? v : new_none());
    }
    clear();
    return tuple;
}

PyObject* py_lua_type(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"obj", nullptr};
    PyObject* obj = nullptr;
    if (parse_args("lua_type", args, nargs, kwnames, names, 1, &obj) < 0) return nullptr;
    // Objects that are not Lua proxies give None.
    if (!is_lua_object(obj)) Py_RETURN_NONE;
    auto* lo = (LuaObject*)obj;
    if (!lo->_runtime || (assertions() && !lo->_runtime->_state)) return runtime_missing();
    RuntimeScope scope(lo->_runtime);
    lua_State* L = scope.L();
    if (!L) return state_missing();
    if (check_lua_stack(L, 1) < 0) return nullptr;
    if (push_lua_object(lo, L) < 0) return nullptr;
    // The referenced value is pushed to read its type. Full and light userdata both report
    // "userdata".
    int t = lua_type(L, -1);
    switch (t) {
    case LUA_TTABLE: return PyUnicode_FromString("table");
    case LUA_TFUNCTION: return PyUnicode_FromString("function");
    case LUA_TTHREAD: return PyUnicode_FromString("thread");
    case LUA_TUSERDATA:
    case LUA_TLIGHTUSERDATA: return PyUnicode_FromString("userdata");
    // Other types take Lua's own name for them.
    default: return PyUnicode_DecodeASCII(lua_typename(L, t), (Py_ssize_t)strlen(lua_typename(L, t)), nullptr);
    }
}

}  // namespace ketro
