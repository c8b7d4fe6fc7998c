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
