// Failures across the boundary: Lua errors become Python exceptions, and a
// Python exception raised in a callback travels through Lua and comes back
// as the very same object.
#include "ketro.hpp"

namespace ketro {

static bool is_space(Py_UCS4 c) { return Py_UNICODE_ISSPACE(c); }

static bool looks_like_traceback_line(PyObject* line) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(line);
    int kind = PyUnicode_KIND(line);
    const void* data = PyUnicode_DATA(line);
    bool seen_space = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (is_space(c)) {
            seen_space = true;
            continue;
        }
        return seen_space && c == '[';
    }
    return false;
}

// Puts the frame lines of a trailing Lua traceback innermost last.
PyObject* reorder_lua_stack_trace(PyObject* msg) {
    PyRef split = PyRef::steal(PyUnicode_Splitlines(msg, 0));
    if (!split) return nullptr;
    Py_ssize_t n = PyList_GET_SIZE(split.get());
    PyRef lines = PyRef::steal(PyList_New(0));
    if (!lines) return nullptr;
    Py_ssize_t traceback_start = 0;
    for (Py_ssize_t i = 1; i <= n; ++i) {
        PyObject* line = PyList_GET_ITEM(split.get(), i - 1);
        if (traceback_start > 0 && looks_like_traceback_line(line)) {
            if (PyList_Insert(lines.get(), traceback_start, line) < 0) return nullptr;
            continue;
        }
        traceback_start = PyUnicode_CompareWithASCIIString(line, "stack traceback:") == 0 ? i : 0;
        if (PyList_Append(lines.get(), line) < 0) return nullptr;
    }
    if (traceback_start > 0 && PyList_GET_SIZE(lines.get()) > traceback_start + 1) {
        PyRef sep = PyRef::steal(PyUnicode_FromString("\n"));
        if (!sep) return nullptr;
        return PyUnicode_Join(sep.get(), lines.get());
    }
    return new_ref(msg);
}

PyObject* build_lua_error_message(LuaRuntime* rt, lua_State* L) {
    size_t size = 0;
    const char* s = nullptr;
    int t = lua_type(L, -1);
    if (t == LUA_TSTRING) {
        s = lua_tolstring(L, -1, &size);
    } else if (t == LUA_TNUMBER) {
        // lua_tolstring would convert the number in place, which allocates.
        char buf[64];
        number_text(L, -1, buf, sizeof buf);
        PyRef m = PyRef::steal(PyUnicode_FromString(buf));
        if (!m) return nullptr;
        lua_pop(L, 1);
        return m.release();
    }
    PyRef msg = PyRef::steal(decode_with_fallback(rt->_enc, rt->_encoding, s, s ? size : 0));
    if (!msg) return nullptr;
    lua_pop(L, 1);
    if (PyUnicode_Check(msg.get())) {
        PyRef hdr = PyRef::steal(PyUnicode_FromString("stack traceback:"));
        if (!hdr) return nullptr;
        int has = PyUnicode_Contains(msg.get(), hdr.get());
        if (has < 0) return nullptr;
        if (has) return reorder_lua_stack_trace(msg.get());
    }
    return msg.release();
}

int raise_lua_error(LuaRuntime* rt, lua_State* L, int status) {
    if (status == LUA_ERRMEM) return raise_exc(Exc::LuaMemoryError, nullptr);
    PyRef msg = PyRef::steal(build_lua_error_message(rt, L));
    if (!msg) return -1;
    PyRef marker = PyRef::steal(PyUnicode_FromString("not enough memory"));
    if (!marker) return -1;
    int has = PyUnicode_Contains(msg.get(), marker.get());
    if (has < 0) return -1;
    return raise_exc_obj(has ? Exc::LuaMemoryError : Exc::LuaError, msg.get());
}

// When an entry point could not even push its exception object (Lua ran out
// of memory), it raised its fixed message instead; the exception it stored is
// still the one to report.
static bool is_fixed_message(lua_State* L) {
    size_t len;
    const char* s = lua_tolstring(L, -1, &len);
    for (int a = A_MSG_CALL; a <= A_MSG_ARGS; ++a) {
        size_t n = strlen(anchor_texts[a]);
        if (len >= n && memcmp(s, anchor_texts[a], n) == 0 && (len == n || s[n] == '\n')) return true;
    }
    return false;
}

int raise_call_error(LuaRuntime* rt, lua_State* L, int status) {
    if (status != LUA_ERRMEM && rt->_raised_exception && lua_type(L, -1) == LUA_TSTRING && is_fixed_message(L))
        return reraise_on_exception(rt);
    if (status != LUA_ERRMEM && lua_type(L, -1) == LUA_TUSERDATA) {
        py_object* p = unpack_userdata(L, -1);
        if (p && !p->obj) {
            PyErr_SetString(PyExc_ReferenceError, "deleted python object");
            return -1;
        }
        if (p && PyExceptionInstance_Check(p->obj) && reraise_on_exception(rt) < 0) return -1;
    }
    return raise_lua_error(rt, L, status);
}

// ---------------------------------------------------------------- stored exceptions

namespace {
struct StoreCtx { LuaRuntime* rt; PyObject* value; };
int push_exception_fn(lua_State* L, void* c) {
    auto* ctx = (StoreCtx*)c;
    int r = py_to_lua(ctx->rt, L, ctx->value);
    if (r < 0) return -1;
    if (r == 0) lua_pushnil(L);
    return 1;
}
}  // namespace

// Called while a Python exception is being handled (it is set).  Leaves an
// error value on top of L in every case: the exception object, the fixed
// message, or the Lua error that pushing them raised.
int store_raised_exception(LuaRuntime* rt, lua_State* L, Anchor lua_error_msg) {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb && v) PyException_SetTraceback(v, tb);
    PyObject* tuple = PyTuple_New(3);
    if (!tuple) {
        Py_XDECREF(t); Py_XDECREF(v); Py_XDECREF(tb);
        PyErr_Clear();
        push_anchor(rt, L, lua_error_msg);
        return -1;
    }
    PyTuple_SET_ITEM(tuple, 0, t ? t : new_none());
    PyTuple_SET_ITEM(tuple, 1, v ? v : new_none());
    PyTuple_SET_ITEM(tuple, 2, tb ? tb : new_none());
    // The old tuple goes last: dropping it may run Python code that stores
    // another exception meanwhile.
    PyRef old = PyRef::steal(rt->_raised_exception);
    rt->_raised_exception = tuple;
    PyRef value = PyRef::borrow(PyTuple_GET_ITEM(tuple, 1));
    StoreCtx ctx{rt, value.get()};
    int py_failed = 0;
    int status = protected_run_raw(rt, L, 0, 1, push_exception_fn, &ctx, &py_failed);
    if (status == 0 && !py_failed) return 0;
    // The fixed message replaces the Lua error value of a failed push, and the
    // push's own Python exception is dropped: the Lua error is raised next.
    if (status != 0) lua_pop(L, 1);
    PyErr_Clear();
    push_anchor(rt, L, lua_error_msg);
    return -1;
}

int reraise_on_exception(LuaRuntime* rt) {
    PyObject* tuple = rt->_raised_exception;
    if (!tuple) return 0;
    rt->_raised_exception = nullptr;
    PyObject* t = PyTuple_GET_ITEM(tuple, 0);
    PyObject* v = PyTuple_GET_ITEM(tuple, 1);
    PyObject* tb = PyTuple_GET_ITEM(tuple, 2);
    PyErr_Restore(new_ref(t), new_ref(v), tb == Py_None ? nullptr : new_ref(tb));
    Py_DECREF(tuple);
    return -1;
}

// ---------------------------------------------------------------- module exceptions

PyObject* exc_class(Exc which) {
    PyObject* name = which == Exc::LuaError         ? M.s_LuaError
                     : which == Exc::LuaSyntaxError ? M.s_LuaSyntaxError
                                                    : M.s_LuaMemoryError;
    PyObject* cls = PyDict_GetItemWithError(M.module_dict, name);
    if (!cls && !PyErr_Occurred()) PyErr_SetObject(PyExc_NameError, name);
    return cls;
}

int raise_exc_obj(Exc which, PyObject* arg) {
    PyObject* cls = exc_class(which);
    if (!cls) return -1;
    PyRef inst = PyRef::steal(arg ? PyObject_CallOneArg(cls, arg) : PyObject_CallNoArgs(cls));
    if (!inst) return -1;
    PyErr_SetObject((PyObject*)Py_TYPE(inst.get()), inst.get());
    return -1;
}

int raise_exc(Exc which, const char* msg) {
    if (!msg) return raise_exc_obj(which, nullptr);
    PyRef m = PyRef::steal(PyUnicode_FromString(msg));
    if (!m) return -1;
    return raise_exc_obj(which, m.get());
}

int assertion_failed() {
    PyErr_SetNone(PyExc_AssertionError);
    return -1;
}

}  // namespace ketro
