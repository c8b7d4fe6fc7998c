# LuaJIT 2.0 compares a new string with the interned ones four bytes at a
# time, reading up to three bytes past the end of the caller's buffer.  That
# is harmless (never across a page), but AddressSanitizer reports it as an
# overflow of whatever C string or Python buffer was passed in.  This script
# makes the comparison byte-exact in sanitizer builds only; other builds
# keep LuaJIT's own code.  Only equality is asked of the comparison, and
# lj_def.h brings memcmp.
#
# Usage: cmake -DFILE=<lj_str.c> -P patch-luajit20-string-compare.cmake
include("${CMAKE_CURRENT_LIST_DIR}/luajit-patch.cmake")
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
ketro_patch("${FILE}" "ketro: exact compare" "${old}" "${new}")
