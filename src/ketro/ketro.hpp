// Internal declarations shared by the module's source files.
//
// All files are compiled as one unit per Lua (see CMakeLists.txt), against
// that Lua's headers.  Nothing here is exported from the shared library.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <cstddef>
#include <cstdint>

#include "lua_compat.hpp"
#include "pyref.hpp"

#define KT_XSTR2(x) #x
#define KT_XSTR(x) KT_XSTR2(x)
#define KT_MODNAME KT_XSTR(KETRO_MODULE_NAME)
#define KT_QUALNAME(cls) "ketro." KT_MODNAME "." cls

namespace ketro {

// ---------------------------------------------------------------- module state

struct ModuleState {
    PyObject* module = nullptr;       // the module object, created once per process
    PyObject* module_dict = nullptr;  // borrowed from module
    int64_t interpreter_id = -1;
    bool executed = false;
    bool debug = true;                // __debug__ at import: assertions active

    PyObject* builtin_eval = nullptr;
    PyObject* builtin_object = nullptr;
    PyObject* builtin_id = nullptr;
    PyObject* exc_info = nullptr;
    PyObject* Mapping = nullptr;
    PyObject* Sequence = nullptr;
    PyObject* wraps = nullptr;
    PyObject* builtins = nullptr;

    // interned strings
    PyObject* s_LuaError = nullptr;
    PyObject* s_LuaSyntaxError = nullptr;
    PyObject* s_LuaMemoryError = nullptr;
    PyObject* s_set_overflow_handler = nullptr;
    PyObject* s_eval = nullptr;
    PyObject* s_table_from = nullptr;
    PyObject* s_coroutine = nullptr;
    PyObject* s_getitem = nullptr;  // "__getitem__"
    PyObject* s_utf8 = nullptr;     // b"UTF-8"
    PyObject* s_add_pending_unref = nullptr;
};
extern ModuleState M;

extern PyTypeObject TallyMutex_Type;
extern PyTypeObject LuaRuntime_Type;
extern PyTypeObject LuaNoGC_Type;
extern PyTypeObject LuaObject_Type;
extern PyTypeObject LuaTable_Type;
extern PyTypeObject LuaFunction_Type;
extern PyTypeObject LuaCoroutineFunction_Type;
extern PyTypeObject LuaThread_Type;
extern PyTypeObject LuaIter_Type;
extern PyTypeObject PyProtocolWrapper_Type;
extern PyTypeObject PyReference_Type;
extern PyTypeObject PyArguments_Type;

// Raises the module's exception class of that name, looked up in the module
// namespace at the moment of raising.  Returns -1 / nullptr for convenience.
enum class Exc { LuaError, LuaSyntaxError, LuaMemoryError };
PyObject* exc_class(Exc which);  // borrowed, or null with an exception set
int raise_exc(Exc which, const char* msg);          // msg null: no arguments
int raise_exc_obj(Exc which, PyObject* arg);        // arg null: no arguments
inline bool assertions() { return M.debug; }
int assertion_failed();  // raises AssertionError, returns -1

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

// Strings that the module pushes often are kept alive in the registry, so
// that pushing them never allocates (and so never raises).
enum Anchor : int {
    A_DEBUG, A_TRACEBACK, A_REQUIRE, A_POBJECT, A_PY_NONE, A_REFTABLE, A_OVERFLOW, A_TOSTRING,
    A_MSG_CALL, A_MSG_GETINDEX, A_MSG_SETINDEX, A_MSG_STR, A_MSG_GC, A_MSG_ADAPT,
    A_MSG_ITER, A_MSG_ENUM, A_MSG_NEXT, A_MSG_ARGS, A_CSTACK, A_COUNT
};

// C functions that the module pushes at run time.  Lua 5.2 and later push a
// light C function without allocating; Lua 5.1 and LuaJIT make a closure for
// every lua_pushcfunction, so the runtime makes each once and keeps it in the
// registry.
enum CFunc : int { CF_TRAMPOLINE, CF_GETTER, CF_ITER_NEXT, CF_COUNT };

struct MemoryStatus {
    std::atomic<size_t> used{0};
    std::atomic<size_t> base_usage{0};
    std::atomic<size_t> limit{0};
    void* jit_global = nullptr;  // LuaJIT: the state's global record, once it exists
};
constexpr size_t MEMORY_MARKER = ~(size_t)0;  // default allocator: nothing counted

enum class Enc : unsigned char { None, Utf8, Latin1, Other };

struct LuaRuntime {
    PyObject_HEAD
    lua_State* _state;        // current state: the main state, or the Lua thread of a running callback
    lua_State* _main_state;   // the state this runtime created and closes
    TallyMutex* _lock;
    PyObject* _pyrefs_in_lua;     // dict
    PyObject* _raised_exception;  // tuple or null
    PyObject* _earlier_exceptions;  // list of tuples stored before it in the same operation, or null
    PyObject* _pending_unrefs;    // list or null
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
    int _anchors[A_COUNT];      // registry references of anchored strings
    const void* _key_debug;      // "debug" and "traceback" fixed in the state, or null
    const void* _key_traceback;  // (the raw handler lookup, see call_path.cpp)
    int64_t _ref_serial;  // last key handed out in the references table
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

// What an operation returns when its runtime has no Lua state any more (the
// cycle collector closed it while Python finalisers could still reach it):
// AssertionError, as for every check that a runtime has a state.
struct StateMissing {
    operator PyObject*() const { return nullptr; }
    operator int() const { return -1; }
    operator Py_ssize_t() const { return -1; }
};
inline StateMissing state_missing() {
    PyErr_SetNone(PyExc_AssertionError);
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
        rt->_raised_exception = nullptr;
        rt->_earlier_exceptions = nullptr;
    }
    void leave() {
        if (!rt_) return;
        PyObject* stored = rt_->_raised_exception;
        PyObject* earlier = rt_->_earlier_exceptions;
        rt_->_raised_exception = stored_;
        rt_->_earlier_exceptions = earlier_;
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
};

// Holds the runtime lock and restores the stack top of the current state on
// every exit.  The state is read only once the lock is held.  It also opens
// the operation's exception frame.
class RuntimeScope {
public:
    explicit RuntimeScope(LuaRuntime* rt) : rt_(rt) {
        locked_ = lock_runtime(rt, 1);
        L_ = rt->_state;
        if (!L_) {
            // Closed (the cycle collector finalised the runtime): L() is null
            // and the caller raises (see state_missing).
            if (locked_) unlock_runtime(rt);
            locked_ = 0;
            top_ = 0;
            return;
        }
        top_ = lua_gettop(L_);
        if (locked_) exceptions_.enter(rt);
    }
    ~RuntimeScope() {
        if (L_) lua_settop(L_, top_);
        exceptions_.leave();
        if (locked_) unlock_runtime(rt_);
    }
    RuntimeScope(const RuntimeScope&) = delete;
    RuntimeScope& operator=(const RuntimeScope&) = delete;
    bool locked() const { return locked_ != 0; }
    lua_State* L() const { return L_; }
    int top() const { return top_; }
private:
    LuaRuntime* rt_;
    lua_State* L_;
    int top_;
    int locked_;
    ExceptionFrame exceptions_;  // left before the lock is released
};

// Encoding of Python text with the runtime's string encoding.
PyObject* decode_lua_string(Enc enc, PyObject* encoding, const char* s, size_t len);       // strict
PyObject* decode_with_fallback(Enc enc, PyObject* encoding, const char* s, size_t len);    // latin-1 fallback
Enc classify_encoding(PyObject* bytes_or_null);
PyObject* source_encode(LuaRuntime* rt, PyObject* s);  // LuaRuntime._source_encode
PyObject* ascii_or_none(PyObject* s);                  // _asciiOrNone: new ref, or Py_None (new ref)

// ---------------------------------------------------------------- protected calls

int raise_call_error(LuaRuntime* rt, lua_State* L, int status, bool deleted_as_lua_error = false);

// What a Lua error in a protected call becomes.
enum class OnLuaError {
    Raise,   // the translated Python exception (raise_call_error): -1
    Return,  // its Lua status, with the error value left on top
};

// The type-erased body of a protected call: the number of its results, or
// -1 after setting a Python exception.
using ProtectedFn = int (*)(lua_State* L, void* body);
int protected_call(LuaRuntime* rt, lua_State* L, int nargs, int nresults, ProtectedFn fn, void* body,
                   OnLuaError on_error);

// Runs body(L) in a protected call (lua_pcall of the module's trampoline)
// with the top `nargs` values as its stack, from index 1.  The body may call
// any Lua API function, so a Lua error may unwind straight through it: it
// must hold nothing with a destructor, which is checked here (a lambda that
// captures plain values or references).  It returns the number of its
// results, or -1 after setting a Python exception.
// Returns 0 with `nresults` results (all of them with LUA_MULTRET) in place
// of the arguments; -1 with a Python exception set (the body's, a
// LuaMemoryError when the stack cannot grow, or the translated Lua error);
// or, with OnLuaError::Return, the Lua status with the error value on top.
template <class Body>
int protect(LuaRuntime* rt, lua_State* L, int nargs, int nresults, Body&& body,
            OnLuaError on_error = OnLuaError::Raise) {
    using B = std::remove_reference_t<Body>;
    static_assert(std::is_trivially_destructible_v<B>, "a Lua error would skip the body's destructor");
    return protected_call(
        rt, L, nargs, nresults, [](lua_State* L, void* b) -> int { return (*static_cast<B*>(b))(L); },
        const_cast<void*>(static_cast<const void*>(std::addressof(body))), on_error);
}

// Runs body(L) protected, without a call frame (see ketro_light_pcall), for
// bodies that run no Lua code of their own: they allocate, or touch a table
// that has no metatable.  Finalisers that an allocation runs are caught as
// in any protected call.  A Lua error unwinds through the body, so it must
// hold nothing with a destructor: a lambda capturing plain values or
// references.  Returns the Lua status, the error value on top when not 0.
template <class Body>
inline int run_light(lua_State* L, Body& body) {
    static_assert(std::is_trivially_destructible_v<Body>, "a Lua error would skip the body's destructor");
    return ketro_light_pcall(L, [](lua_State* L, void* ud) { (*static_cast<Body*>(ud))(L); }, &body);
}
// Whether a light region may stand for a full protected call on L now.
// With a hook set, the general path keeps what hooks see exactly as it was.
inline bool light_ok(lua_State* L) { return KETRO_FAST_PATHS && compat::no_hooks(L); }
// run_light, with a Lua failure turned into a Python exception: 0 or -1.
template <class Body>
inline int run_light_py(LuaRuntime* rt, lua_State* L, Body& body) {
    int status = run_light(L, body);
    if (status == 0) return 0;
    raise_call_error(rt, L, status);
    return -1;
}

// Allocating primitives, each in its own protected call.  0, or -1 with a
// Python exception (the translated Lua error).  The caller has made room.
int safe_pushlstring(LuaRuntime* rt, lua_State* L, const char* s, size_t len);
int safe_pushlstring_in_room(LuaRuntime* rt, lua_State* L, const char* s, size_t len);  // room for 2 made
int safe_createtable(LuaRuntime* rt, lua_State* L, int narr, int nrec);
int safe_set(LuaRuntime* rt, lua_State* L, int t, bool raw);   // t[key] = value from the top two

extern const char* const anchor_texts[A_COUNT];
inline void push_anchor(LuaRuntime* rt, lua_State* L, Anchor a);

// C functions that the module pushes at run time (see CFunc).
extern const lua_CFunction cfuncs[CF_COUNT];
inline void push_cfunc([[maybe_unused]] LuaRuntime* rt, lua_State* L, CFunc f) {
#if LUA_VERSION_NUM >= 502
    lua_pushcfunction(L, cfuncs[f]);
#else
    lua_rawgeti(L, LUA_REGISTRYINDEX, rt->_cfunc_refs[f]);
#endif
}
void install_cfuncs(lua_State* L, LuaRuntime* rt);  // may raise: runs inside the set-up

inline void push_anchor(LuaRuntime* rt, lua_State* L, Anchor a) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, rt->_anchors[a]);
}

// Pushes the global `name` (an anchored string), honouring metamethods of the
// globals table; runs protected only when the globals have a metatable.
// 0, -1 with a Python exception, or a Lua status with the error value pushed
// instead.
int push_global(LuaRuntime* rt, lua_State* L, Anchor name);

// Argument parsing for METH_FASTCALL | METH_KEYWORDS methods with a fixed
// list of parameters (names ends with null).  Values not given stay as
// initialised by the caller.
int parse_args(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               const char* const* names, int nrequired, PyObject** out);
PyObject* refuse_pickle(PyObject*, PyObject*);
// Python's usual refusal of any argument by an __init__ that takes none
// (type_name null: the message names __init__ alone).  0, or -1 with TypeError.
int refuse_init_arguments(const char* type_name, PyObject* args, PyObject* kwds);

// ---------------------------------------------------------------- call path

int check_lua_stack(lua_State* L, int extra);
// Pushes None (as nil), a bool, an exact float or an exact int in the 64-bit
// range: values that need no allocation.  false: nothing pushed.
bool push_plain(lua_State* L, PyObject* o, bool wrap_none);
int push_lua_arguments(LuaRuntime* rt, lua_State* L, PyObject* args, bool first_may_be_nil = true);
int push_lua_arguments_array(LuaRuntime* rt, lua_State* L, PyObject* const* args, Py_ssize_t n,
                             bool first_may_be_nil = true);
// Calls: the caller pushes the message handler first (a slot that
// holds debug.traceback or nil), then the function and its arguments, so
// nothing has to be moved around the call.
// Flags: HANDLER_RAW when the handler was found by raw lookups (no Lua code
// ran), HANDLER_FUNCTION when it is a function; or -1 with a Python
// exception.  Makes room for `room` more values besides.
enum : int { HANDLER_RAW = 1, HANDLER_FUNCTION = 2 };
int push_call_handler(LuaRuntime* rt, lua_State* L, int room = 0);
// flags: what push_call_handler returned, or -1 for not known.
PyObject* execute_prepared_call(LuaRuntime* rt, lua_State* L, int nargs, int handler, int flags = -1);
// After the call: queued references, then the results or the error.
PyObject* finish_prepared_call(LuaRuntime* rt, lua_State* L, int status, int handler);
// room_made: the caller made room for the function and up to 8 arguments.
PyObject* call_prepared_array(LuaRuntime* rt, lua_State* L, int handler, PyObject* const* args, Py_ssize_t n,
                              bool room_made = false, int flags = -1);
constexpr int CALL_ROOM_ARGS = 8;
PyObject* unpack_lua_results(LuaRuntime* rt, lua_State* L, int n);

// ---------------------------------------------------------------- errors

int raise_lua_error(LuaRuntime* rt, lua_State* L, int status);
PyObject* build_lua_error_message(LuaRuntime* rt, lua_State* L);
PyObject* reorder_lua_stack_trace(PyObject* msg);
int store_raised_exception(LuaRuntime* rt, lua_State* L, Anchor lua_error_msg);
// The error value that stands for a stored exception that could not be pushed.
void push_fixed_marker(lua_State* L, Anchor lua_error_msg);
int reraise_on_exception(LuaRuntime* rt);
// After a failed call: the error value is at `idx`; re-raise a stored Python
// exception when that value is one, else translate the Lua error.
// A finalized wrapped object as error value gives ReferenceError, except where
// `deleted_as_lua_error` asks for LuaError with an empty message.
int raise_call_error(LuaRuntime* rt, lua_State* L, int status, bool deleted_as_lua_error);

// ---------------------------------------------------------------- pending unrefs

void add_pending_unref(LuaRuntime* rt, int ref);
int clean_up_pending_unrefs(LuaRuntime* rt);
// Releases a registry reference now if the lock is free, else queues it.
void release_registry_ref(LuaRuntime* rt, int ref);

// ---------------------------------------------------------------- memory

void* lua_alloc_restricted(void* ud, void* ptr, size_t osize, size_t nsize);

// ---------------------------------------------------------------- proxies

struct LuaObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    LuaRuntime* _runtime;
    int _ref;
};

struct LuaThread {
    LuaObject base;
    lua_State* _co_state;
    PyObject* _arguments;
};

inline bool is_lua_object(PyObject* o) { return PyObject_TypeCheck(o, &LuaObject_Type); }

// A proxy of `type` for the value at n, with its own registry reference.
PyObject* make_proxy(PyTypeObject* type, LuaRuntime* rt, lua_State* L, int n);
int push_lua_object(LuaObject* obj, lua_State* L);  // 1, or -1 (Python error)
PyObject* new_lua_table(LuaRuntime* rt, lua_State* L, int n);
PyObject* new_lua_thread(LuaRuntime* rt, lua_State* L, int n);
PyObject* lua_object_repr(lua_State* L, PyObject* encoding);
int get_object_length(LuaRuntime* rt, lua_State* L, size_t* out);
int proxy_type_ready();

// ---------------------------------------------------------------- Lua -> Python

// Converts the value at n; the stack is unchanged.  Never raises a Lua error.
PyObject* py_from_lua(LuaRuntime* rt, lua_State* L, int n);
PyObject* unpack_lua_table(LuaRuntime* rt, lua_State* L);

// ---------------------------------------------------------------- Python -> Lua

enum WrappedObjectFlags { OBJ_AS_INDEX = 1, OBJ_UNPACK_TUPLE = 2, OBJ_ENUMERATOR = 4 };

struct PyReference;

struct py_object {
    PyObject* obj;
    LuaRuntime* runtime;
    int type_flags;
    int64_t serial;  // the key of its slot in the references table
    // The record that keeps obj alive, or null.  The payload owns a
    // reference to it, given up by its finaliser: the object can never go
    // while the userdata may still reach it (the collector may clear the
    // runtime's table first).  A userdata freed without its finaliser (Lua
    // code removed __gc) keeps its record: a leak, never a freed object.
    PyReference* record;
};

struct PyReference {
    PyObject_HEAD
    PyObject* _obj;
    int64_t _ref;  // the key of the userdata's slot in the references table
    int _held;       // a payload owns a reference to this record (see py_object)
    PyObject* _key;  // its key object in the runtime's table while it is the entry there, else null
};

struct PyProtocolWrapper {
    PyObject_HEAD
    PyObject* _obj;
    int _type_flags;
};

struct PyArguments {
    PyObject_HEAD
    PyObject* args;
    PyObject* kwargs;
};

extern const char* const POBJECT;
extern const char* const REFERENCES_TABLE;
extern const char* const OVERFLOW_KEY;

// 1 pushed, 0 nothing pushed, -1 Python exception.  Never raises a Lua error.
int py_to_lua(LuaRuntime* rt, lua_State* L, PyObject* o, bool wrap_none = false, bool recursive = false,
              PyObject* mapped_tables = nullptr);
int py_to_lua_custom(LuaRuntime* rt, lua_State* L, PyObject* o, int type_flags);
PyObject* py_to_lua_table(LuaRuntime* rt, lua_State* L, PyObject* items, bool recursive, PyObject* mapped_tables);
py_object* unpack_userdata(lua_State* L, int n);
py_object* unpack_wrapped_pyfunction(lua_State* L, int n);
py_object* unpack_python_argument_or_jump(lua_State* L, int n);
py_object* unpack_single_python_argument_or_jump(lua_State* L);
PyObject* build_pyref_key(PyObject* o, int type_flags);
void* pobject_registry_key();
int safe_next(LuaRuntime* rt, lua_State* L, int t);  // key on top: 1 key+value pushed, 0 end, -1 error
// Lua's text for the number at idx (the value is left as it is).
PyObject* lua_number_text(LuaRuntime* rt, lua_State* L, int idx);
bool is_dunder(PyObject* name);  // str or bytes that begins and ends with two underscores

// The interpreter lock for a Lua entry point; released when the scope ends.
class GilGuard {
public:
    GilGuard() : s_(PyGILState_Ensure()) {}
    ~GilGuard() { PyGILState_Release(s_); }
    GilGuard(const GilGuard&) = delete;
    GilGuard& operator=(const GilGuard&) = delete;
private:
    PyGILState_STATE s_;
};

// Lua and Python calling each other nest native frames that neither
// interpreter counts (LuaJIT sets no limit of its own), so every callback
// from Lua counts towards Python's recursion limit, as does every level of a
// recursive conversion.  Taken after the interpreter lock; ok() false:
// RecursionError is set.
class RecursionGuard {
public:
    explicit RecursionGuard(const char* where = " while calling Python from Lua", bool counted = true)
        : entered_(counted && Py_EnterRecursiveCall(where) == 0), ok_(!counted || entered_) {}
    ~RecursionGuard() {
        if (entered_) Py_LeaveRecursiveCall();
    }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
    bool ok() const { return ok_; }
private:
    bool entered_, ok_;
};

// ---------------------------------------------------------------- Lua entry points

// The argument checks of the entry points below (unpack_*_or_jump) may
// raise their Lua error (luaL_argerror): nothing with a destructor exists yet.
inline py_object* first_argument(lua_State* L) { return unpack_python_argument_or_jump(L, 1); }

// Whether the work counts towards Python's recursion limit: every path
// that lets Lua code call back into Python does.
enum class Depth { Free, Counted };

// The work of an entry point, with the interpreter lock held.  It owns
// whatever it needs and returns its result count, or -1 with a Python
// exception set, which is stored for the operation (the error value, with
// the fixed message `Msg` when the exception cannot be pushed, goes on top).
using EntryWork = int (*)(lua_State* L, LuaRuntime* rt, py_object* p);

template <EntryWork Work, Anchor Msg, Depth D>
int entry_work_with_gil(lua_State* L, py_object* p) {
    GilGuard gil;
    LuaRuntime* rt = p->runtime;
    RecursionGuard depth(" while calling Python from Lua", D == Depth::Counted);
    int r = depth.ok() ? Work(L, rt, p) : -1;
    if (r < 0) store_raised_exception(rt, L, Msg);
    return r;
}

// Every lua_CFunction that runs Python code for a wrapped object: the
// argument check, then the work with the interpreter lock held, then
// lua_error last, once every destructor of the work has run.
// The work sees the stack as Lua passed it: what the check leaves there (the
// userdata of a python.as_function closure, which the closure itself holds)
// goes.
template <py_object* (*Check)(lua_State*), EntryWork Work, Anchor Msg, Depth D = Depth::Free>
int lua_entry(lua_State* L) {
    int top = lua_gettop(L);
    py_object* p = Check(L);
    lua_settop(L, top);
    int r = entry_work_with_gil<Work, Msg, D>(L, p);
    return r >= 0 ? r : lua_error(L);
}

// The interpreter lock given up for the scope, while Lua code runs or a
// thread waits.
class GilRelease {
public:
    GilRelease() : ts_(PyEval_SaveThread()) {}
    ~GilRelease() { PyEval_RestoreThread(ts_); }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;
private:
    PyThreadState* ts_;
};

// Sets the stack top of L back to where it was when the scope ends.
class StackTop {
public:
    explicit StackTop(lua_State* L) : L_(L), top_(lua_gettop(L)) {}
    ~StackTop() { lua_settop(L_, top_); }
    StackTop(const StackTop&) = delete;
    StackTop& operator=(const StackTop&) = delete;
    int top() const { return top_; }
private:
    lua_State* L_;
    int top_;
};

// Makes the calling Lua thread the runtime's current state for the scope.
class StateSwitch {
public:
    StateSwitch(LuaRuntime* rt, lua_State* L) : rt_(rt), old_(rt->_state) { rt->_state = L; }
    ~StateSwitch() { rt_->_state = old_; }
    StateSwitch(const StateSwitch&) = delete;
    StateSwitch& operator=(const StateSwitch&) = delete;
private:
    LuaRuntime* rt_;
    lua_State* old_;
};
int py_asfunc_call(lua_State* L);

int init_python_lib(LuaRuntime* rt, bool register_eval, bool register_builtins);

extern const luaL_Reg py_lib[];
extern const luaL_Reg py_object_lib[];

// Python-side helpers of the conversions.
int push_encoded_unicode_string(LuaRuntime* rt, lua_State* L, PyObject* s);

// Decorators and module functions.
PyObject* py_lua_type(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern PyMethodDef module_functions[];

}  // namespace ketro
