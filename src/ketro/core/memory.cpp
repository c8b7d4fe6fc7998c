// The counting allocator and the memory-limit methods.  The allocator runs
// without the interpreter lock on whatever thread runs Lua; the methods read
// the counters as whole words, a moment old at worst.
#include "ketro.hpp"

#include <cstdlib>

namespace ketro {


// LuaJIT's collector allocates only to shrink a string table, a stack or a
// buffer, and it does not survive a refusal when it runs from compiled code
// (the error leaves the VM state set to the collector's, which the unwinder
// then takes for a trace number).  Its allocations are counted, never
// refused; finalisers run in ordinary VM states and stay limited.
static inline bool collector_running(const MemoryStatus* ms) {
    return compat::collector_running(ms->jit_global);
}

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
    if (limit && new_size > old_size && !collector_running(ms)) {
        size_t used = ms->used.load(std::memory_order_relaxed);
        size_t grow = new_size - old_size;
        if (grow >= limit || used >= limit - grow) return nullptr;
    }
    void* p = realloc(ptr, new_size);
    if (!p) return nullptr;
    if (new_size >= old_size)
        ms->used.fetch_add(new_size - old_size, std::memory_order_relaxed);
    else
        ms->used.fetch_sub(old_size - new_size, std::memory_order_relaxed);
    return p;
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
        ms.limit.store(0, std::memory_order_relaxed);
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
    ms.limit.store(limit, std::memory_order_relaxed);
    Py_RETURN_NONE;
}

}  // namespace ketro
