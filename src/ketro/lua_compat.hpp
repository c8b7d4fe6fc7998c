// Every difference between the Lua versions that the module supports lives
// here and is settled by the preprocessor.  Code elsewhere calls these
// wrappers and never tests LUA_VERSION_NUM itself.
#pragma once

extern "C" {
#include "lua.h"
#include "lauxlib.h"
#include "lualib.h"
#ifdef KETRO_LUAJIT
#include "luajit.h"
#endif
}

#include "in_protected.hpp"

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>

#ifndef LUA_OK
#define LUA_OK 0
#endif

#if LUA_VERSION_NUM >= 505
#define KETRO_LUA55 1
#endif
#if LUA_VERSION_NUM >= 504
#define KETRO_RESUME4 1  // lua_resume takes the result count itself
#endif

extern "C" long ketro_stack_room(lua_State* L);
// No debug hook runs between pause and resume (see compat/internals.c).
extern "C" int ketro_hooks_pause(lua_State* L);
extern "C" void ketro_hooks_resume(lua_State* L, int old);
// Stack slots of a call about to be made with nargs arguments on top, and
// of the running C function (see compat/internals.c).
extern "C" long ketro_call_slot(lua_State* L, int nargs);
extern "C" long ketro_running_slot(lua_State* L);
// Room for n more values on a suspended coroutine, without raising on it.
extern "C" int ketro_room_on_suspended(lua_State* co, int n);
// Runs body(L, ud) protected without a call frame, so without a function
// that Lua code could see: the status of lua_pcall, with the error value
// pushed where the top was.
extern "C" int ketro_light_pcall(lua_State* L, void (*body)(lua_State*, void*), void* ud);
// A string fixed in the state (never collected), or null when it cannot be
// fixed; and pushing it, with room made (see compat/internals.c).
extern "C" void* ketro_fixed_string(lua_State* L, const char* s);
extern "C" void ketro_push_fixed(lua_State* L, const void* s);
// lua_pcall(L, nargs, LUA_MULTRET, errfunc) of the function on top, with
// prepare(L, ud) pushing its nargs arguments in the same protected region.
// errfunc: an absolute stack index, or 0.
extern "C" int ketro_light_call(lua_State* L, void (*prepare)(lua_State*, void*), void* ud, int nargs,
                                int errfunc);
// Pushes _G.debug.traceback, or nil when debug is no table, when raw
// lookups give what lua_getfield would: 2 when that is a function, else 1.
// 0: nothing pushed.
extern "C" int ketro_push_handler_raw(lua_State* L, const void* kdebug, const void* ktraceback);
// Whether the value n slots below the top (Lua index -n) is a table
// without a metatable.  A raw read, of one slot that the caller filled.
extern "C" int ketro_plain_table(lua_State* L, int n);
// Pushes `co` when registry[ref] holds that very thread: 1, else 0 with
// nothing pushed.  A raw read; the caller has made room for one value.
extern "C" int ketro_push_registry_thread(lua_State* L, int ref, lua_State* co);
#ifndef KETRO_FAST_PATHS
#define KETRO_FAST_PATHS 1
#endif
#ifdef KETRO_LUAJIT
// LuaJIT: the global record of L; whether an allocation past the limit
// may be refused now; the hook that counts machine code.
extern "C" void* ketro_jit_global(lua_State* L);
extern "C" int ketro_jit_refuse(void* g);
extern "C" void ketro_jit_count_machine_code(lua_State* L, int (*hook)(void*, ptrdiff_t));
// LuaJIT 2.1: the hooks told after a full collection the allocator asked
// for, and asked at a trace exit whether to flush the traces; asking for
// that collection (see memory.cpp).
extern "C" void ketro_jit_memory_hooks(lua_State* L, int (*collected)(void*), int (*overdrawn)(void*));
extern "C" void ketro_jit_collect_soon(void* g);
#elif LUA_VERSION_NUM == 501
// Lua 5.1: the global record of L, with the hook told after a full
// collection the allocator asked for; asking for that collection (see
// memory.cpp).
extern "C" void* ketro_gc_global(lua_State* L, int (*collected)(void*));
extern "C" void ketro_gc_collect_soon(void* g);
#endif

namespace ketro::compat {

// -- versions -------------------------------------------------------------

inline int linked_version_number() {
#if LUA_VERSION_NUM >= 504
    return (int)lua_version(nullptr);
#elif LUA_VERSION_NUM >= 502
    return (int)*lua_version(nullptr);
#else
    return 501;
#endif
}

inline int state_version_number([[maybe_unused]] lua_State* L) {
#if LUA_VERSION_NUM >= 504
    return (int)lua_version(L);
#elif LUA_VERSION_NUM >= 502
    return (int)*lua_version(L);
#else
    return 501;
#endif
}

// -- state creation and libraries -------------------------------------------

inline lua_State* newstate_counting(lua_Alloc f, void* ud, [[maybe_unused]] unsigned seed,
                                    [[maybe_unused]] bool have_seed) {
#if LUA_VERSION_NUM >= 505
    if (!have_seed) seed = luaL_makeseed(nullptr);  // cannot raise: no state yet
    return lua_newstate(f, ud, seed);
#else
    return lua_newstate(f, ud);
#endif
}

// Gives the counting allocator the global record of a state whose collector
// it asks for full collections (Lua 5.1 and LuaJIT), lets it read LuaJIT's
// VM state, counts LuaJIT's machine code with machine_code, and gives the
// collector the hooks collected and overdrawn (see memory.cpp).  Nothing to
// do for the other Luas.
inline void prepare_for_memory_limit([[maybe_unused]] lua_State* L, [[maybe_unused]] void** collector,
                                     [[maybe_unused]] int (*machine_code)(void*, ptrdiff_t),
                                     [[maybe_unused]] int (*collected)(void*),
                                     [[maybe_unused]] int (*overdrawn)(void*)) {
#ifdef KETRO_LUAJIT
    *collector = ketro_jit_global(L);
    ketro_jit_count_machine_code(L, machine_code);
    ketro_jit_memory_hooks(L, collected, overdrawn);
#elif LUA_VERSION_NUM == 501
    *collector = ketro_gc_global(L, collected);
#endif
}

// Lua 5.1 and LuaJIT: asks for a full collection at the collector's next
// step that may run one.  Nothing to do for the other Luas (5.2 and later
// collect in full before they refuse).
inline void collect_soon([[maybe_unused]] void* collector) {
#ifdef KETRO_LUAJIT
    if (collector) ketro_jit_collect_soon(collector);
#elif LUA_VERSION_NUM == 501
    if (collector) ketro_gc_collect_soon(collector);
#endif
}

// Whether an allocation that would pass the limit may be refused now, in
// the state whose global record prepare_for_memory_limit gave.  Always on
// the other Luas, which raise the error wherever they allocate.
inline bool may_refuse([[maybe_unused]] void* collector) {
#ifdef KETRO_LUAJIT
    return !collector || ketro_jit_refuse(collector);
#else
    return true;
#endif
}

// Releasing a reference must never allocate, so the head of the registry's
// free list must always hold a number: Lua 5.1 to 5.3 and LuaJIT mark the
// end of the list with nil, which lets the head's key vanish in a rehash and
// makes the next release allocate it again.  A 0 there ends the list just
// as well and keeps the key.  Lua code can still empty the registry, so a
// release runs protected all the same (see pending.cpp).
inline void keep_registry_free_list(InProtected, [[maybe_unused]] lua_State* L) {
#if LUA_VERSION_NUM < 504
    lua_pushinteger(L, 0);
    lua_rawseti(L, LUA_REGISTRYINDEX, 0);
#endif
}

inline void openlibs(InProtected, lua_State* L) {
#if LUA_VERSION_NUM >= 505
    luaL_openselectedlibs(L, ~0, 0);
#else
    luaL_openlibs(L);
#endif
}

// -- C functions --------------------------------------------------------------

// Lua 5.2 and later push a C function without allocating; Lua 5.1 and LuaJIT
// make a closure for every lua_pushcfunction.
constexpr bool light_cfunctions = LUA_VERSION_NUM >= 502;

// -- stack ----------------------------------------------------------------

#if LUA_VERSION_NUM >= 502
constexpr bool checkstack_may_raise = false;
#else
// Lua 5.1 and LuaJIT grow the stack with an allocation that raises.
constexpr bool checkstack_may_raise = true;
#endif

namespace detail {
#if LUA_VERSION_NUM < 502
// The growth runs in the frameless protected region: no C function of ours
// that Lua code could see (a call hook does) and call out of place.
inline void grow_stack(lua_State* L, void* ud) {
    InProtected::entered(L);
    int* n = static_cast<int*>(ud);
    if (!lua_checkstack(L, *n)) *n = -1;
}
#endif
}  // namespace detail

// Makes room for `extra` more values; false when the stack cannot grow.
// Never raises: Lua 5.1 and LuaJIT grow the stack in a protected region
// first, after which their lua_checkstack only records the room.
inline bool make_room(lua_State* L, int extra) {
#if LUA_VERSION_NUM < 502
    if (extra >= 0 && ketro_stack_room(L) <= (long)extra) {
        // The room checked for is more than `extra`, which LuaJIT 2.1's
        // lua_checkstack(L, extra) does not make when exactly that is free.
        int want = extra + 1;
        if (extra > INT_MAX - 8) return false;
        if (ketro_light_pcall(L, detail::grow_stack, &want) != 0) {
            lua_pop(L, 1);
            return false;
        }
        if (want < 0 || ketro_stack_room(L) <= (long)extra) return false;
    }
#ifdef KETRO_LUAJIT
    // LuaJIT's lua_checkstack records nothing beyond the room itself.
    if (extra >= 0) return true;
#endif
#endif
    return lua_checkstack(L, extra);  // cannot raise: grown above, or Lua 5.2 and later
}

#ifdef KETRO_LUAJIT
// LuaJIT keeps no record of the room made earlier: a collection may shrink
// the stack again.
constexpr bool room_may_shrink = true;
#else
constexpr bool room_may_shrink = false;
#endif

// Room for n more values, without ever raising.
inline bool room(lua_State* L, int n) {
#if LUA_VERSION_NUM >= 502
    return lua_checkstack(L, n);  // cannot raise: Lua 5.2 and later report a failure
#else
    return ketro_stack_room(L) > (long)n;
#endif
}

inline void rotate_insert(lua_State* L, int idx) { lua_insert(L, idx); }
inline void rotate_remove(lua_State* L, int idx) { lua_remove(L, idx); }

inline int absindex(lua_State* L, int idx) {
#if LUA_VERSION_NUM >= 502
    return lua_absindex(L, idx);
#else
    return (idx > 0 || idx <= LUA_REGISTRYINDEX) ? idx : lua_gettop(L) + idx + 1;
#endif
}

// -- calls ----------------------------------------------------------------

// Whether the value at idx has a metatable; needs one free slot.
inline bool has_metatable(lua_State* L, int idx) {
    if (!lua_getmetatable(L, idx)) return false;
    lua_pop(L, 1);
    return true;
}

// No debug hook is set on L (LuaJIT: on its whole state).
inline bool no_hooks(lua_State* L) { return lua_gethookmask(L) == 0; }

inline int pcall(lua_State* L, int nargs, int nresults, int errfunc) {
#if LUA_VERSION_NUM >= 502
    return lua_pcallk(L, nargs, nresults, errfunc, 0, nullptr);
#else
    return lua_pcall(L, nargs, nresults, errfunc);
#endif
}

// -- loading ------------------------------------------------------------------

#if LUA_VERSION_NUM < 502
// Lua 5.1: loads without the message handler of a call in progress.
// LuaJIT: loads in a protected region, since its load runs a collector step
// after the parser's own protected call (see compat/internals.c).
extern "C" int ketro_load_buffer(lua_State* L, const char* code, size_t len, const char* name);
#endif

inline int load_buffer(lua_State* L, const char* code, size_t len, const char* name,
                       [[maybe_unused]] const char* mode) {
#if LUA_VERSION_NUM >= 502
    return luaL_loadbufferx(L, code, len, name, mode);  // cannot raise: the parser runs protected
#else
    return ketro_load_buffer(L, code, len, name);
#endif
}

// -- globals ----------------------------------------------------------------

inline void push_globals(lua_State* L) {
#if LUA_VERSION_NUM >= 502
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
#else
    lua_pushvalue(L, LUA_GLOBALSINDEX);
#endif
}

inline int getglobal(InProtected, lua_State* L, const char* name) {
#if LUA_VERSION_NUM >= 503
    return lua_getglobal(L, name);
#elif LUA_VERSION_NUM == 502
    lua_getglobal(L, name);
    return lua_type(L, -1);
#else
    lua_getfield(L, LUA_GLOBALSINDEX, name);
    return lua_type(L, -1);
#endif
}

// -- values -------------------------------------------------------------------

// Lua 5.1 and LuaJIT convert a number at idx to a string for its length.
inline size_t rawlen(InProtected, lua_State* L, int idx) {
#if LUA_VERSION_NUM >= 502
    return (size_t)lua_rawlen(L, idx);
#else
    return lua_objlen(L, idx);
#endif
}

// The size of the userdata at idx (0 for anything else): converts nothing.
inline size_t userdata_size(lua_State* L, int idx) {
    if (lua_type(L, idx) != LUA_TUSERDATA) return 0;
#if LUA_VERSION_NUM >= 502
    return (size_t)lua_rawlen(L, idx);  // cannot raise: a userdata's size
#else
    return lua_objlen(L, idx);  // cannot raise: a userdata's size
#endif
}

// The string at idx, or null when the value there is no string: never
// converts a number in place (which allocates).
inline const char* string_at(lua_State* L, int idx, size_t* len) {
    if (lua_type(L, idx) != LUA_TSTRING) return nullptr;
    return lua_tolstring(L, idx, len);  // cannot raise: a string is returned as it is
}

inline void* newuserdata(InProtected, lua_State* L, size_t size) {
#if LUA_VERSION_NUM >= 504
    return lua_newuserdatauv(L, size, 1);
#else
    return lua_newuserdata(L, size);
#endif
}

#if LUA_VERSION_NUM >= 503
using rawseti_index = lua_Integer;
#else
using rawseti_index = int;
#endif

inline void rawseti(InProtected, lua_State* L, int t, lua_Integer n) { lua_rawseti(L, t, (rawseti_index)n); }

// lua_rawgeti, giving the type of the value pushed.
inline int rawgeti_type(lua_State* L, int t, int n) {
#if LUA_VERSION_NUM >= 503
    return lua_rawgeti(L, t, n);
#else
    lua_rawgeti(L, t, n);
    return lua_type(L, -1);
#endif
}

// Raw access under a 64-bit key that must stay exact.  The older Luas index
// through an int, which wraps after 2^31; a number key is exact to 2^53.
inline void rawget_key64(lua_State* L, int t, int64_t key) {
#if LUA_VERSION_NUM >= 503
    lua_rawgeti(L, t, (lua_Integer)key);
#else
    t = absindex(L, t);
    lua_pushnumber(L, (lua_Number)key);
    lua_rawget(L, t);
#endif
}

// t[key] = the value on top, which is popped.  May allocate (table growth).
inline void rawset_key64(InProtected, lua_State* L, int t, int64_t key) {
#if LUA_VERSION_NUM >= 503
    lua_rawseti(L, t, (lua_Integer)key);
#else
    t = absindex(L, t);
    lua_pushnumber(L, (lua_Number)key);
    lua_insert(L, -2);
    lua_rawset(L, t);
#endif
}

// Lua numbers to Python follow the subtype on Lua 5.3 and later; the older
// Luas have only doubles, and integral values in the 64-bit range become ints.
#if LUA_VERSION_NUM >= 503
constexpr bool has_integers = true;
inline bool isinteger(lua_State* L, int idx) { return lua_isinteger(L, idx); }
inline lua_Integer tointeger(lua_State* L, int idx) { return lua_tointegerx(L, idx, nullptr); }
#else
constexpr bool has_integers = false;
inline bool isinteger(lua_State*, int) { return false; }
inline lua_Integer tointeger(lua_State* L, int idx) { return lua_tointeger(L, idx); }
#endif

inline lua_Number tonumber(lua_State* L, int idx) {
#if LUA_VERSION_NUM >= 502
    return lua_tonumberx(L, idx, nullptr);
#else
    return lua_tonumber(L, idx);
#endif
}

inline void pushinteger64(lua_State* L, long long v) {
#if LUA_VERSION_NUM >= 503
    lua_pushinteger(L, (lua_Integer)v);
#else
    // lua_Integer may be narrower than 64 bits here; the value goes as a number.
    lua_pushnumber(L, (lua_Number)v);
#endif
}

// -- python.enumerate's running index -----------------------------------------
//
// The index is an integer on Lua 5.3 and later, and a number with an
// integral value on the others.  Each step gives the next index above the
// loop's control value (the previous index), so the first control value
// comes before the start.  Above 2^53 a double cannot count by one: there
// the next index is the next number above the previous one.  No index wraps
// around: after the largest one there is none.
#if LUA_VERSION_NUM >= 503
using enum_index = lua_Integer;
#else
using enum_index = lua_Number;
#endif

// The start at idx as Lua converts it to an integer (on the Luas without
// integers: any finite number or numeric string, the fraction cut off
// toward zero); false when it has none.
inline bool enumerate_start(lua_State* L, int idx, enum_index* out) {
#if LUA_VERSION_NUM >= 503
    int ok = 0;
    *out = lua_tointegerx(L, idx, &ok);
    return ok != 0;
#else
#if LUA_VERSION_NUM >= 502
    int ok = 0;
    lua_Number n = lua_tonumberx(L, idx, &ok);
    if (!ok) return false;
#else
    if (!lua_isnumber(L, idx)) return false;
    lua_Number n = lua_tonumber(L, idx);
#endif
    if (!std::isfinite(n)) return false;
    *out = std::trunc(n);
    return true;
#endif
}

// Pushes the control value that comes before `start`: start - 1 where that
// is exact; below the smallest integer, -inf.
inline void push_index_before(lua_State* L, enum_index start) {
#if LUA_VERSION_NUM >= 503
    if (start == LUA_MININTEGER)
        lua_pushnumber(L, -HUGE_VAL);
    else
        lua_pushinteger(L, start - 1);
#else
    lua_Number before = start - 1;
    if (start - before != 1) before = std::nextafter(start, -HUGE_VAL);
    lua_pushnumber(L, before);
#endif
}

// Pushes the index after the control value at idx (read as Lua converts it
// to an integer, 0 when it does not convert); false, with nothing pushed,
// when no index follows.
inline bool push_index_after(lua_State* L, int idx) {
#if LUA_VERSION_NUM >= 503
    int ok = 0;
    lua_Integer control = lua_tointegerx(L, idx, &ok);
    if (!ok) {
        if (lua_type(L, idx) == LUA_TNUMBER && lua_tonumber(L, idx) < -9223372036854775808.0) {
            lua_pushinteger(L, LUA_MININTEGER);
            return true;
        }
        control = 0;
    }
    if (control == LUA_MAXINTEGER) return false;
    lua_pushinteger(L, control + 1);
    return true;
#else
    lua_Number control = std::trunc(tonumber(L, idx));
    if (std::isnan(control)) control = 0;
    lua_Number next = control + 1;
    if (next - control != 1) next = std::nextafter(control, HUGE_VAL);
    if (!std::isfinite(next)) return false;
    lua_pushnumber(L, next);
    return true;
#endif
}

// -- garbage collector ----------------------------------------------------------

// A collection runs finalisers; stopping and restarting the collector
// cannot fail, but run under the pass all the same.
inline int gc(InProtected, lua_State* L, int what) {
#if LUA_VERSION_NUM >= 504
    return lua_gc(L, what);
#else
    return lua_gc(L, what, 0);
#endif
}

// -- coroutines -------------------------------------------------------------------

inline int resume(lua_State* co, lua_State* from, int nargs, int* nres);

}  // namespace ketro::compat

#ifndef KETRO_RESUME4
// Resumption with the argument list of the four-argument lua_resume.
extern "C" __attribute__((visibility("default"))) int __ketro_lua_resume(lua_State* L, lua_State* from,
                                                                        int nargs, int* nresults);
#endif

inline int ketro::compat::resume(lua_State* co, [[maybe_unused]] lua_State* from, int nargs, int* nres) {
#ifdef KETRO_RESUME4
    return lua_resume(co, from, nargs, nres);  // cannot raise: the caller checked the status first
#else
    return __ketro_lua_resume(co, from, nargs, nres);
#endif
}
