// The counting allocator and the memory-limit methods.  The allocator runs
// without the interpreter lock on whatever thread runs Lua; the methods read
// the counters as whole words, a moment old at worst.
#include "ketro.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace ketro {


// The rule for refusals.  Lua raises the memory error wherever it
// allocates, and so do LuaJIT's interpreter, its C functions and compiled
// code.  LuaJIT's collector, trace exit handler and trace compiler do not
// all survive one (a trace started without its start address, a stack left
// shifted by trace stitching, an exit handler unwound), so in those VM
// states an allocation is counted and never refused (compat::may_refuse;
// tools/patch-luajit-vmstate.cmake keeps the state right).
//
// What they take past the limit is bounded in all, not per step: the
// collector only shrinks; the compiler, once past the limit, drops the
// trace it is building at its next safe point, so no trace is finished
// while memory is past the limit; and an exit, which rebuilds the values of
// one trace's snapshot (tables the trace sank, a coroutine's stack grown
// for a deep recursion), ends by asking memory_overdrawn whether memory is
// past the limit by more than MEMORY_DEBT.  Once it is, the exit flushes
// every trace (tools/patch-luajit-memory-limit.cmake): the Lua code goes
// on in the interpreter, whose next allocation is refused, and no code is
// left that could take exits without allocating where a refusal is
// possible.  Where no flush may run (in a finalizer or a VM event handler,
// which may sit under another trace's exit or the compiler), the exit
// raises the memory error instead, so a loop there stops as well; each
// later exit there takes one snapshot's values before it raises.  So the
// memory in use passes the limit by at most MEMORY_DEBT
// plus the one exit or compiler step that crosses it: what one snapshot
// rebuilds (a coroutine's stack doubled, 256 KB at most at LuaJIT's stack
// limit; the tables the trace sank, each no larger than one in the code)
// or what the compiler's buffers grow by, within LuaJIT's size parameters.
//
// Machine code is counted too: LuaJIT maps it in areas of `sizemcode` KB
// outside the allocator, and offers each to count_machine_code.  It declines
// an area that would pass the limit, or take machine code past half of it:
// LuaJIT keeps the code of dead functions until a flush, and a refusal here
// is what flushes it (as when a mapping fails), while one of the allocator
// would stop the Lua code with a memory error.  Under a small limit, an area
// is no larger than an eighth of it: one area of the default 64 KB took
// most of a limit of 100 KB as soon as one loop was compiled.  Lua code may
// raise `sizemcode` or `maxmcode`, but not past these bounds.
//
// Compiled code that crowds the limit goes.  A trace keeps its machine
// code, its IR and snapshots, and the prototype it starts in until the
// traces are flushed; functions that Lua code still holds, each compiled,
// left no room that a collection could free.  So when what a full
// collection asked for by the allocator leaves takes more than half of the
// limit, and machine code is part of it, memory_collected answers that the
// traces go too: they are flushed at the first collector step where a
// jit.flush() could run (tools/patch-luajit-memory-limit.cmake), and hot
// code is compiled again as it runs.  Not again while the flush made no
// room.
//
// Garbage before a refusal.  Lua 5.2 and later collect in full when an
// allocation fails, and refuse it only if it still does not fit.  Lua 5.1
// and LuaJIT collect only once their own threshold is reached (twice what
// the last cycle kept), which may lie past the limit: every allocation was
// refused while garbage filled the room, until a collection was asked for
// by hand.  They cannot collect inside an allocation either, where the
// object being built is not yet anchored.  So the allocator asks them for a
// full collection at the collector's next step, a point where a collection
// is safe (compat::collect_soon; tools/patch-lua-memory-limit.cmake and
// tools/patch-luajit-memory-limit.cmake), once half of the room the last
// collection left is used, and on every allocation past the limit;
// memory_collected sets the next mark.  A collector that Lua code stopped
// stays stopped, and the limit refuses what does not fit.
//
// Measured (tests/robustness/test_luajit_limits.py, jit_fuzz_child.py): the
// memory in use stays within the limit plus 64 KB and a few hundred bytes
// over 30,000 random steps, loops with sunk tables and raised `hotexit`
// included, read at the end of each step and whenever Lua code calls back
// (before the debt, the compiler alone took 92 KB, and such loops took
// hundreds of MB); compiling 100,000 throw-away loops under a 1 MB limit
// grows the process by less than the limit plus 1 MB, most of it the C
// library's overhead on small blocks (the same without the JIT).
void* lua_alloc_restricted(void* ud, void* ptr, size_t old_size, size_t new_size) {
    auto* ms = (MemoryStatus*)ud;
    if (!ptr) old_size = 0;
    if (new_size == 0) {
        free(ptr);
        ms->used.fetch_sub(old_size, std::memory_order_relaxed);
        return nullptr;
    }
    if (ptr && old_size == new_size) return ptr;
    size_t limit = ms->limit.load(std::memory_order_relaxed);
    if (limit && new_size > old_size) {
        size_t used = ms->used.load(std::memory_order_relaxed);
        size_t grow = new_size - old_size;
        bool past = grow >= limit || used >= limit - grow;
        if (past || used + grow >= ms->collect_at.load(std::memory_order_relaxed)) {
            ms->collect_at.store(NO_COLLECTION, std::memory_order_relaxed);
            compat::collect_soon(ms->collector);
            if (past && compat::may_refuse(ms->collector)) return nullptr;
        }
    }
    void* p = realloc(ptr, new_size);
    if (!p) return nullptr;
    if (new_size >= old_size)
        ms->used.fetch_add(new_size - old_size, std::memory_order_relaxed);
    else
        ms->used.fetch_sub(old_size - new_size, std::memory_order_relaxed);
    return p;
}

// The next full collection once half of the room left is used; none asked
// for while memory is past the limit (each allocation there asks).
static void mark_next_collection(MemoryStatus& ms, size_t limit) {
    size_t used = ms.used.load(std::memory_order_relaxed);
    size_t at = NO_COLLECTION;
    if (limit && ms.collector && used < limit) at = used + (limit - used) / 2;
    ms.collect_at.store(at, std::memory_order_relaxed);
}

// After a full collection that the allocator asked for: the next mark, and
// whether LuaJIT's compiled code must go too, when what the collection left
// takes more than half of the limit and machine code is part of it.  When
// memory after a flush still passes half of the limit by more than the
// flush freed, what Lua code keeps fills the limit and another flush would
// not make room: none follows until a collection finds room, so that hot
// code is not compiled and dropped over and over.
int memory_collected(void* ud) {
    auto* ms = (MemoryStatus*)ud;
    size_t limit = ms->limit.load(std::memory_order_relaxed);
    mark_next_collection(*ms, limit);
    size_t used = ms->used.load(std::memory_order_relaxed);
    bool crowded = limit && used > limit / 2;
    if (!crowded) ms->flush_armed = true;
    if (ms->flushing) {
        ms->flushing = false;
        size_t freed = ms->before_flush > used ? ms->before_flush - used : 0;
        if (crowded && used - limit / 2 > freed) ms->flush_armed = false;
        return 0;
    }
    ms->flushing = crowded && ms->flush_armed && ms->machine_code;
    ms->before_flush = used;
    return ms->flushing;
}

int memory_overdrawn(void* ud) {
    auto* ms = (MemoryStatus*)ud;
    size_t limit = ms->limit.load(std::memory_order_relaxed);
    size_t used = ms->used.load(std::memory_order_relaxed);
    return limit && used > limit && used - limit > MEMORY_DEBT;
}

void set_memory_limit(MemoryStatus& ms, size_t limit) {
    ms.limit.store(limit, std::memory_order_relaxed);
    mark_next_collection(ms, limit);
}

int count_machine_code(void* ud, ptrdiff_t delta) {
    auto* ms = (MemoryStatus*)ud;
    if (delta == 0) {
        size_t limit = ms->limit.load(std::memory_order_relaxed);
        return limit ? (int)std::min(limit / MACHINE_CODE_AREA_SHARE, (size_t)INT_MAX) : 0;
    }
    if (delta < 0) {
        ms->machine_code -= (size_t)-delta;
        ms->used.fetch_sub((size_t)-delta, std::memory_order_relaxed);
        return 1;
    }
    size_t size = (size_t)delta;
    size_t limit = ms->limit.load(std::memory_order_relaxed);
    if (limit) {
        size_t used = ms->used.load(std::memory_order_relaxed);
        if (size >= limit || used >= limit - size || ms->machine_code + size > limit / 2) return 0;
    }
    ms->machine_code += size;
    ms->used.fetch_add(size, std::memory_order_relaxed);
    return 1;
}

// Readings below the baseline (set-up memory that Lua later freed) are
// reported as 0 rather than wrapping around to huge numbers.
static size_t above_base(size_t v, size_t base) { return v > base ? v - base : 0; }

PyObject* LuaRuntime_get_max_memory(PyObject* o, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"total", nullptr};
    PyObject* total = Py_False;
    if (parse_args("get_max_memory", args, nargs, kwnames, names, 0, &total) < 0) return nullptr;
    auto* self = (LuaRuntime*)o;
    size_t limit = self->_memory_status.limit.load(std::memory_order_relaxed);
    if (limit == MEMORY_MARKER) Py_RETURN_NONE;
    if (limit == 0) return PyLong_FromLong(0);
    int t = PyObject_IsTrue(total);
    if (t < 0) return nullptr;
    if (t) return PyLong_FromSize_t(limit);
    return PyLong_FromSize_t(above_base(limit, self->_memory_status.base_usage.load(std::memory_order_relaxed)));
}

PyObject* LuaRuntime_get_memory_used(PyObject* o, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"total", nullptr};
    PyObject* total = Py_False;
    if (parse_args("get_memory_used", args, nargs, kwnames, names, 0, &total) < 0) return nullptr;
    auto* self = (LuaRuntime*)o;
    if (self->_memory_status.limit.load(std::memory_order_relaxed) == MEMORY_MARKER) Py_RETURN_NONE;
    int t = PyObject_IsTrue(total);
    if (t < 0) return nullptr;
    size_t used = self->_memory_status.used.load(std::memory_order_relaxed);
    if (t) return PyLong_FromSize_t(used);
    return PyLong_FromSize_t(above_base(used, self->_memory_status.base_usage.load(std::memory_order_relaxed)));
}

PyObject* LuaRuntime_set_max_memory(PyObject* o, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"max_memory", "total", nullptr};
    PyObject* vals[2] = {nullptr, Py_False};
    if (parse_args("set_max_memory", args, nargs, kwnames, names, 1, vals) < 0) return nullptr;
    size_t max_memory;
    if (to_size_t(vals[0], &max_memory) < 0) return nullptr;
    auto* self = (LuaRuntime*)o;
    MemoryStatus& ms = self->_memory_status;
    if (ms.limit.load(std::memory_order_relaxed) == MEMORY_MARKER) {
        PyErr_SetString(PyExc_RuntimeError, "max_memory must be set on LuaRuntime creation");
        return nullptr;
    }
    if (max_memory == 0) {
        set_memory_limit(ms, 0);
        Py_RETURN_NONE;
    }
    int t = PyObject_IsTrue(vals[1]);
    if (t < 0) return nullptr;
    size_t limit = max_memory;
    if (!t) {
        size_t base = ms.base_usage.load(std::memory_order_relaxed);
        limit = base + max_memory;
        if (limit < base) limit = MEMORY_MARKER - 1;  // clamp instead of wrapping
    }
    if (limit == MEMORY_MARKER) limit = MEMORY_MARKER - 1;
    set_memory_limit(ms, limit);
    Py_RETURN_NONE;
}

}  // namespace ketro
