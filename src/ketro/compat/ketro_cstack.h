/* The C stack left to the running thread, as Lua's own check of its C calls
 * sees it.
 *
 * Lua bounds its C recursion by a count of calls, and LuaJIT not at all; but
 * what one level costs depends on the C function (string.gsub keeps a
 * buffer of some kilobytes in its frame), and the thread may have a small
 * stack, or have used most of it in the levels below.  So the patched Luas
 * (tools/patch-lua-cstack.cmake, tools/patch-luajit-cstack.cmake) also
 * compare the stack pointer with a per-thread limit wherever they count a C
 * call, or enter Lua code again from C: below it they raise "C stack
 * overflow" as they do at their count's limit.  The module provides the
 * limit (core/process.cpp); the Luas include this header from their
 * patched sources. */
#ifndef KETRO_CSTACK_H
#define KETRO_CSTACK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The bounds that the checks read, per thread.  limit: the lowest stack
 * address at which Lua may still enter a C call, the thread's stack end
 * plus a margin (room for the error and its message handler); all ones
 * until the thread's first check finds its stack, and 0 when its bounds
 * cannot be found (nothing is checked).  end: the lowest address of the
 * thread's stack; below it the code runs on a stack of its own (a
 * coroutine library's), whose bounds are not known, and is not checked. */
struct ketro_cstack_bounds {
  uintptr_t limit;
  uintptr_t end;
};
extern __thread struct ketro_cstack_bounds ketro_cstack
    __attribute__((tls_model("initial-exec"), visibility("hidden")));

/* The slow way, when the stack pointer sp is below ketro_cstack.limit: 0 when
 * there is room after all (the thread's first check, or a stack that is not
 * the thread's own), 1 below the limit with room for a message handler, 2
 * without it. */
int ketro_cstack_state(uintptr_t sp) __attribute__((cold, noinline, visibility("hidden")));

/* The offset of ketro_cstack from the thread pointer, the same in
 * every thread: LuaJIT's machine code reads the limit with it. */
intptr_t ketro_cstack_tls_offset(void) __attribute__((visibility("hidden")));

static inline __attribute__((always_inline)) uintptr_t ketro_cstack_sp(void) {
#if defined(__x86_64__)
  uintptr_t sp;
  __asm__("movq %%rsp, %0" : "=r"(sp));
  return sp;
#else
  return (uintptr_t)__builtin_frame_address(0);
#endif
}

/* Whether the stack is too low for another C call into Lua. */
#define ketro_cstack_low() \
  (ketro_cstack_sp() < ketro_cstack.limit && ketro_cstack_state(ketro_cstack_sp()) != 0)

#ifdef __cplusplus
}
#endif

#endif
