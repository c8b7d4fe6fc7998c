// Python values in Lua: wrapped objects, their records, conversion, the python
// module, and the template of every Lua entry point that runs Python code.
#pragma once

#include "runtime.hpp"
#include "guards.hpp"
#include "errors.hpp"

namespace ketro {

// ---------------------------------------------------------------- Python -> Lua

enum WrappedObjectFlags { OBJ_AS_INDEX = 1, OBJ_UNPACK_TUPLE = 2, OBJ_ENUMERATOR = 4 };

struct PyReference;

struct py_object {
    PyObject* obj;
    LuaRuntime* runtime;
    int type_flags;
    int64_t serial;  // the key of its slot in the references table
    // The record that keeps obj alive, or null.  The payload owns a
    // reference to it, given up by its finaliser: the object can never go
    // while the userdata may still reach it (the collector may clear the
    // runtime's table first).  A userdata freed without its finaliser (Lua
    // code removed __gc) keeps its record: a leak, never a freed object.
    PyReference* record;
};

struct PyReference {
    PyObject_HEAD
    PyObject* _obj;
    int64_t _ref;  // the key of the userdata's slot in the references table
    int _held;       // a payload owns a reference to this record (see py_object)
    PyObject* _key;  // its key object in the runtime's table while it is the entry there, else null
};

struct PyProtocolWrapper {
    PyObject_HEAD
    PyObject* _obj;
    int _type_flags;
};

struct PyArguments {
    PyObject_HEAD
    PyObject* args;
    PyObject* kwargs;
};

extern const char* const POBJECT;
extern const char* const REFERENCES_TABLE;
extern const char* const OVERFLOW_KEY;

// 1 pushed, 0 nothing pushed, -1 Python exception.  Never raises a Lua error.
int py_to_lua(LuaRuntime* rt, lua_State* L, PyObject* o, bool wrap_none = false, bool recursive = false,
              PyObject* mapped_tables = nullptr);
// in_spare: wrap a new userdata-less object in the runtime's spare userdata
// instead of allocating one (see wrapped.cpp).
int py_to_lua_custom(LuaRuntime* rt, lua_State* L, PyObject* o, int type_flags, bool in_spare = false);
// In the set-up: the first spare userdata.
void make_spare_userdata(InProtected, LuaRuntime* rt, lua_State* L);
// A new spare userdata once the last one was used; nothing when that fails.
void replace_spare_userdata(LuaRuntime* rt, lua_State* L);
PyObject* py_to_lua_table(LuaRuntime* rt, lua_State* L, PyObject* items, bool recursive, PyObject* mapped_tables);
py_object* unpack_userdata(lua_State* L, int n);
py_object* unpack_wrapped_pyfunction(lua_State* L, int n);
py_object* unpack_python_argument_or_jump(InProtected, lua_State* L, int n);
py_object* unpack_single_python_argument_or_jump(InProtected, lua_State* L);
PyObject* build_pyref_key(PyObject* o, int type_flags);
void* pobject_registry_key();


int py_asfunc_call(lua_State* L);

int init_python_lib(InProtected, LuaRuntime* rt, bool register_eval, bool register_builtins);

extern const luaL_Reg py_lib[];
extern const luaL_Reg py_object_lib[];

// Python-side helpers of the conversions.
int push_encoded_unicode_string(LuaRuntime* rt, lua_State* L, PyObject* s);



// The functions of the python module and of wrapped objects' metatable.
int py_object_call(lua_State* L);
int py_object_getindex(lua_State* L);
int py_object_setindex(lua_State* L);
int py_object_str(lua_State* L);
int py_object_gc(lua_State* L);
int py_as_attrgetter(lua_State* L);
int py_as_itemgetter(lua_State* L);
int py_as_function(lua_State* L);
int py_iter(lua_State* L);
int py_iterex(lua_State* L);
int py_enumerate(lua_State* L);
int py_set_overflow_handler(lua_State* L);
int py_args(lua_State* L);
extern PyTypeObject PyArguments_Type;

// ---------------------------------------------------------------- Lua entry points

// The argument checks of the entry points below (unpack_*_or_jump) may
// raise their Lua error (luaL_argerror): nothing with a destructor exists yet.
inline py_object* first_argument(InProtected in, lua_State* L) { return unpack_python_argument_or_jump(in, L, 1); }

// Whether the work counts towards Python's recursion limit: every path
// that lets Lua code call back into Python does.
enum class Depth { Free, Counted };

// The work of an entry point, with the interpreter lock held.  It owns
// whatever it needs and returns its result count, or -1 with a Python
// exception set, which is stored for the operation (the error value, with
// the fixed message `Msg` when the exception cannot be pushed, goes on top).
using EntryWork = int (*)(lua_State* L, LuaRuntime* rt, py_object* p);

template <EntryWork Work, Anchor Msg, Depth D>
int entry_work_with_gil(lua_State* L, py_object* p) {
    GilGuard gil;
    LuaRuntime* rt = p->runtime;
    RecursionGuard depth(" while calling Python from Lua", 0, D == Depth::Counted);
    int r = depth.ok() ? Work(L, rt, p) : -1;
    if (r < 0) store_raised_exception(rt, L, Msg);
    return r;
}

// Every lua_CFunction that runs Python code for a wrapped object: the
// argument check, then the work with the interpreter lock held, then
// lua_error last, once every destructor of the work has run.
// The work sees the stack as Lua passed it: what the check leaves there (the
// userdata of a python.as_function closure, which the closure itself holds)
// goes.
template <py_object* (*Check)(InProtected, lua_State*), EntryWork Work, Anchor Msg, Depth D = Depth::Free>
int lua_entry(lua_State* L) {
    InProtected in = InProtected::entered(L);
    int top = lua_gettop(L);
    py_object* p = Check(in, L);
    lua_settop(L, top);
    int r = entry_work_with_gil<Work, Msg, D>(L, p);
    return r >= 0 ? r : lua_error(L);
}

}  // namespace ketro
