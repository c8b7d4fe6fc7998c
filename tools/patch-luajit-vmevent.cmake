# A VM event handler (jit.attach) runs in the middle of LuaJIT's own work:
# the trace compiler sends "trace" and "record" events with the trace it
# builds half done, the exit handler sends "texit" before it looks at the
# exited trace again, and the parser sends "bc" with the prototype it just
# made.  Four things a handler did pulled that work's state from under it,
# and crashed (the fourth, a trace exit of the handler's own code while the
# compiler records, is told at its patch below):
#
# - Flushing all traces freed the traces and the machine code that this
#   work goes on with: a side trace started after a flush in its "start"
#   event read the parent trace that the flush dropped, and an exit handler
#   went on with a flushed trace.  LuaJIT already refuses the flush in a
#   __gc metamethod, for the same reason; it is now refused in a VM event
#   handler too: jit.flush() and debug.setmetatable of a type's shared
#   metatable (which flushes) raise "bad action while in VM event handler",
#   and the flushes of the profiler (2.1) are skipped, as in a __gc
#   metamethod.  Flushing one trace or one function's traces only unpatches
#   bytecode, which the compiler and the exit handler survive; it is left
#   alone.
# - Compiled code that the handler runs (or a coroutine it resumes) takes
#   trace exits of its own, and each exit sets the compiler's current state,
#   parent trace and exit number: the exit handler then counted and started
#   a side trace for another trace's exit, at the wrong place.  LuaJIT saves
#   and restores the parent and exit around a "record" event only; they are
#   now kept, with the state, around every handler.
# - The prototype that the parser hands to a "bc" handler is held by nothing
#   but the handler's argument until the parser stores it in its parent (or
#   makes the chunk's closure of it).  A handler without that parameter
#   reuses the slot for its own locals, and any collector step it drives
#   (allocating, running code, resuming a coroutine) freed the prototype: the
#   closures made of it ran freed bytecode, and the trace compiler read it.
#   The parser now keeps it on the stack below the handler.  No other event
#   hands over an object that its sender uses afterwards and that nothing
#   else holds: the functions of "trace" and "record" and the error of
#   "errfin" are on the stack below the handler; the rest are numbers and
#   the event's name.
#
# This script patches copies of LuaJIT 2.0's or 2.1's lj_errmsg.h,
# lj_trace.c, lj_dispatch.c, lj_api.c, lj_vmevent.c and lj_parse.c.
#
# Usage: cmake -DSRC=<LuaJIT src folder> -DLUAJIT=luajit20|luajit21
#        -P patch-luajit-vmevent.cmake
include("${CMAKE_CURRENT_LIST_DIR}/luajit-patch.cmake")

ketro_patch("${SRC}/lj_errmsg.h" "NOVMEV"
"ERRDEF(NOGCMM,	\"bad action while in __gc metamethod\")\n"
"ERRDEF(NOGCMM,	\"bad action while in __gc metamethod\")
ERRDEF(NOVMEV,	\"bad action while in VM event handler\")  /* ketro */\n")

ketro_patch("${SRC}/lj_trace.c" "ketro: nor in a VM event handler"
"  jit_State *J = L2J(L);
  ptrdiff_t i;
  if ((J2G(J)->hookmask & HOOK_GC))
    return 1;"
"  jit_State *J = L2J(L);
  ptrdiff_t i;
  /* ketro: nor in a VM event handler. */
  if ((J2G(J)->hookmask & (HOOK_GC|HOOK_VMEVENT)))
    return 1;")

ketro_patch("${SRC}/lj_dispatch.c" "ketro: no flush in a VM event handler"
"  if ((g->hookmask & HOOK_GC))
    lj_err_caller(L, LJ_ERR_NOGCMM);
  switch (mm) {"
"  if ((g->hookmask & HOOK_GC))
    lj_err_caller(L, LJ_ERR_NOGCMM);
  /* ketro: no flush in a VM event handler; see lj_trace_flushall. */
  if ((g->hookmask & HOOK_VMEVENT) && mm == LUAJIT_MODE_ENGINE &&
      (mode & LUAJIT_MODE_FLUSH))
    lj_err_caller(L, LJ_ERR_NOVMEV);
  switch (mm) {")

ketro_patch("${SRC}/lj_api.c" "ketro: refused in a handler"
"    if (lj_trace_flushall(L))
      lj_err_caller(L, LJ_ERR_NOGCMM);"
"    if (lj_trace_flushall(L))  /* ketro: refused in a handler too. */
      lj_err_caller(L, (G(L)->hookmask & HOOK_GC) ? LJ_ERR_NOGCMM :
			LJ_ERR_NOVMEV);")

ketro_patch("${SRC}/lj_vmevent.c" "ketro: kept around the handler"
"  int status;
  g->vmevmask = 0;  /* Disable all events. */
"
"  int status;
#if LJ_HASJIT
  /* ketro: kept around the handler, whose trace exits overwrite them. */
  jit_State *J = G2J(g);
  lua_State *jitL = J->L;
  TraceNo parent = J->parent;
  ExitNo exitno = J->exitno;
#endif
  g->vmevmask = 0;  /* Disable all events. */
")

ketro_patch("${SRC}/lj_vmevent.c" "ketro: put back"
"  hook_restore(g, oldh);
  if (g->vmevmask != VMEVENT_NOCACHE)"
"#if LJ_HASJIT
  J->L = jitL;  /* ketro: put back. */
  J->parent = parent;
  J->exitno = exitno;
#endif
  hook_restore(g, oldh);
  if (g->vmevmask != VMEVENT_NOCACHE)")

ketro_patch("${SRC}/lj_parse.c" "ketro: anchored below the handler"
"  lj_vmevent_send(L, BC,
    setprotoV(L, L->top++, pt);
  );
"
"  /* ketro: anchored below the handler, whose frame may reuse its
  ** argument's slot: nothing else holds the new prototype yet, and the
  ** collector steps that the handler drives freed it.
  */
  setprotoV(L, L->top, pt);
  incr_top(L);
  lj_vmevent_send(L, BC,
    setprotoV(L, L->top++, pt);
  );
  L->top--;  /* ketro: drop the anchor. */
")

# A trace exit to a loop or return whose bytecode a root trace replaced
# runs the original instruction once.  While the compiler records, LuaJIT
# swaps the original back in for that one dispatch and has the recorder skip
# it; an exit of a handler's own compiled code (in a "record" event, or
# the "start" of a trace) did so too, though nothing records the handler:
# the recorder skipped an instruction of the trace it builds, ran compiled
# code in the middle of it, and lost its own pending swap.  A handler's exit
# now runs the original instruction as it does when nothing records.
if(LUAJIT STREQUAL "luajit20")
  ketro_patch("${SRC}/lj_trace.c" "ketro: a handler's exit"
"    if (bc_isret(bc_op(*retpc))) {
      if (J->state == LJ_TRACE_RECORD) {"
"    if (bc_isret(bc_op(*retpc))) {
      /* ketro: a handler's exit is not recorded. */
      if (J->state == LJ_TRACE_RECORD &&
	  !(G(L)->hookmask & HOOK_VMEVENT)) {")
else()
  ketro_patch("${SRC}/lj_trace.c" "ketro: a handler's exit"
"      if (J->state != LJ_TRACE_RECORD) return -17;"
"      /* ketro: a handler's exit is not recorded. */
      if (J->state != LJ_TRACE_RECORD || (G(L)->hookmask & HOOK_VMEVENT))
	return -17;")
endif()
