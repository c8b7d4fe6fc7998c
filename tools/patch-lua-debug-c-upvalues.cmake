# What the debug library may change in a C closure.  A C function keeps
# pointers into the values of its upvalues (the thread of coroutine.wrap,
# the strings and state of string.gmatch, the file of io.lines) and takes
# their types on trust, and its upvalues are what anchors them.
# debug.setupvalue wrote any value into the upvalue of a C closure: the next
# call read a string as a thread or a file, or the string that the upvalue
# anchored was collected under the C function's pointer.  Lua 5.1 already
# refuses the upvalues of a C function ("cannot touch C upvalues from
# Lua"), and debug.upvaluejoin refuses C functions everywhere.  This script
# makes debug.setupvalue on a C function set nothing and give nil on Lua
# 5.2 to 5.5 and LuaJIT, as for an upvalue that does not exist.  Reading
# them is left alone.
#
# Patches a copy of Lua 5.2 to 5.5's ldblib.c or LuaJIT's lib_debug.c.
#
# Usage: cmake -DSRC=<src folder> -P patch-lua-debug-c-upvalues.cmake
include("${CMAKE_CURRENT_LIST_DIR}/luajit-patch.cmake")

ketro_source("${SRC}" lib_debug.c ldblib.c file)

ketro_patch("${file}" "ketro: a C function's upvalues are its own"
"  name = get ? lua_getupvalue(L, 1, n) : lua_setupvalue(L, 1, n);\n"
"  if (!get && lua_iscfunction(L, 1))
    return 0;  /* ketro: a C function's upvalues are its own */
  name = get ? lua_getupvalue(L, 1, n) : lua_setupvalue(L, 1, n);\n")
