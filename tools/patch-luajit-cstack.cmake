# LuaJIT does not count the C calls it nests: Lua code that recurses through
# C functions (string.gsub with a function replacement, table.sort with a
# comparator, a __lt that sorts) or through coroutines that resume each
# other goes down the C stack until the process crashes, even on the main
# thread's 8 MiB.  This script makes every way from C back into Lua code
# compare the stack pointer with the thread's limit first (see
# src/ketro/compat/ketro_cstack.h, copied beside the sources), and raise
# "C stack overflow" below it, as PUC Lua does at its count's limit:
# - the calls of the C API (lua_call, and the metamethods that lua_gettable
#   and its kind call) raise it, with the message handler while there is
#   room for one;
# - lua_pcall and lua_cpcall return it, and lua_resume refuses with it
#   before it starts, as Lua 5.1 does;
# - coroutine.resume and coroutine.wrap, fast functions in the VM's machine
#   code (vm_x64.dasc for 2.1, the x64 part of vm_x86.dasc for 2.0), read
#   the thread's bounds through the thread pointer at an offset that the
#   global state keeps, and leave below the limit to their C fallback,
#   which returns false and the message, or raises it from the wrapper;
# - a finalizer fails with it, and the parser stops at its nesting bound.
#
# Usage: cmake -DSRC=<LuaJIT src folder> -P patch-luajit-cstack.cmake
include("${CMAKE_CURRENT_LIST_DIR}/luajit-patch.cmake")

file(COPY "${CMAKE_CURRENT_LIST_DIR}/../src/ketro/compat/ketro_cstack.h" DESTINATION "${SRC}")
ketro_patch("${SRC}/lj_obj.h" "ketro_cstack.h"
  "#include \"lj_def.h\"\n"
  "#include \"lj_def.h\"\n#include \"ketro_cstack.h\"\n")
ketro_patch("${SRC}/lj_errmsg.h" "ERRDEF(CSTKOV"
  "ERRDEF(STKOVM,	\"stack overflow (%s)\")\n"
  "ERRDEF(STKOVM,	\"stack overflow (%s)\")\nERRDEF(CSTKOV,	\"C stack overflow\")\n")

# The offset of the bounds from the thread pointer, for the machine code.
ketro_patch("${SRC}/lj_obj.h" "ketro_cstack_tpoff"
  "} global_State;"
  "  intptr_t ketro_cstack_tpoff;  /* ketro: where the thread's C stack bounds are */
} global_State;")
ketro_patch("${SRC}/lj_state.c" "ketro_cstack_tls_offset"
  "  setgcref(g->mainthref, obj2gco(L));\n"
  "  setgcref(g->mainthref, obj2gco(L));
  g->ketro_cstack_tpoff = ketro_cstack_tls_offset();\n")

# The C API.
ketro_patch("${SRC}/lj_api.c" "ketro: the C stack"
  "#include \"lj_vm.h\"\n"
  "#include \"lj_vm.h\"

/* ketro: the C stack.  Below the thread's limit a call raises \"C stack
** overflow\", without the message handler when there is no room for it;
** a protected call or a resume returns it, with the n values that it
** would have taken off the stack.
*/
static LJ_NOINLINE void ketro_cstack_overflow(lua_State *L, int state)
{
  if (state == 2) {
    setstrV(L, L->top, lj_err_str(L, LJ_ERR_CSTKOV));
    incr_top(L);
    lj_err_throw(L, LUA_ERRRUN);
  }
  lj_err_msg(L, LJ_ERR_CSTKOV);
}

static LJ_NOINLINE int ketro_cstack_refuse(lua_State *L, int n)
{
  L->top -= n;
  setstrV(L, L->top, lj_err_str(L, LJ_ERR_CSTKOV));
  incr_top(L);
  return LUA_ERRRUN;
}

#define lj_vm_call(L, base, nres1) do { \\
    uintptr_t ketro_sp_ = ketro_cstack_sp(); \\
    int ketro_st_; \\
    if (LJ_UNLIKELY(ketro_sp_ < ketro_cstack.limit) && \\
        (ketro_st_ = ketro_cstack_state(ketro_sp_)) != 0) \\
      ketro_cstack_overflow((L), ketro_st_); \\
    lj_vm_call((L), (base), (nres1)); \\
  } while (0)
")
ketro_patch("${SRC}/lj_api.c" "ketro_cstack_refuse(L, nargs+1)"
  "  status = lj_vm_pcall("
  "  status = ketro_cstack_low() ? ketro_cstack_refuse(L, nargs+1) : lj_vm_pcall(")
ketro_patch("${SRC}/lj_api.c" "ketro_cstack_refuse(L, 0)"
  "  status = lj_vm_cpcall(L, func, ud, cpcall);"
  "  status = ketro_cstack_low() ? ketro_cstack_refuse(L, 0) : lj_vm_cpcall(L, func, ud, cpcall);")
ketro_patch("${SRC}/lj_api.c" "ketro_cstack_refuse(L, nargs);"
  "LUA_API int lua_resume(lua_State *L, int nargs)\n{\n"
  "LUA_API int lua_resume(lua_State *L, int nargs)\n{\n  if (ketro_cstack_low())\n    return ketro_cstack_refuse(L, nargs);\n")

# coroutine.resume and coroutine.wrap: the fallback.  The fast function
# leaves for it below the limit, and on the thread's first check (the
# bounds are not known yet), which finds room and tries again.
ketro_patch("${SRC}/lib_base.c" "ketro: no resume without C stack"
  "static int ffh_resume(lua_State *L, lua_State *co, int wrap)
{
  if (co->cframe != NULL"
  "static int ffh_resume(lua_State *L, lua_State *co, int wrap)
{
  int ketro_low = 0;  /* ketro: no resume without C stack */
  if (ketro_cstack_sp() < ketro_cstack.limit && ketro_cstack_sp() >= ketro_cstack.end) {
    int known = ketro_cstack.limit != UINTPTR_MAX;
    ketro_low = ketro_cstack_state(ketro_cstack_sp());
    if (!ketro_low && !known) return FFH_RETRY;
  }
  if (ketro_low || co->cframe != NULL")
ketro_patch("${SRC}/lib_base.c" "ketro_low ? LJ_ERR_CSTKOV"
  "    ErrMsg em = co->cframe ? LJ_ERR_CORUN : LJ_ERR_CODEAD;"
  "    ErrMsg em = ketro_low ? LJ_ERR_CSTKOV : co->cframe ? LJ_ERR_CORUN : LJ_ERR_CODEAD;")

# The fast function: the stack pointer against the bounds, read through fs.
set(check "  |  mov TMP1, L:RB
  |  // ketro: to the fallback where end <= rsp < limit
  |  mov RAa, aword [DISPATCH+DISPATCH_GL(ketro_cstack_tpoff)]
  |  .byte 0x64; cmp rsp, aword [RAa]
  |  jae >9
  |  .byte 0x64; cmp rsp, aword [RAa+8]
  |  jae ->fff_fallback
  |9:
")
if(EXISTS "${SRC}/vm_x64.dasc")
  string(REPLACE "RAa" "RA" check64 "${check}")
  ketro_patch("${SRC}/vm_x64.dasc" "ketro: to the fallback"
    "  |  mov TMP1, L:RB\n  |.if resume\n  |  checktptp [BASE], LJ_TTHREAD, ->fff_fallback\n"
    "${check64}  |.if resume\n  |  checktptp [BASE], LJ_TTHREAD, ->fff_fallback\n")
else()
  ketro_patch("${SRC}/vm_x86.dasc" "ketro: to the fallback"
    "  |.if X64\n  |  mov TMP1, L:RB\n  |.else\n  |  mov ARG1, L:RB\n  |.endif\n  |.if resume\n  |  cmp dword [BASE+4], LJ_TTHREAD;  jne ->fff_fallback\n"
    "  |.if X64\n${check}  |.else\n  |  mov ARG1, L:RB\n  |.endif\n  |.if resume\n  |  cmp dword [BASE+4], LJ_TTHREAD;  jne ->fff_fallback\n")
endif()

# A finalizer that collects garbage (collectgarbage in __gc) runs the next
# finalizers one C level deeper.  Below the limit a finalizer fails as if it
# had raised "C stack overflow", the way the count of C calls makes Lua 5.1's
# fail.
if(EXISTS "${SRC}/vm_x64.dasc")
  set(gc_fn "(base)-1-LJ_FR2")
else()
  set(gc_fn "(base)-1")
endif()
ketro_patch("${SRC}/lj_gc.c" "ketro: no finalizer without C stack"
  "/* Call a userdata or cdata finalizer. */\n"
  "/* ketro: no finalizer without C stack.  Its call fails with the message
** in place of the finalizer.
*/
static LJ_NOINLINE int ketro_cstack_refuse(lua_State *L, TValue *fn)
{
  setstrV(L, fn, lj_err_str(L, LJ_ERR_CSTKOV));
  L->top = fn+1;
  return LUA_ERRRUN;
}

#define lj_vm_pcall(L, base, nres1, ef) \\
  (ketro_cstack_low() ? ketro_cstack_refuse((L), ${gc_fn}) : \\
   lj_vm_pcall((L), (base), (nres1), (ef)))

/* Call a userdata or cdata finalizer. */\n")

# The parser's levels: below the limit the chunk nests too deep, as at
# LuaJIT's own bound of syntax levels.
ketro_patch("${SRC}/lj_parse.c" "ketro: the parser's stack"
  "  if (++ls->level >= LJ_MAX_XLEVEL)\n"
  "  if (++ls->level >= LJ_MAX_XLEVEL || ketro_cstack_low())  /* ketro: the parser's stack */\n")
