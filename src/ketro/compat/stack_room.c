/* Free stack slots of a Lua 5.1 or LuaJIT thread.
 *
 * lua_checkstack of these Luas grows the stack with an allocation that raises
 * a Lua error when it fails, outside any protected call.  Knowing the room
 * lets the module grow the stack inside a protected call only when it must,
 * and call lua_checkstack only when it cannot allocate. */
#ifdef KETRO_LUAJIT
#include "lj_obj.h"
long ketro_stack_room(lua_State *L) {
  return (long)(mref(L->maxstack, TValue) - L->top);
}
#else
#include "lstate.h"
long ketro_stack_room(lua_State *L) {
  return (long)(L->stack_last - L->top);
}
#endif
