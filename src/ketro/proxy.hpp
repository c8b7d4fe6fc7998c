// Lua values seen from Python: proxies, conversion, tables and iteration.
#pragma once

#include "runtime.hpp"

namespace ketro {

// ---------------------------------------------------------------- proxies

struct LuaObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    LuaRuntime* _runtime;
    int _ref;
};

struct LuaThread {
    LuaObject base;
    lua_State* _co_state;
    PyObject* _arguments;
};

inline bool is_lua_object(PyObject* o) { return PyObject_TypeCheck(o, &LuaObject_Type); }

// A proxy of `type` for the value at n, with its own registry reference.
PyObject* make_proxy(PyTypeObject* type, LuaRuntime* rt, lua_State* L, int n);
int push_lua_object(LuaObject* obj, lua_State* L);  // 1, or -1 (Python error)
PyObject* new_lua_table(LuaRuntime* rt, lua_State* L, int n);
PyObject* new_lua_thread(LuaRuntime* rt, lua_State* L, int n);
PyObject* lua_object_repr(lua_State* L, PyObject* encoding);
int get_object_length(LuaRuntime* rt, lua_State* L, size_t* out);

// ---------------------------------------------------------------- Lua -> Python

// Converts the value at n; the stack is unchanged.  Never raises a Lua error.
PyObject* py_from_lua(LuaRuntime* rt, lua_State* L, int n);
PyObject* unpack_lua_table(LuaRuntime* rt, lua_State* L);
int safe_next(LuaRuntime* rt, lua_State* L, int t);  // key on top: 1 key+value pushed, 0 end, -1 error
// Lua's text for the number at idx (the value is left as it is).
PyObject* lua_number_text(LuaRuntime* rt, lua_State* L, int idx);
bool is_dunder(PyObject* name);  // str or bytes that begins and ends with two underscores

// The slots every proxy class shares (proxy.cpp); each class then readies
// itself in its own file, after _LuaObject.
void proxy_base_slots(PyTypeObject* t, PyTypeObject* base, bool subclassable, const char* doc);
int lua_table_type_ready();     // table.cpp
int lua_function_type_ready();  // coroutine.cpp: _LuaFunction, _LuaCoroutineFunction
int lua_thread_type_ready();    // coroutine.cpp

}  // namespace ketro
