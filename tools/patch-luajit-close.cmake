# lua_close of LuaJIT runs the pending finalizers, which may run any Lua
# code.  A userdata made finalizable while the state closes is finalized
# too: a collection that a finalizer asks for separates it, and lua_close
# itself separates again after each pass, up to ten passes of a number of
# finalizers that each pass may multiply.  A collection that a finalizer
# asks for (or the steps of a collector it restarted) also walks the heap
# and runs the next pending finalizers from inside the one that asked,
# nesting as deep as there are finalizers: closing turns quadratic, deep
# nesting overflows the stack, and on 2.1 the steps of a restarted collector
# use memory they freed.  Lua 5.4 registers no finalizer while the
# state closes and runs no collection a finalizer asks for.  This script
# does the same, in a copy of LuaJIT 2.0's or 2.1's sources: a spare byte of
# the collector's state marks the closing once lua_close has separated the
# userdata to finalize; while it is set no userdata is separated any more,
# and lua_gc neither collects nor restarts the collector.  (Cdata finalizers
# are already closed to new entries by then.)
#
# os.exit(code, true) closes the state before it exits.  Called by a
# finalizer that lua_close runs, it began another lua_close inside the
# first, which ran the next finalizer, and so on until the C stack ran out
# (the Luas from 5.2 stop such nesting at their C-call limit).  While the
# state closes, os.exit now exits without closing it again.
#
# Usage: cmake -DSRC=<LuaJIT src folder> -P patch-luajit-close.cmake
include("${CMAKE_CURRENT_LIST_DIR}/luajit-patch.cmake")

# A spare byte of the collector's state: 2.0 has it after nocdatafin, 2.1
# (which dropped that field) after the state.
file(READ "${SRC}/lj_obj.h" obj_h)
if(obj_h MATCHES "uint8_t nocdatafin;[^\n]*\n  uint8_t (unused2|closing);")
  set(before "  uint8_t nocdatafin;\t/* No cdata finalizer called. */\n")
  set(spare "unused2")
else()
  set(before "  uint8_t state;\t/* GC state. */\n")
  set(spare "unused0")
endif()

# The flag, in a byte that the zeroed global state leaves 0.
ketro_patch("${SRC}/lj_obj.h" "uint8_t closing;" "${before}  uint8_t ${spare};\n"
  "${before}  uint8_t closing;\t/* ketro: lua_close is running the finalizers. */\n")
ketro_patch("${SRC}/lj_state.c" "ketro: no more udata to finalize."
  "  lj_gc_separateudata(g, 1);  /* Separate udata which have GC metamethods. */\n"
  "  lj_gc_separateudata(g, 1);  /* Separate udata which have GC metamethods. */
  g->gc.closing = 1;  /* ketro: no more udata to finalize. */\n")
ketro_patch("${SRC}/lj_gc.c" "ketro: all were separated by lua_close."
  "  size_t m = 0;
  GCRef *p = &mainthread(g)->nextgc;
  GCobj *o;\n"
  "  size_t m = 0;
  GCRef *p = &mainthread(g)->nextgc;
  GCobj *o;
  if (g->gc.closing) return 0;  /* ketro: all were separated by lua_close. */\n")
ketro_patch("${SRC}/lj_api.c" "ketro: no collection while closing."
  "  global_State *g = G(L);
  int res = 0;
  switch (what) {
  case LUA_GCSTOP:\n"
  "  global_State *g = G(L);
  int res = 0;
  if (g->gc.closing && (what == LUA_GCCOLLECT || what == LUA_GCSTEP ||
			 what == LUA_GCRESTART))
    return 0;  /* ketro: no collection while closing. */
  switch (what) {
  case LUA_GCSTOP:\n")
ketro_patch("${SRC}/lib_os.c" "ketro: closing already."
  "  if (L->base+1 < L->top && tvistruecond(L->base+1))
    lua_close(L);\n"
  "  if (L->base+1 < L->top && tvistruecond(L->base+1) &&
      !G(L)->gc.closing)  /* ketro: closing already. */
    lua_close(L);\n")
