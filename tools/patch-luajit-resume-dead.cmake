# coroutine.resume of a dead or running coroutine returns false and a
# message.  LuaJIT writes the false into its own frame's function slot
# before it makes the message string; when that allocation fails (a memory
# limit on 2.1, the low 2 GB running out on 2.0), lj_err_mem takes the
# false for the current function and the process crashes.  The string is
# now made first, while the frame is intact, so that a refusal raises the
# memory error from coroutine.resume.  The code is the same in LuaJIT 2.0
# and 2.1 but for 2.1's two-slot frames; this script patches a copy of
# either's lib_base.c.
#
# Usage: cmake -DSRC=<LuaJIT src folder> -P patch-luajit-resume-dead.cmake
include("${CMAKE_CURRENT_LIST_DIR}/luajit-patch.cmake")

file(READ "${SRC}/lib_base.c" lib_base)
if(lib_base MATCHES "LJ_FR2")
  set(fr2 "-LJ_FR2")
else()
  set(fr2 "")
endif()

ketro_patch("${SRC}/lib_base.c" "ketro: message first"
"    if (wrap) lj_err_caller(L, em);
    setboolV(L->base-1${fr2}, 0);
    setstrV(L, L->base${fr2}, lj_err_str(L, em));
    return FFH_RES(2);"
"    GCstr *msg;
    if (wrap) lj_err_caller(L, em);
    msg = lj_err_str(L, em);  /* ketro: message first, the frame intact. */
    setboolV(L->base-1${fr2}, 0);
    setstrV(L, L->base${fr2}, msg);
    return FFH_RES(2);")
