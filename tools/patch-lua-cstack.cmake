# Lua counts the C calls it nests (LUAI_MAXCCALLS, 200) and raises "C stack
# overflow" at the count's limit; but the count does not know how much stack
# a level takes (string.gsub keeps a buffer of 8 KiB in its frame on 5.1 to
# 5.3) nor how much the thread has left, and on a small thread stack, or
# below levels of other Lua modules and of Python, the process crashes long
# before the count is reached.  This script makes each check of the count
# also compare the stack pointer with the thread's limit (see
# src/ketro/compat/ketro_cstack.h, copied beside the sources): below it the
# count is taken as reached, so that Lua raises "C stack overflow" itself.
# With too little stack left for a message handler the error goes without
# one, and a handler that calls on below that point fails as at the
# count's second bound ("error in error handling").  A resume refuses to
# start with "C stack overflow", as it does at the count's limit, and the
# parser stops as at its nesting limit.
# The stack pointer and one thread-local are compared on each C call; the
# rest runs only below the limit.
#
# Usage: cmake -DSRC=<src folder> -P patch-lua-cstack.cmake
include("${CMAKE_CURRENT_LIST_DIR}/luajit-patch.cmake")

ketro_lua_version("${SRC}" version)
file(COPY "${CMAKE_CURRENT_LIST_DIR}/../src/ketro/compat/ketro_cstack.h" DESTINATION "${SRC}")
ketro_patch("${SRC}/lstate.h" "ketro_cstack.h"
  "#include \"lua.h\"\n"
  "#include \"lua.h\"\n#include \"ketro_cstack.h\"\n")

if(version MATCHES "^50[123]$")
  # The count's two bounds as Lua 5.1 to 5.3 check them in luaD_call.
  set(to_bounds "
    int ketro_low = ketro_cstack_state(ketro_cstack_sp());  /* ketro: the stack too */
    if (ketro_low && L->nCcalls < LUAI_MAXCCALLS) {
      if (ketro_low == 2) L->errfunc = 0;  /* no room for the message handler */
      L->nCcalls = LUAI_MAXCCALLS;
    }
    else if (ketro_low == 2 && L->nCcalls < LUAI_MAXCCALLS + (LUAI_MAXCCALLS>>3))
      L->nCcalls = LUAI_MAXCCALLS + (LUAI_MAXCCALLS>>3);")
  if(version STREQUAL "503")
    ketro_patch("${SRC}/ldo.c" "ketro: the stack too"
      "  if (++L->nCcalls >= LUAI_MAXCCALLS)
    stackerror(L);\n"
      "  if (++L->nCcalls >= LUAI_MAXCCALLS || ketro_cstack_sp() < ketro_cstack.limit) {${to_bounds}
    if (L->nCcalls >= LUAI_MAXCCALLS)
      stackerror(L);
  }\n")
  else()
    ketro_patch("${SRC}/ldo.c" "ketro: the stack too"
      "  if (++L->nCcalls >= LUAI_MAXCCALLS) {
    if (L->nCcalls == LUAI_MAXCCALLS)\n"
      "  if (++L->nCcalls >= LUAI_MAXCCALLS || ketro_cstack_sp() < ketro_cstack.limit) {${to_bounds}
    if (L->nCcalls == LUAI_MAXCCALLS)\n")
  endif()
  if(version STREQUAL "501" OR version STREQUAL "503")
    if(version STREQUAL "501")
      set(resume_error "resume_error(L, \"C stack overflow\")")
    else()
      set(resume_error "resume_error(L, \"C stack overflow\", nargs)")
    endif()
    ketro_patch("${SRC}/ldo.c" "ketro: no resume without stack"
      "  if (L->nCcalls >= LUAI_MAXCCALLS)
    return ${resume_error};\n"
      "  if (L->nCcalls >= LUAI_MAXCCALLS || ketro_cstack_low())  /* ketro: no resume without stack */
    return ${resume_error};\n")
  else()
    ketro_patch("${SRC}/ldo.c" "ketro: no resume without stack"
      "  if (nCcalls >= LUAI_MAXCCALLS)
    resume_error(L, \"C stack overflow\", firstArg);\n"
      "  if (nCcalls >= LUAI_MAXCCALLS || ketro_cstack_low())  /* ketro: no resume without stack */
    resume_error(L, \"C stack overflow\", firstArg);\n")
  endif()
  if(version STREQUAL "501")
    # Lua 5.1's pattern matcher recurses once per pattern item (a? or a
    # capture) with no bound of its own: below the limit it raises "C stack
    # overflow", as a C function that string.gsub calls there would.
    ketro_patch("${SRC}/lstrlib.c" "ketro: the matcher's stack"
      "static const char *match (MatchState *ms, const char *s, const char *p) {
  init:"
      "static const char *match (MatchState *ms, const char *s, const char *p) {
  if (ketro_cstack_low()) {  /* ketro: the matcher's stack */
    lua_pushliteral(ms->L, \"C stack overflow\");
    lua_error(ms->L);
  }
  init:")
    ketro_patch("${SRC}/lstrlib.c" "ketro_cstack.h"
      "#include \"lualib.h\"\n"
      "#include \"lualib.h\"\n#include \"ketro_cstack.h\"\n")
    ketro_patch("${SRC}/lparser.c" "ketro: the parser's stack"
      "  if (++ls->L->nCcalls > LUAI_MAXCCALLS)\n"
      "  if (++ls->L->nCcalls > LUAI_MAXCCALLS || ketro_cstack_low())  /* ketro: the parser's stack */\n")
  else()
    ketro_patch("${SRC}/lparser.c" "ketro: the parser's stack"
      "  ++L->nCcalls;
  checklimit(ls->fs, L->nCcalls, LUAI_MAXCCALLS, \"C levels\");\n"
      "  ++L->nCcalls;
  if (ketro_cstack_low() && L->nCcalls <= LUAI_MAXCCALLS)  /* ketro: the parser's stack */
    L->nCcalls = LUAI_MAXCCALLS + 1;
  checklimit(ls->fs, L->nCcalls, LUAI_MAXCCALLS, \"C levels\");\n")
  endif()
elseif(version MATCHES "^50[45]$")
  # Every count of a C call (calls from C, resumes, the parser's levels)
  # goes through luaE_checkcstack when it reaches LUAI_MAXCCALLS.
  ketro_patch("${SRC}/ldo.c" "ketro: the stack too"
    "  L->nCcalls += inc;
  if (l_unlikely(getCcalls(L) >= LUAI_MAXCCALLS)) {\n"
    "  L->nCcalls += inc;  /* ketro: the stack too */
  if (l_unlikely(getCcalls(L) >= LUAI_MAXCCALLS || ketro_cstack_sp() < ketro_cstack.limit) &&
      (getCcalls(L) >= LUAI_MAXCCALLS || ketro_cstack_state(ketro_cstack_sp()) != 0)) {\n")
  ketro_patch("${SRC}/lstate.c" "ketro: the parser's stack"
    "  L->nCcalls++;
  if (l_unlikely(getCcalls(L) >= LUAI_MAXCCALLS))
    luaE_checkcstack(L);\n"
    "  L->nCcalls++;  /* ketro: the parser's stack */
  if (l_unlikely(getCcalls(L) >= LUAI_MAXCCALLS || ketro_cstack_sp() < ketro_cstack.limit))
    luaE_checkcstack(L);\n")
  ketro_patch("${SRC}/lstate.c" "ketro: the count's bounds"
    "void luaE_checkcstack (lua_State *L) {
  if (getCcalls(L) == LUAI_MAXCCALLS)\n"
    "void luaE_checkcstack (lua_State *L) {
  int ketro_low = ketro_cstack_state(ketro_cstack_sp());  /* ketro: the count's bounds */
  if (ketro_low && getCcalls(L) < LUAI_MAXCCALLS) {
    if (ketro_low == 2) L->errfunc = 0;  /* no room for the message handler */
    L->nCcalls += LUAI_MAXCCALLS - getCcalls(L);
  }
  else if (ketro_low == 2 && getCcalls(L) < LUAI_MAXCCALLS / 10 * 11)
    L->nCcalls += LUAI_MAXCCALLS / 10 * 11 - getCcalls(L);
  if (getCcalls(L) == LUAI_MAXCCALLS)\n")
  ketro_patch("${SRC}/ldo.c" "ketro: no resume without stack"
    "  if (getCcalls(L) >= LUAI_MAXCCALLS)
    return resume_error(L, \"C stack overflow\", nargs);\n"
    "  if (getCcalls(L) >= LUAI_MAXCCALLS || ketro_cstack_low())  /* ketro: no resume without stack */
    return resume_error(L, \"C stack overflow\", nargs);\n")
else()
  message(FATAL_ERROR "${SRC}: not the sources of Lua 5.1 to 5.5")
endif()
