// Protocol wrappers: as_attrgetter / as_itemgetter from Python, and their
// twins python.as_attrgetter / python.as_itemgetter from Lua.
#include "ketro.hpp"

namespace ketro {

namespace {

// Wrapper memory given up by wrapper_dealloc is kept here, and new_wrapper takes from it before it
// allocates a new GC object.
FreeList<8> freed_wrappers;

// Every field is set again, because a reused block still holds the values of its last wrapper.
// _obj starts as a reference to None, so traverse, clear and dealloc always find a valid object.
// Tracking comes only after the fields are set. Returns null with a Python exception when
// allocation fails.
PyProtocolWrapper* new_wrapper() {
    auto* w = (PyProtocolWrapper*)freed_wrappers.take(&PyProtocolWrapper_Type);
    if (!w) {
        w = PyObject_GC_New(PyProtocolWrapper, &PyProtocolWrapper_Type);
        if (!w) return nullptr;
    }
    w->_obj = new_none();
    w->_type_flags = 0;
    PyObject_GC_Track(w);
    return w;
}

// The type and arguments are ignored: wrapper_init then refuses every call made from Python.
PyObject* wrapper_new(PyTypeObject*, PyObject*, PyObject*) { return (PyObject*)new_wrapper(); }

// The arguments are checked first so that a bad call reports that error; any call that gets past
// the check still fails with the TypeError.
int wrapper_init(PyObject*, PyObject* args, PyObject* kwds) {
    if (refuse_init_arguments(nullptr, args, kwds) < 0) return -1;
    PyErr_SetString(PyExc_TypeError, "Type cannot be instantiated from Python");
    return -1;
}

int wrapper_traverse(PyObject* o, visitproc visit, void* arg) {
    Py_VISIT(((PyProtocolWrapper*)o)->_obj);
    return 0;
}

int wrapper_clear(PyObject* o) {
    Py_CLEAR(((PyProtocolWrapper*)o)->_obj);
    return 0;
}

// Untracking comes before the clear so that the collector never visits a wrapper that is half torn
// down. When the free list keeps the block, it is not freed.
void wrapper_dealloc(PyObject* o) {
    PyObject_GC_UnTrack(o);
    Py_CLEAR(((PyProtocolWrapper*)o)->_obj);
    if (freed_wrappers.keep(o)) return;
    PyObject_GC_Del(o);
}

PyMethodDef wrapper_methods[] = {
    {"__reduce__", refuse_pickle, METH_NOARGS, nullptr},
    {"__reduce_ex__", refuse_pickle, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Exactly one argument, named obj, is accepted, by position or by keyword. Py_SETREF releases the
// None that new_wrapper stored. For example, as_itemgetter(d) yields a wrapper with _obj d and
// flags OBJ_AS_INDEX, which py_to_lua turns into a userdata of d with those flags.
PyObject* make_protocol_wrapper(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* fname,
                                int flags) {
    static const char* const names[] = {"obj", nullptr};
    PyObject* obj = nullptr;
    if (parse_args(fname, args, nargs, kwnames, names, 1, &obj) < 0) return nullptr;
    PyProtocolWrapper* w = new_wrapper();
    if (!w) return nullptr;
    Py_SETREF(w->_obj, new_ref(obj));
    w->_type_flags = flags;
    return (PyObject*)w;
}

// Holding the object and the runtime keeps both alive while py_to_lua_custom may run Python code.
// The result is a new userdata of the same object under other flags, not a wrapper object. Returns
// 1 when one value is pushed, otherwise -1.
template <int Flags>
int wrap(lua_State* L, LuaRuntime* rt, py_object* p) {
    PyRef obj = PyRef::owning(p->obj);
    PyRef keep = PyRef::owning((PyObject*)rt);
    return py_to_lua_custom(rt, L, obj.get(), Flags) == 1 ? 1 : -1;
}

}  // namespace

// Only the name and size are set here; protocol_wrapper_type_ready fills in the other slots and
// must run before any wrapper is made.
PyTypeObject PyProtocolWrapper_Type = {PyVarObject_HEAD_INIT(nullptr, 0) KT_QUALNAME("_PyProtocolWrapper"),
                                       sizeof(PyProtocolWrapper)};

int protocol_wrapper_type_ready() {
    PyProtocolWrapper_Type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    PyProtocolWrapper_Type.tp_new = wrapper_new;
    PyProtocolWrapper_Type.tp_init = wrapper_init;
    PyProtocolWrapper_Type.tp_dealloc = wrapper_dealloc;
    PyProtocolWrapper_Type.tp_traverse = wrapper_traverse;
    PyProtocolWrapper_Type.tp_clear = wrapper_clear;
    PyProtocolWrapper_Type.tp_methods = wrapper_methods;
    return PyType_Ready(&PyProtocolWrapper_Type);
}

PyObject* as_attrgetter(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return make_protocol_wrapper(args, nargs, kwnames, "as_attrgetter", 0);
}

PyObject* as_itemgetter(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return make_protocol_wrapper(args, nargs, kwnames, "as_itemgetter", OBJ_AS_INDEX);
}

// The single argument must be a wrapped Python object; a second argument raises a Lua argument
// error.
int py_as_attrgetter(lua_State* L) {
    return lua_entry<unpack_single_python_argument_or_jump, wrap<0>, A_MSG_ADAPT>(L);
}

int py_as_itemgetter(lua_State* L) {
    return lua_entry<unpack_single_python_argument_or_jump, wrap<OBJ_AS_INDEX>, A_MSG_ADAPT>(L);
}

}  // namespace ketro
