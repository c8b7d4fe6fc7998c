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
// The lines are read as they were split: the list that gathers them is made
// first, since making it can start the collector, whose finalisers could
// otherwise find the split lines (gc.get_objects()) and change them.
// Nothing after the split makes an object that the collector tracks.
PyObject* reorder_lua_stack_trace(PyObject* msg) {
    PyRef lines = PyRef::steal(new_private_list());
    if (!lines) return nullptr;
    PyRef split = PyRef::steal(PyUnicode_Splitlines(msg, 0));
    if (!split) return nullptr;
    Py_ssize_t n = PyList_GET_SIZE(split.get());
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
        s = compat::string_at(L, -1, &size);
    } else if (t == LUA_TNUMBER) {
        PyRef m = PyRef::steal(lua_number_text(rt, L, -1));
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

// When an entry point cannot push its exception object at all (neither in a
// new userdata nor in the runtime's spare one), it raises one of these
// markers instead: a light userdata, which pushes without allocating, passes
// Lua's message handler and coroutine.wrap untouched, and which no Lua code
// can make.  A marker carries no identity: Lua code may catch it and raise
// it again after it handled other exceptions, or in a later call.  So it
// stands for the stored exception only while that is the one it went for
// last, in the same operation, with nothing stored since; otherwise for its
// entry point's fixed message.
static const char fixed_markers[A_MSG_ARGS - A_MSG_CALL + 1] = {};

void push_fixed_marker(lua_State* L, Anchor lua_error_msg) {
    lua_pushlightuserdata(L, (void*)&fixed_markers[lua_error_msg - A_MSG_CALL]);
}

static int fixed_marker_at_top(lua_State* L) {
    if (lua_type(L, -1) != LUA_TLIGHTUSERDATA) return -1;
    const char* p = (const char*)lua_touserdata(L, -1);
    if (p < fixed_markers || p >= fixed_markers + sizeof fixed_markers) return -1;
    return A_MSG_CALL + (int)(p - fixed_markers);
}

// The payload behind an error value: a wrapped object, or the one that a
// python.as_function closure stands for.  The stack is unchanged.
static py_object* error_value_object(lua_State* L) {
    int t = lua_type(L, -1);
    if (t == LUA_TUSERDATA) return unpack_userdata(L, -1);
    if (t != LUA_TFUNCTION || lua_tocfunction(L, -1) != py_asfunc_call || !compat::room(L, 3)) return nullptr;
    int top = lua_gettop(L);
    // The closure holds its userdata as an upvalue, so the payload outlives
    // the copy that unwrapping leaves on the stack.
    py_object* p = unpack_wrapped_pyfunction(L, top);
    lua_settop(L, top);
    return p;
}

// Raises the stored exception whose value is `value`; 0 when none is.
static int reraise_stored(LuaRuntime* rt, PyObject* value) {
    PyObject* tuple = rt->_raised_exception;
    if (tuple && PyTuple_GET_ITEM(tuple, 1) == value) return reraise_on_exception(rt);
    PyObject* earlier = rt->_earlier_exceptions;
    if (!earlier) return 0;
    // The list is out of Python code's reach (new_private_list); only a
    // stored record counts all the same.
    for (Py_ssize_t i = PyList_GET_SIZE(earlier) - 1; i >= 0; --i) {
        PyObject* t = PyList_GET_ITEM(earlier, i);
        if (!PyTuple_CheckExact(t) || PyTuple_GET_SIZE(t) != 3 || PyTuple_GET_ITEM(t, 1) != value) continue;
        PyRef taken = PyRef::owning(t);
        if (PyList_SetSlice(earlier, i, i + 1, nullptr) < 0) return -1;
        PyObject* tb = PyTuple_GET_ITEM(t, 2);
        PyErr_Restore(new_ref(PyTuple_GET_ITEM(t, 0)), new_ref(value), tb == Py_None ? nullptr : new_ref(tb));
        return -1;
    }
    return 0;
}

int raise_python_error_value(LuaRuntime* rt, lua_State* L, int status, bool deleted_as_lua_error) {
    int marker = fixed_marker_at_top(L);
    if (marker >= 0) {
        if (rt->_raised_exception && rt->_raised_exception == rt->_marked_exception)
            return reraise_on_exception(rt);
        return raise_exc(Exc::LuaError, anchor_texts[marker]);
    }
    if (status != LUA_ERRMEM) {
        py_object* p = error_value_object(L);
        if (p && !p->obj) {
            if (deleted_as_lua_error) return raise_exc(Exc::LuaError, "");
            PyErr_SetString(PyExc_ReferenceError, "deleted python object");
            return -1;
        }
        if (p && PyExceptionInstance_Check(p->obj)) {
            if (reraise_stored(rt, p->obj) < 0) return -1;
            // Not stored by this operation (Lua code made it, or kept it
            // from an earlier call): the object itself, as it stands.
            PyObject* obj = p->obj;
            PyErr_Restore(new_ref((PyObject*)Py_TYPE(obj)), new_ref(obj), PyException_GetTraceback(obj));
            return -1;
        }
    }
    return 0;
}

int raise_call_error(LuaRuntime* rt, lua_State* L, int status, bool deleted_as_lua_error) {
    if (raise_python_error_value(rt, L, status, deleted_as_lua_error) < 0) return -1;
    return raise_lua_error(rt, L, status);
}

PyObject* stop_iteration_as_error(const char* what) {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return nullptr;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb && v) PyException_SetTraceback(v, tb);
    Py_XDECREF(t);
    Py_XDECREF(tb);
    PyErr_Format(PyExc_RuntimeError, "%s raised StopIteration", what);
    if (!v) return nullptr;
    PyObject *t2, *v2, *tb2;
    PyErr_Fetch(&t2, &v2, &tb2);
    PyErr_NormalizeException(&t2, &v2, &tb2);
    if (v2) {
        PyException_SetCause(v2, new_ref(v));
        PyException_SetContext(v2, new_ref(v));
    }
    Py_DECREF(v);
    PyErr_Restore(t2, v2, tb2);
    return nullptr;
}

// ---------------------------------------------------------------- stored exceptions

namespace {

// Lua code may catch one callback's exception and raise it again after
// another callback stored its own, so the operation keeps a few earlier ones.
constexpr Py_ssize_t EARLIER_KEPT = 8;

// The list is the module's own (no Python code sees it, see
// new_private_list): its items are the 3-tuples that store_raised_exception
// made.  Making it can start the collector, whose finalisers may store
// exceptions of their own (and make the list first): theirs is kept.
void keep_earlier(LuaRuntime* rt, PyObject* tuple) {
    PyRef old = PyRef::steal(tuple);
    if (!rt->_earlier_exceptions) {
        PyObject* made = new_private_list();
        if (!made) {
            PyErr_Clear();
            return;
        }
        if (rt->_earlier_exceptions)
            Py_DECREF(made);
        else
            rt->_earlier_exceptions = made;
    }
    PyObject* list = rt->_earlier_exceptions;
    if (PyList_Append(list, old.get()) < 0 ||
        (PyList_GET_SIZE(list) > EARLIER_KEPT && PyList_SetSlice(list, 0, 1, nullptr) < 0))
        PyErr_Clear();
}
}  // namespace

// Called while a Python exception is being handled (it is set).  Leaves an
// error value on top of L in every case: the exception object, or the fixed
// marker.
int store_raised_exception(LuaRuntime* rt, lua_State* L, Anchor lua_error_msg) {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb && v) PyException_SetTraceback(v, tb);
    rt->_marked_exception = nullptr;
    PyObject* tuple = PyTuple_New(3);
    if (!tuple) {
        Py_XDECREF(t); Py_XDECREF(v); Py_XDECREF(tb);
        PyErr_Clear();
        push_fixed_marker(L, lua_error_msg);
        return -1;
    }
    PyTuple_SET_ITEM(tuple, 0, t ? t : new_none());
    PyTuple_SET_ITEM(tuple, 1, v ? v : new_none());
    PyTuple_SET_ITEM(tuple, 2, tb ? tb : new_none());
    // Held here: keeping the earlier exceptions may release one, whose
    // finaliser can store exceptions of its own and push this one out.
    PyRef held = PyRef::owning(tuple);
    PyRef value = PyRef::owning(PyTuple_GET_ITEM(tuple, 1));
    PyObject* old = rt->_raised_exception;
    rt->_raised_exception = tuple;
    if (old) keep_earlier(rt, old);
    PyObject* exc_value = value.get();
    int status;
    {
        // What finalisers run by the push may store is not this exception.
        ExceptionFrame push_frame(rt);
        status = protect(rt, L, 0, 1, [rt, exc_value](InProtected, lua_State* L) {
            int r = py_to_lua(rt, L, exc_value);
            if (r < 0) return -1;
            if (r == 0) lua_pushnil(L);
            return 1;
        }, OnLuaError::Return);
    }
    if (status == 0) {
        replace_spare_userdata(rt, L);
        return 0;
    }
    // The push's own failure is dropped: the exception goes in the spare
    // userdata, which needs no allocation in Lua, or else the marker goes.
    if (status > 0) lua_pop(L, 1);
    PyErr_Clear();
    if (compat::room(L, 4) && py_to_lua_custom(rt, L, exc_value, 0, true) == 1) return 0;
    PyErr_Clear();
    // Finalisers that the failed push ran may have stored their own.
    if (rt->_raised_exception == tuple) rt->_marked_exception = tuple;
    push_fixed_marker(L, lua_error_msg);
    return -1;
}

int reraise_on_exception(LuaRuntime* rt) {
    PyObject* tuple = rt->_raised_exception;
    if (!tuple) return 0;
    rt->_raised_exception = nullptr;
    rt->_marked_exception = nullptr;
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
    // The class is borrowed from the module's dict, which the call may change.
    PyRef cls = PyRef::owning(exc_class(which));
    if (!cls) return -1;
    PyRef inst = PyRef::steal(arg ? PyObject_CallOneArg(cls.get(), arg) : PyObject_CallNoArgs(cls.get()));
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
