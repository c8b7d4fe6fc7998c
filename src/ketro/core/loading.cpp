// Loading and running Lua code: eval, execute, compile, require.
#include "ketro.hpp"

namespace ketro {

// Turns Lua source or a chunk name into bytes: str is encoded as UTF-8 or in the runtime's source
// encoding, bytes comes back as a new reference to the same object, a bytearray is copied, and any
// other type raises TypeError naming that type.
PyObject* source_encode(LuaRuntime* rt, PyObject* s) {
    if (PyUnicode_Check(s)) {
        if (rt->_src_enc == Enc::Utf8) return PyUnicode_AsUTF8String(s);
        return PyUnicode_AsEncodedString(s, PyBytes_AS_STRING(rt->_source_encoding), nullptr);
    }
    if (PyBytes_Check(s)) return new_ref(s);
    if (PyByteArray_Check(s)) return PyBytes_FromStringAndSize(PyByteArray_AS_STRING(s), PyByteArray_GET_SIZE(s));
    PyRef tstr = PyRef::steal(PyObject_Str((PyObject*)Py_TYPE(s)));
    if (!tstr) return nullptr;
    PyErr_Format(PyExc_TypeError, "Expected string, got %U", tstr.get());
    return nullptr;
}

namespace {

// Loads code as one chunk and calls it with args. The call handler is pushed first and its index
// kept, so the loaded chunk sits above it when call_prepared_array runs it.
PyObject* run_lua(LuaRuntime* rt, PyObject* code, PyObject* name, PyObject* mode, PyObject* const* args,
                  Py_ssize_t nargs) {
    const char* c_name = name ? PyBytes_AS_STRING(name) : "<python>";
    const char* c_mode = mode ? PyBytes_AS_STRING(mode) : nullptr;
    RuntimeScope scope(rt);
    lua_State* L = scope.L();
    if (!L) return state_missing();
    if (push_call_handler(rt, L) < 0) return nullptr;
    int handler = lua_gettop(L);
    if (check_lua_stack(L, 1) < 0) return nullptr;
    int status = compat::load_buffer(L, PyBytes_AS_STRING(code), (size_t)PyBytes_GET_SIZE(code), c_name, c_mode);
    if (status != 0) {
        // A Python exception carried as the error value is raised as itself before any message is
        // read.
        if (raise_python_error_value(rt, L, status) < 0) return nullptr;
        PyRef err = PyRef::steal(build_lua_error_message(rt, L));
        if (!err) return nullptr;
        PyRef marker = PyRef::steal(PyUnicode_FromString("not enough memory"));
        if (!marker) return nullptr;
        // With direction -1 this is a prefix match: only a message that begins with the memory
        // text becomes LuaMemoryError, while any other load failure becomes LuaSyntaxError
        // prefixed with error loading code.
        int mem = PyUnicode_Tailmatch(err.get(), marker.get(), 0, PY_SSIZE_T_MAX, -1);
        if (mem < 0) return nullptr;
        if (mem) {
            raise_exc_obj(Exc::LuaMemoryError, err.get());
            return nullptr;
        }
        PyRef full = PyRef::steal(PyUnicode_FromFormat("error loading code: %U", err.get()));
        if (!full) return nullptr;
        raise_exc_obj(Exc::LuaSyntaxError, full.get());
        return nullptr;
    }
    return call_prepared_array(rt, L, handler, args, nargs);
}

// eval/execute(lua_code, *args, name=None, mode=None)
PyObject* eval_or_execute(PyObject* o, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, bool is_eval) {
    // Parses the vectorcall arguments by hand: name and mode are keyword-only here, lua_code may
    // come by keyword only when no positional arguments are given, and the positionals after the
    // code become the chunk's arguments.
    const char* fname = is_eval ? "eval" : "execute";
    auto* rt = (LuaRuntime*)o;
    PyObject *lua_code = nullptr, *name = Py_None, *mode = Py_None;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, i);
        PyObject* val = args[nargs + i];
        if (PyUnicode_CompareWithASCIIString(key, "name") == 0) {
            name = val;
        } else if (PyUnicode_CompareWithASCIIString(key, "mode") == 0) {
            mode = val;
        } else if (PyUnicode_CompareWithASCIIString(key, "lua_code") == 0) {
            if (nargs > 0) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument 'lua_code'", fname);
                return nullptr;
            }
            lua_code = val;
        } else {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key);
            return nullptr;
        }
    }
    // Taking the first positional as the code shifts args, e.g. eval(code, 1, 2) passes nargs 2 to
    // the chunk.
    if (!lua_code) {
        if (nargs == 0) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument 'lua_code' (pos 1)", fname);
            return nullptr;
        }
        lua_code = args[0];
        args += 1;
        nargs -= 1;
    }
    if (assertions() && !rt->_state) return assertion_failed(), nullptr;
    PyRef name_b;
    if (name != Py_None) {
        name_b = PyRef::steal(source_encode(rt, name));
        if (!name_b) return nullptr;
        // Only a bytes subclass can fail this check, since source_encode returns such an object
        // unchanged while str and bytearray become exact bytes.
        if (!PyBytes_CheckExact(name_b.get())) {
            PyErr_Format(PyExc_TypeError, "Expected bytes, got %.200s", Py_TYPE(name_b.get())->tp_name);
            return nullptr;
        }
    }
    PyRef mode_b = PyRef::steal(ascii_or_none(mode));
    if (!mode_b) return nullptr;
    PyRef code = PyRef::steal(source_encode(rt, lua_code));
    if (!code) return nullptr;
    // Eval makes the code an expression chunk by prefixing seven bytes, e.g. 1+2 becomes return
    // 1+2 and grows from 3 to 10 bytes.
    if (is_eval) {
        Py_ssize_t n = PyBytes_GET_SIZE(code.get());
        PyRef full = PyRef::steal(PyBytes_FromStringAndSize(nullptr, n + 7));
        if (!full) return nullptr;
        memcpy(PyBytes_AS_STRING(full.get()), "return ", 7);
        memcpy(PyBytes_AS_STRING(full.get()) + 7, PyBytes_AS_STRING(code.get()), (size_t)n);
        code = std::move(full);
    }
    // A None mode from ascii_or_none is passed on as null.
    return run_lua(rt, code.get(), name_b.get(), mode_b.get() == Py_None ? nullptr : mode_b.get(), args, nargs);
}

}  // namespace

PyObject* LuaRuntime_eval(PyObject* o, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return eval_or_execute(o, args, nargs, kwnames, true);
}

PyObject* LuaRuntime_execute(PyObject* o, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return eval_or_execute(o, args, nargs, kwnames, false);
}

// Loads without running: on success the loaded function is returned as a Python object, and no
// call handler is pushed since nothing is called.
PyObject* LuaRuntime_compile(PyObject* o, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"lua_code", "name", "mode", nullptr};
    PyObject* vals[3] = {nullptr, Py_None, Py_None};
    if (parse_args("compile", args, nargs, kwnames, names, 1, vals) < 0) return nullptr;
    auto* rt = (LuaRuntime*)o;
    if (assertions() && !rt->_state) return assertion_failed(), nullptr;
    PyRef code = PyRef::steal(source_encode(rt, vals[0]));
    if (!code) return nullptr;
    PyRef name_b, mode_b;
    if (vals[1] != Py_None) {
        name_b = PyRef::steal(source_encode(rt, vals[1]));
        if (!name_b) return nullptr;
    }
    if (vals[2] != Py_None) {
        mode_b = PyRef::steal(ascii_or_none(vals[2]));
        if (!mode_b) return nullptr;
    }
    RuntimeScope scope(rt);
    lua_State* L = scope.L();
    if (!L) return state_missing();
    if (check_lua_stack(L, 1) < 0) return nullptr;
    int status = compat::load_buffer(L, PyBytes_AS_STRING(code.get()), (size_t)PyBytes_GET_SIZE(code.get()),
                                     name_b ? PyBytes_AS_STRING(name_b.get()) : "<python>",
                                     mode_b ? PyBytes_AS_STRING(mode_b.get()) : nullptr);
    if (status == 0) return unpack_lua_results(rt, L, 1);
    if (raise_python_error_value(rt, L, status) < 0) return nullptr;
    // A non-string error value is read as empty text. Without a runtime encoding the message stays
    // bytes and is searched for the bytes marker; here the memory text may appear anywhere, unlike
    // the prefix match in run_lua.
    size_t size = 0;
    const char* s = compat::string_at(L, -1, &size);
    if (!s) s = "";
    PyRef msg, marker;
    if (!rt->_encoding) {
        msg = PyRef::steal(PyBytes_FromStringAndSize(s, (Py_ssize_t)size));
        marker = PyRef::steal(PyBytes_FromString("not enough memory"));
    } else {
        msg = PyRef::steal(decode_lua_string(rt->_enc, rt->_encoding, s, size));
        marker = PyRef::steal(PyUnicode_FromString("not enough memory"));
    }
    if (!msg || !marker) return nullptr;
    int mem = PySequence_Contains(msg.get(), marker.get());
    if (mem < 0) return nullptr;
    raise_exc_obj(mem ? Exc::LuaMemoryError : Exc::LuaSyntaxError, msg.get());
    return nullptr;
}

// Calls the Lua global require with one argument; modulename is only checked to be str or bytes
// and is handed to call_prepared_array as that single argument.
PyObject* LuaRuntime_require(PyObject* o, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"modulename", nullptr};
    PyObject* modulename = nullptr;
    if (parse_args("require", args, nargs, kwnames, names, 1, &modulename) < 0) return nullptr;
    auto* rt = (LuaRuntime*)o;
    if (assertions() && !rt->_state) return assertion_failed(), nullptr;
    if (!PyBytes_Check(modulename) && !PyUnicode_Check(modulename)) {
        PyErr_SetString(PyExc_TypeError, "modulename must be a string");
        return nullptr;
    }
    RuntimeScope scope(rt);
    lua_State* L = scope.L();
    if (!L) return state_missing();
    if (push_call_handler(rt, L) < 0) return nullptr;
    int handler = lua_gettop(L);
    if (check_lua_stack(L, 3) < 0) return nullptr;
    // The global is read as Lua reads it, so a metatable on the globals table may run here; a
    // positive status is a Lua error to raise, a negative one a Python error already set.
    int status = push_global(rt, L, A_REQUIRE);
    if (status != 0) {
        if (status > 0) raise_call_error(rt, L, status);
        return nullptr;
    }
    // A missing require raises LuaError instead of calling nil.
    if (lua_isnil(L, -1)) {
        raise_exc(Exc::LuaError, "require is not defined");
        return nullptr;
    }
    return call_prepared_array(rt, L, handler, &modulename, 1);
}

}  // namespace ketro
