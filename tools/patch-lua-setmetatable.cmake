# lua_setmetatable takes the value on top of the stack on trust: nil, or
# else a table.  Lua's libraries give it what they find in the registry
# under a name (the metatable of files, "FILE*"; of loaded C libraries,
# "_LOADLIB" on Lua 5.1 and LuaJIT), and Lua code reaches the registry
# through debug.getregistry: with a string or a number there, io.open,
# io.lines, io.tmpfile or package.loadlib made a userdata whose metatable
# was that string, and the process crashed.  This script makes
# lua_setmetatable raise "nil or table expected" (LuaJIT's message for the
# same fault in setmetatable) for any other value.  It is raised only where
# the process crashed before: the module gives it a table, always.
#
# Patches a copy of Lua 5.1 to 5.5's lapi.c or LuaJIT's lj_api.c.
#
# Usage: cmake -DSRC=<src folder> -P patch-lua-setmetatable.cmake
include("${CMAKE_CURRENT_LIST_DIR}/luajit-patch.cmake")

if(EXISTS "${SRC}/lj_api.c")
  ketro_patch("${SRC}/lj_api.c" "ketro: nil or a table, checked"
"  if (tvisnil(L->top-1)) {
    mt = NULL;
  } else {
"
"  if (tvisnil(L->top-1)) {
    mt = NULL;
  } else {
    if (!tvistab(L->top-1))  /* ketro: nil or a table, checked */
      lj_err_msg(L, LJ_ERR_NOTABN);
")
  return()
endif()

ketro_lua_version("${SRC}" version)
if(version STREQUAL "501")
  set(top "L->top - 1")
  set(check "api_check(L, ttistable(L->top - 1));")
elseif(version MATCHES "^50[23]$")
  set(top "L->top - 1")
  set(check "api_check(L, ttistable(L->top - 1), \"table expected\");")
else()
  set(top "s2v(L->top.p - 1)")
  set(check "api_check(L, ttistable(s2v(L->top.p - 1)), \"table expected\");")
endif()
ketro_patch("${SRC}/lapi.c" "ketro: nil or a table, checked"
"  else {
    ${check}
    mt = hvalue(${top});"
"  else {
    if (!ttistable(${top}))  /* ketro: nil or a table, checked */
      luaG_runerror(L, \"nil or table expected\");
    mt = hvalue(${top});")
