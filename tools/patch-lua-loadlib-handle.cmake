# The finalizer of a loaded C library's handle (the metatable that the
# registry keeps under "_LOADLIB", on Lua 5.1 and LuaJIT) takes any userdata
# with that metatable for a handle and closes the library it points to.
# debug.setmetatable gives that metatable to any userdata: a newproxy, which
# holds nothing, had eight bytes past its end read and "closed" with
# dlclose, and the process crashed.  This script makes the finalizer leave
# alone a userdata that has not a handle's size.
#
# Patches a copy of Lua 5.1's loadlib.c or LuaJIT's lib_package.c.
#
# Usage: cmake -DSRC=<src folder> -P patch-lua-loadlib-handle.cmake
include("${CMAKE_CURRENT_LIST_DIR}/luajit-patch.cmake")

ketro_source("${SRC}" lib_package.c loadlib.c file)
ketro_patch("${file}" "ketro: not a handle's size"
"  void **lib = (void **)luaL_checkudata(L, 1, \"_LOADLIB\");
  if (*lib) ll_unloadlib(*lib);"
"  void **lib = (void **)luaL_checkudata(L, 1, \"_LOADLIB\");
  if (lua_objlen(L, 1) != sizeof(void *))
    return 0;  /* ketro: not a handle's size, not a handle */
  if (*lib) ll_unloadlib(*lib);")
