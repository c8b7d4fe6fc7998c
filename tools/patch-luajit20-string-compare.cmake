# LuaJIT 2.0 compares a new string with the interned ones four bytes at a
# time, reading up to three bytes past the end of the caller's buffer.  That
# is harmless (never across a page), but AddressSanitizer reports it as an
# overflow of whatever C string or Python buffer was passed in.  This script
# makes the comparison byte-exact in sanitizer builds only; other builds
# keep LuaJIT's own code.  Only equality is asked of the comparison, and
# lj_def.h brings memcmp.
#
# Usage: cmake -DFILE=<lj_str.c> -P patch-luajit20-string-compare.cmake
file(READ "${FILE}" src)
if(src MATCHES "ketro: exact compare")
  return()
endif()
set(old "static LJ_AINLINE int str_fastcmp(const char *a, const char *b, MSize len)
{
  MSize i = 0;")
set(new "static LJ_AINLINE int str_fastcmp(const char *a, const char *b, MSize len)
{
#if defined(__SANITIZE_ADDRESS__)
  /* ketro: exact compare, no read past the end of a. */
  return memcmp(a, b, len);
#endif
  MSize i = 0;")
string(FIND "${src}" "${old}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "lj_str.c: string comparison not found in ${FILE}")
endif()
string(REPLACE "${old}" "${new}" src "${src}")
file(WRITE "${FILE}" "${src}")
