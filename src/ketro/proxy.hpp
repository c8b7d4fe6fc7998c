// Lua values seen from Python: proxies, conversion, tables and iteration.
#pragma once

#include "runtime.hpp"

namespace ketro {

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

// ---------------------------------------------------------------- Lua -> Python

// Converts the value at n; the stack is unchanged.  Never raises a Lua error.
PyObject* py_from_lua(LuaRuntime* rt, lua_State* L, int n);
PyObject* unpack_lua_table(LuaRuntime* rt, lua_State* L);

// Python values converted from Lua, owned here until a tuple takes them.
// Converting makes proxies, and making any object can start the cyclic
// collector, whose finalisers see every tracked object (gc.get_objects()):
// a tuple filled while converting would show them its empty slots.  So the
// values are converted first, into this array (inline for the usual few
// values, on the heap beyond), and the tuple is made and filled afterwards
// with no call in between.  Every tuple made of converted values is made
// here.
class ConvertedValues {
public:
    ConvertedValues() = default;
    ~ConvertedValues();
    ConvertedValues(const ConvertedValues&) = delete;
    ConvertedValues& operator=(const ConvertedValues&) = delete;

    // n empty slots.  -1 with MemoryError.
    int reserve(Py_ssize_t n);
    Py_ssize_t size() const { return n_; }
    PyObject* const* items() const { return items_; }
    // Takes over v (a new reference) for slot i; an earlier value there is
    // released.
    void put(Py_ssize_t i, PyObject* v) {
        PyObject* old = items_[i];
        items_[i] = v;
        Py_XDECREF(old);
    }
    // Converts the n values from stack index `first` on into slots 0..n-1.
    int convert(LuaRuntime* rt, lua_State* L, int first, int n);
    // A tuple of the slots, None for an empty one; the slots are given up.
    PyObject* to_tuple();

private:
    void clear();
    static constexpr Py_ssize_t INLINE = 8;
    PyObject* inline_[INLINE];
    PyObject** items_ = inline_;
    Py_ssize_t n_ = 0;
};
int safe_next(LuaRuntime* rt, lua_State* L, int t);  // key on top: 1 key+value pushed, 0 end, -1 error
// Lua's text for the number at idx (the value is left as it is).
PyObject* lua_number_text(LuaRuntime* rt, lua_State* L, int idx);
bool is_dunder(PyObject* name);  // str or bytes that begins and ends with two underscores

// The slots every proxy class shares (proxy.cpp); each class then readies
// itself in its own file, after _LuaObject.
void proxy_base_slots(PyTypeObject* t, PyTypeObject* base, bool subclassable, const char* doc);
int lua_table_type_ready();     // table.cpp
int lua_function_type_ready();  // coroutine.cpp: _LuaFunction, _LuaCoroutineFunction
int lua_thread_type_ready();    // coroutine.cpp

}  // namespace ketro
