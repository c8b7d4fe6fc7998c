# LuaJIT 2.1 sets a new trace's start address only after the trace's first
# IR allocation.  When a memory limit refuses that allocation, the abort
# penalises the null address, and after some such failures blacklisting
# writes through it (the process crashes).  This script moves the start
# address in front of the allocation, in a copy of LuaJIT 2.1's lj_record.c.
#
# Usage: cmake -DFILE=<lj_record.c> -P patch-luajit-record-setup.cmake
include("${CMAKE_CURRENT_LIST_DIR}/luajit-patch.cmake")
set(old "  /* Emit instructions for fixed references. Also triggers initial IR alloc. */
  emitir_raw(IRT(IR_BASE, IRT_PGC), J->parent, J->exitno);")
set(new "  /* ketro: start address first, so that a failing IR alloc aborts cleanly. */
  J->startpc = J->pc;
  setmref(J->cur.startpc, J->pc);
  /* Emit instructions for fixed references. Also triggers initial IR alloc. */
  emitir_raw(IRT(IR_BASE, IRT_PGC), J->parent, J->exitno);")
ketro_patch("${FILE}" "ketro: start address first" "${old}" "${new}")
