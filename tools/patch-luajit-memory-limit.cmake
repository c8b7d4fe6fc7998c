# Two things a memory limit needs from LuaJIT 2.1's collector and trace
# exits (see src/ketro/core/memory.cpp).  In copies of its lj_obj.h,
# lj_gc.c and lj_trace.c:
#
# - A full collection when the allocator asks for one.  LuaJIT collects
#   only when its own threshold (twice what it kept after the last cycle)
#   is reached, and that may lie past the limit: the limit then refuses
#   allocation after allocation while garbage fills it, and nothing starts
#   the collector.  Lua 5.2 and later collect in full before they refuse;
#   LuaJIT cannot do that inside an allocation, where the object being
#   built is not yet anchored (a new table while its parts are allocated)
#   and the sweep would free it.  Instead the allocator sets a flag and
#   lowers the threshold, and the next collector step made where the
#   collector may run (LuaJIT's own checks; not on a trace, which exits for
#   the collector's atomic phase, nor inside a finalizer or while the state
#   closes) runs a full collection in its place and reports it to a hook.
#   When the hook answers that compiled code crowds the limit, and the
#   compiler is idle and no VM event handler runs (where a jit.flush() of
#   Lua code could run), every trace is flushed and the collection run
#   again: traces hold their machine code, their IR and snapshots, and the
#   prototypes they start in, which LuaJIT frees only when they are
#   flushed, so that functions that Lua code still holds, each compiled,
#   filled the limit with nothing left for the collector to free.
# - Compiled code stopped once memory is past the limit by more than the
#   states that are never refused may take.  A trace exit can allocate the
#   values that the trace sank (a new table), and Lua code can take exits as
#   often as it likes without allocating where a refusal is possible.  At
#   the end of an exit, where the interpreter takes over and a jit.flush()
#   could run, a hook is asked; when it says so, every trace is flushed.
#   The code then runs in the interpreter, whose next allocation is refused,
#   and no new trace can be finished while memory is past the limit (its
#   allocation aborts it).  Where no flush may run (the compiler is busy, or
#   the exit is inside a finalizer or a VM event handler, which a trace's
#   exit or the compiler may have called and whose code can loop through
#   exits as long as it likes), the exit raises the memory error instead.
#   The check comes before the collector's step of an exit: inside a
#   finalizer the collector is always in that phase.
#
# Without hooks nothing changes but the flag's test in each collector step.
#
# Also, in lj_err.c: an allocation refused while the message handler of a
# protected call runs raised "error in error handling" (LUA_ERRERR), where
# Lua 5.1 to 5.5 raise the memory error.  It is now the memory error, which
# calls no handler, as anywhere else; a handler that fails otherwise still
# gives "error in error handling".
#
# Usage: cmake -DSRC=<LuaJIT 2.1 src folder> -P patch-luajit-memory-limit.cmake
include("${CMAKE_CURRENT_LIST_DIR}/luajit-patch.cmake")

ketro_patch("${SRC}/lj_obj.h" "ketro: memory limit"
"#if LJ_64
  MRef lightudseg;	/* Upper bits of lightuserdata segments. */
#endif
} GCState;"
"#if LJ_64
  MRef lightudseg;	/* Upper bits of lightuserdata segments. */
#endif
  /* ketro: memory limit; the hooks get the allocator's user data. */
  uint8_t ketro_collect;	/* Full collection (1), flush (2) wanted. */
  int (*ketro_collected)(void *allocd);  /* Told after that collection. */
  int (*ketro_overdrawn)(void *allocd);  /* Whether traces must stop. */
} GCState;")

ketro_patch("${SRC}/lj_gc.c" "ketro: full collection asked for"
"int LJ_FASTCALL lj_gc_step(lua_State *L)
{
  global_State *g = G(L);
  GCSize lim;"
"/* ketro: full collection asked for by the allocator, in place of a step
** where the collector may finish a cycle; elsewhere, a step as usual and
** the next check soon.  Then the traces flushed when that is pending. */
#define KETRO_COLLECT	1
#define KETRO_FLUSH	2
static int gc_step(lua_State *L);

int LJ_FASTCALL lj_gc_step(lua_State *L)
{
  global_State *g = G(L);
  int r;
  if (LJ_LIKELY(!g->gc.ketro_collect))
    return gc_step(L);
  if (!tvref(g->jit_base) && !(g->hookmask & HOOK_GC) && !g->gc.closing) {
    int flush = g->gc.ketro_collect & KETRO_FLUSH;
    if (g->gc.ketro_collect & KETRO_COLLECT) {
      lj_gc_fullgc(L);
      g->gc.debt = 0;
      if (g->gc.ketro_collected && g->gc.ketro_collected(g->allocd))
	flush = KETRO_FLUSH;
    }
    g->gc.ketro_collect = 0;  /* What its finalizers asked for is done. */
#if LJ_HASJIT
    /* Compiled code crowds the limit: flushed where a jit.flush() could
    ** run, and what only its traces kept collected too; else at the next
    ** step that can. */
    if (flush) {
      if (G2J(g)->state == LJ_TRACE_IDLE && !(g->hookmask & HOOK_VMEVENT)) {
	if (!lj_trace_flushall(L)) {
	  lj_gc_fullgc(L);
	  g->gc.debt = 0;
	  g->gc.ketro_collect = 0;
	  g->gc.ketro_collected(g->allocd);
	}
      } else {
	g->gc.ketro_collect |= KETRO_FLUSH;
	if (g->gc.threshold > g->gc.total)
	  g->gc.threshold = g->gc.total;
      }
    }
#endif
    return 1;
  }
  r = gc_step(L);
  if (g->gc.threshold > g->gc.total)
    g->gc.threshold = g->gc.total;
  return r;
}

static int gc_step(lua_State *L)
{
  global_State *g = G(L);
  GCSize lim;")

ketro_patch("${SRC}/lj_trace.c" "ketro: traces stopped past the limit"
"  } else if (G(L)->gc.state == GCSatomic || G(L)->gc.state == GCSfinalize) {
    if (!(G(L)->hookmask & HOOK_GC))"
"  } else if (G(L)->gc.ketro_overdrawn &&
	     G(L)->gc.ketro_overdrawn(G(L)->allocd)) {
    /* ketro: traces stopped past the limit; no side trace either.  Where
    ** no flush may run (the compiler busy, a finalizer or a VM event
    ** handler, maybe under another trace's exit), the code that took the
    ** exit stops with the memory error instead: its message is made when
    ** the state opens, and the VM throws it as the interpreter takes over,
    ** as an error of the snapshot's restore. */
    if (J->state == LJ_TRACE_IDLE &&
	!(G(L)->hookmask & (HOOK_GC|HOOK_VMEVENT))) {
      lj_trace_flushall(L);
    } else {
      setstrV(L, L->top++, lj_err_str(L, LJ_ERR_ERRMEM));
      return -LUA_ERRMEM;
    }
  } else if (G(L)->gc.state == GCSatomic || G(L)->gc.state == GCSfinalize) {
    if (!(G(L)->hookmask & HOOK_GC))")

ketro_patch("${SRC}/lj_err.c" "ketro: memory error in the handler"
"  if (L->status == LUA_ERRERR)
    lj_err_err(L);
  if (L->status == LUA_ERRERR+1)  /* Don't touch the stack during lua_open. */"
"  /* ketro: memory error in the handler too, not LUA_ERRERR. */
  if (L->status == LUA_ERRERR+1)  /* Don't touch the stack during lua_open. */")
