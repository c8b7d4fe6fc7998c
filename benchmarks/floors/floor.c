/* Floors for the ketro benchmarks.
 *
 * The least work that each measured operation needs, written straight
 * against the Lua C API and the CPython API.  The module is compiled once per
 * Lua (FLOOR_MODULE names it, e.g. floor_lua54) against that Lua's headers,
 * and linked against the ketro extension module of the same Lua, which
 * exports the whole Lua API: both sides run the very same Lua code.
 *
 * What a floor keeps from ketro's behaviour, so that the comparison is about
 * overhead and not about features:
 *   - Lua code that may run (calls, eval, resume) runs in lua_pcall with the
 *     interpreter lock released;
 *   - table reads and writes run in lua_pcall (metamethods may raise), as
 *     does every allocation inside table_from;
 *   - results become Python objects (ints, str, proxies) as in ketro;
 *   - Python objects reach Lua as full userdata with a metatable, and a
 *     callback takes the interpreter lock for itself;
 *   - table proxies look their own methods up first, then go to Lua.
 * What a floor leaves out: message handlers (tracebacks), the runtime lock,
 * thread switching, protection of single pushes outside a protected call
 * (an out-of-memory error there would not be caught), and the re-raising of
 * Python exceptions through Lua (a failed callback raises a plain message).
 *
 * Runtime(plus=True) makes a "floor+": the same floor with the steps that
 * ketro's documented behaviour requires added back, and nothing else:
 *   - the runtime lock around each operation that enters Lua from Python
 *     (calls, eval, table reads and writes, iteration steps, resume,
 *     table_from), modelled by its uncontended path: one thread-ident query,
 *     a counter counted up and down, the stack top recorded and restored;
 *   - every call from Python (calls, eval, table reads) looks debug.traceback
 *     up as Lua code would (lua_getglobal, lua_getfield: metamethods apply)
 *     and uses it as the message handler of its lua_pcall, placed below the
 *     function, with the interpreter lock released around the lua_pcall;
 *   - a table read is such a call of a C function running lua_gettable, so
 *     it too releases the interpreter lock;
 *   - every string pushed from Python (a str argument, an attribute name) is
 *     made in its own protected call of a light C function, since a memory
 *     error may hit it.
 * Writes, iteration steps and table_from were already protected calls;
 * callbacks and Python attributes read from Lua need nothing more.  The
 * floor+ runtime lock only counts: it never waits for another thread.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "lua.h"
#include "lauxlib.h"
#include "lualib.h"

#include <string.h>

#ifndef FLOOR_MODULE
#error "FLOOR_MODULE must name the module"
#endif
#define FL_STR2(x) #x
#define FL_STR(x) FL_STR2(x)
#define FL_CAT2(a, b) a##b
#define FL_CAT(a, b) FL_CAT2(a, b)
#define FL_NAME FL_STR(FLOOR_MODULE)

/* ------------------------------------------------------------ Lua versions */

#if LUA_VERSION_NUM >= 503
#define FL_HAS_INTEGERS 1
#define fl_pushint(L, v) lua_pushinteger(L, (lua_Integer)(v))
#else
#define FL_HAS_INTEGERS 0
#define fl_pushint(L, v) lua_pushnumber(L, (lua_Number)(v))
#endif

#if LUA_VERSION_NUM >= 503
typedef lua_Integer fl_seti_t;
#else
typedef int fl_seti_t;
#endif

static int fl_resume(lua_State *co, lua_State *from, int *nres) {
#if LUA_VERSION_NUM >= 504
    return lua_resume(co, from, 0, nres);
#elif LUA_VERSION_NUM >= 502
    int st = lua_resume(co, from, 0);
    *nres = lua_gettop(co);
    return st;
#else
    (void)from;
    int st = lua_resume(co, 0);
    *nres = lua_gettop(co);
    return st;
#endif
}

#ifndef LUA_OK
#define LUA_OK 0
#endif

/* ------------------------------------------------------------ types */

typedef struct {
    PyObject_HEAD
    lua_State *L;
    int mt_ref;          /* metatable of wrapped Python objects */
    int cf_ref[8];       /* C functions (Lua 5.1 / LuaJIT make a closure per push) */
    int plus;            /* a floor+: the required steps too (see the head comment) */
    unsigned long lock_owner;  /* floor+ runtime lock: owning thread and depth */
    long lock_depth;
} FloorRuntime;

typedef struct {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    FloorRuntime *rt;
    int ref;
} FloorObject;           /* functions and tables */

typedef struct {
    PyObject_HEAD
    FloorRuntime *rt;
    FloorObject *table;
    int key_slot;        /* registry slot of the last key */
    int started;
    int done;
} FloorIter;

typedef struct {
    PyObject_HEAD
    FloorRuntime *rt;
    lua_State *co;
    int ref;
} FloorThread;

static PyTypeObject FloorRuntime_Type, FloorFunction_Type, FloorTable_Type, FloorIter_Type, FloorThread_Type;

/* ------------------------------------------------------------ C functions run protected */

enum { CF_GETTABLE, CF_GETLSTR, CF_SETTABLE, CF_NEXT, CF_FILL, CF_PUSHLSTR, CF_COUNT };

/* [table, key] -> value */
static int cf_gettable(lua_State *L) {
    lua_gettable(L, 1);
    return 1;
}

typedef struct { const char *s; size_t len; } LStr;

/* [table, lightuserdata LStr] -> value: the key string is made inside the protected call */
static int cf_getlstr(lua_State *L) {
    LStr *k = (LStr *)lua_touserdata(L, 2);
    lua_settop(L, 1);
    lua_pushlstring(L, k->s, k->len);
    lua_gettable(L, 1);
    return 1;
}

/* [table, key, value] */
static int cf_settable(lua_State *L) {
    lua_settable(L, 1);
    return 0;
}

/* [table, key, slot] -> key, value (or nothing at the end); the key is kept in the slot */
static int cf_next(lua_State *L) {
    int slot = (int)lua_tointeger(L, 3);
    lua_settop(L, 2);
    if (!lua_next(L, 1)) return 0;
    lua_pushvalue(L, -2);
    lua_rawseti(L, LUA_REGISTRYINDEX, (fl_seti_t)slot);
    return 2;
}

typedef struct {
    PyObject **items;
    Py_ssize_t n;
    int ref;
    int bad;             /* index + 1 of an item that is not a plain value */
} FillCtx;

static int push_plain(lua_State *L, PyObject *o);

/* [lightuserdata FillCtx]: the new table, filled, referenced in the registry */
static int cf_fill(lua_State *L) {
    FillCtx *c = (FillCtx *)lua_touserdata(L, 1);
    lua_createtable(L, c->n > INT_MAX ? INT_MAX : (int)c->n, 0);
    for (Py_ssize_t i = 0; i < c->n; ++i) {
        if (push_plain(L, c->items[i]) <= 0) {
            c->bad = (int)i + 1;
            return 0;
        }
        lua_rawseti(L, -2, (fl_seti_t)(i + 1));
    }
    c->ref = luaL_ref(L, LUA_REGISTRYINDEX);
    return 0;
}

/* [lightuserdata LStr] -> the string (floor+: a protected string push) */
static int cf_pushlstr(lua_State *L) {
    LStr *k = (LStr *)lua_touserdata(L, 1);
    lua_pushlstring(L, k->s, k->len);
    return 1;
}

static const lua_CFunction cfuncs[CF_COUNT] = {cf_gettable, cf_getlstr, cf_settable, cf_next, cf_fill, cf_pushlstr};

static inline void push_cf(FloorRuntime *rt, lua_State *L, int which) {
#if LUA_VERSION_NUM >= 502
    (void)rt;
    lua_pushcfunction(L, cfuncs[which]);
#else
    lua_rawgeti(L, LUA_REGISTRYINDEX, rt->cf_ref[which]);
#endif
}

/* ------------------------------------------------------------ floor+ steps */

/* The runtime lock's uncontended path: whose thread, how deep; returns the stack top. */
static inline int lock_enter(FloorRuntime *rt) {
    unsigned long me = PyThread_get_thread_ident();
    if (rt->lock_depth == 0 || rt->lock_owner != me) rt->lock_owner = me;
    rt->lock_depth += 1;
    return lua_gettop(rt->L);
}

static inline void lock_leave(FloorRuntime *rt, int top) {
    lua_settop(rt->L, top);
    if (--rt->lock_depth == 0) rt->lock_owner = 0;
}

/* Pushes debug and debug.traceback, read as Lua code reads them (__index
 * applies); returns the index of the message handler, 0 when there is none. */
static inline int push_message_handler(lua_State *L) {
    lua_getglobal(L, "debug");
    if (lua_type(L, -1) == LUA_TTABLE)
        lua_getfield(L, -1, "traceback");
    else
        lua_pushnil(L);
    return lua_isnil(L, -1) ? 0 : lua_gettop(L);
}

static void set_lua_error(lua_State *L) {
    const char *m = lua_tostring(L, -1);
    PyErr_SetString(PyExc_RuntimeError, m ? m : "Lua error");
}

/* A string pushed in its own protected call: 0 pushed, -1 error (nothing pushed). */
static int push_string_protected(FloorRuntime *rt, lua_State *L, const char *s, size_t len) {
    LStr k = {s, len};
    push_cf(rt, L, CF_PUSHLSTR);
    lua_pushlightuserdata(L, &k);
    if (lua_pcall(L, 1, 1, 0) != 0) {
        set_lua_error(L);
        lua_pop(L, 1);
        return -1;
    }
    return 0;
}

/* ------------------------------------------------------------ Lua -> Python */

static PyObject *make_object(PyTypeObject *type, FloorRuntime *rt, lua_State *L, int idx) {
    FloorObject *o = PyObject_New(FloorObject, type);
    if (!o) return NULL;
    lua_pushvalue(L, idx);
    o->ref = luaL_ref(L, LUA_REGISTRYINDEX);
    Py_INCREF(rt);
    o->rt = rt;
    o->vectorcall = NULL;
    return (PyObject *)o;
}

static PyObject *floor_function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kw);
static PyObject *floor_plus_function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kw);

static PyObject **wrapped_object(FloorRuntime *rt, lua_State *L, int idx) {
    PyObject **p = (PyObject **)lua_touserdata(L, idx);
    if (!p || !lua_getmetatable(L, idx)) return NULL;
    lua_rawgeti(L, LUA_REGISTRYINDEX, rt->mt_ref);
    int ok = lua_rawequal(L, -1, -2);
    lua_pop(L, 2);
    return ok ? p : NULL;
}

static PyObject *to_py(FloorRuntime *rt, lua_State *L, int idx) {
    switch (lua_type(L, idx)) {
    case LUA_TNIL: Py_RETURN_NONE;
    case LUA_TBOOLEAN: return PyBool_FromLong(lua_toboolean(L, idx));
    case LUA_TNUMBER: {
#if FL_HAS_INTEGERS
        if (lua_isinteger(L, idx)) return PyLong_FromLongLong((long long)lua_tointeger(L, idx));
        return PyFloat_FromDouble((double)lua_tonumber(L, idx));
#else
        double d = (double)lua_tonumber(L, idx);
        if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
            long long i = (long long)d;
            if ((double)i == d) return PyLong_FromLongLong(i);
        }
        return PyFloat_FromDouble(d);
#endif
    }
    case LUA_TSTRING: {
        size_t len;
        const char *s = lua_tolstring(L, idx, &len);
        return PyUnicode_DecodeUTF8(s, (Py_ssize_t)len, NULL);
    }
    case LUA_TTABLE: return make_object(&FloorTable_Type, rt, L, idx);
    case LUA_TFUNCTION: {
        FloorObject *f = (FloorObject *)make_object(&FloorFunction_Type, rt, L, idx);
        if (f) f->vectorcall = rt->plus ? floor_plus_function_vectorcall : floor_function_vectorcall;
        return (PyObject *)f;
    }
    case LUA_TUSERDATA: {
        PyObject **p = wrapped_object(rt, L, idx);
        if (p && *p) {
            Py_INCREF(*p);
            return *p;
        }
        Py_RETURN_NONE;
    }
    default: Py_RETURN_NONE;
    }
}

/* The results top-n .. top: None, the value, or a tuple. */
static PyObject *results(FloorRuntime *rt, lua_State *L, int n) {
    if (n == 0) Py_RETURN_NONE;
    int first = lua_gettop(L) - n + 1;
    if (n == 1) return to_py(rt, L, first);
    PyObject *t = PyTuple_New(n);
    if (!t) return NULL;
    for (int i = 0; i < n; ++i) {
        PyObject *v = to_py(rt, L, first + i);
        if (!v) {
            Py_DECREF(t);
            return NULL;
        }
        PyTuple_SET_ITEM(t, i, v);
    }
    return t;
}

/* ------------------------------------------------------------ Python -> Lua */

/* Values that need no userdata: 1 pushed, 0 not a plain value, -1 error. */
static int push_plain(lua_State *L, PyObject *o) {
    if (o == Py_None) {
        lua_pushnil(L);
        return 1;
    }
    if (o == Py_True || o == Py_False) {
        lua_pushboolean(L, o == Py_True);
        return 1;
    }
    PyTypeObject *t = Py_TYPE(o);
    if (t == &PyLong_Type) {
        int overflow;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow) {
            PyErr_SetString(PyExc_OverflowError, "int too large for Lua");
            return -1;
        }
        fl_pushint(L, v);
        return 1;
    }
    if (t == &PyFloat_Type) {
        lua_pushnumber(L, (lua_Number)PyFloat_AS_DOUBLE(o));
        return 1;
    }
    if (t == &PyUnicode_Type) {
        Py_ssize_t len;
        const char *s = PyUnicode_AsUTF8AndSize(o, &len);
        if (!s) return -1;
        lua_pushlstring(L, s, (size_t)len);
        return 1;
    }
    return 0;
}

static int push_py(FloorRuntime *rt, lua_State *L, PyObject *o) {
    if (Py_TYPE(o) == &PyUnicode_Type && rt->plus) {
        Py_ssize_t len;
        const char *s = PyUnicode_AsUTF8AndSize(o, &len);
        return s ? push_string_protected(rt, L, s, (size_t)len) : -1;
    }
    int r = push_plain(L, o);
    if (r) return r < 0 ? -1 : 0;
    if (Py_TYPE(o) == &FloorTable_Type || Py_TYPE(o) == &FloorFunction_Type) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, ((FloorObject *)o)->ref);
        return 0;
    }
    PyObject **p = (PyObject **)lua_newuserdata(L, sizeof(PyObject *));
    Py_INCREF(o);
    *p = o;
    lua_rawgeti(L, LUA_REGISTRYINDEX, rt->mt_ref);
    lua_setmetatable(L, -2);
    return 0;
}

/* ------------------------------------------------------------ Python objects seen from Lua */

static int lua_python_error(lua_State *L) {
    /* Called with the interpreter lock released; the message was pushed. */
    return lua_error(L);
}

static void push_exception_text(lua_State *L) {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyObject *s = v ? PyObject_Str(v) : NULL;
    const char *c = s ? PyUnicode_AsUTF8(s) : NULL;
    lua_pushstring(L, c ? c : "error in Python code");
    Py_XDECREF(s);
    Py_XDECREF(t);
    Py_XDECREF(v);
    Py_XDECREF(tb);
    PyErr_Clear();
}

#define SMALL_ARGS 8

/* __call: upvalue 1 is the metatable, argument 1 the userdata */
static int py_call(lua_State *L) {
    PyObject **p = (PyObject **)lua_touserdata(L, 1);
    if (!p || !lua_getmetatable(L, 1) || !lua_rawequal(L, -1, lua_upvalueindex(1)))
        return luaL_argerror(L, 1, "not a python object");
    lua_pop(L, 1);
    FloorRuntime *rt = (FloorRuntime *)lua_touserdata(L, lua_upvalueindex(2));
    int n = lua_gettop(L) - 1;
    PyGILState_STATE g = PyGILState_Ensure();
    PyObject *small[SMALL_ARGS];
    PyObject **args = n <= SMALL_ARGS ? small : PyMem_Malloc(sizeof(PyObject *) * (size_t)n);
    int ok = args != NULL, got = 0;
    if (!ok) PyErr_NoMemory();
    for (; ok && got < n; ++got) {
        args[got] = to_py(rt, L, got + 2);
        if (!args[got]) {
            ok = 0;
            break;
        }
    }
    PyObject *r = ok ? PyObject_Vectorcall(*p, args, (size_t)n, NULL) : NULL;
    for (int i = 0; i < got; ++i) Py_DECREF(args[i]);
    if (args != small) PyMem_Free(args);
    lua_settop(L, 0);
    if (r && push_py(rt, L, r) < 0) Py_CLEAR(r);
    Py_XDECREF(r);
    if (!r) push_exception_text(L);
    PyGILState_Release(g);
    if (!r) return lua_python_error(L);
    return 1;
}

/* __index: attribute read for string keys, item read otherwise */
static int py_index(lua_State *L) {
    PyObject **p = (PyObject **)lua_touserdata(L, 1);
    if (!p || !lua_getmetatable(L, 1) || !lua_rawequal(L, -1, lua_upvalueindex(1)))
        return luaL_argerror(L, 1, "not a python object");
    lua_pop(L, 1);
    FloorRuntime *rt = (FloorRuntime *)lua_touserdata(L, lua_upvalueindex(2));
    PyGILState_STATE g = PyGILState_Ensure();
    PyObject *r = NULL;
    PyObject *key = to_py(rt, L, 2);
    if (key) {
        r = PyUnicode_CheckExact(key) ? PyObject_GetAttr(*p, key) : PyObject_GetItem(*p, key);
        Py_DECREF(key);
    }
    if (r && push_py(rt, L, r) < 0) Py_CLEAR(r);
    Py_XDECREF(r);
    if (!r) push_exception_text(L);
    PyGILState_Release(g);
    if (!r) return lua_python_error(L);
    return 1;
}

static int py_gc(lua_State *L) {
    PyObject **p = (PyObject **)lua_touserdata(L, 1);
    if (p && *p) {
        PyGILState_STATE g = PyGILState_Ensure();
        Py_CLEAR(*p);
        PyGILState_Release(g);
    }
    return 0;
}

/* ------------------------------------------------------------ runtime */

static int setup(lua_State *L) {
    FloorRuntime *rt = (FloorRuntime *)lua_touserdata(L, 1);
    luaL_openlibs(L);
    lua_newtable(L);
    int mt = lua_gettop(L);
    lua_pushvalue(L, mt);
    lua_pushlightuserdata(L, rt);
    lua_pushcclosure(L, py_call, 2);
    lua_setfield(L, mt, "__call");
    lua_pushvalue(L, mt);
    lua_pushlightuserdata(L, rt);
    lua_pushcclosure(L, py_index, 2);
    lua_setfield(L, mt, "__index");
    lua_pushcfunction(L, py_gc);
    lua_setfield(L, mt, "__gc");
    rt->mt_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    for (int i = 0; i < CF_COUNT; ++i) {
        lua_pushcfunction(L, cfuncs[i]);
        rt->cf_ref[i] = luaL_ref(L, LUA_REGISTRYINDEX);
    }
    return 0;
}

static PyObject *FloorRuntime_new(PyTypeObject *type, PyObject *args, PyObject *kw) {
    static char *kwlist[] = {"plus", NULL};
    int plus = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|$p:Runtime", kwlist, &plus)) return NULL;
    FloorRuntime *rt = (FloorRuntime *)type->tp_alloc(type, 0);
    if (!rt) return NULL;
    rt->plus = plus;
    rt->lock_owner = 0;
    rt->lock_depth = 0;
    rt->L = luaL_newstate();
    if (!rt->L) {
        Py_DECREF(rt);
        return PyErr_NoMemory();
    }
#if LUA_VERSION_NUM >= 502
    lua_pushcfunction(rt->L, setup);
    lua_pushlightuserdata(rt->L, rt);
    int st = lua_pcall(rt->L, 1, 0, 0);
#else
    int st = lua_cpcall(rt->L, setup, rt);
#endif
    if (st != 0) {
        PyErr_SetString(PyExc_RuntimeError, "Lua set-up failed");
        Py_DECREF(rt);
        return NULL;
    }
    return (PyObject *)rt;
}

static void FloorRuntime_dealloc(PyObject *o) {
    FloorRuntime *rt = (FloorRuntime *)o;
    if (rt->L) lua_close(rt->L);
    Py_TYPE(o)->tp_free(o);
}

static PyObject *raise_lua(lua_State *L, int base) {
    const char *m = lua_tostring(L, -1);
    PyErr_SetString(PyExc_RuntimeError, m ? m : "Lua error");
    lua_settop(L, base);
    return NULL;
}

/* eval(code): load "return " .. code, run it, convert the results */
static PyObject *FloorRuntime_eval(PyObject *self, PyObject *code) {
    FloorRuntime *rt = (FloorRuntime *)self;
    lua_State *L = rt->L;
    Py_ssize_t len;
    const char *s = PyUnicode_AsUTF8AndSize(code, &len);
    if (!s) return NULL;
    char small[256];
    char *buf = (size_t)len + 7 <= sizeof small ? small : PyMem_Malloc((size_t)len + 7);
    if (!buf) return PyErr_NoMemory();
    memcpy(buf, "return ", 7);
    memcpy(buf + 7, s, (size_t)len);
    if (rt->plus) {
        /* floor+: runtime lock, message handler below the chunk */
        int top = lock_enter(rt);
        int h = push_message_handler(L);
        int base = lua_gettop(L);
        int st = luaL_loadbuffer(L, buf, (size_t)len + 7, "<python>");
        if (buf != small) PyMem_Free(buf);
        PyObject *r = NULL;
        if (st == 0) {
            PyThreadState *ts = PyEval_SaveThread();
            st = lua_pcall(L, 0, LUA_MULTRET, h);
            PyEval_RestoreThread(ts);
        }
        if (st != 0)
            set_lua_error(L);
        else
            r = results(rt, L, lua_gettop(L) - base);
        lock_leave(rt, top);
        return r;
    }
    int base = lua_gettop(L);
    int st = luaL_loadbuffer(L, buf, (size_t)len + 7, "<python>");
    if (buf != small) PyMem_Free(buf);
    if (st != 0) return raise_lua(L, base);
    PyThreadState *ts = PyEval_SaveThread();
    st = lua_pcall(L, 0, LUA_MULTRET, 0);
    PyEval_RestoreThread(ts);
    if (st != 0) return raise_lua(L, base);
    PyObject *r = results(rt, L, lua_gettop(L) - base);
    lua_settop(L, base);
    return r;
}

/* table_from(list): a table with the items at 1..n */
static PyObject *table_from(PyObject *self, PyObject *seq) {
    FloorRuntime *rt = (FloorRuntime *)self;
    lua_State *L = rt->L;
    PyObject *fast = PySequence_Fast(seq, "table_from() needs a sequence");
    if (!fast) return NULL;
    FillCtx c = {PySequence_Fast_ITEMS(fast), PySequence_Fast_GET_SIZE(fast), LUA_NOREF, 0};
    int base = lua_gettop(L);
    push_cf(rt, L, CF_FILL);
    lua_pushlightuserdata(L, &c);
    int st = lua_pcall(L, 1, 0, 0);
    Py_DECREF(fast);
    if (st != 0) return raise_lua(L, base);
    if (c.bad) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "table_from() takes plain values only");
        lua_settop(L, base);
        return NULL;
    }
    FloorObject *o = PyObject_New(FloorObject, &FloorTable_Type);
    if (!o) {
        luaL_unref(L, LUA_REGISTRYINDEX, c.ref);
        return NULL;
    }
    Py_INCREF(rt);
    o->rt = rt;
    o->ref = c.ref;
    o->vectorcall = NULL;
    return (PyObject *)o;
}

static PyObject *FloorRuntime_table_from(PyObject *self, PyObject *seq) {
    FloorRuntime *rt = (FloorRuntime *)self;
    if (!rt->plus) return table_from(self, seq);
    int top = lock_enter(rt);
    PyObject *r = table_from(self, seq);
    lock_leave(rt, top);
    return r;
}

static PyMethodDef FloorRuntime_methods[] = {
    {"eval", FloorRuntime_eval, METH_O, NULL},
    {"table_from", FloorRuntime_table_from, METH_O, NULL},
    {NULL, NULL, 0, NULL},
};

/* ------------------------------------------------------------ functions */

static void FloorObject_dealloc(PyObject *o) {
    FloorObject *f = (FloorObject *)o;
    if (f->rt) {
        luaL_unref(f->rt->L, LUA_REGISTRYINDEX, f->ref);
        Py_DECREF(f->rt);
    }
    PyObject_Free(o);
}

static PyObject *floor_function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kw) {
    if (kw && PyTuple_GET_SIZE(kw)) {
        PyErr_SetString(PyExc_TypeError, "no keyword arguments");
        return NULL;
    }
    FloorObject *f = (FloorObject *)self;
    FloorRuntime *rt = f->rt;
    lua_State *L = rt->L;
    Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    int base = lua_gettop(L);
    if (n >= LUA_MINSTACK - 1 && !lua_checkstack(L, (int)n + 1)) {
        PyErr_SetString(PyExc_MemoryError, "Lua stack");
        return NULL;
    }
    lua_rawgeti(L, LUA_REGISTRYINDEX, f->ref);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (push_py(rt, L, args[i]) < 0) {
            lua_settop(L, base);
            return NULL;
        }
    }
    PyThreadState *ts = PyEval_SaveThread();
    int st = lua_pcall(L, (int)n, LUA_MULTRET, 0);
    PyEval_RestoreThread(ts);
    if (st != 0) return raise_lua(L, base);
    PyObject *r = results(rt, L, lua_gettop(L) - base);
    lua_settop(L, base);
    return r;
}

/* floor+: runtime lock, message handler below the function, strings pushed protected */
static PyObject *floor_plus_function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kw) {
    if (kw && PyTuple_GET_SIZE(kw)) {
        PyErr_SetString(PyExc_TypeError, "no keyword arguments");
        return NULL;
    }
    FloorObject *f = (FloorObject *)self;
    FloorRuntime *rt = f->rt;
    lua_State *L = rt->L;
    Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    int top = lock_enter(rt);
    PyObject *r = NULL;
    /* debug, the handler, the function, the arguments, a protected push's two slots */
    if (n + 5 > LUA_MINSTACK && !lua_checkstack(L, (int)n + 5)) {
        PyErr_SetString(PyExc_MemoryError, "Lua stack");
        goto done;
    }
    int h = push_message_handler(L);
    int base = lua_gettop(L);
    lua_rawgeti(L, LUA_REGISTRYINDEX, f->ref);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (push_py(rt, L, args[i]) < 0) goto done;
    PyThreadState *ts = PyEval_SaveThread();
    int st = lua_pcall(L, (int)n, LUA_MULTRET, h);
    PyEval_RestoreThread(ts);
    if (st != 0)
        set_lua_error(L);
    else
        r = results(rt, L, lua_gettop(L) - base);
done:
    lock_leave(rt, top);
    return r;
}

/* coroutine(): a new Lua thread running this function */
static PyObject *FloorFunction_coroutine(PyObject *self, PyObject *unused) {
    (void)unused;
    FloorObject *f = (FloorObject *)self;
    lua_State *L = f->rt->L;
    FloorThread *t = PyObject_New(FloorThread, &FloorThread_Type);
    if (!t) return NULL;
    t->co = lua_newthread(L);
    lua_rawgeti(L, LUA_REGISTRYINDEX, f->ref);
    lua_xmove(L, t->co, 1);
    t->ref = luaL_ref(L, LUA_REGISTRYINDEX);
    Py_INCREF(f->rt);
    t->rt = f->rt;
    return (PyObject *)t;
}

static PyMethodDef FloorFunction_methods[] = {
    {"coroutine", FloorFunction_coroutine, METH_NOARGS, NULL},
    {NULL, NULL, 0, NULL},
};

/* ------------------------------------------------------------ tables */

static PyObject *table_get(FloorObject *t, PyObject *key) {
    FloorRuntime *rt = t->rt;
    lua_State *L = rt->L;
    int base = lua_gettop(L);
    LStr k;
    if (PyUnicode_CheckExact(key)) {
        Py_ssize_t len;
        k.s = PyUnicode_AsUTF8AndSize(key, &len);
        if (!k.s) return NULL;
        k.len = (size_t)len;
        push_cf(rt, L, CF_GETLSTR);
        lua_rawgeti(L, LUA_REGISTRYINDEX, t->ref);
        lua_pushlightuserdata(L, &k);
    } else {
        push_cf(rt, L, CF_GETTABLE);
        lua_rawgeti(L, LUA_REGISTRYINDEX, t->ref);
        if (push_py(rt, L, key) < 0) {
            lua_settop(L, base);
            return NULL;
        }
    }
    int st = lua_pcall(L, 2, 1, 0);
    if (st != 0) return raise_lua(L, base);
    PyObject *r = to_py(rt, L, -1);
    lua_settop(L, base);
    return r;
}

/* floor+: the read is a call of lua_gettable on the call path (runtime lock,
 * message handler, interpreter lock released); a str key is pushed protected. */
static PyObject *table_get_plus(FloorObject *t, PyObject *key) {
    FloorRuntime *rt = t->rt;
    lua_State *L = rt->L;
    int top = lock_enter(rt);
    PyObject *r = NULL;
    int h = push_message_handler(L);
    push_cf(rt, L, CF_GETTABLE);
    lua_rawgeti(L, LUA_REGISTRYINDEX, t->ref);
    if (push_py(rt, L, key) == 0) {
        PyThreadState *ts = PyEval_SaveThread();
        int st = lua_pcall(L, 2, 1, h);
        PyEval_RestoreThread(ts);
        if (st != 0)
            set_lua_error(L);
        else
            r = to_py(rt, L, -1);
    }
    lock_leave(rt, top);
    return r;
}

static PyObject *FloorTable_subscript(PyObject *o, PyObject *key) {
    FloorObject *t = (FloorObject *)o;
    return t->rt->plus ? table_get_plus(t, key) : table_get(t, key);
}

static int table_set(PyObject *o, PyObject *key, PyObject *value) {
    FloorObject *t = (FloorObject *)o;
    FloorRuntime *rt = t->rt;
    lua_State *L = rt->L;
    int base = lua_gettop(L);
    push_cf(rt, L, CF_SETTABLE);
    lua_rawgeti(L, LUA_REGISTRYINDEX, t->ref);
    if (push_py(rt, L, key) < 0 || (value ? push_py(rt, L, value) : (lua_pushnil(L), 0)) < 0) {
        lua_settop(L, base);
        return -1;
    }
    int st = lua_pcall(L, 3, 0, 0);
    if (st != 0) {
        raise_lua(L, base);
        return -1;
    }
    return 0;
}

static int FloorTable_ass_subscript(PyObject *o, PyObject *key, PyObject *value) {
    FloorRuntime *rt = ((FloorObject *)o)->rt;
    if (!rt->plus) return table_set(o, key, value);
    int top = lock_enter(rt);
    int r = table_set(o, key, value);
    lock_leave(rt, top);
    return r;
}

static int is_dunder(PyObject *name) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(name);
    return n >= 4 && PyUnicode_READ_CHAR(name, 0) == '_' && PyUnicode_READ_CHAR(name, 1) == '_' &&
           PyUnicode_READ_CHAR(name, n - 1) == '_' && PyUnicode_READ_CHAR(name, n - 2) == '_';
}

/* The type's own attributes (items, ...) first, then the Lua table. */
static PyObject *FloorTable_getattro(PyObject *o, PyObject *name) {
    if (!PyUnicode_Check(name) || _PyType_Lookup(Py_TYPE(o), name) || is_dunder(name))
        return PyObject_GenericGetAttr(o, name);
    FloorObject *t = (FloorObject *)o;
    return t->rt->plus ? table_get_plus(t, name) : table_get(t, name);
}

static PyObject *FloorTable_items(PyObject *self, PyObject *unused) {
    (void)unused;
    FloorObject *t = (FloorObject *)self;
    FloorIter *it = PyObject_New(FloorIter, &FloorIter_Type);
    if (!it) return NULL;
    lua_State *L = t->rt->L;
    lua_pushboolean(L, 0);
    it->key_slot = luaL_ref(L, LUA_REGISTRYINDEX);
    Py_INCREF(t->rt);
    it->rt = t->rt;
    Py_INCREF(t);
    it->table = t;
    it->started = 0;
    it->done = 0;
    return (PyObject *)it;
}

static PyMethodDef FloorTable_methods[] = {
    {"items", FloorTable_items, METH_NOARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static PyMappingMethods FloorTable_mapping = {NULL, FloorTable_subscript, FloorTable_ass_subscript};

/* ------------------------------------------------------------ iteration */

static void FloorIter_dealloc(PyObject *o) {
    FloorIter *it = (FloorIter *)o;
    luaL_unref(it->rt->L, LUA_REGISTRYINDEX, it->key_slot);
    Py_DECREF(it->table);
    Py_DECREF(it->rt);
    PyObject_Free(o);
}

static PyObject *iter_step(PyObject *o) {
    FloorIter *it = (FloorIter *)o;
    if (it->done) return NULL;
    FloorRuntime *rt = it->rt;
    lua_State *L = rt->L;
    int base = lua_gettop(L);
    push_cf(rt, L, CF_NEXT);
    lua_rawgeti(L, LUA_REGISTRYINDEX, it->table->ref);
    if (it->started)
        lua_rawgeti(L, LUA_REGISTRYINDEX, it->key_slot);
    else
        lua_pushnil(L);
    fl_pushint(L, it->key_slot);
    int st = lua_pcall(L, 3, LUA_MULTRET, 0);
    if (st != 0) return raise_lua(L, base);
    if (lua_gettop(L) == base) {
        it->done = 1;
        return NULL;
    }
    it->started = 1;
    PyObject *k = to_py(rt, L, base + 1);
    PyObject *v = k ? to_py(rt, L, base + 2) : NULL;
    lua_settop(L, base);
    if (!v) {
        Py_XDECREF(k);
        return NULL;
    }
    PyObject *pair = PyTuple_New(2);
    if (!pair) {
        Py_DECREF(k);
        Py_DECREF(v);
        return NULL;
    }
    PyTuple_SET_ITEM(pair, 0, k);
    PyTuple_SET_ITEM(pair, 1, v);
    return pair;
}

static PyObject *FloorIter_next(PyObject *o) {
    FloorRuntime *rt = ((FloorIter *)o)->rt;
    if (!rt->plus) return iter_step(o);
    int top = lock_enter(rt);
    PyObject *r = iter_step(o);
    lock_leave(rt, top);
    return r;
}

/* ------------------------------------------------------------ coroutines */

static void FloorThread_dealloc(PyObject *o) {
    FloorThread *t = (FloorThread *)o;
    luaL_unref(t->rt->L, LUA_REGISTRYINDEX, t->ref);
    Py_DECREF(t->rt);
    PyObject_Free(o);
}

static PyObject *thread_step(PyObject *o) {
    FloorThread *t = (FloorThread *)o;
    lua_State *co = t->co;
    int status = lua_status(co);
    if (status == LUA_OK && lua_gettop(co) == 0) return NULL;  /* finished */
    if (status != LUA_OK && status != LUA_YIELD) {
        PyErr_SetString(PyExc_RuntimeError, "cannot resume dead coroutine");
        return NULL;
    }
    int nres = 0;
    PyThreadState *ts = PyEval_SaveThread();
    int st = fl_resume(co, t->rt->L, &nres);
    PyEval_RestoreThread(ts);
    if (st != LUA_OK && st != LUA_YIELD) {
        const char *m = lua_tostring(co, -1);
        PyErr_SetString(PyExc_RuntimeError, m ? m : "Lua error");
        return NULL;
    }
    if (st == LUA_OK && nres == 0) return NULL;
    PyObject *r = results(t->rt, co, nres);
    lua_pop(co, nres);
    return r;
}

static PyObject *FloorThread_next(PyObject *o) {
    FloorRuntime *rt = ((FloorThread *)o)->rt;
    if (!rt->plus) return thread_step(o);
    int top = lock_enter(rt);
    PyObject *r = thread_step(o);
    lock_leave(rt, top);
    return r;
}

/* ------------------------------------------------------------ module */

static PyModuleDef floor_module = {
    PyModuleDef_HEAD_INIT, FL_NAME, "Floors of the ketro benchmarks.", -1, NULL, NULL, NULL, NULL, NULL,
};

static int ready(PyTypeObject *t, const char *name, Py_ssize_t size, destructor dealloc) {
    t->tp_name = name;
    t->tp_basicsize = size;
    t->tp_dealloc = dealloc;
    t->tp_flags = Py_TPFLAGS_DEFAULT;
    return PyType_Ready(t);
}

PyMODINIT_FUNC FL_CAT(PyInit_, FLOOR_MODULE)(void) {
    FloorRuntime_Type.tp_new = FloorRuntime_new;
    FloorRuntime_Type.tp_methods = FloorRuntime_methods;
    if (ready(&FloorRuntime_Type, FL_NAME ".Runtime", sizeof(FloorRuntime), FloorRuntime_dealloc) < 0)
        return NULL;

    FloorFunction_Type.tp_vectorcall_offset = offsetof(FloorObject, vectorcall);
    FloorFunction_Type.tp_call = PyVectorcall_Call;
    FloorFunction_Type.tp_methods = FloorFunction_methods;
    FloorFunction_Type.tp_flags = Py_TPFLAGS_HAVE_VECTORCALL;
    FloorFunction_Type.tp_name = FL_NAME ".Function";
    FloorFunction_Type.tp_basicsize = sizeof(FloorObject);
    FloorFunction_Type.tp_dealloc = FloorObject_dealloc;
    FloorFunction_Type.tp_flags |= Py_TPFLAGS_DEFAULT;
    if (PyType_Ready(&FloorFunction_Type) < 0) return NULL;

    FloorTable_Type.tp_as_mapping = &FloorTable_mapping;
    FloorTable_Type.tp_getattro = FloorTable_getattro;
    FloorTable_Type.tp_methods = FloorTable_methods;
    if (ready(&FloorTable_Type, FL_NAME ".Table", sizeof(FloorObject), FloorObject_dealloc) < 0) return NULL;

    FloorIter_Type.tp_iter = PyObject_SelfIter;
    FloorIter_Type.tp_iternext = FloorIter_next;
    if (ready(&FloorIter_Type, FL_NAME ".Iter", sizeof(FloorIter), FloorIter_dealloc) < 0) return NULL;

    FloorThread_Type.tp_iter = PyObject_SelfIter;
    FloorThread_Type.tp_iternext = FloorThread_next;
    if (ready(&FloorThread_Type, FL_NAME ".Thread", sizeof(FloorThread), FloorThread_dealloc) < 0) return NULL;

    PyObject *m = PyModule_Create(&floor_module);
    if (!m) return NULL;
    Py_INCREF(&FloorRuntime_Type);
    if (PyModule_AddObject(m, "Runtime", (PyObject *)&FloorRuntime_Type) < 0) {
        Py_DECREF(&FloorRuntime_Type);
        Py_DECREF(m);
        return NULL;
    }
    return m;
}
