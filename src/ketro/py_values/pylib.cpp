// The Lua side of the bridge in every runtime: the python module, POBJECT,
// the references table and the published objects.
//
// This runs once, inside the protected set-up region of the constructor,
// whose pass it takes, so its raw Lua calls may raise; the frames here hold
// no C++ objects with destructors.
#include "ketro.hpp"

namespace ketro {

const luaL_Reg py_object_lib[] = {
    {"__call", py_object_call},
    {"__index", py_object_getindex},
    {"__newindex", py_object_setindex},
    {"__tostring", py_object_str},
    {"__gc", py_object_gc},
    {nullptr, nullptr},
};

const luaL_Reg py_lib[] = {
    {"as_attrgetter", py_as_attrgetter},
    {"as_itemgetter", py_as_itemgetter},
    {"as_function", py_as_function},
    {"iter", py_iter},
    {"iterex", py_iterex},
    {"enumerate", py_enumerate},
    {"set_overflow_handler", py_set_overflow_handler},
    {nullptr, nullptr},
};

namespace {

// Lua 5.1's module-building functions (luaL_findtable, luaL_pushmodule,
// luaL_setfuncs, luaL_openlib) under names of our own, so that the same
// registration runs on every Lua version.

int libsize(const luaL_Reg* l) {
    int n = 0;
    for (; l && l->name; ++l) ++n;
    return n;
}

const char* find_table(InProtected, lua_State* L, int idx, const char* fname, int size_hint) {
    if (idx) lua_pushvalue(L, idx);
    const char* e;
    do {
        e = strchr(fname, '.');
        if (!e) e = fname + strlen(fname);
        lua_pushlstring(L, fname, (size_t)(e - fname));
        lua_rawget(L, -2);
        if (lua_isnil(L, -1)) {
            lua_pop(L, 1);
            lua_createtable(L, 0, *e == '.' ? 1 : size_hint);
            lua_pushlstring(L, fname, (size_t)(e - fname));
            lua_pushvalue(L, -2);
            lua_settable(L, -4);
        } else if (!lua_istable(L, -1)) {
            lua_settop(L, -3);
            return fname;
        }
        lua_remove(L, -2);
        fname = e + 1;
    } while (*e == '.');
    return nullptr;
}

void push_module(InProtected in, lua_State* L, const char* modname, int size_hint) {
    find_table(in, L, LUA_REGISTRYINDEX, "_LOADED", 1);
    lua_getfield(L, -1, modname);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        compat::getglobal(in, L, "_G");
        if (find_table(in, L, 0, modname, size_hint) != nullptr) luaL_error(L, "name conflict for module '%s'", modname);
        lua_pushvalue(L, -1);
        lua_setfield(L, -3, modname);
    }
    lua_remove(L, -2);
}

void set_functions(InProtected, lua_State* L, const luaL_Reg* l, int nup) {
    luaL_checkstack(L, nup, "too many upvalues");
    for (; l->name; ++l) {
        for (int i = 0; i < nup; ++i) lua_pushvalue(L, -nup);
        lua_pushcclosure(L, l->func, nup);
        lua_setfield(L, -(nup + 2), l->name);
    }
    lua_pop(L, nup);
}

void open_library(InProtected in, lua_State* L, const char* libname, const luaL_Reg* l, int nup) {
    if (libname) {
        push_module(in, L, libname, libsize(l));
        lua_insert(L, -(nup + 1));
    }
    if (l)
        set_functions(in, L, l, nup);
    else
        lua_pop(L, nup);
}

}  // namespace

// registry[cname] = python[pyname] = the userdata of obj; python is on top.
static int register_py_object(InProtected, LuaRuntime* rt, const char* cname, const char* pyname, PyObject* obj) {
    lua_State* L = rt->_state;
    int top = lua_gettop(L);
    if (check_lua_stack(L, 4) < 0) return -1;
    lua_pushstring(L, cname);
    if (py_to_lua_custom(rt, L, obj, 0) < 0) {
        lua_settop(L, top);
        return -1;
    }
    lua_pushstring(L, pyname);
    lua_pushvalue(L, -2);
    lua_rawset(L, -5);
    lua_rawset(L, LUA_REGISTRYINDEX);
    lua_settop(L, top);
    return 0;
}

int init_python_lib(InProtected in, LuaRuntime* rt, bool register_eval, bool register_builtins) {
    lua_State* L = rt->_state;
    open_library(in, L, "python", py_lib, 0);

    luaL_newmetatable(L, POBJECT);
    open_library(in, L, nullptr, py_object_lib, 0);
    // Also under a light userdata key: recognising a wrapped object then
    // never pushes a string.
    lua_pushlightuserdata(L, pobject_registry_key());
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
    lua_pop(L, 1);

    lua_createtable(L, 0, 0);
    lua_createtable(L, 0, 1);
    lua_pushlstring(L, "v", 1);
    lua_setfield(L, -2, "__mode");
    lua_setmetatable(L, -2);
    lua_setfield(L, LUA_REGISTRYINDEX, REFERENCES_TABLE);

    if (register_py_object(in, rt, "Py_None", "none", Py_None) < 0) return -1;
    // python.args finds its runtime through a wrapped object of the runtime,
    // recognised as every argument of the module's functions is: Lua code
    // may replace the upvalue of a C function (debug.setupvalue).
    lua_pushlstring(L, "none", 4);
    lua_rawget(L, -2);
    lua_pushcclosure(L, py_args, 1);
    lua_setfield(L, -2, "args");
    if (register_eval && register_py_object(in, rt, "eval", "eval", M.builtin_eval) < 0) return -1;
    if (register_builtins && register_py_object(in, rt, "builtins", "builtins", M.builtins) < 0) return -1;
    lua_pop(L, 1);
    return 0;
}

}  // namespace ketro
