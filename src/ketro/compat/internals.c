/* The few things the module needs from inside the Lua it is built with.
 *
 * Stack room (Lua 5.1 and LuaJIT): lua_checkstack of these Luas grows the
 * stack with an allocation that raises a Lua error when it fails, outside
 * any protected call.  Knowing the room lets the module grow the stack
 * inside a protected region only when it must.
 *
 * Hook pause (every Lua): while the module's own protected call enters and
 * leaves its C function, no debug hook may run.  A call or return hook could
 * otherwise take hold of that function, or rewrite its arguments or results
 * with debug.setlocal before the module reads them.  Lua code that the
 * function itself runs (metamethods, finalisers) sees every hook as usual.
 * Lua has a flag of its own for "no hooks now" (set while a hook runs);
 * pausing sets it, resuming puts back what was there.
 *
 * Room on a suspended coroutine (every Lua): values sent into a coroutine
 * are moved onto its stack, which may have to grow first.  A yielded thread
 * accepts no call, so the growth must neither raise on it nor change its
 * status.
 *
 * Memory limit (LuaJIT): whether an allocation past the limit may be
 * refused, by the VM state (see memory.cpp), and the hook that counts
 * machine code (LuaJIT 2.1; see tools/patch-luajit-mcode-count.cmake).
 *
 * Call slots (every Lua): the stack slot, counted from the stack's start, of
 * the function of a call about to be made, and of the running C function.
 * The module's protected-call function runs its body only in the very slot
 * its own call put it in (see protect.cpp).
 *
 * A protected region without a call frame (every Lua), the one lua_pcall
 * itself uses, for bodies that only allocate: the same status and error
 * value, without a function to push, a frame to build or a hook to pause.
 * No function of the module exists there for a hook to see and call out of
 * place.  The set-up of a state and the growth of a stack (Lua 5.1 and
 * LuaJIT) always run in it.
 *
 * Fixed strings (every Lua): the strings the module pushes often are made
 * first in a new state and fixed, so they live as long as it does whatever
 * Lua code does to the registry, and are pushed by address.
 *
 * The coroutine of a proxy (every Lua): pushed from the registry slot of
 * the proxy's reference with one raw read, and only while that slot still
 * holds this very thread (Lua code can rewrite the registry).  Resuming
 * pushes it first, so that it stays alive while it runs.
 *
 * Fast paths (every Lua, unless built with KETRO_FAST_PATHS off):
 * - the frameless region above for the module's other bodies that only
 *   allocate;
 * - the message handler _G.debug.traceback read with raw lookups, with the
 *   fixed key strings, whenever no metamethod could take part in finding
 *   it. */
#ifdef KETRO_LUAJIT
#include <string.h>

#include "lj_obj.h"
#include "luajit.h"

/* LuaJIT 2.0 has one-slot frames only: the function and the frame link
 * share the slot below the base. */
#ifndef LJ_FR2
#define LJ_FR2 0
#endif

long ketro_stack_room(lua_State *L) {
  return (long)(mref(L->maxstack, TValue) - L->top);
}

int ketro_hooks_pause(lua_State *L) {
  global_State *g = G(L);
  int old = g->hookmask & HOOK_ACTIVE;
  g->hookmask |= HOOK_ACTIVE;
  return old;
}

void ketro_hooks_resume(lua_State *L, int old) {
  global_State *g = G(L);
  g->hookmask = (uint8_t)((g->hookmask & ~HOOK_ACTIVE) | old);
}

void *ketro_jit_global(lua_State *L) {
  return G(L);
}

long ketro_call_slot(lua_State *L, int nargs) {
  return (long)((L->top - nargs - 1) - tvref(L->stack));
}

long ketro_running_slot(lua_State *L) {
  /* lua_pcall puts the function below the base, leaving a slot for the
   * frame link on two-slot frames. */
  return (long)((L->base - 1 - LJ_FR2) - tvref(L->stack));
}

/* Memory limit. */
#include "lj_dispatch.h"
#include "lj_trace.h"

/* Called for an allocation that would pass the limit: whether to refuse it.
 * Only where LuaJIT raises errors: the interpreter, C functions, compiled
 * code (a trace number).  The collector, a trace exit and the trace
 * compiler get the memory, counted; the compiler is also told to drop the
 * trace in hand at its next safe point, so that no trace is built on memory
 * past the limit. */
int ketro_jit_refuse(void *gp) {
  global_State *g = (global_State *)gp;
  int32_t st = g->vmstate;
  if (st >= 0 || st == ~LJ_VMST_INTERP || st == ~LJ_VMST_C) return 1;
  if (st == ~LJ_VMST_RECORD || st == ~LJ_VMST_OPT || st == ~LJ_VMST_ASM)
    lj_trace_abort(g);
  return 0;
}

#if LUAJIT_VERSION_NUM >= 20100
void ketro_jit_count_machine_code(lua_State *L, int (*hook)(void *, ptrdiff_t)) {
  G2J(G(L))->mcodehook = hook;
}

/* The hooks of tools/patch-luajit-memory-limit.cmake: told after a full
 * collection that the allocator asked for (and asked whether compiled code
 * crowds the limit); asked at the end of a trace exit whether to flush the
 * traces. */
void ketro_jit_memory_hooks(lua_State *L, int (*collected)(void *), int (*overdrawn)(void *)) {
  global_State *g = G(L);
  g->gc.ketro_collected = collected;
  g->gc.ketro_overdrawn = overdrawn;
}

/* A full collection at the collector's next step that may run one, soon:
 * the threshold is the memory counted now, which the allocation under way
 * passes.  Not for a collector that Lua code stopped (its threshold out of
 * reach, as during a finalizer, which it overrides). */
void ketro_jit_collect_soon(void *gp) {
  global_State *g = (global_State *)gp;
  if (g->gc.threshold == LJ_MAX_MEM && !(g->hookmask & HOOK_GC)) return;
  g->gc.ketro_collect |= 1;  /* a pending flush stays */
  if (g->gc.threshold > g->gc.total) g->gc.threshold = g->gc.total;
}
#else
/* LuaJIT 2.0 never runs under the counting allocator. */
void ketro_jit_count_machine_code(lua_State *L, int (*hook)(void *, ptrdiff_t)) {
  (void)L;
  (void)hook;
}

void ketro_jit_memory_hooks(lua_State *L, int (*collected)(void *), int (*overdrawn)(void *)) {
  (void)L;
  (void)collected;
  (void)overdrawn;
}

void ketro_jit_collect_soon(void *gp) {
  (void)gp;
}
#endif

#if LUAJIT_VERSION_NUM >= 20100
/* lua_checkstack grows the stack in a protected call of its own, but a
 * failure there marks the thread as not suspended. */
int ketro_room_on_suspended(lua_State *co, int n) {
  uint8_t status = co->status;
  /* lua_xmove grows the stack unless more than n slots are free. */
  int ok = lua_checkstack(co, n + 1);
  co->status = status;
  return ok;
}
#else
#include "lj_state.h"
#include "lj_vm.h"

static TValue *kt_grow_cp(lua_State *co, lua_CFunction f, void *ud) {
  (void)f;
  lj_state_growstack(co, *(MSize *)ud);
  return NULL;
}

/* LuaJIT 2.0's lua_checkstack grows the stack unprotected: a refused
 * allocation would unwind a thread that has no C frame to catch it.  Grow
 * it in a protected region of its own instead, and keep the thread's status
 * whatever the region leaves. */
int ketro_room_on_suspended(lua_State *co, int n) {
  uint8_t status = co->status;
  long avail = (long)(mref(co->maxstack, TValue) - co->top);
  MSize need;
  int st;
  /* lua_xmove grows the stack unless more than n slots are free. */
  if (n < 0 || n + 1 > LUAI_MAXCSTACK || (co->top - co->base) + n + 1 > LUAI_MAXCSTACK) return 0;
  if (avail > (long)n) return 1;
  need = (MSize)(n + 1 - avail);
  st = lj_vm_cpcall(co, NULL, &need, kt_grow_cp);
  co->status = status;
  if (st != 0) {
    co->top--; /* the error value */
    return 0;
  }
  return 1;
}
#endif

/* LuaJIT's load runs a collector step after its protected parser, outside
 * any protected call; the step can fail to allocate (a string table shrunk
 * when memory is short), and nothing would catch that.  The load runs in a
 * protected region of its own instead: the status is the parser's, or the
 * step's with its error value in place of the loaded function. */
#include "lauxlib.h"
#include "lj_vm.h"

struct kt_load { const char *code; size_t len; const char *name; int status; };

static TValue *kt_load_cp(lua_State *L, lua_CFunction f, void *ud) {
  struct kt_load *c = (struct kt_load *)ud;
  (void)f;
  c->status = luaL_loadbuffer(L, c->code, c->len, c->name);
  return NULL;
}

int ketro_load_buffer(lua_State *L, const char *code, size_t len, const char *name) {
  struct kt_load c = {code, len, name, 0};
  int status = lj_vm_cpcall(L, NULL, &c, kt_load_cp);
  return status ? status : c.status;
}

/* Fixed strings, the frameless region and the fast paths. */
#include "lj_frame.h"
#include "lj_gc.h"
#include "lj_state.h"
#include "lj_str.h"
#include "lj_tab.h"
#include "lj_vm.h"

void *ketro_fixed_string(lua_State *L, const char *s) {
  GCstr *str = lj_str_newz(L, s);
  fixstring(str);
  return str;
}

void ketro_push_fixed(lua_State *L, const void *s) {
  setstrV(L, L->top, (GCstr *)s);
  L->top++;
}

struct kt_light { void (*body)(lua_State *, void *); void *ud; };

static TValue *kt_light_cp(lua_State *L, lua_CFunction f, void *ud) {
  struct kt_light *c = (struct kt_light *)ud;
  (void)f;
  c->body(L, c->ud);
  return NULL;
}

int ketro_light_pcall(lua_State *L, void (*body)(lua_State *, void *), void *ud) {
  global_State *g = G(L);
  uint8_t oldh = hook_save(g);
  struct kt_light c = {body, ud};
  int status = lj_vm_cpcall(L, NULL, &c, kt_light_cp);
  if (status) hook_restore(g, oldh);
  return status;
}

struct kt_call {
  void (*prepare)(lua_State *, void *);
  void *ud;
  int nargs;
  int32_t ef;
};

/* Pushes the arguments, then turns the region's frame into the one that
 * lua_pcall makes (the same frame type, results and message handler) and
 * hands the call to the VM. */
static TValue *kt_call_cp(lua_State *L, lua_CFunction f, void *ud) {
  struct kt_call *c = (struct kt_call *)ud;
  void *cf = cframe_raw(L->cframe);
  TValue *o, *base;
  (void)f;
  c->prepare(L, c->ud);
  cframe_errfunc(cf) = c->ef;
  cframe_nres(cf) = LUA_MULTRET + 1;
  o = L->top;
  base = o - c->nargs;
#if LJ_FR2
  /* Room for the frame link between the function and its arguments, as
   * lua_pcall makes it. */
  L->top = o + 1;
  for (; o > base; o--) copyTV(L, o, o - 1);
  setnilV(o);
  base = o + 1;
#endif
  return base;
}

int ketro_light_call(lua_State *L, void (*prepare)(lua_State *, void *), void *ud, int nargs, int errfunc) {
  global_State *g = G(L);
  uint8_t oldh = hook_save(g);
  struct kt_call c = {prepare, ud, nargs, errfunc ? (int32_t)savestack(L, L->base + (errfunc - 1)) : 0};
  ptrdiff_t func = savestack(L, L->top - 1);
  int status = lj_vm_cpcall(L, NULL, &c, kt_call_cp);
  if (status) {
    /* A failure in prepare leaves the error value above the function:
     * it goes where lua_pcall leaves it. */
    TValue *fn = restorestack(L, func);
    copyTV(L, fn, L->top - 1);
    L->top = fn + 1;
    hook_restore(g, oldh);
  }
  return status;
}

static int kt_push_raw_field(GCtab *t, const void *key, cTValue **out) {
  cTValue *v = lj_tab_getstr(t, (GCstr *)key);
  if (v && !tvisnil(v)) {
    *out = v;
    return 1;
  }
  *out = NULL;
  return tabref(t->metatable) == NULL;
}

int ketro_push_handler_raw(lua_State *L, const void *kdebug, const void *ktraceback) {
  cTValue *d, *tb;
  if (!kdebug || !ktraceback) return 0;
  if (!kt_push_raw_field(tabref(L->env), kdebug, &d)) return 0;
  if (!d || !tvistab(d)) {
    setnilV(L->top++);
    return 1;
  }
  if (!kt_push_raw_field(tabV(d), ktraceback, &tb)) return 0;
  if (tb)
    copyTV(L, L->top, tb);
  else
    setnilV(L->top);
  L->top++;
  return tb && tvisfunc(tb) ? 2 : 1;
}

int ketro_plain_table(lua_State *L, int n) {
  cTValue *o = L->top - n;
  return tvistab(o) && !gcref(tabV(o)->metatable);
}

int ketro_push_registry_thread(lua_State *L, int ref, lua_State *co) {
  cTValue *v = lj_tab_getint(tabV(registry(L)), ref);
  if (!v || !tvisthread(v) || threadV(v) != co) return 0;
  setthreadV(L, L->top, co);
  L->top++;
  return 1;
}
#else
#include <string.h>

#include "lauxlib.h"
#include "lstate.h"
#include "ldo.h"

#if LUA_VERSION_NUM < 502
long ketro_stack_room(lua_State *L) {
  return (long)(L->stack_last - L->top);
}

/* Lua 5.1 loads under the message handler of the call in progress, and
 * runs finalisers unprotected inside the allocations that ran them: a
 * finaliser's error while code loads (from Python, inside a callback) would
 * go to that call's handler.  A load has none. */
int ketro_load_buffer(lua_State *L, const char *code, size_t len, const char *name) {
  ptrdiff_t errfunc = L->errfunc;
  int status;
  L->errfunc = 0;
  status = luaL_loadbuffer(L, code, len, name);
  L->errfunc = errfunc;
  return status;
}

static void grow_suspended(lua_State *co, void *ud) {
  luaD_checkstack(co, *(int *)ud);
}

/* lua_checkstack of Lua 5.1 raises when the stack cannot grow; run the
 * growth under the thread's own error handler instead. */
int ketro_room_on_suspended(lua_State *co, int n) {
  if (n > LUAI_MAXCSTACK || (co->top - co->base) + n > LUAI_MAXCSTACK) return 0;
  if (luaD_rawrunprotected(co, grow_suspended, &n) != 0) return 0;
  if (co->ci->top < co->top + n) co->ci->top = co->top + n;
  return 1;
}

/* Memory limit: the hook of tools/patch-lua-memory-limit.cmake, told after
 * a full collection that the allocator asked for. */
void *ketro_gc_global(lua_State *L, int (*collected)(void *)) {
  G(L)->ketro_collected = collected;
  return G(L);
}

/* A full collection at the collector's next step, soon: the threshold is
 * the memory counted now, which the allocation under way passes.  Not for
 * a collector that Lua code stopped. */
void ketro_gc_collect_soon(void *gp) {
  global_State *g = (global_State *)gp;
  if (g->GCthreshold == MAX_LUMEM) return;
  g->ketro_collect = 1;
  if (g->GCthreshold > g->totalbytes) g->GCthreshold = g->totalbytes;
}
#else
/* lua_checkstack of these Luas never raises. */
int ketro_room_on_suspended(lua_State *co, int n) {
  return lua_checkstack(co, n);
}
#endif

#if LUA_VERSION_NUM >= 504
#define KT_TOP(L) ((L)->top.p)
#define KT_STACK(L) ((L)->stack.p)
#define KT_FUNC(ci) ((ci)->func.p)
#else
#define KT_TOP(L) ((L)->top)
#define KT_STACK(L) ((L)->stack)
#define KT_FUNC(ci) ((ci)->func)
#endif

long ketro_call_slot(lua_State *L, int nargs) {
  return (long)((KT_TOP(L) - nargs - 1) - KT_STACK(L));
}

long ketro_running_slot(lua_State *L) {
  return (long)(KT_FUNC(L->ci) - KT_STACK(L));
}

int ketro_hooks_pause(lua_State *L) {
  int old = L->allowhook;
  L->allowhook = 0;
  return old;
}

void ketro_hooks_resume(lua_State *L, int old) {
  L->allowhook = (lu_byte)old;
}
/* Fixed strings, the frameless region and the fast paths. */
#include "lgc.h"
#include "lstring.h"
#include "ltable.h"

#if LUA_VERSION_NUM >= 504
#define KT_TV(p) s2v(p)
#else
#define KT_TV(p) (p)
#endif

void *ketro_fixed_string(lua_State *L, const char *s) {
  TString *ts = luaS_newlstr(L, s, strlen(s));
#if LUA_VERSION_NUM >= 503
  /* Only an object just made can be fixed; a string that existed already
   * gets no fast path. */
  if (G(L)->allgc != obj2gco(ts)) return NULL;
  luaC_fix(L, obj2gco(ts));
#else
  luaS_fix(ts);
#endif
  return ts;
}

void ketro_push_fixed(lua_State *L, const void *s) {
  setsvalue2s(L, KT_TOP(L), (TString *)s);
  KT_TOP(L)++;
}

int ketro_light_pcall(lua_State *L, void (*body)(lua_State *, void *), void *ud) {
  return luaD_pcall(L, body, ud, savestack(L, KT_TOP(L)), 0);
}

#if LUA_VERSION_NUM >= 502
#define KT_SLOT(L, i) (KT_FUNC((L)->ci) + (i))
#else
#define KT_SLOT(L, i) ((L)->base + ((i) - 1))
#endif

struct kt_call {
  void (*prepare)(lua_State *, void *);
  void *ud;
  int nargs;
  ptrdiff_t ef;
};

/* The message handler takes over once the arguments are pushed: an error
 * raised while they are (Lua 5.1 runs finalisers unprotected, inside the
 * allocation that ran them) is no error of the call, and lua_pcall would
 * not hand it to the handler either. */
static void kt_call_body(lua_State *L, void *ud) {
  struct kt_call *c = (struct kt_call *)ud;
  c->prepare(L, c->ud);
  L->errfunc = c->ef;
  lua_call(L, c->nargs, LUA_MULTRET);
}

/* What lua_pcall(L, nargs, LUA_MULTRET, errfunc) does, with prepare
 * pushing the arguments in the same region: the error value goes to the
 * function's slot, and errfunc is the message handler of the call.
 * luaD_pcall restores the handler of the caller afterwards. */
int ketro_light_call(lua_State *L, void (*prepare)(lua_State *, void *), void *ud, int nargs, int errfunc) {
  struct kt_call c = {prepare, ud, nargs, errfunc ? savestack(L, KT_SLOT(L, errfunc)) : 0};
  StkId func = KT_TOP(L) - 1;
  return luaD_pcall(L, kt_call_body, &c, savestack(L, func), 0);
}

/* t[key] for a short string key: 1 with the value in *out (nil when absent)
 * if no metamethod could be asked, else 0. */
static int kt_raw_field(lua_State *L, Table *t, const void *key, TValue *out) {
  TString *k = (TString *)key;
  int found;
  (void)L;
#if LUA_VERSION_NUM >= 505
  found = !tagisempty(luaH_getshortstr(t, k, out));
#else
#if LUA_VERSION_NUM >= 503
  const TValue *v = luaH_getshortstr(t, k);
#else
  const TValue *v = luaH_getstr(t, k);
#endif
  found = !ttisnil(v);
  if (found) setobj(L, out, v);
#endif
  if (!found) setnilvalue(out);
  return found || t->metatable == NULL;
}

static Table *kt_globals(lua_State *L) {
#if LUA_VERSION_NUM >= 505
  TValue g;
  lu_byte tag;
  luaH_fastgeti(hvalue(&G(L)->l_registry), LUA_RIDX_GLOBALS, &g, tag);
  if (tagisempty(tag) || !ttistable(&g)) return NULL;
  return hvalue(&g);
#elif LUA_VERSION_NUM >= 502
  const TValue *g = luaH_getint(hvalue(&G(L)->l_registry), LUA_RIDX_GLOBALS);
  return ttistable(g) ? hvalue(g) : NULL;
#else
  return ttistable(gt(L)) ? hvalue(gt(L)) : NULL;
#endif
}

int ketro_push_handler_raw(lua_State *L, const void *kdebug, const void *ktraceback) {
  TValue d, tb;
  memset(&d, 0, sizeof d);
  memset(&tb, 0, sizeof tb);
  Table *g;
  if (!kdebug || !ktraceback || !(g = kt_globals(L))) return 0;
  if (!kt_raw_field(L, g, kdebug, &d)) return 0;
  if (!ttistable(&d)) {
    setnilvalue(KT_TV(KT_TOP(L)));
    KT_TOP(L)++;
    return 1;
  }
  if (!kt_raw_field(L, hvalue(&d), ktraceback, &tb)) return 0;
  setobj2s(L, KT_TOP(L), &tb);
  KT_TOP(L)++;
  return ttisfunction(&tb) ? 2 : 1;
}

int ketro_plain_table(lua_State *L, int n) {
  const TValue *o = KT_TV(KT_TOP(L) - n);
  return ttistable(o) && hvalue(o)->metatable == NULL;
}

int ketro_push_registry_thread(lua_State *L, int ref, lua_State *co) {
  Table *reg = hvalue(&G(L)->l_registry);
#if LUA_VERSION_NUM >= 505
  TValue v;
  lu_byte tag;
  luaH_fastgeti(reg, ref, &v, tag);
  if (tagisempty(tag) || !ttisthread(&v) || thvalue(&v) != co) return 0;
#else
#if LUA_VERSION_NUM >= 502
  const TValue *v = luaH_getint(reg, ref);
#else
  const TValue *v = luaH_getnum(reg, ref);
#endif
  if (!ttisthread(v) || thvalue(v) != co) return 0;
#endif
  setthvalue(L, KT_TV(KT_TOP(L)), co);
  KT_TOP(L)++;
  return 1;
}
#endif

/* Resumption with the argument list of Lua 5.4's lua_resume, exported for
 * the Luas whose lua_resume takes fewer arguments. */
#if LUA_VERSION_NUM < 504
__attribute__((visibility("default"))) int __ketro_lua_resume(lua_State *L, lua_State *from, int nargs,
                                                              int *nresults) {
#if LUA_VERSION_NUM >= 502
  int status = lua_resume(L, from, nargs);
#else
  int status;
  (void)from;
  status = lua_resume(L, nargs);
#endif
  *nresults = lua_gettop(L);
  return status;
}
#endif
