// Proxies of Lua values: creation, release, and the operations every proxy
// offers (call, item and attribute read, length, repr, str).
//
// A proxy runs its operations on the runtime's current Lua state, read under
// the runtime lock: the main state, or the Lua thread whose Python callback
// is running.  That thread is always alive and accepts calls, whereas the
// coroutine through which a value arrived may since have died or been
// collected.  Registry references are shared by all threads of a state.
#include "ketro.hpp"

namespace ketro {

// ---------------------------------------------------------------- the pool

namespace {

// The four proxy classes that share LuaObject's layout share one list.
FreeList<16> freed_proxies;

bool pooled_layout(PyTypeObject* t) {
    return t == &LuaObject_Type || t == &LuaTable_Type || t == &LuaFunction_Type || t == &LuaCoroutineFunction_Type;
}

PyObject* LuaObject_vectorcall(PyObject* o, PyObject* const* args, size_t nargsf, PyObject* kwnames);
PyObject* LuaCoroutineFunction_vectorcall(PyObject* o, PyObject* const* args, size_t nargsf, PyObject* kwnames);

void init_record(PyTypeObject* type, LuaObject* obj) {
    obj->vectorcall = type == &LuaCoroutineFunction_Type || PyType_IsSubtype(type, &LuaCoroutineFunction_Type)
                          ? LuaCoroutineFunction_vectorcall
                          : LuaObject_vectorcall;
    obj->_runtime = nullptr;
    obj->_ref = LUA_NOREF;
}

}  // namespace

LuaObject* new_proxy(PyTypeObject* type) {
    LuaObject* obj = pooled_layout(type) ? (LuaObject*)freed_proxies.take(type) : nullptr;
    if (obj) {
        memset((char*)obj + sizeof(PyObject), 0, sizeof(LuaObject) - sizeof(PyObject));
        PyObject_GC_Track(obj);
    } else {
        obj = (LuaObject*)type->tp_alloc(type, 0);
        if (!obj) return nullptr;
    }
    init_record(type, obj);
    return obj;
}

// The registry reference is taken first: if the proxy cannot be made
// afterwards, the reference is simply given back.
PyObject* make_proxy(PyTypeObject* type, LuaRuntime* rt, lua_State* L, int n) {
    if (rt->_closing) {
        // A proxy made now would outlive its runtime.
        PyErr_SetString(PyExc_RuntimeError, "the Lua runtime is being closed");
        return nullptr;
    }
    if (check_lua_stack(L, 3) < 0) return nullptr;
    n = compat::absindex(L, n);
    int ref = LUA_NOREF;
    lua_pushvalue(L, n);
    int made = protect_allocation(rt, L, 1, 0, [&ref](InProtected, lua_State* L) {
        ref = luaL_ref(L, LUA_REGISTRYINDEX);
        return 0;
    });
    if (made < 0) return nullptr;
    LuaObject* obj = new_proxy(type);
    if (!obj) {
        release_ref_locked(rt, L, ref);
        return nullptr;
    }
    obj->_runtime = (LuaRuntime*)new_ref((PyObject*)rt);
    obj->_ref = ref;
    return (PyObject*)obj;
}

int push_lua_object(LuaObject* obj, lua_State* L) {
    if (obj->_ref == LUA_NOREF) return raise_exc(Exc::LuaError, "lost reference");
    if (compat::rawgeti_type(L, LUA_REGISTRYINDEX, obj->_ref) == LUA_TNIL) {
        lua_pop(L, 1);
        return raise_exc(Exc::LuaError, "lost reference");
    }
    return 1;
}

// Gives the proxy's reference back without ever waiting for the lock.
static void release_proxy(LuaObject* obj) {
    LuaRuntime* rt = obj->_runtime;
    if (!rt) return;
    obj->_runtime = nullptr;
    int ref = obj->_ref;
    obj->_ref = LUA_NOREF;
    if (ref != LUA_NOREF) release_registry_ref(rt, ref);
    Py_DECREF(rt);
}

static void LuaObject_dealloc(PyObject* o) {
    PyObject_GC_UnTrack(o);
    {
        SavedException saved;
        if (Py_TYPE(o) == &LuaThread_Type) Py_CLEAR(((LuaThread*)o)->_arguments);
        release_proxy((LuaObject*)o);
    }
    PyTypeObject* type = Py_TYPE(o);
    if (pooled_layout(type) && freed_proxies.keep(o)) return;
    type->tp_free(o);
}

static int LuaObject_traverse(PyObject* o, visitproc visit, void* arg) {
    Py_VISIT(((LuaObject*)o)->_runtime);
    if (Py_TYPE(o) == &LuaThread_Type) Py_VISIT(((LuaThread*)o)->_arguments);
    return 0;
}

static PyObject* LuaObject_new(PyTypeObject* type, PyObject*, PyObject*) {
    return (PyObject*)new_proxy(type);
}

static int LuaObject_init(PyObject* o, PyObject* args, PyObject* kwds) {
    if (refuse_init_arguments(Py_TYPE(o)->tp_name, args, kwds) < 0) return -1;
    PyErr_SetString(PyExc_TypeError, "Type cannot be instantiated manually");
    return -1;
}

static int check_runtime(LuaObject* obj) {
    // Checked always: a record made by __new__ has no runtime to use.
    if (!obj->_runtime) return runtime_missing();
    return 0;
}

// ---------------------------------------------------------------- call

namespace {

PyObject* LuaObject_vectorcall(PyObject* o, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    if (kwnames && PyTuple_GET_SIZE(kwnames)) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", Py_TYPE(o)->tp_name);
        return nullptr;
    }
    auto* obj = (LuaObject*)o;
    if (check_runtime(obj) < 0) return nullptr;
    LuaRuntime* rt = obj->_runtime;
    RuntimeScope scope(rt);
    lua_State* L = scope.L();
    if (!L) return state_missing();
    Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    bool room_made = n <= CALL_ROOM_ARGS;
    int flags = push_call_handler(rt, L, room_made ? (int)n + 1 : 0);
    if (flags < 0) return nullptr;
    int handler = scope.top() + 1;
    if (push_lua_object(obj, L) < 0) return nullptr;
    return call_prepared_array(rt, L, handler, args, n, room_made, flags);
}

PyObject* LuaCoroutineFunction_vectorcall(PyObject* o, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    if (kwnames && PyTuple_GET_SIZE(kwnames)) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", Py_TYPE(o)->tp_name);
        return nullptr;
    }
    PyRef meth = PyRef::steal(PyObject_GetAttr(o, M.s_coroutine));
    if (!meth) return nullptr;
    return PyObject_Vectorcall(meth.get(), args, PyVectorcall_NARGS(nargsf), nullptr);
}

// ---------------------------------------------------------------- item and attribute read

}  // namespace

namespace {
// The call of the getter that lua_getitem is making (see PlacedCall).
thread_local CallPlace* getter_place = nullptr;
}  // namespace

int get_from_lua_table(lua_State* L) {
    InProtected::entered(L);
    // Lua code can reach this function through the debug library.
    if (!in_place(getter_place, L) || lua_gettop(L) != 2)
        return luaL_error(L, "internal function called out of place");
    lua_gettable(L, 1);
    return 1;
}

// The key is `name`, or the string key/key_len when key is not null.
static PyObject* lua_getitem(LuaObject* obj, PyObject* name, bool is_attr_access, const char* key = nullptr,
                             size_t key_len = 0) {
    if (check_runtime(obj) < 0) return nullptr;
    LuaRuntime* rt = obj->_runtime;
    RuntimeScope scope(rt);
    lua_State* L = scope.L();
    if (!L) return state_missing();
    // Room for the getter, the table, the key and a protected push.
    int flags = push_call_handler(rt, L, 5);
    if (flags < 0) return nullptr;
    int handler = scope.top() + 1;
    push_cfunc_unchecked(rt, L, CF_GETTER);  // checked before it is called
    if (push_lua_object(obj, L) < 0) return nullptr;
    int t = lua_type(L, -1);
    if (t == LUA_TFUNCTION || t == LUA_TTHREAD) {
        PyErr_SetString(is_attr_access ? PyExc_AttributeError : PyExc_TypeError,
                        "item/attribute access not supported on functions");
        return nullptr;
    }
    int r = key ? (safe_pushlstring_in_room(rt, L, key, key_len) < 0 ? -1 : 1)
                : py_to_lua(rt, L, name, t == LUA_TTABLE);
    if (r < 0) return nullptr;
    if (r == 0) lua_pushnil(L);
    // A table without a metatable, with no hook to see the getter's call,
    // is read raw: no Lua code can run and nothing can fail, so neither the
    // interpreter lock nor the (unobservable) handler matter.  Checked after
    // the key's conversion, which may have run Python code (a codec, the
    // overflow handler, a finaliser) that put another value in the table's
    // slot through the debug library: the slot is read again.
    if ((flags & HANDLER_RAW) && light_ok(L) && ketro_plain_table(L, 2)) {
        lua_rawget(L, -2);
        if (rt->_pending_unrefs && clean_up_pending_unrefs(rt) < 0) return nullptr;
        return py_from_lua(rt, L, -1);
    }
    if (!is_cfunc(L, handler + 1, CF_GETTER)) return raise_exc(Exc::LuaError, "lost reference"), nullptr;
    PlacedCall place(getter_place, L, 2);
    return execute_prepared_call(rt, L, 2, handler, flags);
}

static PyObject* LuaObject_subscript(PyObject* o, PyObject* key) {
    return lua_getitem((LuaObject*)o, key, false);
}

static PyObject* LuaObject_sq_item(PyObject* o, Py_ssize_t i) {
    PyRef key = PyRef::steal(PyLong_FromSsize_t(i));
    if (!key) return nullptr;
    return lua_getitem((LuaObject*)o, key.get(), false);
}

bool is_dunder(PyObject* name) {
    if (PyUnicode_Check(name)) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(name);
        return n >= 2 && PyUnicode_READ_CHAR(name, 0) == '_' && PyUnicode_READ_CHAR(name, 1) == '_' &&
               PyUnicode_READ_CHAR(name, n - 1) == '_' && PyUnicode_READ_CHAR(name, n - 2) == '_';
    }
    if (PyBytes_Check(name)) {
        Py_ssize_t n = PyBytes_GET_SIZE(name);
        const char* s = PyBytes_AS_STRING(name);
        return n >= 2 && s[0] == '_' && s[1] == '_' && s[n - 1] == '_' && s[n - 2] == '_';
    }
    return false;
}

static PyObject* lua_getattr(PyObject* o, PyObject* name) {
    auto* obj = (LuaObject*)o;
    if (check_runtime(obj) < 0) return nullptr;
    if (is_dunder(name)) {
        PyErr_SetObject(PyExc_AttributeError, name);
        return nullptr;
    }
    if (PyUnicode_Check(name)) {
        if (obj->_runtime->_src_enc == Enc::Utf8) {
            Py_ssize_t len;
            const char* s = PyUnicode_AsUTF8AndSize(name, &len);
            if (!s) return nullptr;
            return lua_getitem(obj, name, true, s, (size_t)len);
        }
        PyRef b = PyRef::steal(source_encode(obj->_runtime, name));
        if (!b) return nullptr;
        return lua_getitem(obj, b.get(), true);
    }
    return lua_getitem(obj, name, true);
}

static PyObject* LuaObject_getattro(PyObject* o, PyObject* name) {
    // Names of the class come first.  Without an instance dictionary, a name
    // the class does not know goes to Lua without a failed lookup first.
    PyTypeObject* type = Py_TYPE(o);
    if (type->tp_dictoffset == 0 && PyUnicode_Check(name) && !_PyType_Lookup(type, name)) return lua_getattr(o, name);
    PyObject* r = PyObject_GenericGetAttr(o, name);
    if (r || !PyErr_ExceptionMatches(PyExc_AttributeError)) return r;
    PyErr_Clear();
    return lua_getattr(o, name);
}

static PyObject* LuaObject_getattr_method(PyObject* o, PyObject* name) { return lua_getattr(o, name); }

// ---------------------------------------------------------------- length

int get_object_length(LuaRuntime* rt, lua_State* L, size_t* out) {
    if (check_lua_stack(L, 1) < 0) return -1;
    lua_pushvalue(L, -1);
    *out = 0;
    return protect(rt, L, 1, 0, [out](InProtected in, lua_State* L) {
        *out = compat::rawlen(in, L, 1);
        return 0;
    });
}

static Py_ssize_t LuaObject_length(PyObject* o) {
    auto* obj = (LuaObject*)o;
    if (check_runtime(obj) < 0) return -1;
    LuaRuntime* rt = obj->_runtime;
    RuntimeScope scope(rt);
    lua_State* L = scope.L();
    if (!L) return state_missing();
    if (check_lua_stack(L, 1) < 0) return -1;
    if (push_lua_object(obj, L) < 0) return -1;
    size_t n;
    if (get_object_length(rt, L, &n) < 0) return -1;
    if (n > (size_t)PY_SSIZE_T_MAX) {
        PyErr_Format(PyExc_OverflowError, "Size too large to represent: %zu", n);
        return -1;
    }
    return (Py_ssize_t)n;
}

// ---------------------------------------------------------------- repr and str

PyObject* lua_object_repr(lua_State* L, PyObject*) {
    int t = lua_type(L, -1);
    const void* p = nullptr;
    switch (t) {
    case LUA_TUSERDATA:
    case LUA_TLIGHTUSERDATA: p = lua_touserdata(L, -1); break;
    case LUA_TTABLE:
    case LUA_TFUNCTION: p = lua_topointer(L, -1); break;
    case LUA_TTHREAD: p = lua_tothread(L, -1); break;
    default: break;
    }
    const char* tname = lua_typename(L, t);
    // The type names are ASCII, so every encoding decodes them alike.
    if (p) return PyUnicode_FromFormat("<Lua %s at %p>", tname, p);
    return PyUnicode_FromFormat("<Lua %s>", tname);
}

static PyObject* LuaObject_repr(PyObject* o) {
    auto* obj = (LuaObject*)o;
    if (check_runtime(obj) < 0) return nullptr;
    RuntimeScope scope(obj->_runtime);
    lua_State* L = scope.L();
    if (!L) return state_missing();
    if (check_lua_stack(L, 1) < 0) return nullptr;
    if (push_lua_object(obj, L) < 0) return nullptr;
    return lua_object_repr(L, obj->_runtime->_encoding);
}

namespace {

// An approximation of Lua's text, for when Lua cannot make its own.
int number_text_fallback(lua_State* L, int idx, char* buf, size_t size) {
    if (compat::isinteger(L, idx))
        return snprintf(buf, size, "%lld", (long long)compat::tointeger(L, idx));
    int n = snprintf(buf, size, LUA_NUMBER_FMT, (double)lua_tonumber(L, idx));
    if (compat::has_integers && !strpbrk(buf, ".eEni") && n + 2 < (int)size) {
        buf[n++] = '.';
        buf[n++] = '0';
        buf[n] = 0;
    }
    return n;
}

}  // namespace

// Lua's own text for the number at idx, made on a copy (converting the value
// in place would change it into a string), in a protected call because the
// string is allocated.
PyObject* lua_number_text(LuaRuntime* rt, lua_State* L, int idx) {
    idx = compat::absindex(L, idx);
    if (compat::room(L, 3)) {
        lua_pushvalue(L, idx);
        int status = protect(rt, L, 1, 1, [](InProtected, lua_State* L) {
            lua_tolstring(L, 1, nullptr);
            return 1;
        }, OnLuaError::Return);
        if (status == 0) {
            size_t len = 0;
            const char* s = compat::string_at(L, -1, &len);
            PyObject* text = PyUnicode_DecodeASCII(s ? s : "", (Py_ssize_t)len, nullptr);
            lua_pop(L, 1);
            if (text) return text;
            PyErr_Clear();
        } else if (status > 0) {
            lua_pop(L, 1);  // the error value
        } else {
            PyErr_Clear();
        }
    }
    char buf[64];
    number_text_fallback(L, idx, buf, sizeof buf);
    return PyUnicode_FromString(buf);
}

static PyObject* LuaObject_str(PyObject* o) {
    auto* obj = (LuaObject*)o;
    if (check_runtime(obj) < 0) return nullptr;
    LuaRuntime* rt = obj->_runtime;
    Enc enc = rt->_encoding ? rt->_enc : Enc::Utf8;
    RuntimeScope scope(rt);
    lua_State* L = scope.L();
    if (!L) return state_missing();
    if (check_lua_stack(L, 3) < 0) return nullptr;
    if (push_lua_object(obj, L) < 0) return nullptr;
    bool has_tostring = false;
    if (lua_getmetatable(L, -1)) {
        push_anchor(rt, L, A_TOSTRING);
        lua_rawget(L, -2);
        lua_replace(L, -2);  // drops the value below the top without a rotation
        has_tostring = !lua_isnil(L, -1);
        if (!has_tostring) lua_pop(L, 1);
    }
    if (!has_tostring) return lua_object_repr(L, rt->_encoding);
    lua_insert(L, -2);
    int status = compat::pcall(L, 1, 1, 0);
    if (status != 0) {
        raise_call_error(rt, L, status, true);
        return nullptr;
    }
    int t = lua_type(L, -1);
    if (t == LUA_TNUMBER) return lua_number_text(rt, L, -1);
    if (t != LUA_TSTRING) {
        PyErr_SetString(PyExc_TypeError, "__tostring returned non-string object");
        return nullptr;
    }
    size_t len;
    const char* s = compat::string_at(L, -1, &len);
    return decode_with_fallback(enc, rt->_encoding, s, len);
}

static PyObject* LuaObject_iter(PyObject*) {
    PyErr_SetString(PyExc_TypeError, "iteration is only supported for tables");
    return nullptr;
}

static int LuaObject_bool(PyObject*) { return 1; }

// ---------------------------------------------------------------- types

static PyMethodDef LuaObject_methods[] = {
    {"__getattr__", LuaObject_getattr_method, METH_O, nullptr},
    {"__reduce__", refuse_pickle, METH_NOARGS, nullptr},
    {"__reduce_ex__", refuse_pickle, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

static PyMappingMethods LuaObject_as_mapping = {LuaObject_length, LuaObject_subscript, nullptr};
static PySequenceMethods LuaObject_as_sequence = {LuaObject_length, nullptr, nullptr, LuaObject_sq_item};
static PyNumberMethods LuaObject_as_number = {};

PyTypeObject LuaObject_Type = {PyVarObject_HEAD_INIT(nullptr, 0) KT_QUALNAME("_LuaObject"), sizeof(LuaObject)};
PyTypeObject LuaFunction_Type = {PyVarObject_HEAD_INIT(nullptr, 0) KT_QUALNAME("_LuaFunction"), sizeof(LuaObject)};
PyTypeObject LuaCoroutineFunction_Type = {PyVarObject_HEAD_INIT(nullptr, 0) KT_QUALNAME("_LuaCoroutineFunction"),
                                          sizeof(LuaObject)};

PyTypeObject LuaTable_Type = {PyVarObject_HEAD_INIT(nullptr, 0) KT_QUALNAME("_LuaTable"), sizeof(LuaObject)};
PyTypeObject LuaThread_Type = {PyVarObject_HEAD_INIT(nullptr, 0) KT_QUALNAME("_LuaThread"), sizeof(LuaThread)};

void proxy_base_slots(PyTypeObject* t, PyTypeObject* base, bool subclassable, const char* doc) {
    t->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                  (subclassable ? Py_TPFLAGS_BASETYPE : 0);
    t->tp_doc = doc;
    t->tp_base = base;
    t->tp_new = LuaObject_new;
    t->tp_init = LuaObject_init;
    t->tp_dealloc = LuaObject_dealloc;
    t->tp_traverse = LuaObject_traverse;
    t->tp_vectorcall_offset = offsetof(LuaObject, vectorcall);
    t->tp_call = PyVectorcall_Call;
}

int lua_object_type_ready() {
    LuaObject_as_number.nb_bool = LuaObject_bool;
    proxy_base_slots(&LuaObject_Type, nullptr, true,
               "_LuaObject()\n\nA wrapper around a Lua object such as a table or function.\n    ");
    LuaObject_Type.tp_getattro = LuaObject_getattro;
    LuaObject_Type.tp_repr = LuaObject_repr;
    LuaObject_Type.tp_str = LuaObject_str;
    LuaObject_Type.tp_iter = LuaObject_iter;
    LuaObject_Type.tp_as_mapping = &LuaObject_as_mapping;
    LuaObject_Type.tp_as_sequence = &LuaObject_as_sequence;
    LuaObject_Type.tp_as_number = &LuaObject_as_number;
    LuaObject_Type.tp_methods = LuaObject_methods;
    return PyType_Ready(&LuaObject_Type);
}

}  // namespace ketro
