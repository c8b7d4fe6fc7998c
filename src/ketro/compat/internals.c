/* The few things the module needs from inside the Lua it is built with.
 *
 * Stack room (Lua 5.1 and LuaJIT): lua_checkstack of these Luas grows the
 * stack with an allocation that raises a Lua error when it fails, outside
 * any protected call.  Knowing the room lets the module grow the stack
 * inside a protected call only when it must.
 *
 * Hook pause (every Lua): while the module's own protected call enters and
 * leaves its C function, no debug hook may run.  A call or return hook could
 * otherwise take hold of that function, or rewrite its arguments or results
 * with debug.setlocal before the module reads them.  Lua code that the
 * function itself runs (metamethods, finalisers) sees every hook as usual.
 * Lua has a flag of its own for "no hooks now" (set while a hook runs);
 * pausing sets it, resuming puts back what was there.
 *
 * Room on a suspended coroutine (every Lua): values sent into a coroutine
 * are moved onto its stack, which may have to grow first.  A yielded thread
 * accepts no call, so the growth must neither raise on it nor change its
 * status.
 *
 * Collector state (LuaJIT): the counting allocator lets the collector's own
 * allocations through (see memory.cpp).
 *
 * Call slots (every Lua): the stack slot, counted from the stack's start, of
 * the function of a call about to be made, and of the running C function.
 * The module's protected-call function runs its body only in the very slot
 * its own call put it in (see protect.cpp). */
#ifdef KETRO_LUAJIT
#include "lj_obj.h"

long ketro_stack_room(lua_State *L) {
  return (long)(mref(L->maxstack, TValue) - L->top);
}

int ketro_hooks_pause(lua_State *L) {
  global_State *g = G(L);
  int old = g->hookmask & HOOK_ACTIVE;
  g->hookmask |= HOOK_ACTIVE;
  return old;
}

void ketro_hooks_resume(lua_State *L, int old) {
  global_State *g = G(L);
  g->hookmask = (uint8_t)((g->hookmask & ~HOOK_ACTIVE) | old);
}

void *ketro_jit_global(lua_State *L) {
  return G(L);
}

long ketro_call_slot(lua_State *L, int nargs) {
  return (long)((L->top - nargs - 1) - tvref(L->stack));
}

long ketro_running_slot(lua_State *L) {
  /* lua_pcall puts the function below the base, leaving a slot for the
   * frame link on two-slot frames. */
  return (long)((L->base - 1 - LJ_FR2) - tvref(L->stack));
}

int ketro_jit_collecting(const void *g) {
  return ((const global_State *)g)->vmstate == ~LJ_VMST_GC;
}

/* lua_checkstack grows the stack in a protected call of its own, but a
 * failure there marks the thread as not suspended. */
int ketro_room_on_suspended(lua_State *co, int n) {
  uint8_t status = co->status;
  /* lua_xmove grows the stack unless more than n slots are free. */
  int ok = lua_checkstack(co, n + 1);
  co->status = status;
  return ok;
}
#else
#include "lstate.h"
#include "ldo.h"

#if LUA_VERSION_NUM < 502
long ketro_stack_room(lua_State *L) {
  return (long)(L->stack_last - L->top);
}

static void grow_suspended(lua_State *co, void *ud) {
  luaD_checkstack(co, *(int *)ud);
}

/* lua_checkstack of Lua 5.1 raises when the stack cannot grow; run the
 * growth under the thread's own error handler instead. */
int ketro_room_on_suspended(lua_State *co, int n) {
  if (n > LUAI_MAXCSTACK || (co->top - co->base) + n > LUAI_MAXCSTACK) return 0;
  if (luaD_rawrunprotected(co, grow_suspended, &n) != 0) return 0;
  if (co->ci->top < co->top + n) co->ci->top = co->top + n;
  return 1;
}
#else
/* lua_checkstack of these Luas never raises. */
int ketro_room_on_suspended(lua_State *co, int n) {
  return lua_checkstack(co, n);
}
#endif

#if LUA_VERSION_NUM >= 504
#define KT_TOP(L) ((L)->top.p)
#define KT_STACK(L) ((L)->stack.p)
#define KT_FUNC(ci) ((ci)->func.p)
#else
#define KT_TOP(L) ((L)->top)
#define KT_STACK(L) ((L)->stack)
#define KT_FUNC(ci) ((ci)->func)
#endif

long ketro_call_slot(lua_State *L, int nargs) {
  return (long)((KT_TOP(L) - nargs - 1) - KT_STACK(L));
}

long ketro_running_slot(lua_State *L) {
  return (long)(KT_FUNC(L->ci) - KT_STACK(L));
}

int ketro_hooks_pause(lua_State *L) {
  int old = L->allowhook;
  L->allowhook = 0;
  return old;
}

void ketro_hooks_resume(lua_State *L, int old) {
  L->allowhook = (lu_byte)old;
}
#endif
