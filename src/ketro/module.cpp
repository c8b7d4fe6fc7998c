// Module start-up: the entry point, multi-phase initialisation, the classes,
// constants, exception classes and module functions.
#include "ketro.hpp"

namespace ketro {

// This is the single process-wide module state; module_def keeps no per-module state, since its
// size is 0.
ModuleState M;

// Raises TypeError naming the object's type and always returns null.
PyObject* refuse_pickle(PyObject* o, PyObject*) {
    PyErr_Format(PyExc_TypeError, "cannot pickle '%.200s' object", Py_TYPE(o)->tp_name);
    return nullptr;
}

int refuse_init_arguments(const char* type_name, PyObject* args, PyObject* kwds) {
    // With a type name the message reads, for example, "LuaRuntime.__init__()"; without one it
    // reads "__init__()" alone.
    const char* dot = type_name ? "." : "";
    if (!type_name) type_name = "";
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (n) {
        PyErr_Format(PyExc_TypeError, "%.200s%s__init__() takes exactly 0 positional arguments (%zd given)",
                     type_name, dot, n);
        return -1;
    }
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    // Only the first keyword found is reported.
    if (kwds && PyDict_Next(kwds, &pos, &key, &value)) {
        PyErr_Format(PyExc_TypeError, "%.200s%s__init__() got an unexpected keyword argument '%S'", type_name, dot,
                     key);
        return -1;
    }
    return 0;
}

int parse_args(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               const char* const* names, int nrequired, PyObject** out) {
    int nnames = 0;
    while (names[nnames]) ++nnames;
    if (nargs > nnames) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %d positional argument%s (%zd given)", fname, nnames,
                     nnames == 1 ? "" : "s", nargs);
        return -1;
    }
    // Records which names already got a value, so that a keyword repeating a positional argument
    // is refused.
    bool seen[8] = {};
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        out[i] = args[i];
        seen[i] = true;
    }
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        int j = 0;
        for (; j < nnames; ++j)
            if (PyUnicode_CompareWithASCIIString(key, names[j]) == 0) break;
        if (j == nnames) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key);
            return -1;
        }
        if (seen[j]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fname, names[j]);
            return -1;
        }
        // Keyword values follow the positionals in args, in kwnames order. Example:
        // lua_type(obj=x) has nargs 0 and kwnames ("obj",), so out[0] = args[0].
        out[j] = args[nargs + k];
        seen[j] = true;
    }
    // Only the first nrequired names must be given; the rest keep the caller's defaults.
    for (int j = 0; j < nrequired; ++j) {
        if (!seen[j]) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %d)", fname, names[j], j + 1);
            return -1;
        }
    }
    return 0;
}

// Fastcall functions are cast through void(*)(void) to the PyCFunction type the table stores, and
// the flags tell Python their real signature. The null entry ends the table.
PyMethodDef module_functions[] = {
    {"lua_type", (PyCFunction)(void (*)(void))py_lua_type, METH_FASTCALL | METH_KEYWORDS,
     "lua_type(obj)\n\n"
     "Return the Lua type name of a wrapped object as string, as provided\n"
     "by Lua's type() function.\n\n"
     "For non-wrapper objects (i.e. normal Python objects), returns None."},
    {"as_itemgetter", (PyCFunction)(void (*)(void))as_itemgetter, METH_FASTCALL | METH_KEYWORDS, "as_itemgetter(obj)"},
    {"as_attrgetter", (PyCFunction)(void (*)(void))as_attrgetter, METH_FASTCALL | METH_KEYWORDS, "as_attrgetter(obj)"},
    {"_unpickle_PyReference", unpickle_py_reference, METH_VARARGS, nullptr},
    {"_unpickle_PyArguments", unpickle_py_arguments, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

namespace {

PyObject* intern(const char* s) { return PyUnicode_InternFromString(s); }

// PyModule_AddObjectRef adds its own reference, so the static type keeps its count.
int add_type(PyObject* module, const char* name, PyTypeObject* type) {
    return PyModule_AddObjectRef(module, name, (PyObject*)type);
}

// Builds an exception class named "<module>.<name>" with the given bases, doc and __module__, and
// adds it to the module. The caller gets a new reference and the module holds another.
PyObject* make_exception(PyObject* module, const char* name, PyObject* bases, const char* doc) {
    PyRef modname = PyRef::steal(PyModule_GetNameObject(module));
    if (!modname) return nullptr;
    PyRef full = PyRef::steal(PyUnicode_FromFormat("%U.%s", modname.get(), name));
    if (!full) return nullptr;
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    PyRef d = PyRef::steal(PyUnicode_FromString(doc));
    if (!d || PyDict_SetItemString(dict.get(), "__doc__", d.get()) < 0) return nullptr;
    if (PyDict_SetItemString(dict.get(), "__module__", modname.get()) < 0) return nullptr;
    PyObject* cls = PyErr_NewException(PyUnicode_AsUTF8(full.get()), bases, dict.get());
    if (!cls) return nullptr;
    // On failure the new class is released, since the caller receives nothing.
    if (PyModule_AddObjectRef(module, name, cls) < 0) {
        Py_DECREF(cls);
        return nullptr;
    }
    return cls;
}

// Works like "from module import name": a missing attribute becomes ImportError, and *out holds a
// new reference on success.
int import_from(const char* module, const char* name, PyObject** out) {
    PyRef mod = PyRef::steal(PyImport_ImportModule(module));
    if (!mod) return -1;
    *out = PyObject_GetAttrString(mod.get(), name);
    if (!*out) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
        }
        return -1;
    }
    return 0;
}

int exec_module(PyObject* module) {
    // Running again for the same module object does nothing; for any other module object it fails.
    if (M.executed) {
        if (module == M.module) return 0;
        PyErr_Format(PyExc_RuntimeError, "Module '%s' has already been imported. Re-initialisation is not supported.",
                     KT_MODNAME);
        return -1;
    }
    // String constants, and the assertion flag from __debug__.
    M.s_LuaError = intern("LuaError");
    M.s_LuaSyntaxError = intern("LuaSyntaxError");
    M.s_LuaMemoryError = intern("LuaMemoryError");
    M.s_set_overflow_handler = intern("set_overflow_handler");
    M.s_eval = intern("eval");
    M.s_table_from = intern("table_from");
    M.s_coroutine = intern("coroutine");
    M.s_getitem = intern("__getitem__");
    M.s_utf8 = PyBytes_FromString("UTF-8");
    M.s_add_pending_unref = PyUnicode_FromString(KT_QUALNAME("LuaRuntime.add_pending_unref"));
    // A single check follows all the allocations, and any null means an exception is set.
    if (!M.s_LuaError || !M.s_LuaSyntaxError || !M.s_LuaMemoryError || !M.s_set_overflow_handler || !M.s_eval ||
        !M.s_table_from || !M.s_coroutine || !M.s_getitem || !M.s_utf8 || !M.s_add_pending_unref)
        return -1;
    PyObject* builtins_dict = PyEval_GetBuiltins();
    PyObject* debug = PyDict_GetItemString(builtins_dict, "__debug__");
    // A missing __debug__ counts as true, which leaves assertions on.
    M.debug = debug ? PyObject_IsTrue(debug) == 1 : true;

    PyObject* modules = PyImport_GetModuleDict();
    PyRef fullname = PyRef::steal(PyModule_GetNameObject(module));
    if (!fullname) return -1;
    // Puts the module in sys.modules under its name if it is not there yet. This happens before
    // the types are readied and before ketro._decorators is imported.
    int present = PyDict_Contains(modules, fullname.get());
    if (present < 0) return -1;
    if (!present && PyDict_SetItem(modules, fullname.get(), module) < 0) return -1;

    const char* needed[] = {"eval", "object", "id", "enumerate"};
    PyObject* found[4];
    // A missing builtin raises NameError, as a lookup in Python code would.
    for (int i = 0; i < 4; ++i) {
        found[i] = PyDict_GetItemString(builtins_dict, needed[i]);
        if (!found[i]) {
            PyErr_Format(PyExc_NameError, "name '%s' is not defined", needed[i]);
            return -1;
        }
    }
    M.builtin_eval = new_ref(found[0]);
    M.builtin_object = new_ref(found[1]);
    M.builtin_id = new_ref(found[2]);

    // Types are readied bases first. Only TallyMutex, LuaRuntime and _PyArguments are added to the
    // namespace.
    if (tally_mutex_type_ready() < 0 || add_type(module, "TallyMutex", &TallyMutex_Type) < 0) return -1;
    if (lua_runtime_type_ready() < 0 || add_type(module, "LuaRuntime", &LuaRuntime_Type) < 0) return -1;
    if (lua_nogc_type_ready() < 0) return -1;
    if (lua_object_type_ready() < 0 || lua_table_type_ready() < 0 || lua_function_type_ready() < 0 ||
        lua_thread_type_ready() < 0)
        return -1;
    if (lua_iter_type_ready() < 0) return -1;
    if (protocol_wrapper_type_ready() < 0) return -1;
    if (py_reference_type_ready() < 0) return -1;
    if (py_arguments_type_ready() < 0 || add_type(module, "_PyArguments", &PyArguments_Type) < 0) return -1;

    if (import_from("sys", "exc_info", &M.exc_info) < 0) return -1;
    if (import_from("collections.abc", "Mapping", &M.Mapping) < 0) return -1;
    if (import_from("collections.abc", "Sequence", &M.Sequence) < 0) return -1;

    // These are the names a star import exports. unpacks_lua_table and unpacks_lua_table_method
    // are added later by add_decorators.
    PyRef all = PyRef::steal(Py_BuildValue("[ssssssssssss]", "LUA_VERSION", "LUA_MAXINTEGER", "LUA_MININTEGER",
                                           "LuaRuntime", "LuaError", "LuaSyntaxError", "LuaMemoryError",
                                           "as_itemgetter", "as_attrgetter", "lua_type", "unpacks_lua_table",
                                           "unpacks_lua_table_method"));
    if (!all || PyModule_AddObjectRef(module, "__all__", all.get()) < 0) return -1;

    // Only an ImportError falls back to "builtins"; any other error fails the import.
    M.builtins = PyImport_ImportModule("__builtin__");
    if (!M.builtins) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) return -1;
        PyErr_Clear();
        M.builtins = PyImport_ImportModule("builtins");
        if (!M.builtins) return -1;
    }

    int v = compat::linked_version_number();
    // Splits the linked Lua version number; for example, 504 gives (5, 4).
    PyRef version = PyRef::steal(Py_BuildValue("(ii)", v / 100, v % 100));
    if (!version || PyModule_AddObjectRef(module, "LUA_VERSION", version.get()) < 0) return -1;
    // The integer limits are those of a signed 64-bit integer, whatever Lua was linked.
    PyRef minint = PyRef::steal(PyLong_FromLongLong(INT64_MIN));
    PyRef maxint = PyRef::steal(PyLong_FromLongLong(INT64_MAX));
    if (!minint || PyModule_AddObjectRef(module, "LUA_MININTEGER", minint.get()) < 0) return -1;
    if (!maxint || PyModule_AddObjectRef(module, "LUA_MAXINTEGER", maxint.get()) < 0) return -1;

    // LuaSyntaxError derives from LuaError. LuaMemoryError derives from both LuaError and
    // MemoryError, so a handler for either one catches it. Each PyRef takes the reference
    // make_exception returns, while the module keeps its own.
    PyRef lua_error = PyRef::steal(make_exception(module, "LuaError", PyExc_Exception,
                                                  "Base class for errors in the Lua runtime.\n    "));
    if (!lua_error) return -1;
    PyRef syntax = PyRef::steal(make_exception(module, "LuaSyntaxError", lua_error.get(), "Syntax error in Lua code.\n    "));
    if (!syntax) return -1;
    PyRef bases = PyRef::steal(PyTuple_Pack(2, lua_error.get(), PyExc_MemoryError));
    if (!bases) return -1;
    PyRef memory = PyRef::steal(make_exception(module, "LuaMemoryError", bases.get(), "Memory error in Lua code.\n    "));
    if (!memory) return -1;

    // Module functions, process hooks and the decorators come last; add_decorators reads the
    // module's name for __module__.
    if (PyModule_AddFunctions(module, module_functions) < 0) return -1;
    if (register_process_hooks() < 0) return -1;
    if (add_decorators(module) < 0) return -1;

    // This is set only after every step succeeded, so a failed run is not treated as done.
    M.executed = true;
    return 0;
}

// The module lives in the main interpreter only: a Lua entry point takes
// the interpreter lock with the thread state that the calling thread gave
// up, and finalisers that run while a state closes take it again on the
// same thread; neither is sound for an interpreter with a lock of its own.
PyObject* create_module(PyObject* module_spec, PyModuleDef*) {
    // Refuses any interpreter but the main one, and any change of interpreter id once one is
    // recorded.
    PyInterpreterState* interp = PyInterpreterState_Get();
    int64_t id = PyInterpreterState_GetID(interp);
    if (id < 0) return nullptr;
    if (interp != PyInterpreterState_Main() || (M.interpreter_id != -1 && M.interpreter_id != id)) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per process.");
        return nullptr;
    }
    M.interpreter_id = id;
    // A second create returns the module made before, as a new reference.
    if (M.module) return new_ref(M.module);
    PyRef name = PyRef::steal(PyObject_GetAttrString(module_spec, "name"));
    if (!name) return nullptr;
    PyRef module = PyRef::steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    PyObject* dict = PyModule_GetDict(module.get());
    // Copies the spec's attributes into the namespace as module creation from a spec would.
    // Missing ones are skipped, and __path__ is set only when submodule_search_locations is not
    // None.
    struct { const char* attr; const char* key; bool optional; } copies[] = {
        {"loader", "__loader__", false}, {"origin", "__file__", false}, {"parent", "__package__", false},
        {"submodule_search_locations", "__path__", true}};
    for (auto& c : copies) {
        PyRef v = PyRef::steal(PyObject_GetAttrString(module_spec, c.attr));
        if (!v) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
            PyErr_Clear();
            continue;
        }
        if (c.optional && v.get() == Py_None) continue;
        if (PyDict_SetItemString(dict, c.key, v.get()) < 0) return nullptr;
    }
    // M.module keeps a reference for the life of the process, and module_dict is borrowed from it.
    M.module = new_ref(module.get());
    M.module_dict = dict;
    return module.release();
}

// This is multi-phase initialisation: create_module makes or returns the module, and exec_module
// then fills it.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, (void*)create_module},
    {Py_mod_exec, (void*)exec_module},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    KT_MODNAME,
    "\nA fast way to use Lua and LuaJIT from Python.\n",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace ketro

// Two levels are used so that KETRO_MODULE_NAME expands before pasting: with a name foo, the entry
// point is PyInit_foo.
#define KT_CONCAT2(a, b) a##b
#define KT_CONCAT(a, b) KT_CONCAT2(a, b)

// Default visibility lets Python's import machinery find this symbol in the shared library.
// PyModuleDef_Init hands Python the definition for multi-phase initialisation.
extern "C" __attribute__((visibility("default"))) PyObject* KT_CONCAT(PyInit_, KETRO_MODULE_NAME)(void) {
    return PyModuleDef_Init(&ketro::module_def);
}
