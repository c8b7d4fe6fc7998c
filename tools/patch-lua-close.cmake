# lua_close of Lua 5.1, 5.2 and 5.3 runs the pending finalizers, which may
# run any Lua code.  Three things there need not end, or overrun memory:
# - 5.2 and 5.3 leave the error value of every failing finalizer on the
#   stack and push the next finalizer without checking for room, so enough
#   failures write past the stack's end;
# - an object made finalizable while the state closes is queued too (5.2 and
#   5.3 register it, 5.1 separates it when a collection runs), so finalizers
#   that make such objects keep lua_close busy for good;
# - a collection that a finalizer asks for walks the whole heap and runs the
#   next pending finalizers nested inside the one that asked: closing turns
#   quadratic, and at the depth limit a finalizer fails before it starts.
#   A finalizer that restarts the collector gets the same nesting from the
#   steps its allocations then make.
# Lua 5.4 pops the error value, registers no finalizer while the state
# closes and runs no collection a finalizer asks for.  This script does the
# same, in a copy of the 5.1, 5.2 or 5.3 sources: a flag in the global state
# marks the closing, from the moment the finalizers are separated; while it
# is set no new finalizer is queued, and lua_gc neither collects nor
# restarts the collector (the emergency collection of an allocation that
# fails still runs, as in 5.4).
#
# Usage: cmake -DSRC=<src folder> -P patch-lua-close.cmake
include("${CMAKE_CURRENT_LIST_DIR}/luajit-patch.cmake")

file(READ "${SRC}/lua.h" lua_h)
if(NOT lua_h MATCHES "#define LUA_VERSION_NUM[ \t]+(50[123])")
  message(FATAL_ERROR "${SRC}: not the sources of Lua 5.1, 5.2 or 5.3")
endif()
set(version "${CMAKE_MATCH_1}")

# The flag.
ketro_patch("${SRC}/lstate.h" "gcclosing;"
  "  lu_byte gcstate;  /* state of garbage collector */\n"
  "  lu_byte gcstate;  /* state of garbage collector */
  lu_byte gcclosing;  /* ketro: lua_close is running the finalizers */\n")
ketro_patch("${SRC}/lstate.c" "g->gcclosing = 0;"
  "  g->gcstate = GCSpause;\n"
  "  g->gcstate = GCSpause;
  g->gcclosing = 0;\n")

# No collection on request while closing.
set(gc_options "what == LUA_GCCOLLECT || what == LUA_GCSTEP ||\n      what == LUA_GCRESTART")
if(version STREQUAL "502")
  string(APPEND gc_options " ||\n      what == LUA_GCGEN || what == LUA_GCINC")
endif()
ketro_patch("${SRC}/lapi.c" "ketro: no collection while closing"
  "  lua_lock(L);
  g = G(L);
  switch (what) {\n"
  "  lua_lock(L);
  g = G(L);
  if (g->gcclosing && (${gc_options})) {
    lua_unlock(L);  /* ketro: no collection while closing */
    return 0;
  }
  switch (what) {\n")

if(version STREQUAL "501")
  # 5.1 finds the objects to finalize when a collection separates them.
  ketro_patch("${SRC}/lstate.c" "ketro: no more udata to finalize"
    "  luaC_separateudata(L, 1);  /* separate udata that have GC metamethods */\n"
    "  luaC_separateudata(L, 1);  /* separate udata that have GC metamethods */
  G(L)->gcclosing = 1;  /* ketro: no more udata to finalize */\n")
  ketro_patch("${SRC}/lgc.c" "ketro: all were separated by lua_close"
    "  GCObject **p = &g->mainthread->next;
  GCObject *curr;\n"
    "  GCObject **p = &g->mainthread->next;
  GCObject *curr;
  if (g->gcclosing) return 0;  /* ketro: all were separated by lua_close */\n")
  return()
endif()

# 5.2 and 5.3 register an object when its metatable gets a __gc.
if(version STREQUAL "502")
  set(separate "  separatetobefnz(L, 1);  /* separate all objects with finalizers */\n")
  set(no_finalizer "      gfasttm(g, mt, TM_GC) == NULL)                /* or has no finalizer? */\n")
else()
  set(separate "  separatetobefnz(g, 1);  /* separate all objects with finalizers */\n")
  set(no_finalizer "      gfasttm(g, mt, TM_GC) == NULL)   /* or has no finalizer? */\n")
endif()
ketro_patch("${SRC}/lgc.c" "ketro: no extra finalizers after here" "${separate}"
  "  g->gcclosing = 1;  /* ketro: no extra finalizers after here */\n${separate}")
ketro_patch("${SRC}/lgc.c" "ketro: or the state is closing?" "${no_finalizer}"
  "      gfasttm(g, mt, TM_GC) == NULL ||  /* or has no finalizer... */
      g->gcclosing)  /* ketro: or the state is closing? */\n")
ketro_patch("${SRC}/lgc.c" "ketro: pops the error object nobody takes"
  "    if (status != LUA_OK && propagateerrors) {  /* error while running __gc? */\n"
  "    if (status != LUA_OK && !propagateerrors)
      L->top--;  /* ketro: pops the error object nobody takes */
    if (status != LUA_OK && propagateerrors) {  /* error while running __gc? */\n")
