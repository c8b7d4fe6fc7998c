# The debug library keeps the Lua function of each thread's hook in a table
# in the registry, and Lua code reaches the registry through
# debug.getregistry (a key that is a light userdata turns up under pairs).
# When that entry is replaced by something else than a table, the next hook
# event, debug.gethook and (5.3) debug.sethook index it with lua_rawget,
# which takes a table on trust: a crash.  Lua 5.2 makes the table again
# where it finds none.  This script makes Lua 5.1, 5.3, 5.4 and 5.5 check
# the entry: a hook whose table is gone does nothing, debug.gethook reports
# no hook function for it, and debug.sethook puts a fresh table in its
# place, as it does when the table is missing.
#
# Usage: cmake -DSRC=<src folder> -P patch-lua-hook-table.cmake
include("${CMAKE_CURRENT_LIST_DIR}/luajit-patch.cmake")

ketro_lua_version("${SRC}" version)
if(NOT version MATCHES "^50[1345]$")
  message(FATAL_ERROR "${SRC}: not the sources of Lua 5.1, 5.3, 5.4 or 5.5")
endif()
set(file "${SRC}/ldblib.c")

if(version STREQUAL "501")
  # debug.gethook and debug.sethook already replace a hook table that is
  # not a table.
  ketro_patch("${file}" "ketro: the hook table is gone"
    "  lua_pushlightuserdata(L, (void *)&KEY_HOOK);
  lua_rawget(L, LUA_REGISTRYINDEX);
  lua_pushlightuserdata(L, L);\n"
    "  lua_pushlightuserdata(L, (void *)&KEY_HOOK);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (!lua_istable(L, -1))
    return;  /* ketro: the hook table is gone: no hook to call */
  lua_pushlightuserdata(L, L);\n")
  return()
endif()

if(version STREQUAL "503")
  set(get_table "lua_rawgetp(L, LUA_REGISTRYINDEX, &HOOKKEY)")
  ketro_patch("${file}" "ketro: missing or not a table"
    "  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &HOOKKEY) == LUA_TNIL) {\n"
    "  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &HOOKKEY) != LUA_TTABLE) {
    /* ketro: missing or not a table */\n")
else()
  set(get_table "lua_getfield(L, LUA_REGISTRYINDEX, HOOKKEY)")
endif()

# The hook itself.
ketro_patch("${file}" "ketro: the hook table is gone: no hook"
  "  ${get_table};
  lua_pushthread(L);
  if (lua_rawget(L, -2) == LUA_TFUNCTION) {"
  "  if (${get_table} != LUA_TTABLE)
    return;  /* ketro: the hook table is gone: no hook to call */
  lua_pushthread(L);
  if (lua_rawget(L, -2) == LUA_TFUNCTION) {")

# debug.gethook.
ketro_patch("${file}" "ketro: the hook table is gone: an empty one"
  "  else {  /* hook table must exist */
    ${get_table};\n"
  "  else {  /* hook table must exist */
    if (${get_table} != LUA_TTABLE) {
      lua_pop(L, 1);  /* ketro: the hook table is gone: an empty one */
      lua_newtable(L);  /* gives no hook function */
    }\n")
