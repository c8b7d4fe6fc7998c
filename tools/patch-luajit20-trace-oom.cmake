# LuaJIT 2.0 keeps every object in the lowest 2 GB of addresses, so Lua
# code can run it out of memory anywhere, compiled code and the trace
# compiler included.  Three of its paths do not survive that.  In copies
# of its lj_err.c, lj_trace.c and lj_record.c:
#
# - The fast functions that make a string from machine code (string.sub,
#   string.rep and others) intern it with L->base set but L->top stale.
#   When that allocation fails, lj_err_mem corrects L->top only for a Lua
#   function and so writes its message wherever the stale top points, which
#   may be a frame link of a caller; the unwinder then loops forever or
#   crashes.  A top outside the current frame is put back to its base (as
#   tools/patch-luajit-err-mem.cmake does for LuaJIT 2.1).
# - An allocation that fails in a helper called by compiled code (a new
#   table, a string, a collector step) throws through the machine code,
#   which has no unwind information: the system unwinder gives up and the
#   process ends with a panic.  Such an error now unwinds to the interpreter
#   frame that runs the trace, the way LuaJIT's own internal unwinder does,
#   with the Lua stack taken from the trace's base (the module builds
#   LuaJIT 2.0 with its own unwinder, LUAJIT_NO_UNWIND, which restores the
#   caller's registers on that road too; see CMakeLists.txt).  Frames that the trace has inlined and not yet
#   written back (a pcall among them) are skipped: the error reaches the
#   nearest catcher below the trace.
# - The compiler starts a trace by growing the trace array and the IR
#   buffer before it sets the trace's start address, so a failure there
#   aborts with the previous trace's address and prototype (long dead,
#   maybe) and penalises or blacklists that: bytecode freed or reused gets
#   written, or a null pointer on the first trace.  The start is now set
#   first.
#
# Usage: cmake -DSRC=<LuaJIT 2.0 src folder> -P patch-luajit20-trace-oom.cmake
include("${CMAKE_CURRENT_LIST_DIR}/luajit-patch.cmake")

ketro_patch("${SRC}/lj_err.c" "ketro: on-trace base"
"LJ_NOINLINE void lj_err_mem(lua_State *L)
{
  if (L->status == LUA_ERRERR+1)  /* Don't touch the stack during lua_open. */
    lj_vm_unwind_c(L->cframe, LUA_ERRMEM);
  if (curr_funcisL(L)) {"
"LJ_NOINLINE void lj_err_mem(lua_State *L)
{
  if (L->status == LUA_ERRERR+1)  /* Don't touch the stack during lua_open. */
    lj_vm_unwind_c(L->cframe, LUA_ERRMEM);
  /* ketro: on-trace base; L->base is stale while compiled code runs. */
  if (obj2gco(L) == gcref(G(L)->jit_L))
    L->base = tvref(G(L)->jit_base);
  if (curr_funcisL(L)) {")

ketro_patch("${SRC}/lj_err.c" "ketro: stale top"
"      L->top = L->base;
      setframe_gc(L->base - 1, obj2gco(L));
    }
  }
  setstrV(L, L->top++, lj_err_str(L, LJ_ERR_ERRMEM));"
"      L->top = L->base;
      setframe_gc(L->base - 1, obj2gco(L));
    }
  } else if (L->top < L->base || L->top > tvref(L->maxstack)) {
    /* ketro: stale top of a fast function; the message goes at its base. */
    L->top = L->base;
  }
  setstrV(L, L->top++, lj_err_str(L, LJ_ERR_ERRMEM));")

ketro_patch("${SRC}/lj_err.c" "ketro: on-trace message base"
"  va_start(argp, em);
  if (curr_funcisL(L)) L->top = curr_topL(L);
  msg = lj_str_pushvf(L, err2msg(em), argp);"
"  va_start(argp, em);
  /* ketro: on-trace message base, as for lj_err_mem. */
  if (obj2gco(L) == gcref(G(L)->jit_L))
    L->base = tvref(G(L)->jit_base);
  if (curr_funcisL(L)) L->top = curr_topL(L);
  msg = lj_str_pushvf(L, err2msg(em), argp);")

ketro_patch("${SRC}/lj_err.c" "ketro: on-trace unwind"
"LJ_NOINLINE void LJ_FASTCALL lj_err_throw(lua_State *L, int errcode)
{
  global_State *g = G(L);
  lj_trace_abort(g);
  setgcrefnull(g->jit_L);
  L->status = 0;
#if LJ_UNWIND_EXT
  err_raise_ext(errcode);"
"#if LJ_UNWIND_EXT && LJ_TARGET_X64 && !LJ_ABI_WIN && LJ_HASJIT
/* ketro: on-trace unwind.  Machine code has no unwind information, so an
** error thrown from compiled code unwinds to the interpreter frame that runs
** it, as the internal unwinder does.  When the error leaves that frame
** through a C function's unprotected call, it is thrown again from the
** frame's caller, as the external unwinder does for such frames. */
static LJ_NOINLINE void err_unwind_trace(lua_State *L, int errcode)
{
  void *cf = L->cframe;
  void *catcher;
  G(L)->vmstate = ~LJ_VMST_C;
  catcher = err_unwind(L, cf, errcode);
  if (catcher) {
    if (cframe_unwind_ff(catcher))
      lj_vm_unwind_ff(cframe_raw(catcher));
    else
      lj_vm_unwind_c(cframe_raw(catcher), errcode);
  }
  __asm__ __volatile__(\"mov %%rdi, %%rsp\\n\\tjmp *%%rsi\"
		       : : \"D\"(cframe_raw(cf)), \"a\"(errcode),
			   \"S\"((void *)lj_vm_unwind_rethrow) : \"memory\");
  __builtin_unreachable();
}
#endif

LJ_NOINLINE void LJ_FASTCALL lj_err_throw(lua_State *L, int errcode)
{
  global_State *g = G(L);
  int ontrace = obj2gco(L) == gcref(g->jit_L);
  lj_trace_abort(g);
  setgcrefnull(g->jit_L);
  L->status = 0;
#if LJ_UNWIND_EXT
#if LJ_TARGET_X64 && !LJ_ABI_WIN && LJ_HASJIT
  if (ontrace)
    err_unwind_trace(L, errcode);
#else
  UNUSED(ontrace);
#endif
  err_raise_ext(errcode);")

ketro_patch("${SRC}/lj_trace.c" "ketro: start set first"
"  /* Get a new trace number. */
  traceno = trace_findfree(J);
  if (LJ_UNLIKELY(traceno == 0)) {  /* No free trace? */
    lua_assert((J2G(J)->hookmask & HOOK_GC) == 0);
    lj_trace_flushall(J->L);
    J->state = LJ_TRACE_IDLE;  /* Silently ignored. */
    return;
  }
  setgcrefp(J->trace[traceno], &J->cur);

  /* Setup enough of the current trace to be able to send the vmevent. */
  memset(&J->cur, 0, sizeof(GCtrace));
  J->cur.traceno = traceno;
  J->cur.nins = J->cur.nk = REF_BASE;"
"  /* ketro: start set first, so that a failing allocation below aborts
  ** with this trace's start, not the previous trace's. */
  memset(&J->cur, 0, sizeof(GCtrace));
  setgcref(J->cur.startpt, obj2gco(J->pt));
  setmref(J->cur.startpc, J->pc);
  J->cur.startins = *J->pc;

  /* Get a new trace number. */
  traceno = trace_findfree(J);
  if (LJ_UNLIKELY(traceno == 0)) {  /* No free trace? */
    lua_assert((J2G(J)->hookmask & HOOK_GC) == 0);
    lj_trace_flushall(J->L);
    J->state = LJ_TRACE_IDLE;  /* Silently ignored. */
    return;
  }
  setgcrefp(J->trace[traceno], &J->cur);

  /* Setup enough of the current trace to be able to send the vmevent. */
  J->cur.traceno = traceno;
  J->cur.nins = J->cur.nk = REF_BASE;")

ketro_patch("${SRC}/lj_record.c" "ketro: start address first"
"  /* Emit instructions for fixed references. Also triggers initial IR alloc. */
  emitir_raw(IRT(IR_BASE, IRT_P32), J->parent, J->exitno);"
"  /* ketro: start address first, so that a failing IR alloc aborts cleanly. */
  J->startpc = J->pc;
  setmref(J->cur.startpc, J->pc);
  J->cur.startins = *J->pc;
  /* Emit instructions for fixed references. Also triggers initial IR alloc. */
  emitir_raw(IRT(IR_BASE, IRT_P32), J->parent, J->exitno);")
