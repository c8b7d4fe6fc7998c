# Lua 5.5's coroutine.close may close the running coroutine: it closes the
# coroutine's pending variables and then jumps straight to the coroutine's
# base level.  Any C function between that level and the call (one that
# called Lua back through lua_call or lua_pcall: a finalizer, a hook, a
# comparison function of table.sort, a host callback) is left without
# returning, and whatever it keeps on the C stack or in globals (a lock, a
# saved state, its own protected call) is lost.  Yielding across such a
# function is refused ("attempt to yield across a C-call boundary") by the
# count of non-yieldable calls; this script refuses closing the running
# coroutine by the same count, with a Lua error in the closing coroutine.
# A coroutine with only Lua code and yieldable C calls (pcall, a
# continuation) between its base and coroutine.close closes itself as
# before.
#
# Usage: cmake -DSRC=<src folder> -P patch-lua-close-running.cmake
include("${CMAKE_CURRENT_LIST_DIR}/luajit-patch.cmake")

ketro_patch("${SRC}/lcorolib.c" "ketro: a C call lies between"
  "        return luaL_error(L, \"cannot close main thread\");
      lua_closethread(co, L);  /* close itself */\n"
  "        return luaL_error(L, \"cannot close main thread\");
      if (!lua_isyieldable(co))  /* ketro: a C call lies between */
        return luaL_error(L,
            \"cannot close a running coroutine across a C-call boundary\");
      lua_closethread(co, L);  /* close itself */\n")
