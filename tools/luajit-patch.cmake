# Shared by the tools/patch-*.cmake scripts: replaces the one
# occurrence of old by new in file, unless mark is already there, and fails
# the build when old is not found.
function(ketro_patch file mark old new)
  file(READ "${file}" src)
  string(FIND "${src}" "${mark}" done)
  if(NOT done EQUAL -1)
    return()
  endif()
  string(FIND "${src}" "${old}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${file}: code to patch not found (${mark})")
  endif()
  string(REPLACE "${old}" "${new}" src "${src}")
  file(WRITE "${file}" "${src}")
endfunction()

# Sets out to the LUA_VERSION_NUM of the Lua sources in src (501 to 505).
function(ketro_lua_version src out)
  file(READ "${src}/lua.h" lua_h)
  if(lua_h MATCHES "#define LUA_VERSION_NUM[ \t]+(50[0-9])")
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  elseif(lua_h MATCHES "#define LUA_VERSION_MAJOR_N[ \t]+5\n#define LUA_VERSION_MINOR_N[ \t]+([0-9])\n")
    set(${out} "50${CMAKE_MATCH_1}" PARENT_SCOPE)
  else()
    message(FATAL_ERROR "${src}: no Lua version found in lua.h")
  endif()
endfunction()

# Sets out to the path of a library's source file in src: LuaJIT's name when
# that file is there, else Lua's.
function(ketro_source src luajit_name lua_name out)
  if(EXISTS "${src}/${luajit_name}")
    set(${out} "${src}/${luajit_name}" PARENT_SCOPE)
  else()
    set(${out} "${src}/${lua_name}" PARENT_SCOPE)
  endif()
endfunction()
