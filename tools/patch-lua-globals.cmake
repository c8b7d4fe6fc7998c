# Where the C API finds the table of globals.  Lua 5.4 reads it at a fixed
# slot of the registry's array part, trusting that the slot is always
# there; Lua 5.5 looks it up but leaves its result unset when the key is
# missing.  Lua code reaches the registry through debug.getregistry and may
# remove or replace that entry (clearing the registry and filling it with
# other keys even frees the array part), and then lua_load, lua_getglobal
# and lua_setglobal read freed memory or an unset value.  This script makes
# both read the entry with a checked lookup, as 5.2 and 5.3 do: a missing
# entry reads as nil, so a loaded chunk gets a nil _ENV, and lua_getglobal
# and lua_setglobal raise the error of indexing whatever the entry holds.
#
# Usage: cmake -DSRC=<src folder> -P patch-lua-globals.cmake
include("${CMAKE_CURRENT_LIST_DIR}/luajit-patch.cmake")

ketro_lua_version("${SRC}" version)
if(NOT version MATCHES "^50[45]$")
  message(FATAL_ERROR "${SRC}: not the sources of Lua 5.4 or 5.5")
endif()

if(version STREQUAL "504")
  ketro_patch("${SRC}/lapi.c" "ketro: looked up, not assumed"
    "#define getGtable(L)  \\
	(&hvalue(&G(L)->l_registry)->array[LUA_RIDX_GLOBALS - 1])\n"
    "static const TValue *getGtable (lua_State *L) {
  /* ketro: looked up, not assumed; a missing entry reads as nil */
  const TValue *gt = luaH_getint(hvalue(&G(L)->l_registry), LUA_RIDX_GLOBALS);
  return ttisnil(gt) ? &G(L)->nilvalue : gt;
}\n")
else()
  ketro_patch("${SRC}/lapi.c" "ketro: a missing entry reads as nil"
    "  lu_byte tag = luaH_getint(registry, LUA_RIDX_GLOBALS, gt);\n"
    "  lu_byte tag = luaH_getint(registry, LUA_RIDX_GLOBALS, gt);
  if (tagisempty(tag))
    setnilvalue(gt);  /* ketro: a missing entry reads as nil */\n")
endif()
