# The counting allocator refuses an allocation only where LuaJIT can raise
# the error: in the interpreter, in C functions and in compiled code, told
# apart by the VM state (see src/ketro/core/memory.cpp).  LuaJIT 2.1 keeps
# that state for its profiler, and leaves it wrong in three places that
# matter here.  In copies of its lj_trace.c, lj_vmevent.c and lj_gc.c:
#
# - The trace compiler starts a trace (growing the trace array, setting up
#   the IR) and aborts one (the "abort" event's string) in whatever state
#   its caller had, often the interpreter's, or the C function's that an
#   error unwinding into it leaves.  Neither survives a refusal: a trace
#   without a start address is penalised and later blacklisted through a
#   null pointer, and a refused abort is retried forever.  All of its work
#   now runs as the recorder; the interpreter that runs between recorded
#   instructions gets back the state it had.
# - An abort that the allocator asks for while the assembler runs (memory
#   past the limit) was lost when the trace was then saved; the finished
#   trace is now dropped instead, as for any error of the assembler.
# - Lua code run for a VM event handler or a finaliser returns with the
#   state of a C function, which stayed on while the compiler or collector
#   went on.  The caller's state is put back.
#
# Usage: cmake -DSRC=<LuaJIT 2.1 src folder> -P patch-luajit-vmstate.cmake
include("${CMAKE_CURRENT_LIST_DIR}/luajit-patch.cmake")

ketro_patch("${SRC}/lj_trace.c" "ketro: compiler state"
"void lj_trace_ins(jit_State *J, const BCIns *pc)
{
  /* Note: J->L must already be set. pc is the true bytecode PC here. */
  J->pc = pc;
  J->fn = curr_func(J->L);
  J->pt = isluafunc(J->fn) ? funcproto(J->fn) : NULL;
  while (lj_vm_cpcall(J->L, NULL, (void *)J, trace_state) != 0)
    J->state = LJ_TRACE_ERR;
}"
"void lj_trace_ins(jit_State *J, const BCIns *pc)
{
  /* ketro: compiler state for all of the compiler's work, start and abort
  ** included; the caller's state afterwards. */
  global_State *g = J2G(J);
  int32_t ostate = g->vmstate;
  /* Note: J->L must already be set. pc is the true bytecode PC here. */
  J->pc = pc;
  J->fn = curr_func(J->L);
  J->pt = isluafunc(J->fn) ? funcproto(J->fn) : NULL;
  setvmstate(g, RECORD);
  while (lj_vm_cpcall(J->L, NULL, (void *)J, trace_state) != 0) {
    setvmstate(g, RECORD);  /* The unwinder left a C function's state. */
    J->state = LJ_TRACE_ERR;
  }
  g->vmstate = ostate;
}")

ketro_patch("${SRC}/lj_trace.c" "ketro: abort asked for while assembling"
"      setvmstate(J2G(J), ASM);
      lj_asm_trace(J, &J->cur);
      trace_stop(J);"
"      setvmstate(J2G(J), ASM);
      lj_asm_trace(J, &J->cur);
      /* ketro: abort asked for while assembling: drop the trace. */
      if (J->state != LJ_TRACE_ASM)
	lj_trace_err(J, LJ_TRERR_RECERR);
      trace_stop(J);")

ketro_patch("${SRC}/lj_vmevent.c" "ketro: caller's state"
"  hook_vmevent(g);
  status = lj_vm_pcall(L, restorestack(L, argbase), 0+1, 0);"
"  hook_vmevent(g);
  {
    int32_t ostate = g->vmstate;  /* ketro: caller's state, put back. */
    status = lj_vm_pcall(L, restorestack(L, argbase), 0+1, 0);
    g->vmstate = ostate;
  }")

ketro_patch("${SRC}/lj_gc.c" "ketro: caller's state"
"  errcode = lj_vm_pcall(L, top, 1+0, -1);  /* Stack: |mo|o| -> | */
  hook_restore(g, oldh);"
"  {
    int32_t ostate = g->vmstate;  /* ketro: caller's state, put back. */
    errcode = lj_vm_pcall(L, top, 1+0, -1);  /* Stack: |mo|o| -> | */
    g->vmstate = ostate;
  }
  hook_restore(g, oldh);")
