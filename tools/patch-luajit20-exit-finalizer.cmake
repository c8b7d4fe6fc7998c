# A trace exits when the collector must finish a cycle, and LuaJIT 2.0's
# exit handler then drives the collector a step forward, finalizers
# included.  A finalizer's error (or a failed allocation of the step) was
# thrown from there, through the exit handler's frame, which the system
# unwinder cannot walk: the process crashed.  LuaJIT 2.1 never throws a
# finalizer's error (it reports it to an "errfin" event handler and drops
# it).  In a copy of LuaJIT 2.0's lj_trace.c, the exit handler's collector
# step now runs in a protected call, as its snapshot restore does, and an
# error of that step is dropped, as on 2.1; the step is taken again at the
# next exit or allocation.  A finalizer run from the interpreter still
# raises its error where the collector ran, as LuaJIT 2.0 does.
#
# Usage: cmake -DFILE=<LuaJIT 2.0 lj_trace.c> -P patch-luajit20-exit-finalizer.cmake
include("${CMAKE_CURRENT_LIST_DIR}/luajit-patch.cmake")

ketro_patch("${FILE}" "ketro: the exit's collector step, protected"
"  exd->pc = lj_snap_restore(exd->J, exd->exptr);
  UNUSED(dummy);
  return NULL;
}
"
"  exd->pc = lj_snap_restore(exd->J, exd->exptr);
  UNUSED(dummy);
  return NULL;
}

/* ketro: the exit's collector step, protected like the restore above. */
static TValue *trace_exit_gc_cp(lua_State *L, lua_CFunction dummy, void *ud)
{
  cframe_errfunc(L->cframe) = 0;
  cframe_nres(L->cframe) = -2*LUAI_MAXSTACK*(int)sizeof(TValue);
  lj_gc_step(L);
  UNUSED(dummy); UNUSED(ud);
  return NULL;
}
")

ketro_patch("${FILE}" "ketro: an error of the step is dropped"
"    if (!(G(L)->hookmask & HOOK_GC))
      lj_gc_step(L);  /* Exited because of GC: drive GC forward. */"
"    if (!(G(L)->hookmask & HOOK_GC)) {
      /* Exited because of GC: drive GC forward.  ketro: an error of the
      ** step is dropped, with its error object. */
      ptrdiff_t oldtop = savestack(L, L->top);
      if (lj_vm_cpcall(L, NULL, NULL, trace_exit_gc_cp) != 0)
	L->top = restorestack(L, oldtop);
    }")
