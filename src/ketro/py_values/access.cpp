// Attribute and item access from Lua: __index, __newindex and __tostring of
// POBJECT, with the runtime's attribute filter or handlers.
#include "ketro.hpp"

namespace ketro {

namespace {

// A bytes name is decoded with the runtime's source encoding so that getattr and setattr receive
// text. Any other object, str included, is passed on unchanged as a new reference.
PyObject* attribute_name(LuaRuntime* rt, PyObject* name) {
    if (PyBytes_Check(name))
        return decode_lua_string(rt->_src_enc, rt->_source_encoding, PyBytes_AS_STRING(name),
                                 (size_t)PyBytes_GET_SIZE(name));
    return new_ref(name);
}

// Pushes exactly one Lua value for a Python result, making room for it first. When py_to_lua
// returns 0 (nothing pushed), nil is pushed in its place. Returns 1, or -1 with the Python
// exception set.
int push_result(LuaRuntime* rt, lua_State* L, PyObject* value) {
    if (check_lua_stack(L, 1) < 0) return -1;
    int r = py_to_lua(rt, L, value);
    if (r < 0) return -1;
    if (r == 0) lua_pushnil(L);
    return 1;
}

int getitem_for_lua(LuaRuntime* rt, lua_State* L, PyObject* obj, int key_n) {
    PyRef key = PyRef::steal(py_from_lua(rt, L, key_n));
    if (!key) return -1;
    PyRef value = PyRef::steal(PyObject_GetItem(obj, key.get()));
    if (!value) return -1;
    return push_result(rt, L, value.get());
}

// With an attribute getter set, it alone decides: it is called as getter(obj, name) with the raw
// converted name, which is neither filtered nor decoded. Otherwise the optional filter runs first,
// then the name is decoded, then plain getattr runs.
int getattr_for_lua(LuaRuntime* rt, lua_State* L, PyObject* obj, int key_n) {
    PyRef name = PyRef::steal(py_from_lua(rt, L, key_n));
    if (!name) return -1;
    PyRef value;
    if (rt->_attribute_getter) {
        value = PyRef::steal(PyObject_CallFunctionObjArgs(rt->_attribute_getter, obj, name.get(), nullptr));
    } else {
        if (rt->_attribute_filter) {
            // The filter is called with False for a read, and whatever it returns becomes the name
            // that is looked up.
            name = PyRef::steal(PyObject_CallFunctionObjArgs(rt->_attribute_filter, obj, name.get(), Py_False, nullptr));
            if (!name) return -1;
        }
        name = PyRef::steal(attribute_name(rt, name.get()));
        if (!name) return -1;
        value = PyRef::steal(PyObject_GetAttr(obj, name.get()));
    }
    if (!value) return -1;
    return push_result(rt, L, value.get());
}

// The value is converted before the key. On either failure PyRef releases what was already made,
// and -1 is returned with the exception set.
int setitem_for_lua(LuaRuntime* rt, lua_State* L, PyObject* obj, int key_n, int value_n) {
    PyRef value = PyRef::steal(py_from_lua(rt, L, value_n));
    if (!value) return -1;
    PyRef key = PyRef::steal(py_from_lua(rt, L, key_n));
    if (!key) return -1;
    return PyObject_SetItem(obj, key.get(), value.get()) < 0 ? -1 : 0;
}

int setattr_for_lua(LuaRuntime* rt, lua_State* L, PyObject* obj, int key_n, int value_n) {
    PyRef name = PyRef::steal(py_from_lua(rt, L, key_n));
    if (!name) return -1;
    PyRef value = PyRef::steal(py_from_lua(rt, L, value_n));
    if (!value) return -1;
    // A setter's return value is discarded; only its failure counts.
    if (rt->_attribute_setter) {
        PyRef r = PyRef::steal(
            PyObject_CallFunctionObjArgs(rt->_attribute_setter, obj, name.get(), value.get(), nullptr));
        return r ? 0 : -1;
    }
    if (rt->_attribute_filter) {
        // True tells the filter this is a write.
        name = PyRef::steal(PyObject_CallFunctionObjArgs(rt->_attribute_filter, obj, name.get(), Py_True, nullptr));
        if (!name) return -1;
    }
    name = PyRef::steal(attribute_name(rt, name.get()));
    if (!name) return -1;
    return PyObject_SetAttr(obj, name.get(), value.get()) < 0 ? -1 : 0;
}

// Objects flagged OBJ_AS_INDEX use item access, unless a getter is set, which always takes over.
// The key is at index 2, as __index passes (object, key). Holding obj keeps it alive while the
// lookup runs Python code.
int getindex(lua_State* L, LuaRuntime* rt, py_object* p) {
    PyRef obj = PyRef::owning(p->obj);
    return (p->type_flags & OBJ_AS_INDEX) && !rt->_attribute_getter ? getitem_for_lua(rt, L, obj.get(), 2)
                                                                     : getattr_for_lua(rt, L, obj.get(), 2);
}

// __newindex passes (object, key, value), hence indices 2 and 3; no Lua results are returned.
int setindex(lua_State* L, LuaRuntime* rt, py_object* p) {
    PyRef obj = PyRef::owning(p->obj);
    int r = (p->type_flags & OBJ_AS_INDEX) && !rt->_attribute_setter ? setitem_for_lua(rt, L, obj.get(), 2, 3)
                                                                      : setattr_for_lua(rt, L, obj.get(), 2, 3);
    return r < 0 ? -1 : 0;
}

// The text of str(obj) is encoded with the runtime's encoding when one is set and is not UTF-8,
// and as UTF-8 otherwise. A failure in str, encoding, stack room or the protected push returns -1.
int str(lua_State* L, LuaRuntime* rt, py_object* p) {
    PyRef obj = PyRef::owning(p->obj);
    PyRef s = PyRef::steal(PyObject_Str(obj.get()));
    PyRef b;
    if (s) {
        if (rt->_encoding && rt->_enc != Enc::Utf8)
            b = PyRef::steal(PyUnicode_AsEncodedString(s.get(), PyBytes_AS_STRING(rt->_encoding), nullptr));
        else
            b = PyRef::steal(PyUnicode_AsUTF8String(s.get()));
    }
    if (b && check_lua_stack(L, 1) == 0 &&
        safe_pushlstring(rt, L, PyBytes_AS_STRING(b.get()), (size_t)PyBytes_GET_SIZE(b.get())) == 0)
        return 1;
    return -1;
}

}  // namespace

int py_object_getindex(lua_State* L) {
    return lua_entry<first_argument, getindex, A_MSG_GETINDEX, Depth::Counted>(L);
}

int py_object_setindex(lua_State* L) {
    return lua_entry<first_argument, setindex, A_MSG_SETINDEX, Depth::Counted>(L);
}

int py_object_str(lua_State* L) { return lua_entry<first_argument, str, A_MSG_STR>(L); }

}  // namespace ketro
