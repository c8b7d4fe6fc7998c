// Lua errors as Python exceptions, and Python exceptions carried through Lua.
#pragma once

#include "runtime.hpp"

namespace ketro {

// ---------------------------------------------------------------- errors

int raise_lua_error(LuaRuntime* rt, lua_State* L, int status);
PyObject* build_lua_error_message(LuaRuntime* rt, lua_State* L);
PyObject* reorder_lua_stack_trace(PyObject* msg);
int store_raised_exception(LuaRuntime* rt, lua_State* L, Anchor lua_error_msg);
// The error value that stands for a stored exception that could not be pushed.
void push_fixed_marker(lua_State* L, Anchor lua_error_msg);
int reraise_on_exception(LuaRuntime* rt);
// After a failed call: the error value is at `idx`; re-raise a stored Python
// exception when that value is one, else translate the Lua error.
// A finalized wrapped object as error value gives ReferenceError, except where
// `deleted_as_lua_error` asks for LuaError with an empty message.
int raise_call_error(LuaRuntime* rt, lua_State* L, int status, bool deleted_as_lua_error = false);

}  // namespace ketro
