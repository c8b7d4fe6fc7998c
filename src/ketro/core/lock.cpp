// TallyMutex: the re-entrant runtime lock.  Every field is guarded by the
// interpreter lock, so the uncontended path only counts; the host's thread
// lock comes into play once a second thread needs the lock.
#include "ketro.hpp"

namespace ketro {

static int acquire_lock(TallyMutex* lock, unsigned long current_thread, int wait) {
    // The owner took the lock by counting alone, so the thread lock is still free. Holding it for
    // the owner makes the waiter below block until the owner's last unlock_lock releases it. The
    // pending check skips this when a waiter already holds it, and the _is_locked check skips it
    // when the owner already holds it.
    if (lock->_count > 0 && lock->_pending_requests == 0 && !lock->_is_locked) {
        // Take the real lock on behalf of the owner; it is free, so this never waits.
        if (!PyThread_acquire_lock(lock->_real_lock, wait ? WAIT_LOCK : NOWAIT_LOCK)) return 0;
        lock->_is_locked = 1;
    }
    // While _pending_requests is nonzero, lock_lock sends even a free lock down this path. A
    // newcomer therefore competes for the thread lock instead of slipping in ahead of the waiters.
    lock->_pending_requests += 1;
    // Give up the interpreter lock while waiting, also for an attempt that
    // does not wait, so that the owner can run and release.
    int locked;
    {
        // The interpreter lock is released only inside this scope, so every field is written
        // before the release or after it is taken back.
        GilRelease unlocked;
        locked = PyThread_acquire_lock(lock->_real_lock, wait ? WAIT_LOCK : NOWAIT_LOCK);
    }
    // The count is restored on failure too. Otherwise lock_lock would send every later taker down
    // this path for good.
    lock->_pending_requests -= 1;
    if (!locked) return 0;
    // Whoever got the thread lock now holds it as its own. Its count restarts at one, so the
    // owner's final unlock_lock releases it for the next waiter.
    lock->_is_locked = 1;
    lock->_owner = current_thread;
    lock->_count = 1;
    return 1;
}

int lock_lock(TallyMutex* lock, unsigned long current_thread, int blocking) {
    // With a count and a different owner, the lock falls through to the path that waits.
    if (lock->_count) {
        if (lock->_owner == current_thread) {
            lock->_count += 1;
            return 1;
        }
    } else if (!lock->_pending_requests) {
        lock->_owner = current_thread;
        lock->_count = 1;
        return 1;
    }
    // A call that does not wait fails here while another thread owns the lock. The thread lock
    // stays held for that owner and is released by its last unlock.
    return acquire_lock(lock, current_thread, blocking);
}

void unlock_lock(TallyMutex* lock) {
    // Only the count's return to zero releases the thread lock. For example, a lock taken three
    // times needs three calls before a waiter can proceed.
    lock->_count -= 1;
    if (lock->_count == 0 && lock->_is_locked) {
        PyThread_release_lock(lock->_real_lock);
        lock->_is_locked = 0;
    }
}

// The way that may wait: the runtime and its lock are kept alive meanwhile.
int lock_runtime_waiting(LuaRuntime* rt, unsigned long current_thread, int blocking) {
    if (rt->_lost_at_fork) return refuse_lost_runtime(blocking);
    TallyMutex* lock = rt->_lock;
    // References are held because acquire_lock gives up the interpreter lock. Meanwhile another
    // thread could drop the last reference to the runtime or its lock.
    Py_INCREF(rt);
    Py_INCREF(lock);
    int r = lock_lock(lock, current_thread, blocking);
    Py_DECREF(lock);
    Py_DECREF(rt);
    return r;
}

// ---------------------------------------------------------------- Python class

static PyObject* TallyMutex_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* self = (TallyMutex*)type->tp_alloc(type, 0);
    if (!self) return nullptr;
    self->_owner = 0;
    self->_count = 0;
    self->_pending_requests = 0;
    self->_is_locked = 0;
    self->_real_lock = PyThread_allocate_lock();
    // On failure the half-built object is dropped, and the dealloc check below handles a null
    // thread lock.
    if (!self->_real_lock) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    return (PyObject*)self;
}

static void TallyMutex_dealloc(PyObject* o) {
    auto* self = (TallyMutex*)o;
    if (self->_real_lock) PyThread_free_lock(self->_real_lock);
    Py_TYPE(o)->tp_free(o);
}

static bool is_owned(TallyMutex* self) {
    // The owner's ident counts only while the count is positive, since it is left stale after the
    // final release.
    return self->_count > 0 && self->_owner == PyThread_get_thread_ident();
}

static PyObject* TallyMutex_acquire(PyObject* o, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const kw[] = {"blocking", nullptr};
    PyObject* blocking = Py_True;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nargs + nkw > 1) {
        PyErr_Format(PyExc_TypeError, "acquire() takes at most 1 argument (%zd given)", nargs + nkw);
        return nullptr;
    }
    if (nargs == 1) blocking = args[0];
    // With fast calls, keyword values follow the positional ones in args. For
    // acquire(blocking=False), nargs is 0 and the value sits at args[0].
    if (nkw) {
        if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), kw[0]) != 0) {
            PyErr_Format(PyExc_TypeError, "acquire() got an unexpected keyword argument '%U'",
                         PyTuple_GET_ITEM(kwnames, 0));
            return nullptr;
        }
        blocking = args[nargs];
    }
    int b = PyObject_IsTrue(blocking);
    if (b < 0) return nullptr;
    int r = lock_lock((TallyMutex*)o, PyThread_get_thread_ident(), b);
    return PyBool_FromLong(r);
}

static PyObject* TallyMutex_release(PyObject* o, PyObject*) {
    auto* self = (TallyMutex*)o;
    // A thread that does not own the lock may not lower another thread's count.
    if (!is_owned(self)) {
        PyErr_SetString(PyExc_RuntimeError, "cannot release un-acquired lock");
        return nullptr;
    }
    unlock_lock(self);
    Py_RETURN_NONE;
}

static PyObject* TallyMutex_enter(PyObject* o, PyObject*) {
    int r = lock_lock((TallyMutex*)o, PyThread_get_thread_ident(), 1);
    return PyBool_FromLong(r);
}

static PyObject* TallyMutex_exit(PyObject* o, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"t", "v", "tb", nullptr};
    PyObject *t, *v, *tb;
    // The exception details are checked for arity but ignored. Leaving the block releases the lock
    // whether or not it raised.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOO:__exit__", (char**)kw, &t, &v, &tb)) return nullptr;
    return TallyMutex_release(o, nullptr);
}

static PyObject* TallyMutex_is_owned(PyObject* o, PyObject*) {
    return PyBool_FromLong(is_owned((TallyMutex*)o));
}

static PyMethodDef TallyMutex_methods[] = {
    {"acquire", (PyCFunction)(void (*)(void))TallyMutex_acquire, METH_FASTCALL | METH_KEYWORDS,
     "TallyMutex.acquire(self, blocking=True)"},
    {"release", TallyMutex_release, METH_NOARGS, "TallyMutex.release(self)"},
    {"__enter__", TallyMutex_enter, METH_NOARGS, "TallyMutex.__enter__(self)"},
    {"__exit__", (PyCFunction)(void (*)(void))TallyMutex_exit, METH_VARARGS | METH_KEYWORDS,
     "TallyMutex.__exit__(self, t, v, tb)"},
    {"_is_owned", TallyMutex_is_owned, METH_NOARGS, "TallyMutex._is_owned(self)"},
    {"__reduce__", refuse_pickle, METH_NOARGS, nullptr},
    {"__reduce_ex__", refuse_pickle, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject TallyMutex_Type = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    KT_QUALNAME("TallyMutex"),       /* tp_name */
    sizeof(TallyMutex),              /* tp_basicsize */
};

int tally_mutex_type_ready() {
    // The type's slots are filled here at run time. This must run before any TallyMutex is
    // created.
    TallyMutex_Type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    TallyMutex_Type.tp_doc =
        "A re-entrant lock that merely counts while only one thread uses it.\n"
        "\n"
        "While uncontended, acquiring and releasing only update a counter.  A\n"
        "second thread that needs the lock takes the underlying thread lock and\n"
        "leaves its release to the first thread.  This is possible because all\n"
        "fields are protected by the interpreter lock.\n";
    TallyMutex_Type.tp_new = TallyMutex_new;
    TallyMutex_Type.tp_dealloc = TallyMutex_dealloc;
    TallyMutex_Type.tp_methods = TallyMutex_methods;
    return PyType_Ready(&TallyMutex_Type);
}

}  // namespace ketro
