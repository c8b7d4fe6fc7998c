# Lua 5.1 and 5.2 grow a table's array part before they allocate its new hash
# part; when that second allocation fails (a memory limit), the table is left
# with keys hidden behind empty array slots.  Lua 5.3.6 fixed this by making
# the hash allocation protected and undoing the array growth on failure; this
# script applies the same change to a copy of the 5.1 or 5.2 ltable.c.
#
# Usage: cmake -DSRC=<src folder> -P patch-lua-table-resize.cmake
set(FILE "${SRC}/ltable.c")
file(READ "${FILE}" src)
if(src MATCHES "ketro_auxsetnode")
  return()
endif()
set(old "  if (nasize > oldasize)  /* array part must grow? */
    setarrayvector(L, t, nasize);
  /* create new hash part with appropriate size */
  setnodevector(L, t, nhsize);")
set(new "  if (nasize > oldasize)  /* array part must grow? */
    setarrayvector(L, t, nasize);
  /* create new hash part with appropriate size */
  {
    struct ketro_setnode asn;
    asn.t = t;
    asn.nhsize = nhsize;
    if (luaD_rawrunprotected(L, ketro_auxsetnode, &asn) != 0) {
      setarrayvector(L, t, oldasize);  /* array back to its original size */
      luaD_throw(L, LUA_ERRMEM);  /* rethrow memory error */
    }
  }")
string(FIND "${src}" "${old}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "ltable.c: table resize code not found in ${FILE}")
endif()
string(REPLACE "${old}" "${new}" src "${src}")
set(helper "struct ketro_setnode { Table *t; int nhsize; };

static void ketro_auxsetnode (lua_State *L, void *ud) {
  struct ketro_setnode *asn = (struct ketro_setnode *)ud;
  setnodevector(L, asn->t, asn->nhsize);
}

")
string(REGEX REPLACE "(\n(static )?void (luaH_)?resize \\(lua_State \\*L, Table \\*t, int nasize, int nhsize\\) {)" "\n${helper}\\1" src "${src}")
file(WRITE "${FILE}" "${src}")
