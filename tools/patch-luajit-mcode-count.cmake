# LuaJIT maps its machine code outside the state's allocator and keeps it
# until the traces are flushed, so a memory limit saw none of it: compiling
# many small loops made the process grow by tens of megabytes under a limit
# of one.  In copies of LuaJIT 2.1's lj_jit.h and lj_mcode.c, the JIT gets a
# hook that is asked for the largest area it may map (a size of 0; the
# answer, when positive, caps `sizemcode`), offered each area after it is
# mapped (a positive size, with the allocator's user data) and told of each
# unmapping (a negative size).
# A hook that declines an area makes it fail as a failed mapping does: the
# trace is aborted and the traces flushed, which LuaJIT is made for.
# Without a hook nothing changes.
#
# Usage: cmake -DSRC=<LuaJIT 2.1 src folder> -P patch-luajit-mcode-count.cmake
include("${CMAKE_CURRENT_LIST_DIR}/luajit-patch.cmake")

ketro_patch("${SRC}/lj_jit.h" "ketro: machine code hook"
"  PRNGState prng;	/* PRNG state for the JIT compiler, defaults to prng in
			   global_State. */
} jit_State;"
"  PRNGState prng;	/* PRNG state for the JIT compiler, defaults to prng in
			   global_State. */
  /* ketro: machine code hook; returns 0 to decline a new area, or, asked
  ** with a size of 0, the largest area allowed (0: no cap). */
  int (*mcodehook)(void *allocd, ptrdiff_t delta);
} jit_State;")

ketro_patch("${SRC}/lj_mcode.c" "ketro: no larger than the hook allows"
"  size_t sz = (size_t)J->param[JIT_P_sizemcode] << 10;
  sz = (sz + LJ_PAGESIZE-1) & ~(size_t)(LJ_PAGESIZE - 1);"
"  size_t sz = (size_t)J->param[JIT_P_sizemcode] << 10;
  if (J->mcodehook) {
    /* ketro: no larger than the hook allows (asked with a size of 0). */
    int cap = J->mcodehook(J2G(J)->allocd, 0);
    if (cap > 0 && sz > (size_t)cap) sz = (size_t)cap;
  }
  sz = (sz + LJ_PAGESIZE-1) & ~(size_t)(LJ_PAGESIZE - 1);")

ketro_patch("${SRC}/lj_mcode.c" "ketro: offered to the hook"
"  J->mcarea = (MCode *)mcode_alloc(J, sz);
  J->szmcarea = sz;"
"  {
    /* ketro: offered to the hook, which may decline it. */
    MCode *area = (MCode *)mcode_alloc(J, sz);
    if (J->mcodehook && !J->mcodehook(J2G(J)->allocd, (ptrdiff_t)sz)) {
      mcode_free(J, area, sz);
      lj_trace_err(J, LJ_TRERR_MCODEAL);
    }
    J->mcarea = area;
  }
  J->szmcarea = sz;")

ketro_patch("${SRC}/lj_mcode.c" "ketro: told of the unmapping"
"  MCode *mc = J->mcarea;
  J->mcarea = NULL;
  J->szallmcarea = 0;"
"  MCode *mc = J->mcarea;
  /* ketro: told of the unmapping. */
  if (J->mcodehook && J->szallmcarea)
    J->mcodehook(J2G(J)->allocd, -(ptrdiff_t)J->szallmcarea);
  J->mcarea = NULL;
  J->szallmcarea = 0;")
