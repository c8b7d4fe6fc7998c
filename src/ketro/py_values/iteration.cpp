// Lua for-loops over Python iterables: python.iter, python.iterex,
// python.enumerate and their step function.
#include "ketro.hpp"

namespace ketro {

namespace {

// Pushes the step function, the iterator userdata and the control value.
int py_push_iterator(LuaRuntime* rt, lua_State* L, PyObject* iterator, int type_flags, compat::enum_index start) {
    // Room for all three values is made up front. If the iterator userdata cannot be pushed, the
    // stack is cut back to drop the step function already pushed.
    if (check_lua_stack(L, 3) < 0) return -1;
    int top = lua_gettop(L);
    if (push_cfunc(rt, L, CF_ITER_NEXT) < 0) return -1;
    if (py_to_lua_custom(rt, L, iterator, type_flags) < 0) {
        lua_settop(L, top);
        return -1;
    }
    // For enumerate, the control value is the index before start. Each step then pushes the index
    // after the one Lua passes back at argument 2.
    if (type_flags & OBJ_ENUMERATOR)
        compat::push_index_before(L, start);
    else
        lua_pushnil(L);
    return 3;
}

int iterate(lua_State* L, LuaRuntime* rt, py_object* p, int type_flags, compat::enum_index start) {
    // The runtime's unpack setting adds tuple unpacking even to python.iter and python.enumerate.
    if (rt->_unpack_returned_tuples) type_flags |= OBJ_UNPACK_TUPLE;
    PyRef obj = PyRef::owning(p->obj);  // its __iter__ is Python code
    PyRef it = PyRef::steal(PyObject_GetIter(obj.get()));
    return it ? py_push_iterator(rt, L, it.get(), type_flags, start) : -1;
}

template <int TypeFlags>
int iter(lua_State* L, LuaRuntime* rt, py_object* p) {
    return iterate(L, rt, p, TypeFlags, 0);
}

// python.enumerate(obj [, start]): the start is checked before the work.
py_object* enumerate_arguments(InProtected in, lua_State* L) {
    int nargs = lua_gettop(L);
    // A third argument is refused. A non-integer start raises a Lua error naming its type before
    // any Python work is done.
    if (nargs > 2) luaL_argerror(L, 3, "invalid arguments");
    py_object* p = unpack_python_argument_or_jump(in, L, 1);
    compat::enum_index start;
    if (nargs >= 2 && !compat::enumerate_start(L, 2, &start)) {
        lua_pushfstring(L, "start must be an integer, got %s", luaL_typename(L, 2));
        lua_error(L);
    }
    return p;
}

int enumerate(lua_State* L, LuaRuntime* rt, py_object* p) {
    compat::enum_index start = 0;
    // The start was already checked in enumerate_arguments, so the result is not checked again.
    if (lua_gettop(L) >= 2) compat::enumerate_start(L, 2, &start);
    return iterate(L, rt, p, OBJ_ENUMERATOR, start);
}

int iter_next(lua_State* L, LuaRuntime* rt, py_object* p) {
    PyRef obj = PyRef::owning(p->obj);
    int flags = p->type_flags;
    int count = -1;
    PyObject* item = nullptr;
    // tp_iternext is called directly. An object without it gets a TypeError instead of being
    // wrapped by PyObject_GetIter.
    iternextfunc next = Py_TYPE(obj.get())->tp_iternext;
    if (!next) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not an iterator", Py_TYPE(obj.get())->tp_name);
    } else {
        item = next(obj.get());
    }
    PyRef owned = PyRef::steal(item);
    if (!item) {
        // A null item with no exception, or with StopIteration, ends the loop: nil is pushed as
        // the control value. Any other exception returns -1.
        if (!PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_StopIteration)) {
            PyErr_Clear();
            if (check_lua_stack(L, 1) == 0) {
                lua_pushnil(L);
                return 1;
            }
        }
    } else {
        // In enumerate the index comes first, so nil values may follow. For plain iteration the
        // first value must not be nil, since a nil first value ends a Lua generic for; when the
        // item would convert to nil, a TypeError is set instead.
        bool allow_nil = (flags & OBJ_ENUMERATOR) != 0;
        int pushed_index = 0;
        if (check_lua_stack(L, 2) == 0) {
            if (allow_nil) {
                if (!compat::push_index_after(L, 2)) {
                    PyErr_SetString(PyExc_OverflowError, "enumerate index out of range");
                    return -1;
                }
                pushed_index = 1;
            }
            if ((flags & OBJ_UNPACK_TUPLE) && PyTuple_Check(item)) {
                if (push_lua_arguments(rt, L, item, allow_nil) == 0) count = (int)PyTuple_GET_SIZE(item);
            } else {
                int r = py_to_lua(rt, L, item, !allow_nil);
                if (r == 1) {
                    count = 1;
                } else if (r == 0) {
                    PyErr_SetString(PyExc_TypeError, "cannot pass None to a Lua loop: python.none is missing");
                }
            }
            // The results are the item's values plus the index. For example, enumerate with
            // unpacking over the tuple (1, 2) returns 2 + 1 = 3.
            if (count >= 0) return count + pushed_index;
        }
    }
    return -1;
}

}  // namespace

int py_iter_next(lua_State* L) { return lua_entry<first_argument, iter_next, A_MSG_NEXT>(L); }

int py_iter(lua_State* L) { return lua_entry<unpack_single_python_argument_or_jump, iter<0>, A_MSG_ITER>(L); }

int py_iterex(lua_State* L) {
    return lua_entry<unpack_single_python_argument_or_jump, iter<OBJ_UNPACK_TUPLE>, A_MSG_ITER>(L);
}

int py_enumerate(lua_State* L) { return lua_entry<enumerate_arguments, enumerate, A_MSG_ENUM>(L); }

}  // namespace ketro
