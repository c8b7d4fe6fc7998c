# LuaJIT 2.1's inline number path of `tostring` calls the string formatter
# with L->base set but L->top stale.  When that allocation is refused (a
# memory limit), lj_err_mem corrects L->top only for a Lua function and so
# writes its message wherever the stale top points, which may be the frame
# link of the caller; the unwinder then crashes.  This script makes
# lj_err_mem put a top outside the current frame back to its base, in a copy
# of LuaJIT 2.1's lj_err.c.
#
# Usage: cmake -DFILE=<lj_err.c> -P patch-luajit-err-mem.cmake
include("${CMAKE_CURRENT_LIST_DIR}/luajit-patch.cmake")
set(old "      setframe_gc(L->base - 1 - LJ_FR2, obj2gco(L), LJ_TTHREAD);
    }
  }
  setstrV(L, L->top++, lj_err_str(L, LJ_ERR_ERRMEM));")
set(new "      setframe_gc(L->base - 1 - LJ_FR2, obj2gco(L), LJ_TTHREAD);
    }
  } else if (L->top < L->base || L->top > tvref(L->maxstack)) {
    /* ketro: stale top of a fast function; the message goes at its base. */
    L->top = L->base;
  }
  setstrV(L, L->top++, lj_err_str(L, LJ_ERR_ERRMEM));")
ketro_patch("${FILE}" "ketro: stale top" "${old}" "${new}")
