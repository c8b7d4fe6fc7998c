# A full collection when the counting allocator asks for one, in a copy of
# Lua 5.1's lstate.h, lstate.c and lgc.c (see src/ketro/core/memory.cpp).
# Lua 5.2 and later collect in full when an allocation fails, and refuse it
# only if it still does not fit.  Lua 5.1 collects only once its threshold
# (twice what the last cycle kept) is reached, and that may lie past the
# limit: every allocation was refused while garbage filled the room, until
# a collection was asked for by hand.  It cannot collect inside the
# allocation, where the object being built is not yet anchored.  Instead
# the allocator sets a flag and lowers the threshold, and the next
# collector step (a point where Lua code may run `collectgarbage()`) runs a
# full collection in its place and reports it to a hook.  Not while a
# finalizer or a hook runs, nor while the state closes (the flag of
# patch-lua-close.cmake, which patches first): there the step is an
# ordinary one and the next comes soon.
#
# Without a hook nothing changes but the flag's test in each step.
#
# Usage: cmake -DSRC=<Lua 5.1 src folder> -P patch-lua-memory-limit.cmake
include("${CMAKE_CURRENT_LIST_DIR}/luajit-patch.cmake")

ketro_lua_version("${SRC}" version)
if(NOT version STREQUAL "501")
  message(FATAL_ERROR "${SRC}: not the sources of Lua 5.1")
endif()

ketro_patch("${SRC}/lstate.h" "ketro: memory limit"
"  int gcstepmul;  /* GC `granularity' */\n"
"  int gcstepmul;  /* GC `granularity' */
  /* ketro: memory limit; the hook gets the allocator's user data. */
  lu_byte ketro_collect;  /* full collection wanted at the next step */
  int (*ketro_collected) (void *ud);  /* told after that collection */\n")

ketro_patch("${SRC}/lstate.c" "g->ketro_collect = 0;"
"  g->gcstepmul = LUAI_GCMUL;\n"
"  g->gcstepmul = LUAI_GCMUL;
  g->ketro_collect = 0;
  g->ketro_collected = NULL;\n")

ketro_patch("${SRC}/lgc.c" "ketro: full collection asked for"
"void luaC_step (lua_State *L) {
  global_State *g = G(L);
  l_mem lim = (GCSTEPSIZE/100) * g->gcstepmul;"
"static void gc_step (lua_State *L);

/* ketro: full collection asked for by the allocator, in place of a step
** where Lua code could collect; elsewhere, a step as usual and the next
** check soon. */
void luaC_step (lua_State *L) {
  global_State *g = G(L);
  if (!g->ketro_collect) {
    gc_step(L);
    return;
  }
  if (L->allowhook && !g->gcclosing) {
    luaC_fullgc(L);
    g->ketro_collect = 0;
    if (g->ketro_collected)
      g->ketro_collected(g->ud);
    return;
  }
  gc_step(L);
  if (g->GCthreshold > g->totalbytes)
    g->GCthreshold = g->totalbytes;
}

static void gc_step (lua_State *L) {
  global_State *g = G(L);
  l_mem lim = (GCSTEPSIZE/100) * g->gcstepmul;")
