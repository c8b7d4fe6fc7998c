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
// After a failed call, with the error value on top: re-raise a stored Python
// exception when that value is one, else translate the Lua error.
// A finalized wrapped object as error value gives ReferenceError, except where
// `deleted_as_lua_error` asks for LuaError with an empty message.
int raise_call_error(LuaRuntime* rt, lua_State* L, int status, bool deleted_as_lua_error = false);
// Its first half: -1 when the error value stands for a Python exception (or
// the fixed marker), which is raised; else 0, with nothing changed.
int raise_python_error_value(LuaRuntime* rt, lua_State* L, int status, bool deleted_as_lua_error = false);
// For the iterators of the module, whose end is StopIteration: a
// StopIteration that Python code raised (a callback, through Lua) becomes
// RuntimeError "<what> raised StopIteration" with it as cause, as generators
// do, so that no loop ends silently.  Returns null for the caller to return.
PyObject* stop_iteration_as_error(const char* what);

}  // namespace ketro
