// The module's state, its classes and exceptions, and what every file
// includes.  The files are compiled once per Lua (see CMakeLists.txt),
// against that Lua's headers; nothing here is exported from the shared
// library.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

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

// Freed objects of one memory layout, kept for reuse by the next object
// made: an allocation less on hot paths.  take() gives an object initialised
// as `type` (its fields still to be set, not tracked by the collector), or
// null when the list is empty; keep() takes a freed (untracked) object, or
// refuses it when the list is full.
template <int N>
class FreeList {
public:
    PyObject* take(PyTypeObject* type) {
        if (count_ == 0) return nullptr;
        PyObject* o = items_[--count_];
        PyObject_Init(o, type);
        return o;
    }
    bool keep(PyObject* o) {
        if (count_ >= N) return false;
        items_[count_++] = o;
        return true;
    }
private:
    PyObject* items_[N];
    int count_ = 0;
};

// The module's own containers: the records of wrapped objects, the queued
// registry references, the exceptions stored earlier in an operation, the
// map of a recursive conversion.  The module trusts what they hold, so
// Python code must never reach them: code that runs half way through an
// operation (a finaliser the collector runs, a callback, a __getattr__)
// could otherwise find them through gc.get_objects() or
// gc.get_referents(runtime), put there what the module never would, or
// add keys whose __eq__ the module's lookups then run.  So the collector
// does not track them, and whoever owns one reports its items to the
// collector, never the container itself.
// A new empty list, not tracked.
inline PyObject* new_private_list() {
    PyObject* list = PyList_New(0);
    if (list) PyObject_GC_UnTrack(list);
    return list;
}
// A new empty dict, not tracked.  A dict starts tracking itself again when
// an item that the collector tracks goes in, so every insert goes through
// private_set.
inline PyObject* new_private_dict() {
    PyObject* dict = PyDict_New();
    if (dict) PyObject_GC_UnTrack(dict);
    return dict;
}
// The keys are the module's own (exact ints, or tuples of them) and new to
// the dict, so the insert runs no Python code (no comparison, no release):
// the dict is untracked again before anything could look for it.
inline int private_set(PyObject* dict, PyObject* key, PyObject* value) {
    int r = PyDict_SetItem(dict, key, value);
    PyObject_GC_UnTrack(dict);
    return r;
}

// Argument parsing for METH_FASTCALL | METH_KEYWORDS methods with a fixed
// list of parameters (names ends with null).  Values not given stay as
// initialised by the caller.
int parse_args(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               const char* const* names, int nrequired, PyObject** out);
PyObject* refuse_pickle(PyObject*, PyObject*);
// Python's usual refusal of any argument by an __init__ that takes none
// (type_name null: the message names __init__ alone).  0, or -1 with TypeError.
int refuse_init_arguments(const char* type_name, PyObject* args, PyObject* kwds);

// Each type readies itself in its own file; the module readies them in
// order (bases first).
int tally_mutex_type_ready();
int lua_runtime_type_ready();
int lua_nogc_type_ready();
int lua_object_type_ready();
int lua_iter_type_ready();
int protocol_wrapper_type_ready();
int py_reference_type_ready();
int py_arguments_type_ready();

// Module functions.
int add_decorators(PyObject* module);
PyObject* as_attrgetter(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* as_itemgetter(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* unpickle_py_reference(PyObject*, PyObject*);
PyObject* unpickle_py_arguments(PyObject*, PyObject*);
PyObject* py_lua_type(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern PyMethodDef module_functions[];

}  // namespace ketro
