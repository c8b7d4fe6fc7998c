// The runtime: its lock, its record, the scope of an operation, encodings, queued
// references, the counting allocator.
#pragma once

#include "module.hpp"

namespace ketro {

// ---------------------------------------------------------------- lock

struct TallyMutex {
    PyObject_HEAD
    PyThread_type_lock _real_lock;
    unsigned long _owner;
    uint32_t _count;
    uint32_t _pending_requests;
    int _is_locked;
};

int lock_lock(TallyMutex* lock, unsigned long current_thread, int blocking);
void unlock_lock(TallyMutex* lock);

// ---------------------------------------------------------------- runtime

// Strings that the module pushes often are fixed in the state (never
// collected) when it is made, so that pushing them never allocates (and so
// never raises), and needs nothing that Lua code could rewrite: the module
// pushes them by address.  A string that cannot be fixed is kept in the
// registry instead.
enum Anchor : int {
    A_DEBUG, A_TRACEBACK, A_REQUIRE, A_POBJECT, A_PY_NONE, A_REFTABLE, A_OVERFLOW, A_TOSTRING,
    A_MSG_CALL, A_MSG_GETINDEX, A_MSG_SETINDEX, A_MSG_STR, A_MSG_GC, A_MSG_ADAPT,
    A_MSG_ITER, A_MSG_ENUM, A_MSG_NEXT, A_MSG_ARGS, A_CSTACK, A_ERRERR, A_COUNT
};

// C functions that the module pushes at run time.  Lua 5.2 and later push a
// light C function without allocating; Lua 5.1 and LuaJIT make a closure for
// every lua_pushcfunction, so the runtime makes each once and keeps it in the
// registry.
enum CFunc : int { CF_TRAMPOLINE, CF_GETTER, CF_ITER_NEXT, CF_COUNT };

constexpr size_t NO_COLLECTION = ~(size_t)0;
// LuaJIT: what the VM states that are never refused may take past the limit
// before compiled code is stopped (see memory.cpp).
constexpr size_t MEMORY_DEBT = 64 * 1024;
// LuaJIT: a machine code area takes at most this share of the limit.
constexpr size_t MACHINE_CODE_AREA_SHARE = 8;
struct MemoryStatus {
    std::atomic<size_t> used{0};
    std::atomic<size_t> base_usage{0};
    std::atomic<size_t> limit{0};
    // Lua 5.1 and LuaJIT: the state's global record, once it exists, whose
    // collector the allocator asks for full collections.
    void* collector = nullptr;
    size_t machine_code = 0;  // LuaJIT: bytes of machine code areas, counted in used
    // LuaJIT: whether compiled code that crowds the limit is flushed, and
    // whether the flush asked for is under way (see memory_collected).
    bool flush_armed = true;
    bool flushing = false;
    size_t before_flush = 0;  // LuaJIT: the memory in use when the flush was asked for
    // Lua 5.1 and LuaJIT: the memory in use at which the allocator asks for
    // a full collection; none asked for while it is NO_COLLECTION.
    std::atomic<size_t> collect_at{NO_COLLECTION};
};
constexpr size_t MEMORY_MARKER = ~(size_t)0;  // default allocator: nothing counted

enum class Enc : unsigned char { None, Utf8, Latin1, Other };

struct LuaRuntime {
    PyObject_HEAD
    lua_State* _state;        // current state: the main state, or the Lua thread of a running callback
    lua_State* _main_state;   // the state this runtime created and closes
    TallyMutex* _lock;
    // The dict, and the lists below, are the module's own: no Python code
    // can reach them (see new_private_list).
    PyObject* _pyrefs_in_lua;     // dict
    PyObject* _raised_exception;  // tuple or null
    PyObject* _earlier_exceptions;  // list of tuples stored before it in the same operation, or null
    PyObject* _marked_exception;    // _raised_exception when the fixed marker went for it last, else null
    PyObject* _pending_unrefs;    // list of ints, or null
    PyObject* _encoding;          // bytes or null (None)
    PyObject* _source_encoding;   // bytes
    PyObject* _attribute_filter;
    PyObject* _attribute_getter;
    PyObject* _attribute_setter;
    int _unpack_returned_tuples;
    int _closing;  // the destructor is closing the state: no new proxies
    Enc _enc;
    Enc _src_enc;
    int _cfunc_refs[CF_COUNT];  // registry references of the C functions (Lua 5.1 / LuaJIT)
    const void* _fixed[A_COUNT];  // the anchored strings fixed in the state, or null
    int _anchors[A_COUNT];        // registry references of those that are not
    int _spare_ref;               // registry reference of the spare userdata (see wrapped.cpp)
    int64_t _ref_serial;  // last key handed out in the references table
    int _lost_at_fork;    // the child of a fork while another thread held it: refuses every use
    LuaRuntime* _live_prev;  // the module's list of runtimes (core/process.cpp)
    LuaRuntime* _live_next;
    MemoryStatus _memory_status;
};

inline bool is_runtime(PyObject* o) { return PyObject_TypeCheck(o, &LuaRuntime_Type); }

// Takes the runtime lock for the calling thread; 1 when held, 0 when not.
// The caller holds the interpreter lock, which guards every field of the
// lock: the uncontended path only counts.
int lock_runtime_waiting(LuaRuntime* rt, unsigned long current_thread, int blocking);
inline int lock_runtime(LuaRuntime* rt, int blocking = 1) {
    TallyMutex* lock = rt->_lock;
    unsigned long me = PyThread_get_thread_ident();
    if (lock->_count == 0 ? !lock->_pending_requests : lock->_owner == me) {
        lock->_owner = me;
        lock->_count += 1;
        return 1;
    }
    return lock_runtime_waiting(rt, me, blocking);
}
inline void unlock_runtime(LuaRuntime* rt) { unlock_lock(rt->_lock); }

// The module's runtimes, for the child of a fork (core/process.cpp): a
// runtime joins the list when it is made and leaves it when it goes.
void runtime_born(LuaRuntime* rt);
void runtime_gone(LuaRuntime* rt);
// 0; RuntimeError set when blocking: the runtime was lost at a fork.
int refuse_lost_runtime(int blocking);
// The hooks of the interpreter's exit and of os.fork(), at import.
int register_process_hooks();

// What an operation returns when its runtime has no Lua state any more (the
// cycle collector closed it while Python finalisers could still reach it):
// AssertionError, as for every check that a runtime has a state.
struct StateMissing {
    operator PyObject*() const { return nullptr; }
    operator int() const { return -1; }
    operator Py_ssize_t() const { return -1; }
};
inline StateMissing state_missing() {
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_AssertionError);
    return {};
}
// The same for a proxy or iterator made by __new__, which has no runtime.
inline StateMissing runtime_missing() { return state_missing(); }

// The exceptions that callbacks store belong to the operation from Python
// that ran them.  A frame sets the stored ones of the enclosing operation
// aside and puts them back when it ends, dropping whatever it stored itself
// and nobody took: an exception never surfaces in a later call.
class ExceptionFrame {
public:
    explicit ExceptionFrame(LuaRuntime* rt) { enter(rt); }
    ExceptionFrame() = default;
    ~ExceptionFrame() { leave(); }
    ExceptionFrame(const ExceptionFrame&) = delete;
    ExceptionFrame& operator=(const ExceptionFrame&) = delete;
    void enter(LuaRuntime* rt) {
        rt_ = rt;
        stored_ = rt->_raised_exception;
        earlier_ = rt->_earlier_exceptions;
        marked_ = rt->_marked_exception;
        rt->_raised_exception = nullptr;
        rt->_earlier_exceptions = nullptr;
        rt->_marked_exception = nullptr;
    }
    void leave() {
        if (!rt_) return;
        PyObject* stored = rt_->_raised_exception;
        PyObject* earlier = rt_->_earlier_exceptions;
        rt_->_raised_exception = stored_;
        rt_->_earlier_exceptions = earlier_;
        rt_->_marked_exception = marked_;
        rt_ = nullptr;
        if (stored || earlier) {
            SavedException saved;
            Py_XDECREF(stored);
            Py_XDECREF(earlier);
        }
    }
private:
    LuaRuntime* rt_ = nullptr;
    PyObject* stored_ = nullptr;
    PyObject* earlier_ = nullptr;
    PyObject* marked_ = nullptr;
};

// The module's own bound of native nesting.  Python code that an operation
// runs (a callback from Lua, a method that a conversion asks for) may start
// another operation, on any runtime, and each such level nests native
// frames on the thread's C stack: Lua's, the module's, the interpreter's.
// Python's recursion limit does not bound them, since a program may raise
// it far beyond what the stack holds (plain Python calls need no C stack),
// and LuaJIT has no C-call limit of its own.  So each thread has a budget
// of its own: an operation takes NEST_OPERATION of it, 150 nested ones at
// most, fewer than the C-call limit of Lua 5.x (200) lets through; a level
// of a recursive conversion takes one.
// The budget is this module's, but the stack is the thread's: the levels of
// the other Lua modules (and of other extensions) nest on it as well, and a
// thread may have a small stack.  So every step also checks the stack
// itself: it stops where less than STACK_MARGIN of the thread's stack is
// left, room for the deepest work between two checks (one operation's Lua
// code and conversions, up to the next callback or operation).  A small
// stack keeps a quarter of itself as the margin.
constexpr int NESTING_BUDGET = 1200;
constexpr int NEST_OPERATION = 8;
constexpr uintptr_t STACK_MARGIN = 256 * 1024;
// Read by every operation: the initial-exec model reaches them without a
// call (with released_state of guards.hpp and the C stack's bounds of
// compat/ketro_cstack.h, 40 bytes of the static room the loader keeps for
// modules).
inline thread_local int nesting_used __attribute__((tls_model("initial-exec"))) = 0;
// The lowest stack address at which a step may start: the thread's stack
// end plus the margin; all ones until the thread's first step finds it.
inline thread_local uintptr_t stack_floor __attribute__((tls_model("initial-exec"))) = UINTPTR_MAX;
// The way past either bound (core/process.cpp): finds the floor on a
// thread's first step; false with RecursionError set when the step is
// refused, true when it may take its units after all.
__attribute__((cold, noinline)) bool enter_nesting_slowly(int units, const char* where, uintptr_t sp);

// Takes `units` of the thread's budget; false with RecursionError set
// ("maximum recursion depth exceeded" and `where`) when they are not left,
// or when the thread's stack is nearly used up.
__attribute__((always_inline)) inline bool enter_nesting(int units, const char* where) {
    char probe;
    auto sp = (uintptr_t)&probe;
    if ((nesting_used > NESTING_BUDGET - units || sp < stack_floor) && !enter_nesting_slowly(units, where, sp))
        [[unlikely]] return false;
    nesting_used += units;
    return true;
}
inline void leave_nesting(int units) { nesting_used -= units; }

// Holds the runtime lock and restores the stack top of the current state on
// every exit.  The state is read only once the lock is held.  It also opens
// the operation's exception frame, and takes the operation's share of the
// nesting budget.
// L() is null when the scope holds no state: the nesting budget is spent
// (RecursionError set), the lock could not be taken (RuntimeError set), or
// the runtime is closed (the cycle collector finalised it); every user
// returns state_missing() then, which keeps the error set.
class RuntimeScope {
public:
    // Inlined into every operation, as its destructor is.
    __attribute__((always_inline)) explicit RuntimeScope(LuaRuntime* rt)
        : rt_(rt), L_(nullptr), top_(0), locked_(0) {
        nested_ = enter_nesting(NEST_OPERATION, " while calling Lua from Python");
        if (!nested_) return;
        locked_ = lock_runtime(rt, 1);
        if (!locked_) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "failed to acquire thread lock");
            return;
        }
        L_ = rt->_state;
        if (!L_) {
            unlock_runtime(rt);
            locked_ = 0;
            return;
        }
        top_ = lua_gettop(L_);
        exceptions_.enter(rt);
    }
    __attribute__((always_inline)) ~RuntimeScope() {
        if (L_) lua_settop(L_, top_);
        exceptions_.leave();
        if (locked_) unlock_runtime(rt_);
        if (nested_) leave_nesting(NEST_OPERATION);
    }
    RuntimeScope(const RuntimeScope&) = delete;
    RuntimeScope& operator=(const RuntimeScope&) = delete;
    lua_State* L() const { return L_; }
    int top() const { return top_; }
private:
    LuaRuntime* rt_;
    lua_State* L_;
    int top_;
    int locked_;
    bool nested_;
    ExceptionFrame exceptions_;  // left before the lock is released
};

// Encoding of Python text with the runtime's string encoding.
PyObject* decode_lua_string(Enc enc, PyObject* encoding, const char* s, size_t len);       // strict
PyObject* decode_with_fallback(Enc enc, PyObject* encoding, const char* s, size_t len);    // latin-1 fallback
Enc classify_encoding(PyObject* bytes_or_null);
PyObject* source_encode(LuaRuntime* rt, PyObject* s);  // LuaRuntime._source_encode
PyObject* ascii_or_none(PyObject* s);                  // _asciiOrNone: new ref, or Py_None (new ref)

// ---------------------------------------------------------------- pending unrefs

void add_pending_unref(LuaRuntime* rt, int ref);
int clean_up_pending_unrefs(LuaRuntime* rt);
// Releases a registry reference now if the lock is free, else queues it.
void release_registry_ref(LuaRuntime* rt, int ref);
// The same with the runtime lock held and L a running state of it: the
// reference is released now, or queued when that fails.
void release_ref_locked(LuaRuntime* rt, lua_State* L, int ref);

// ---------------------------------------------------------------- memory

void* lua_alloc_restricted(void* ud, void* ptr, size_t osize, size_t nsize);
// LuaJIT's machine code areas, counted with the memory of the state; asked
// with a delta of 0, the largest area allowed.
int count_machine_code(void* ud, ptrdiff_t delta);
// Lua 5.1 and LuaJIT: told after a full collection the allocator asked for
// (LuaJIT: whether its compiled code must go too); asked at a trace exit
// whether memory is past the limit by more than the debt.
int memory_collected(void* ud);
int memory_overdrawn(void* ud);
// Sets the limit in bytes (0: none), and when LuaJIT collects next.
void set_memory_limit(MemoryStatus& ms, size_t limit);

// The methods of LuaRuntime that live with their concern (loading, globals,
// gc, memory).
PyObject* LuaRuntime_get_max_memory(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* LuaRuntime_get_memory_used(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* LuaRuntime_set_max_memory(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* LuaRuntime_eval(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* LuaRuntime_execute(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* LuaRuntime_compile(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* LuaRuntime_require(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* LuaRuntime_globals(PyObject*, PyObject*);
PyObject* LuaRuntime_table(PyObject*, PyObject*, PyObject*);
PyObject* LuaRuntime_table_from(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* LuaRuntime_nogc(PyObject*, PyObject*);
PyObject* LuaRuntime_gccollect(PyObject*, PyObject*);
PyObject* LuaRuntime_lua_version(PyObject*, void*);
PyObject* LuaRuntime_lua_implementation(PyObject*, void*);
// max_memory and friends: an int that fits a size_t, with the usual errors.
int to_size_t(PyObject* o, size_t* out);

extern const char* const anchor_texts[A_COUNT];
inline void push_anchor(LuaRuntime* rt, lua_State* L, Anchor a) {
    if (rt->_fixed[a])
        ketro_push_fixed(L, rt->_fixed[a]);
    else
        lua_rawgeti(L, LUA_REGISTRYINDEX, rt->_anchors[a]);
}

extern const lua_CFunction cfuncs[CF_COUNT];
// Pushes the C function f as the registry holds it on Lua 5.1 and LuaJIT,
// where Lua code can replace it: is_cfunc tells whether it is still the
// module's own, which it must be before it is called.
inline void push_cfunc_unchecked([[maybe_unused]] LuaRuntime* rt, lua_State* L, CFunc f) {
    if constexpr (compat::light_cfunctions)
        lua_pushcfunction(L, cfuncs[f]);  // cannot raise: a light C function is no object
    else
        lua_rawgeti(L, LUA_REGISTRYINDEX, rt->_cfunc_refs[f]);
}
inline bool is_cfunc([[maybe_unused]] lua_State* L, [[maybe_unused]] int idx, [[maybe_unused]] CFunc f) {
    return compat::light_cfunctions || lua_tocfunction(L, idx) == cfuncs[f];
}
// Pushes the C function f: 0, or -1 (nothing pushed) with LuaError "lost
// reference" when it is not the module's own.
inline int push_cfunc(LuaRuntime* rt, lua_State* L, CFunc f) {
    push_cfunc_unchecked(rt, L, f);
    if (is_cfunc(L, -1, f)) return 0;
    lua_pop(L, 1);
    return raise_exc(Exc::LuaError, "lost reference");
}
void install_cfuncs(InProtected, lua_State* L, LuaRuntime* rt);  // inside the set-up
// The C functions of cfuncs defined elsewhere than protect.cpp.
int get_from_lua_table(lua_State* L);
int py_iter_next(lua_State* L);

// Pushes the global `name` (an anchored string), honouring metamethods of the
// globals table; runs protected only when the globals have a metatable.
// 0, -1 with a Python exception, or a Lua status with the error value pushed
// instead.
int push_global(LuaRuntime* rt, lua_State* L, Anchor name);
// The same for the table on top, which the field replaces.
int push_field(LuaRuntime* rt, lua_State* L, Anchor name);

}  // namespace ketro
