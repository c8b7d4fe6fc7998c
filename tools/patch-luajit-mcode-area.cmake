# LuaJIT maps a machine code area of `sizemcode` KB by probing addresses
# near its own code, each probe drawn until the area fits in the jump range.
# An area of half that range or more never fits, so jit.opt.start with such
# a size (2 GB, or a number that wraps around) left the probe looping
# forever, in C, where no hook can stop it.  Such an area now fails as a
# failed mapping does: the trace is aborted and the JIT flushed.  The code is
# the same in LuaJIT 2.0 and 2.1; this script patches a copy of either's
# lj_mcode.c.
#
# Usage: cmake -DSRC=<LuaJIT src folder> -P patch-luajit-mcode-area.cmake
include("${CMAKE_CURRENT_LIST_DIR}/luajit-patch.cmake")

ketro_patch("${SRC}/lj_mcode.c" "ketro: no area that cannot fit"
"  /* Limit probing iterations, depending on the available pool size. */
  for (i = 0; i < LJ_TARGET_JUMPRANGE; i++) {"
"  /* ketro: no area that cannot fit; the probes below would never end. */
  if (sz >= range+range)
    lj_trace_err(J, LJ_TRERR_MCODEAL);
  /* Limit probing iterations, depending on the available pool size. */
  for (i = 0; i < LJ_TARGET_JUMPRANGE; i++) {")
