// Coroutines: _LuaFunction.coroutine(), _LuaThread iteration, send and truth.
#include "ketro.hpp"

#include <climits>

namespace ketro {

PyObject* new_lua_thread(LuaRuntime* rt, lua_State* L, int n) {
    // Read before the proxy is made, which may run Python code (a finaliser,
    // the collector) that puts another value in slot n: the reference holds
    // what the slot held before.
    lua_State* co = lua_tothread(L, n);
    auto* t = (LuaThread*)make_proxy(&LuaThread_Type, rt, L, n);
    if (!t) return nullptr;
    t->_co_state = co;
    t->_arguments = nullptr;
    return (PyObject*)t;
}

namespace {

PyObject* LuaFunction_coroutine(PyObject* o, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (kwnames && PyTuple_GET_SIZE(kwnames)) {
        PyErr_SetString(PyExc_TypeError, "coroutine() takes no keyword arguments");
        return nullptr;
    }
    auto* obj = (LuaObject*)o;
    if (!obj->_runtime) return runtime_missing();
    LuaRuntime* rt = obj->_runtime;
    PyRef arguments = PyRef::steal(PyTuple_New(nargs));
    if (!arguments) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(arguments.get(), i, new_ref(args[i]));
    RuntimeScope scope(rt);
    lua_State* L = scope.L();
    if (!L) return state_missing();
    if (check_lua_stack(L, 3) < 0) return nullptr;
    if (push_lua_object(obj, L) < 0) return nullptr;
    if (lua_type(L, -1) != LUA_TFUNCTION || lua_iscfunction(L, -1)) {
        PyErr_SetString(PyExc_TypeError, "Lua object is not a function");
        return nullptr;
    }
    // Stack: [function].  Makes the coroutine with its body and returns it.
    int made = protect(rt, L, 1, 1, [](InProtected, lua_State* L) {
        lua_State* co = lua_newthread(L);
        lua_pushvalue(L, 1);
        lua_xmove(L, co, 1);
        return 1;
    });
    if (made < 0) return nullptr;
    if (assertions() && lua_type(L, -1) != LUA_TTHREAD) return assertion_failed(), nullptr;
    auto* thread = (LuaThread*)new_lua_thread(rt, L, -1);
    if (!thread) return nullptr;
    thread->_arguments = arguments.release();
    return (PyObject*)thread;
}

// The proxy's coroutine, pushed from the proxy's registry reference, which
// keeps it alive while it is used: Lua code can reach the registry and drop
// that reference, and then the coroutine may be gone.  So the pointer is
// trusted only while no Python code has run since it was pushed: after such
// code, it is pushed again.  The caller holds the runtime lock (another
// thread may be running the coroutine otherwise) and has made room for one
// value.  *own_top is the height of the coroutine's stack without the
// caller's values: L may be the coroutine itself, when a callback that runs
// inside it uses the proxy, and then its own values end at `base`, L's
// height before the caller pushed anything.  Null with LuaError "lost
// reference" when the reference no longer holds this coroutine.
lua_State* push_coroutine(LuaThread* thread, lua_State* L, int base, int* own_top) {
    lua_State* co = thread->_co_state;
    if (thread->base._ref == LUA_NOREF || !ketro_push_registry_thread(L, thread->base._ref, co)) {
        raise_exc(Exc::LuaError, "lost reference");
        return nullptr;
    }
    *own_top = co == L ? base : lua_gettop(co);
    return co;
}

// 1 when the coroutine can be resumed, 0 when it has ended, -1 with
// LuaError when it cannot be resumed.  co_top: the height of its own stack.
int resumable(lua_State* co, int co_top) {
    int co_status = lua_status(co);
    // Lua would answer these with a message it allocates outside any
    // protected call; the answer is known without asking.  A coroutine
    // that runs (a callback inside it resumes it) may show an empty stack:
    // the callback's frame gave its arguments away.
    lua_Debug ar;
    if (co_status == LUA_OK && lua_getstack(co, 0, &ar) > 0) {
        raise_exc(Exc::LuaError, "cannot resume non-suspended coroutine");
        return -1;
    }
    if (co_status == LUA_OK && co_top == 0) return 0;
    if (co_status != LUA_OK && co_status != LUA_YIELD) {
        raise_exc(Exc::LuaError, "cannot resume dead coroutine");
        return -1;
    }
    return 1;
}

// Null without an exception when the coroutine has ended.
PyObject* resume_or_end(LuaThread* thread, PyObject* args) {
    LuaRuntime* rt = thread->base._runtime;
    if (!rt) return runtime_missing();
    RuntimeScope scope(rt);
    lua_State* L = scope.L();
    if (!L) return state_missing();
    if (check_lua_stack(L, 1) < 0) return nullptr;
    int co_top;
    lua_State* co = push_coroutine(thread, L, scope.top(), &co_top);
    if (!co) return nullptr;
    int ready = resumable(co, co_top);
    if (ready <= 0) return nullptr;
    int nargs = 0;
    if (args && PyTuple_GET_SIZE(args) > 0) {
        if (PyTuple_GET_SIZE(args) > INT_MAX) {
            PyErr_SetNone(PyExc_OverflowError);
            return nullptr;
        }
        nargs = (int)PyTuple_GET_SIZE(args);
        // A suspended coroutine accepts no call, so the values are made on
        // the running state and moved across: a failed conversion leaves the
        // coroutine as it was.
        int slot = lua_gettop(L);
        if (push_lua_arguments(rt, L, args) < 0) return nullptr;
        // The conversion may have run Python code (a codec, a __getattr__,
        // the overflow handler, a finaliser) that re-entered the runtime:
        // it may have resumed this very coroutine, even to its end, or
        // dropped its registry reference and the slot below the arguments
        // and let the collector free it.  Nothing read before is trusted:
        // the coroutine is pushed again from its reference, into its slot,
        // and asked again.
        if (check_lua_stack(L, 1) < 0) return nullptr;
        co = push_coroutine(thread, L, scope.top(), &co_top);
        if (!co) return nullptr;
        lua_replace(L, slot);
        ready = resumable(co, co_top);
        if (ready == 0) raise_exc(Exc::LuaError, "cannot resume dead coroutine");
        if (ready <= 0) return nullptr;
        if (!ketro_room_on_suspended(co, nargs)) {
            raise_exc(Exc::LuaMemoryError, nullptr);
            return nullptr;
        }
        lua_xmove(L, co, nargs);
    }
    int nres = 0;
    int status;
    {
        GilRelease unlocked;
        status = compat::resume(co, L, nargs, &nres);
    }
    if (status != LUA_OK && status != LUA_YIELD) {
        raise_call_error(rt, co, status, true);
        return nullptr;
    }
    if (status == LUA_OK && nres == 0) return nullptr;
    if (check_lua_stack(L, nres) < 0) return nullptr;
    lua_xmove(co, L, nres);
    return unpack_lua_results(rt, L, nres);
}

PyObject* resume_lua_thread(LuaThread* thread, PyObject* args) {
    PyObject* r = resume_or_end(thread, args);
    if (r) return r;
    if (PyErr_Occurred()) return stop_iteration_as_error("coroutine");
    PyErr_SetNone(PyExc_StopIteration);
    return nullptr;
}

}  // namespace

PyObject* LuaThread_iter(PyObject* o) { return new_ref(o); }

PyObject* LuaThread_next(PyObject* o) {
    auto* t = (LuaThread*)o;
    if (!t->base._runtime) return runtime_missing();
    PyRef args = PyRef::steal(t->_arguments);
    t->_arguments = nullptr;
    return resume_lua_thread(t, args.get());
}

static PyObject* LuaThread_send(PyObject* o, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"value", nullptr};
    PyObject* value = nullptr;
    if (parse_args("send", args, nargs, kwnames, names, 1, &value) < 0) return nullptr;
    auto* t = (LuaThread*)o;
    if (value == Py_None) return LuaThread_next(o);
    if (t->_arguments) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started generator");
        return nullptr;
    }
    if (PyTuple_Check(value)) return resume_lua_thread(t, value);
    PyRef one = PyRef::steal(PyTuple_Pack(1, value));
    if (!one) return nullptr;
    return resume_lua_thread(t, one.get());
}

// Reads the coroutine under the runtime lock: a thread that resumes it
// moves and frees its stack and call records meanwhile.
int LuaThread_bool(PyObject* o) {
    auto* t = (LuaThread*)o;
    LuaRuntime* rt = t->base._runtime;
    if (!rt) return runtime_missing();
    RuntimeScope scope(rt);
    lua_State* L = scope.L();
    if (!L) return state_missing();
    if (check_lua_stack(L, 1) < 0) return -1;
    int co_top;
    lua_State* co = push_coroutine(t, L, scope.top(), &co_top);
    if (!co) return -1;
    int status = lua_status(co);
    if (status == LUA_YIELD) return 1;
    if (status != LUA_OK) return 0;
    lua_Debug ar;
    if (lua_getstack(co, 0, &ar) > 0) return 1;
    return co_top > 0;
}

static PyMethodDef LuaFunction_methods[] = {
    {"coroutine", (PyCFunction)(void (*)(void))LuaFunction_coroutine, METH_FASTCALL | METH_KEYWORDS,
     "_LuaFunction.coroutine(self, *args)\n\n"
     "Create a Lua coroutine from a Lua function and call it with\n"
     "the passed parameters to start it up."},
    {nullptr, nullptr, 0, nullptr},
};

static PyMethodDef LuaThread_methods[] = {
    {"send", (PyCFunction)(void (*)(void))LuaThread_send, METH_FASTCALL | METH_KEYWORDS,
     "_LuaThread.send(self, value)\n\n"
     "Send a value into the coroutine.  If the value is a tuple,\n"
     "send the unpacked elements."},
    {nullptr, nullptr, 0, nullptr},
};

// After _LuaObject: functions, the coroutine functions made from them, and
// threads.
int lua_function_type_ready() {
    proxy_base_slots(&LuaFunction_Type, &LuaObject_Type, true, "A Lua function (which may become a coroutine).\n    ");
    LuaFunction_Type.tp_methods = LuaFunction_methods;
    if (PyType_Ready(&LuaFunction_Type) < 0) return -1;
    proxy_base_slots(&LuaCoroutineFunction_Type, &LuaFunction_Type, false,
                     "A function that returns a new coroutine when called.\n    ");
    return PyType_Ready(&LuaCoroutineFunction_Type);
}

static PyNumberMethods LuaThread_as_number = {};

int lua_thread_type_ready() {
    LuaThread_as_number.nb_bool = LuaThread_bool;
    proxy_base_slots(&LuaThread_Type, &LuaObject_Type, false, "A Lua thread (coroutine).\n    ");
    LuaThread_Type.tp_methods = LuaThread_methods;
    LuaThread_Type.tp_iter = LuaThread_iter;
    LuaThread_Type.tp_iternext = LuaThread_next;
    LuaThread_Type.tp_as_number = &LuaThread_as_number;
    return PyType_Ready(&LuaThread_Type);
}

}  // namespace ketro
