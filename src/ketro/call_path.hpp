// Calling Lua from Python: arguments, the message handler, the call, results.
#pragma once

#include "runtime.hpp"

namespace ketro {

// ---------------------------------------------------------------- call path

int check_lua_stack(lua_State* L, int extra);
// Pushes None (as nil), a bool, an exact float or an exact int in the 64-bit
// range: values that need no allocation.  false: nothing pushed.
bool push_plain(lua_State* L, PyObject* o, bool wrap_none);
int push_lua_arguments(LuaRuntime* rt, lua_State* L, PyObject* args, bool first_may_be_nil = true);
int push_lua_arguments_array(LuaRuntime* rt, lua_State* L, PyObject* const* args, Py_ssize_t n,
                             bool first_may_be_nil = true);
// Calls: the caller pushes the message handler first (a slot that
// holds debug.traceback or nil), then the function and its arguments, so
// nothing has to be moved around the call.
// Flags: HANDLER_RAW when the handler was found by raw lookups (no Lua code
// ran), HANDLER_FUNCTION when it is a function; or -1 with a Python
// exception.  Makes room for `room` more values besides.
enum : int { HANDLER_RAW = 1, HANDLER_FUNCTION = 2 };
int push_call_handler(LuaRuntime* rt, lua_State* L, int room = 0);
// flags: what push_call_handler returned, or -1 for not known.
PyObject* execute_prepared_call(LuaRuntime* rt, lua_State* L, int nargs, int handler, int flags = -1);
// After the call: queued references, then the results or the error.
PyObject* finish_prepared_call(LuaRuntime* rt, lua_State* L, int status, int handler);
// room_made: the caller made room for the function and up to 8 arguments.
PyObject* call_prepared_array(LuaRuntime* rt, lua_State* L, int handler, PyObject* const* args, Py_ssize_t n,
                              bool room_made = false, int flags = -1);
constexpr int CALL_ROOM_ARGS = 8;
PyObject* unpack_lua_results(LuaRuntime* rt, lua_State* L, int n);

}  // namespace ketro
