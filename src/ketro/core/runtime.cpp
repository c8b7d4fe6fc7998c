// LuaRuntime: construction, settings, teardown, the overflow-handler setter
// and the panic handler.
#include "ketro.hpp"

#include <cstdio>
#include <cstring>

namespace ketro {

// Methods defined next to the behaviour they implement.

const char* const anchor_texts[A_COUNT] = {
    "debug",
    "traceback",
    "require",
    "POBJECT",
    "Py_None",
    "KETRO_PYTHON_REFERENCES_TABLE",
    "KETRO_NUMBER_OVERFLOW_CALLBACK_FUNCTION",
    "__tostring",
    "error during Python call",
    "error reading Python attribute/item",
    "error writing Python attribute/item",
    "error during Python str() call",
    "error while cleaning up a Python object",
    "error during type adaptation",
    "error creating an iterator",
    "error creating an iterator with enumerate()",
    "error while calling next(iterator)",
    "error while calling python.args()",
    // Messages that Lua makes after its protected region has ended, where a
    // refused allocation would escape: lua_resume's refusal of a resume too
    // deep in C calls, and what Lua 5.1 to 5.3 put in place of the error
    // value when a message handler fails (lua_pcall, lua_resume, the
    // parser).  Lua code can make the handler fail at will; kept interned,
    // they are found without allocating.
    "C stack overflow",
    "error in error handling",
};

// ---------------------------------------------------------------- encodings

// The codec registry decides what a name means; UTF-8 and Latin-1, known by
// their canonical names, get the direct codecs.  A name the registry does not
// know stays a name, and the first conversion raises its LookupError.
Enc classify_encoding(PyObject* b) {
    if (!b) return Enc::None;
    PyRef info = PyRef::steal(_PyCodec_Lookup(PyBytes_AS_STRING(b)));
    if (!info) {
        PyErr_Clear();
        return Enc::Other;
    }
    PyRef name = PyRef::steal(PyObject_GetAttrString(info.get(), "name"));
    if (!name || !PyUnicode_Check(name.get())) {
        PyErr_Clear();
        return Enc::Other;
    }
    if (PyUnicode_CompareWithASCIIString(name.get(), "utf-8") == 0) return Enc::Utf8;
    if (PyUnicode_CompareWithASCIIString(name.get(), "iso8859-1") == 0) return Enc::Latin1;
    return Enc::Other;
}

namespace {

// A codec is Python code, which may run Lua code that frees the string: it
// decodes a copy.  With fallback, bytes it refuses are read as Latin-1.
PyObject* decode_by_codec(PyObject* encoding, const char* s, size_t len, bool fallback) {
    PyRef copy = PyRef::steal(PyBytes_FromStringAndSize(s, (Py_ssize_t)len));
    if (!copy) return nullptr;
    PyObject* r = PyUnicode_FromEncodedObject(copy.get(), PyBytes_AS_STRING(encoding), nullptr);
    if (!r && fallback && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
        PyErr_Clear();
        r = PyUnicode_DecodeLatin1(PyBytes_AS_STRING(copy.get()), PyBytes_GET_SIZE(copy.get()), nullptr);
    }
    return r;
}

}  // namespace

PyObject* decode_lua_string(Enc enc, PyObject* encoding, const char* s, size_t len) {
    if (enc == Enc::None) return PyBytes_FromStringAndSize(s, (Py_ssize_t)len);
    if (len == 0) return PyUnicode_New(0, 0);
    switch (enc) {
    case Enc::Utf8: return PyUnicode_DecodeUTF8(s, (Py_ssize_t)len, nullptr);
    case Enc::Latin1: return PyUnicode_DecodeLatin1(s, (Py_ssize_t)len, nullptr);
    case Enc::None: return PyBytes_FromStringAndSize(s, (Py_ssize_t)len);
    default: return decode_by_codec(encoding, s, len, false);
    }
}

PyObject* decode_with_fallback(Enc enc, PyObject* encoding, const char* s, size_t len) {
    if (len == 0) return PyUnicode_New(0, 0);
    if (enc == Enc::None || enc == Enc::Latin1) return PyUnicode_DecodeLatin1(s, (Py_ssize_t)len, nullptr);
    if (enc != Enc::Utf8) return decode_by_codec(encoding, s, len, true);
    // A strict decode would make a UnicodeDecodeError for invalid input, and
    // so could start the collector, whose finalisers may re-enter the runtime
    // and free the string before it is read again.  With surrogateescape the
    // built-in decoder makes no exception object, and the result is an
    // untracked str: no Python code runs between the two reads.  Valid UTF-8
    // never decodes to the escapes U+DC80..U+DCFF, so finding one means the
    // input was invalid, and then it is all read as Latin-1.
    PyRef r = PyRef::steal(PyUnicode_DecodeUTF8(s, (Py_ssize_t)len, "surrogateescape"));
    if (!r || PyUnicode_KIND(r.get()) == PyUnicode_1BYTE_KIND) return r.release();
    int kind = PyUnicode_KIND(r.get());
    const void* data = PyUnicode_DATA(r.get());
    Py_ssize_t n = PyUnicode_GET_LENGTH(r.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0xDC80 && c <= 0xDCFF) return PyUnicode_DecodeLatin1(s, (Py_ssize_t)len, nullptr);
    }
    return r.release();
}

PyObject* ascii_or_none(PyObject* s) {
    if (s == Py_None) return new_none();
    if (PyUnicode_Check(s)) return PyUnicode_AsASCIIString(s);
    PyRef b;
    if (PyByteArray_Check(s)) {
        b = PyRef::steal(PyBytes_FromStringAndSize(PyByteArray_AS_STRING(s), PyByteArray_GET_SIZE(s)));
        if (!b) return nullptr;
        s = b.get();
    } else if (!PyBytes_Check(s)) {
        PyRef tstr = PyRef::steal(PyObject_Str((PyObject*)Py_TYPE(s)));
        if (!tstr) return nullptr;
        PyErr_Format(PyExc_ValueError, "expected string, got %U", tstr.get());
        return nullptr;
    } else {
        b = PyRef::owning(s);
    }
    for (const unsigned char* p = (const unsigned char*)PyBytes_AS_STRING(s); *p; ++p) {
        if (*p & 0x80) {
            PyErr_SetString(PyExc_ValueError, "byte string input has unknown encoding, only ASCII is allowed");
            return nullptr;
        }
    }
    return b.release();
}

// ---------------------------------------------------------------- panic

// Allocates nothing: whatever made Lua panic may be a refused allocation,
// and then the value on top may be anything (Lua 5.2 pushes no message for
// a memory error): only a string is read, as it is.
static int lua_panic(lua_State* L) {
    const char* msg = compat::string_at(L, -1, nullptr);
    fprintf(stderr, "PANIC: unprotected error in call to Lua API (%s)\n", msg ? msg : "error object is not a string");
    fflush(stderr);
    return 0;
}

// ---------------------------------------------------------------- conversions of options

// An int, or an object with __int__ (a float is truncated).
static PyObject* integer_of(PyObject* o) {
    if (PyLong_Check(o)) return new_ref(o);
    PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
    if (!nb || !nb->nb_int) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return nullptr;
    }
    return PyNumber_Long(o);
}

static int to_unsigned_int(PyObject* o, unsigned* out) {
    PyRef n = PyRef::steal(integer_of(o));
    if (!n) return -1;
    if (_PyLong_Sign(n.get()) < 0) {
        PyErr_Format(PyExc_OverflowError, "can't convert negative value to %.200s", "unsigned int");
        return -1;
    }
    unsigned long long v = PyLong_AsUnsignedLongLong(n.get());
    if (v == (unsigned long long)-1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return -1;
        PyErr_Clear();
        v = ~0ull;
    }
    if (v > 0xFFFFFFFFull) {
        PyErr_Format(PyExc_OverflowError, "value too large to convert to %.200s", "unsigned int");
        return -1;
    }
    *out = (unsigned)v;
    return 0;
}

int to_size_t(PyObject* o, size_t* out) {
    PyRef n = PyRef::steal(integer_of(o));
    if (!n) return -1;
    if (_PyLong_Sign(n.get()) < 0) {
        PyErr_Format(PyExc_OverflowError, "can't convert negative value to %.200s", "size_t");
        return -1;
    }
    size_t v = PyLong_AsSize_t(n.get());
    if (v == (size_t)-1 && PyErr_Occurred()) return -1;
    *out = v;
    return 0;
}

// ---------------------------------------------------------------- construction

namespace {

// Opens the libraries and builds the Lua side of the bridge.  Runs protected:
// even before any memory limit applies, the system allocator may fail.
int setup(InProtected in, lua_State* L, LuaRuntime* rt, bool register_eval, bool register_builtins) {
    // Fixed before anything else, while no other string has these texts.
    for (int i = 0; i < A_COUNT; ++i) rt->_fixed[i] = ketro_fixed_string(L, anchor_texts[i]);
    compat::openlibs(in, L);
    if (rt->_memory_status.limit.load(std::memory_order_relaxed) != MEMORY_MARKER)
        compat::prepare_for_memory_limit(L, &rt->_memory_status.collector, count_machine_code, memory_collected,
                                         memory_overdrawn);
    for (int i = 0; i < A_COUNT; ++i) {
        if (rt->_fixed[i]) continue;
        lua_pushstring(L, anchor_texts[i]);
        rt->_anchors[i] = luaL_ref(L, LUA_REGISTRYINDEX);
    }
    install_cfuncs(in, L, rt);
    // LuaJIT interns the address range of a light userdata on its first
    // push; done here, pushing the markers later never allocates.
    push_fixed_marker(L, A_MSG_CALL);
    lua_pop(L, 1);
    compat::keep_registry_free_list(in, L);
    lua_pushboolean(L, 1);
    luaL_unref(L, LUA_REGISTRYINDEX, luaL_ref(L, LUA_REGISTRYINDEX));
    if (init_python_lib(in, rt, register_eval, register_builtins) < 0) return -1;
    make_spare_userdata(in, rt, L);
    return 0;
}

// No trampoline exists yet: the set-up runs in the frameless region.
int run_setup(lua_State* L, LuaRuntime* rt, bool register_eval, bool register_builtins) {
    int py_failed = 0;
    auto body = [&](InProtected in, lua_State* L) {
        if (setup(in, L, rt, register_eval, register_builtins) < 0) py_failed = 1;
    };
    int status = run_light(L, body);
    if (status != 0) {
        const char* msg = compat::string_at(L, -1, nullptr);
        if (status == LUA_ERRMEM)
            raise_exc(Exc::LuaMemoryError, nullptr);
        else
            raise_exc(Exc::LuaError, msg ? msg : "");
        lua_pop(L, 1);
        return -1;
    }
    return py_failed ? -1 : 0;
}

}  // namespace

static PyObject* LuaRuntime_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"encoding", "source_encoding", "attribute_filter", "attribute_handlers",
                                   "register_eval", "unpack_returned_tuples", "register_builtins",
                                   "overflow_handler", "max_memory", "string_hash_seed", nullptr};
    PyObject *encoding = nullptr, *source_encoding = Py_None, *attribute_filter = Py_None,
             *attribute_handlers = Py_None, *register_eval = Py_True, *unpack_returned_tuples = Py_False,
             *register_builtins = Py_True, *overflow_handler = Py_None, *max_memory = Py_None,
             *string_hash_seed = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|OOOOOOOOOO:LuaRuntime", (char**)kwlist, &encoding,
                                     &source_encoding, &attribute_filter, &attribute_handlers, &register_eval,
                                     &unpack_returned_tuples, &register_builtins, &overflow_handler, &max_memory,
                                     &string_hash_seed))
        return nullptr;
    PyRef default_encoding;
    if (!encoding) {
        default_encoding = PyRef::steal(PyUnicode_FromString("UTF-8"));
        if (!default_encoding) return nullptr;
        encoding = default_encoding.get();
    }
    int reg_eval = PyObject_IsTrue(register_eval);
    if (reg_eval < 0) return nullptr;
    int unpack = PyObject_IsTrue(unpack_returned_tuples);
    if (unpack < 0) return nullptr;
    int reg_builtins = PyObject_IsTrue(register_builtins);
    if (reg_builtins < 0) return nullptr;

    PyRef self_ref = PyRef::steal(type->tp_alloc(type, 0));
    if (!self_ref) return nullptr;
    auto* self = (LuaRuntime*)self_ref.get();
    // Python code runs while the runtime is made (the collector, codec
    // lookups, the arguments' own methods): it must not find the half-made
    // runtime through gc.get_objects() and use or close it.
    PyObject_GC_UnTrack(self);
    runtime_born(self);
    new (&self->_memory_status) MemoryStatus();
    for (int& r : self->_cfunc_refs) r = LUA_NOREF;
    for (int& a : self->_anchors) a = LUA_NOREF;
    self->_spare_ref = LUA_NOREF;
    for (const void*& s : self->_fixed) s = nullptr;

    lua_State* L;
    if (max_memory == Py_None && string_hash_seed == Py_None) {
        L = luaL_newstate();
        self->_memory_status.limit.store(MEMORY_MARKER, std::memory_order_relaxed);
    } else {
        unsigned seed = 0;
        bool have_seed = string_hash_seed != Py_None;
        if (have_seed && to_unsigned_int(string_hash_seed, &seed) < 0) return nullptr;
        L = compat::newstate_counting(lua_alloc_restricted, &self->_memory_status, seed, have_seed);
    }
    if (!L) {
        raise_exc(Exc::LuaError, "Failed to initialise Lua runtime");
        return nullptr;
    }
    self->_state = L;
    self->_main_state = L;
    self->_lock = (TallyMutex*)PyObject_CallNoArgs((PyObject*)&TallyMutex_Type);
    if (!self->_lock) return nullptr;
    self->_pyrefs_in_lua = new_private_dict();
    if (!self->_pyrefs_in_lua) return nullptr;

    PyObject* enc = ascii_or_none(encoding);
    if (!enc) return nullptr;
    if (enc == Py_None) {
        Py_DECREF(enc);
        self->_encoding = nullptr;
    } else {
        self->_encoding = enc;
    }
    PyObject* src = ascii_or_none(source_encoding);
    if (!src) return nullptr;
    if (src != Py_None && PyBytes_GET_SIZE(src) > 0) {
        self->_source_encoding = src;
    } else {
        Py_DECREF(src);
        if (self->_encoding && PyBytes_GET_SIZE(self->_encoding) > 0)
            self->_source_encoding = new_ref(self->_encoding);
        else
            self->_source_encoding = new_ref(M.s_utf8);
    }
    self->_enc = classify_encoding(self->_encoding);
    self->_src_enc = classify_encoding(self->_source_encoding);

    if (attribute_filter != Py_None && !PyCallable_Check(attribute_filter)) {
        PyErr_SetString(PyExc_ValueError, "attribute_filter must be callable");
        return nullptr;
    }
    self->_attribute_filter = attribute_filter == Py_None ? nullptr : new_ref(attribute_filter);
    self->_unpack_returned_tuples = unpack;

    int handlers = PyObject_IsTrue(attribute_handlers);
    if (handlers < 0) return nullptr;
    if (handlers) {
        const char* msg = "attribute_handlers must be a sequence of two callables";
        PyRef getter, setter;
        if (PyTuple_Check(attribute_handlers) || PyList_Check(attribute_handlers)) {
            if (PySequence_Fast_GET_SIZE(attribute_handlers) != 2) {
                PyErr_SetString(PyExc_ValueError, msg);
                return nullptr;
            }
            getter = PyRef::owning(PySequence_Fast_GET_ITEM(attribute_handlers, 0));
            setter = PyRef::owning(PySequence_Fast_GET_ITEM(attribute_handlers, 1));
        } else {
            PyRef it = PyRef::steal(PyObject_GetIter(attribute_handlers));
            PyRef extra;
            if (it) {
                getter = PyRef::steal(PyIter_Next(it.get()));
                if (getter) setter = PyRef::steal(PyIter_Next(it.get()));
                if (setter) extra = PyRef::steal(PyIter_Next(it.get()));
            }
            if (PyErr_Occurred()) {
                if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_TypeError)) {
                    PyErr_Clear();
                    PyErr_SetString(PyExc_ValueError, msg);
                }
                return nullptr;
            }
            if (!getter || !setter || extra) {
                PyErr_SetString(PyExc_ValueError, msg);
                return nullptr;
            }
        }
        if ((getter.get() != Py_None && !PyCallable_Check(getter.get())) ||
            (setter.get() != Py_None && !PyCallable_Check(setter.get()))) {
            PyErr_SetString(PyExc_ValueError, msg);
            return nullptr;
        }
        int filt = PyObject_IsTrue(attribute_filter);
        if (filt < 0) return nullptr;
        if (filt && (getter.get() != Py_None || setter.get() != Py_None)) {
            PyErr_SetString(PyExc_ValueError, "attribute_filter and attribute_handlers are mutually exclusive");
            return nullptr;
        }
        self->_attribute_getter = getter.get() == Py_None ? nullptr : getter.release();
        self->_attribute_setter = setter.get() == Py_None ? nullptr : setter.release();
    }

    lua_atpanic(L, lua_panic);
    if (run_setup(L, self, reg_eval != 0, reg_builtins != 0) < 0) return nullptr;
    lua_settop(L, 0);

    PyRef r = PyRef::steal(PyObject_CallMethodOneArg((PyObject*)self, M.s_set_overflow_handler, overflow_handler));
    if (!r) return nullptr;

    if (max_memory != Py_None) {
        MemoryStatus& ms = self->_memory_status;
        size_t base = ms.used.load(std::memory_order_relaxed);
        ms.base_usage.store(base, std::memory_order_relaxed);
        PyRef zero = PyRef::steal(PyLong_FromLong(0));
        if (!zero) return nullptr;
        int positive = PyObject_RichCompareBool(max_memory, zero.get(), Py_GT);
        if (positive < 0) return nullptr;
        if (positive) {
            size_t mm;
            if (to_size_t(max_memory, &mm) < 0) return nullptr;
            size_t limit = base + mm;
            // A sum that passes the size_t range would wrap to a tiny limit.
            if (limit < base || limit == MEMORY_MARKER) limit = MEMORY_MARKER - 1;
            set_memory_limit(ms, limit);
        }
    }
    PyObject_GC_Track(self);
    return self_ref.release();
}

static int LuaRuntime_traverse(PyObject* o, visitproc visit, void* arg) {
    auto* self = (LuaRuntime*)o;
    // The module's own containers are reported item by item (see
    // new_private_list): the records, each once for the table and once more
    // for the payload in the Lua state that holds it, and the stored
    // exceptions.  The queued references are ints, and the lock takes no
    // part in cycles: neither is reported.
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (self->_pyrefs_in_lua && PyDict_Next(self->_pyrefs_in_lua, &pos, &k, &v)) {
        Py_VISIT(v);
        if (Py_TYPE(v) == &PyReference_Type && ((PyReference*)v)->_held) Py_VISIT(v);
    }
    Py_VISIT(self->_raised_exception);
    if (PyObject* earlier = self->_earlier_exceptions)
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(earlier); ++i) Py_VISIT(PyList_GET_ITEM(earlier, i));
    Py_VISIT(self->_attribute_filter);
    Py_VISIT(self->_attribute_getter);
    Py_VISIT(self->_attribute_setter);
    return 0;
}

// Whether no operation holds the runtime lock or waits for it.  Its fields
// are guarded by the interpreter lock, so the answer stands for as long as
// the caller keeps the interpreter lock.
static bool runtime_idle(LuaRuntime* self) {
    TallyMutex* lock = self->_lock;
    return !lock || (lock->_count == 0 && lock->_pending_requests == 0);
}

// Closes the Lua state: the finalisers of wrapped objects run now and find
// the runtime intact.  Afterwards every payload is gone; one whose finaliser
// never ran (Lua code removed __gc, or a finaliser wrapped the object while
// the state closed, when no new finaliser is queued) still owns its record,
// given back here.
// The runtime is idle (the caller made sure), and the state closes under
// the runtime lock: Python code that a Lua finaliser calls may use the
// runtime again, re-entering the lock like any callback, or give up the
// interpreter lock, and then another thread that wants the runtime waits
// until the state is gone instead of running Lua code on a state in mid-close.
static void close_state(LuaRuntime* self) {
    int locked = self->_lock && lock_runtime(self, 0);
    self->_closing = 1;
    lua_State* L = self->_main_state;
    self->_state = L;
    lua_close(L);
    self->_state = nullptr;
    self->_main_state = nullptr;
    if (locked) unlock_runtime(self);
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    PyRef orphans = PyRef::steal(PyList_New(0));
    while (orphans && self->_pyrefs_in_lua && PyDict_Next(self->_pyrefs_in_lua, &pos, &k, &v)) {
        if (Py_TYPE(v) != &PyReference_Type || !((PyReference*)v)->_held) continue;
        ((PyReference*)v)->_held = 0;
        if (PyList_Append(orphans.get(), v) == 0) Py_DECREF(v);  // the payload's reference
    }
}

// A runtime in a reference cycle is finalised before the cycle collector
// clears anything, so that Lua finalisers that call back into Python meet
// whole objects, never ones that the collector has already cleared.
// Python code can call the finaliser too, as rt.__del__(), at any moment:
// from a callback inside an operation of this runtime, or from another
// thread while an operation runs or waits for the lock.  The state stays
// open then; the destructor closes it in the end.
static void LuaRuntime_finalize(PyObject* o) {
    auto* self = (LuaRuntime*)o;
    if (!self->_main_state || !runtime_idle(self)) return;
    SavedException saved;
    close_state(self);
    PyErr_Clear();
}

static void LuaRuntime_dealloc(PyObject* o) {
    auto* self = (LuaRuntime*)o;
    PyObject_GC_UnTrack(o);
    runtime_gone(self);
    {
        SavedException saved;
        // A state lost at a fork stays as it was, never closed.
        if (self->_main_state && !self->_lost_at_fork) {
            // The extra reference keeps the finalisers from starting this
            // destruction again.
            Py_SET_REFCNT(o, 1);
            close_state(self);
            Py_SET_REFCNT(o, 0);
            PyErr_Clear();
        }
    }
    Py_CLEAR(self->_lock);
    Py_CLEAR(self->_pyrefs_in_lua);
    Py_CLEAR(self->_raised_exception);
    Py_CLEAR(self->_earlier_exceptions);
    Py_CLEAR(self->_pending_unrefs);
    Py_CLEAR(self->_encoding);
    Py_CLEAR(self->_source_encoding);
    Py_CLEAR(self->_attribute_filter);
    Py_CLEAR(self->_attribute_getter);
    Py_CLEAR(self->_attribute_setter);
    self->_memory_status.~MemoryStatus();
    Py_TYPE(o)->tp_free(o);
}

// ---------------------------------------------------------------- set_overflow_handler

static PyObject* LuaRuntime_set_overflow_handler(PyObject* o, PyObject* const* args, Py_ssize_t nargs,
                                                 PyObject* kwnames) {
    static const char* const kw[] = {"overflow_handler", nullptr};
    static _PyArg_Parser parser = {"O:set_overflow_handler", kw, 0};
    PyObject* handler;
    if (!_PyArg_ParseStackAndKeywords(args, nargs, kwnames, &parser, &handler)) return nullptr;
    auto* self = (LuaRuntime*)o;
    if (assertions() && !self->_state) return assertion_failed(), nullptr;
    if (handler != Py_None && !PyCallable_Check(handler)) {
        PyErr_SetString(PyExc_ValueError, "overflow_handler must be callable");
        return nullptr;
    }
    RuntimeScope scope(self);
    lua_State* L = scope.L();
    if (!L) return state_missing();
    if (check_lua_stack(L, 2) < 0) return nullptr;
    int stored = protect(self, L, 0, 0, [self, handler](InProtected, lua_State* L) {
        push_anchor(self, L, A_OVERFLOW);
        int r = py_to_lua(self, L, handler);
        if (r < 0) return -1;
        if (r == 0) {
            raise_exc(Exc::LuaError, "failed to convert overflow_handler");
            return -1;
        }
        lua_rawset(L, LUA_REGISTRYINDEX);  // may grow the registry
        return 0;
    });
    if (stored < 0) return nullptr;
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------- the class

static PyMethodDef LuaRuntime_methods[] = {
    {"get_max_memory", (PyCFunction)(void (*)(void))LuaRuntime_get_max_memory, METH_FASTCALL | METH_KEYWORDS,
     "LuaRuntime.get_max_memory(self, total=False)\n\n"
     "Maximum memory allowed to be used by this LuaRuntime.\n"
     "0 indicates no limit meanwhile None indicates that the default lua\n"
     "allocator is being used and ``set_max_memory()`` cannot be used.\n\n"
     "If ``total`` is True, the base memory used by the lua runtime\n"
     "will be included in the limit."},
    {"get_memory_used", (PyCFunction)(void (*)(void))LuaRuntime_get_memory_used, METH_FASTCALL | METH_KEYWORDS,
     "LuaRuntime.get_memory_used(self, total=False)\n\n"
     "Memory currently in use.\n"
     "This is None if the default lua allocator is used and 0 if\n"
     "``max_memory`` is 0.\n\n"
     "If ``total`` is True, the base memory used by the lua runtime\n"
     "will be included."},
    {"eval", (PyCFunction)(void (*)(void))LuaRuntime_eval, METH_FASTCALL | METH_KEYWORDS,
     "LuaRuntime.eval(self, lua_code, *args, name=None, mode=None)\n\n"
     "Evaluate a Lua expression passed in a string.\n\n"
     "The 'name' argument can be used to override the name printed in error messages.\n\n"
     "The 'mode' argument specifies the input type.  By default, both source code and\n"
     "pre-compiled byte code is allowed (mode='bt').  It can be restricted to source\n"
     "code with mode='t' and to byte code with mode='b'.  This has no effect on Lua 5.1.\n"},
    {"execute", (PyCFunction)(void (*)(void))LuaRuntime_execute, METH_FASTCALL | METH_KEYWORDS,
     "LuaRuntime.execute(self, lua_code, *args, name=None, mode=None)\n\n"
     "Execute a Lua program passed in a string.\n\n"
     "The 'name' argument can be used to override the name printed in error messages.\n\n"
     "The 'mode' argument specifies the input type.  By default, both source code and\n"
     "pre-compiled byte code is allowed (mode='bt').  It can be restricted to source\n"
     "code with mode='t' and to byte code with mode='b'.  This has no effect on Lua 5.1.\n"},
    {"compile", (PyCFunction)(void (*)(void))LuaRuntime_compile, METH_FASTCALL | METH_KEYWORDS,
     "LuaRuntime.compile(self, lua_code, name=None, mode=None)\n\n"
     "Compile a Lua program into a callable Lua function.\n\n"
     "The 'name' argument can be used to override the name printed in error messages.\n\n"
     "The 'mode' argument specifies the input type.  By default, both source code and\n"
     "pre-compiled byte code is allowed (mode='bt').  It can be restricted to source\n"
     "code with mode='t' and to byte code with mode='b'.  This has no effect on Lua 5.1.\n"},
    {"require", (PyCFunction)(void (*)(void))LuaRuntime_require, METH_FASTCALL | METH_KEYWORDS,
     "LuaRuntime.require(self, modulename)\n\nLoad a Lua library into the runtime."},
    {"globals", LuaRuntime_globals, METH_NOARGS,
     "LuaRuntime.globals(self)\n\n"
     "Return the globals defined in this Lua runtime as a Lua\n"
     "table."},
    {"table", (PyCFunction)(void (*)(void))LuaRuntime_table, METH_VARARGS | METH_KEYWORDS,
     "LuaRuntime.table(self, *items, **kwargs)\n\n"
     "Create a new table with the provided items.  Positional\n"
     "arguments are placed in the table in order, keyword arguments\n"
     "are set as key-value pairs."},
    {"table_from", (PyCFunction)(void (*)(void))LuaRuntime_table_from, METH_FASTCALL | METH_KEYWORDS,
     "LuaRuntime.table_from(self, *args, bool recursive=False)\n\n"
     "Create a new table from Python mapping or iterable.\n\n"
     "table_from() accepts either a dict/mapping or an iterable with items.\n"
     "Items from dicts are set as key-value pairs; items from iterables\n"
     "are placed in the table in order.\n\n"
     "Nested mappings / iterables are passed to Lua as userdata\n"
     "(wrapped Python objects) by default.  If `recursive` is True,\n"
     "they are converted to Lua tables recursively, handling loops\n"
     "and duplicates via identity de-duplication."},
    {"nogc", LuaRuntime_nogc, METH_NOARGS,
     "LuaRuntime.nogc(self)\n\n"
     "Return a context manager that temporarily disables the Lua garbage collector."},
    {"gccollect", LuaRuntime_gccollect, METH_NOARGS,
     "LuaRuntime.gccollect(self)\n\nRun a full pass of the Lua garbage collector."},
    {"set_max_memory", (PyCFunction)(void (*)(void))LuaRuntime_set_max_memory, METH_FASTCALL | METH_KEYWORDS,
     "LuaRuntime.set_max_memory(self, size_t max_memory, total=False)\n\n"
     "Set maximum allowed memory for this LuaRuntime.\n\n"
     "If `max_memory` is 0, there will be no limit.\n"
     "If ``total`` is True, the base memory used by the LuaRuntime itself\n"
     "will be included in the memory limit.\n\n"
     "If max_memory was set to None during creation, this will raise a\n"
     "RuntimeError."},
    {"set_overflow_handler", (PyCFunction)(void (*)(void))LuaRuntime_set_overflow_handler,
     METH_FASTCALL | METH_KEYWORDS,
     "LuaRuntime.set_overflow_handler(self, overflow_handler)\n\n"
     "Set the overflow handler function that is called on failures to pass large numbers to Lua."},
    {"__reduce__", refuse_pickle, METH_NOARGS, nullptr},
    {"__reduce_ex__", refuse_pickle, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

static PyGetSetDef LuaRuntime_getset[] = {
    {"lua_version", LuaRuntime_lua_version, nullptr,
     "\n        The Lua runtime/language version as tuple, e.g. (5, 3) for Lua 5.3.\n        ", nullptr},
    {"lua_implementation", LuaRuntime_lua_implementation, nullptr,
     "\n        The Lua implementation version string, e.g. \"Lua 5.3\" or \"LuaJIT 2.0.1\".\n"
     "        May execute Lua code.\n        ",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject LuaRuntime_Type = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    KT_QUALNAME("LuaRuntime"),
    sizeof(LuaRuntime),
};

int lua_runtime_type_ready() {
    LuaRuntime_Type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    LuaRuntime_Type.tp_doc =
        "LuaRuntime(encoding='UTF-8', source_encoding=None, attribute_filter=None, attribute_handlers=None, "
        "register_eval=True, unpack_returned_tuples=False, register_builtins=True, overflow_handler=None, "
        "max_memory=None, string_hash_seed=None)\n\n"
        "A Lua interpreter with its own Lua state.\n\n"
        "    encoding: the encoding of strings passed between Python and Lua;\n"
        "        None passes Lua strings to Python as bytes ('UTF-8')\n"
        "    source_encoding: the encoding of Lua source code and names\n"
        "        (defaults to `encoding`, else 'UTF-8')\n"
        "    attribute_filter: a callable (obj, attr_name, is_setting) that checks\n"
        "        and may rename every attribute access from Lua (None)\n"
        "    attribute_handlers: a pair of callables (getter, setter) that take\n"
        "        over attribute access from Lua; excludes attribute_filter (None)\n"
        "    register_eval: make Python's eval() available to Lua as python.eval (True)\n"
        "    register_builtins: make Python's builtins available as python.builtins (True)\n"
        "    unpack_returned_tuples: spread tuples returned from Python into\n"
        "        several Lua values (False)\n"
        "    overflow_handler: a callable that converts Python ints beyond the\n"
        "        Lua integer range (None)\n"
        "    max_memory: the memory limit in bytes beyond the set-up; 0 counts\n"
        "        without a limit (None: Lua's own allocator, nothing counted)\n"
        "    string_hash_seed: the seed of Lua's string hashing, used on Lua 5.5;\n"
        "        also turns on memory counting (None)\n\n"
        "Example usage::\n\n"
        "    >>> lua = LuaRuntime()\n"
        "    >>> lua.eval('1+1')\n"
        "    2\n\n"
        "    >>> lua_func = lua.eval('function(f, n) return f(n) end')\n\n"
        "    >>> def py_add1(n): return n+1\n"
        "    >>> lua_func(py_add1, 2)\n"
        "    3\n";
    LuaRuntime_Type.tp_new = LuaRuntime_new;
    LuaRuntime_Type.tp_dealloc = LuaRuntime_dealloc;
    LuaRuntime_Type.tp_finalize = LuaRuntime_finalize;
    LuaRuntime_Type.tp_traverse = LuaRuntime_traverse;
    LuaRuntime_Type.tp_methods = LuaRuntime_methods;
    LuaRuntime_Type.tp_getset = LuaRuntime_getset;
    return PyType_Ready(&LuaRuntime_Type);
}

}  // namespace ketro
