# LuaJIT finds the handlers of its VM events (jit.attach, and on 2.1 the
# report of a failing finalizer) in a table that the registry holds under
# "_VMEVENTS", and takes the lookup's result on trust: when Lua code has
# removed that entry (debug.getregistry), the lookup gives a null pointer
# and the next event reads through it.  This script checks the pointer: no
# table, no handler, as when the table has none for the event.
#
# Usage: cmake -DSRC=<LuaJIT src folder> -P patch-luajit-vmevent-table.cmake
include("${CMAKE_CURRENT_LIST_DIR}/luajit-patch.cmake")

ketro_patch("${SRC}/lj_vmevent.c" "ketro: the entry may be gone"
  "  cTValue *tv = lj_tab_getstr(tabV(registry(L)), s);
  if (tvistab(tv)) {\n"
  "  cTValue *tv = lj_tab_getstr(tabV(registry(L)), s);
  if (tv && tvistab(tv)) {  /* ketro: the entry may be gone */\n")
