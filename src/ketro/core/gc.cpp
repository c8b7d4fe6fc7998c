// Garbage-collector control and the version properties.
#include "ketro.hpp"

namespace ketro {

// Holds a strong reference to its runtime; tp_clear may drop it, after which entering and exiting
// do nothing and return None.
struct LuaNoGC {
    PyObject_HEAD
    PyObject* _runtime;
};

namespace {

// Sends one collector request to the runtime's current state and returns None, or null with a
// Python error set. Lighter requests run through run_light_py after reserving one stack slot; only
// LUA_GCCOLLECT runs under protect.
PyObject* gc_request(LuaRuntime* rt, int what) {
    if (assertions() && !rt->_state) return assertion_failed(), nullptr;
    RuntimeScope scope(rt);
    lua_State* L = scope.L();
    if (!L) return state_missing();
    if (what != LUA_GCCOLLECT) {
        auto body = [what](InProtected in, lua_State* L) { compat::gc(in, L, what); };
        if (check_lua_stack(L, 1) < 0 || run_light_py(rt, L, body) < 0) return nullptr;
        Py_RETURN_NONE;
    }
    // A finaliser's error may leave a full collection on the older Luas.
    int done = protect(rt, L, 0, 0, [](InProtected in, lua_State* L) {
        compat::gc(in, L, LUA_GCCOLLECT);
        return 0;
    });
    // A negative result means protect has left its error set, so it is passed straight up.
    if (done < 0) return nullptr;
    Py_RETURN_NONE;
}

// The O! format accepts only LuaRuntime instances, subclasses included; the new object takes its
// own reference to the runtime.
PyObject* LuaNoGC_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"runtime", nullptr};
    PyObject* runtime;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O!:_LuaNoGC", (char**)kw, &LuaRuntime_Type, &runtime))
        return nullptr;
    auto* self = (LuaNoGC*)type->tp_alloc(type, 0);
    if (!self) return nullptr;
    self->_runtime = new_ref(runtime);
    return (PyObject*)self;
}

// Visiting the runtime lets Python's collector find cycles that run through a _LuaNoGC.
int LuaNoGC_traverse(PyObject* o, visitproc visit, void* arg) {
    Py_VISIT(((LuaNoGC*)o)->_runtime);
    return 0;
}

int LuaNoGC_clear(PyObject* o) {
    Py_CLEAR(((LuaNoGC*)o)->_runtime);
    return 0;
}

// Untracked before clearing, so the collector never traverses an object that is being freed.
void LuaNoGC_dealloc(PyObject* o) {
    PyObject_GC_UnTrack(o);
    Py_CLEAR(((LuaNoGC*)o)->_runtime);
    Py_TYPE(o)->tp_free(o);
}

PyObject* LuaNoGC_enter(PyObject* o, PyObject*) {
    auto* self = (LuaNoGC*)o;
    if (!self->_runtime) Py_RETURN_NONE;
    // Holds the runtime for the call: gc_request may run finalisers, and if one clears this object
    // the runtime still stays alive until the request ends.
    PyRef keep = PyRef::owning(self->_runtime);
    PyRef r = PyRef::steal(gc_request((LuaRuntime*)self->_runtime, LUA_GCSTOP));
    if (!r) return nullptr;
    Py_RETURN_NONE;
}

// Restarts the collector whatever exception arguments arrive, and returning None lets any
// exception propagate. No nesting count is kept, so leaving an inner block restarts the collector
// while an outer one is still open.
PyObject* LuaNoGC_exit(PyObject* o, PyObject* const*, Py_ssize_t) {
    auto* self = (LuaNoGC*)o;
    if (!self->_runtime) Py_RETURN_NONE;
    PyRef keep = PyRef::owning(self->_runtime);
    PyRef r = PyRef::steal(gc_request((LuaRuntime*)self->_runtime, LUA_GCRESTART));
    if (!r) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef LuaNoGC_methods[] = {
    {"__enter__", LuaNoGC_enter, METH_NOARGS, "_LuaNoGC.__enter__(self)"},
    {"__exit__", (PyCFunction)(void (*)(void))LuaNoGC_exit, METH_FASTCALL, "_LuaNoGC.__exit__(self, *exc)"},
    {"__reduce__", refuse_pickle, METH_NOARGS, nullptr},
    {"__reduce_ex__", refuse_pickle, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject LuaNoGC_Type = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    KT_QUALNAME("_LuaNoGC"),
    sizeof(LuaNoGC),
};

// Fills the slots at run time and readies the type; this must succeed before LuaRuntime_nogc can
// create instances.
int lua_nogc_type_ready() {
    LuaNoGC_Type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    LuaNoGC_Type.tp_doc = "\n    A context manager that temporarily disables the Lua garbage collector.\n    ";
    LuaNoGC_Type.tp_new = LuaNoGC_new;
    LuaNoGC_Type.tp_dealloc = LuaNoGC_dealloc;
    LuaNoGC_Type.tp_traverse = LuaNoGC_traverse;
    LuaNoGC_Type.tp_clear = LuaNoGC_clear;
    LuaNoGC_Type.tp_methods = LuaNoGC_methods;
    return PyType_Ready(&LuaNoGC_Type);
}

PyObject* LuaRuntime_nogc(PyObject* self, PyObject*) {
    return PyObject_CallOneArg((PyObject*)&LuaNoGC_Type, self);
}

PyObject* LuaRuntime_gccollect(PyObject* self, PyObject*) {
    return gc_request((LuaRuntime*)self, LUA_GCCOLLECT);
}

PyObject* LuaRuntime_lua_version(PyObject* o, void*) {
    auto* self = (LuaRuntime*)o;
    // Read without the runtime lock: the main state, never the current one
    // (the Lua thread of another thread's callback), and only its version,
    // which is fixed for the state's life.
    if (!self->_main_state) return state_missing();
    int v = compat::state_version_number(self->_main_state);
    // The version number is split by hundreds, e.g. 504 gives (5, 4).
    return Py_BuildValue("(ii)", v / 100, v % 100);
}

PyObject* LuaRuntime_lua_implementation(PyObject* o, void*) {
    // Runs through the runtime's own eval method, looked up by name, so it reports jit.version
    // when a jit table is present and _VERSION otherwise.
    PyRef code = PyRef::steal(PyUnicode_FromString(
        "(function ()     if type(jit) == 'table' then return jit.version else return _VERSION end end)()"));
    if (!code) return nullptr;
    return PyObject_CallMethodOneArg(o, M.s_eval, code.get());
}

}  // namespace ketro
