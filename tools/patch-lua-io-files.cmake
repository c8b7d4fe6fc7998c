# How Lua's io library knows a file.  It takes a userdata with the metatable
# of files (the registry's "FILE*") for a file, and the value it keeps as the
# default input or output (the registry's "_IO_input" and "_IO_output"; on
# Lua 5.1 the environment of the io functions) for a file too, without a
# look.  Lua code reaches both: debug.setmetatable gives that metatable to
# any userdata (a Python object, a newproxy), and debug.getregistry or
# getfenv(io.write) lets it replace the default files with anything.  Then
# io.write, io.read, a method or the collector's __gc read a FILE pointer
# and a close function out of whatever the userdata holds, or out of a null
# pointer, and the process crashed.  On Lua 5.1 a file's environment gives
# its close function, which Lua code may replace with a Lua function, called
# as a C function.
#
# This script makes a file a userdata with that metatable and the size of a
# file's record (a Python object, a newproxy and a light userdata differ);
# a default file that is not one is reported as closed; and on 5.1 a close
# function that is not a C function raises an error.  io.type gives nil for
# what is not a file.
#
# Patches a copy of Lua 5.1 to 5.5's liolib.c.
#
# Usage: cmake -DSRC=<src folder> -P patch-lua-io-files.cmake
include("${CMAKE_CURRENT_LIST_DIR}/luajit-patch.cmake")

ketro_lua_version("${SRC}" version)
set(file "${SRC}/liolib.c")

if(version STREQUAL "501")
  ketro_patch("${file}" "ketro: a file is its metatable and its size"
"#define tofilep(L)	((FILE **)luaL_checkudata(L, 1, LUA_FILEHANDLE))\n"
"/* ketro: a file is its metatable and its size; debug.setmetatable gives
** the metatable to any userdata. */
static FILE **ketro_tofilep (lua_State *L, int i) {
  void *p = lua_touserdata(L, i);
  int ok = 0;
  if (i < 0) i = lua_gettop(L) + i + 1;
  if (p != NULL && lua_objlen(L, i) == sizeof(FILE *) && lua_getmetatable(L, i)) {
    lua_getfield(L, LUA_REGISTRYINDEX, LUA_FILEHANDLE);
    ok = lua_rawequal(L, -1, -2);
    lua_pop(L, 2);
  }
  return ok ? (FILE **)p : NULL;
}

static FILE **tofilep (lua_State *L) {
  FILE **p = ketro_tofilep(L, 1);
  if (p == NULL) luaL_typerror(L, 1, LUA_FILEHANDLE);
  return p;
}\n")
  ketro_patch("${file}" "ketro: not a file, nil"
"  ud = lua_touserdata(L, 1);
  lua_getfield(L, LUA_REGISTRYINDEX, LUA_FILEHANDLE);
  if (ud == NULL || "
"  ud = ketro_tofilep(L, 1);  /* ketro: not a file, nil */
  lua_getfield(L, LUA_REGISTRYINDEX, LUA_FILEHANDLE);
  if (ud == NULL || ")
  ketro_patch("${file}" "ketro: not a file, as a closed one"
"  lua_rawgeti(L, LUA_ENVIRONINDEX, findex);
  f = *(FILE **)lua_touserdata(L, -1);
  if (f == NULL)"
"  lua_rawgeti(L, LUA_ENVIRONINDEX, findex);
  f = ketro_tofilep(L, -1) ? *(FILE **)lua_touserdata(L, -1) : NULL;
  if (f == NULL)  /* ketro: not a file, as a closed one */")
  ketro_patch("${file}" "ketro: a C function, or none"
"  lua_getfield(L, -1, \"__close\");
  return (lua_tocfunction(L, -1))(L);"
"  lua_getfield(L, -1, \"__close\");
  if (lua_tocfunction(L, -1) == NULL)  /* ketro: a C function, or none */
    return luaL_error(L, \"cannot close file\");
  return (lua_tocfunction(L, -1))(L);")
  return()
endif()

ketro_patch("${file}" "ketro: a file is its metatable and its size"
"#define tolstream(L)	((LStream *)luaL_checkudata(L, 1, LUA_FILEHANDLE))\n"
"/* ketro: a file is its metatable and its size; debug.setmetatable gives
** the metatable to any userdata. */
static LStream *ketro_tostream (lua_State *L, int i) {
  LStream *p = (LStream *)luaL_testudata(L, i, LUA_FILEHANDLE);
  return (p != NULL && lua_rawlen(L, i) == sizeof(LStream)) ? p : NULL;
}

static LStream *tolstream (lua_State *L) {
  LStream *p = (LStream *)luaL_checkudata(L, 1, LUA_FILEHANDLE);
  if (lua_rawlen(L, 1) != sizeof(LStream))
    luaL_argerror(L, 1, LUA_FILEHANDLE \" expected, got userdata\");
  return p;
}\n")
ketro_patch("${file}" "ketro: not a file, nil"
"  p = (LStream *)luaL_testudata(L, 1, LUA_FILEHANDLE);\n"
"  p = ketro_tostream(L, 1);  /* ketro: not a file, nil */\n")
ketro_patch("${file}" "ketro: not a file, as a closed one"
"  p = (LStream *)lua_touserdata(L, -1);
  if ("
"  p = ketro_tostream(L, -1);
  if (p == NULL || /* ketro: not a file, as a closed one */ ")
