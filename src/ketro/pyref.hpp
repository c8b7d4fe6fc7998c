// Owned references to Python objects.  Raw Py_INCREF/Py_DECREF appear only
// here and where CPython steals a reference.
//
// A PyRef has a destructor, so it must never be live in a frame that a Lua
// error can cross (see protect and run_light in ketro.hpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace ketro {

class PyRef {
public:
    PyRef() noexcept = default;
    // Takes over a new reference (may be null).
    static PyRef steal(PyObject* o) noexcept { PyRef r; r.p_ = o; return r; }
    // A reference of its own to an object the caller only borrows (may be
    // null): adds a reference.
    static PyRef owning(PyObject* o) noexcept { Py_XINCREF(o); return steal(o); }

    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    PyRef& operator=(PyRef&& o) noexcept {
        if (this != &o) { PyObject* old = p_; p_ = o.p_; o.p_ = nullptr; Py_XDECREF(old); }
        return *this;
    }
    ~PyRef() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    // Gives up ownership: the caller now owns the reference.
    PyObject* release() noexcept { PyObject* o = p_; p_ = nullptr; return o; }
    void reset(PyObject* stolen = nullptr) noexcept { PyObject* old = p_; p_ = stolen; Py_XDECREF(old); }

private:
    PyObject* p_ = nullptr;
};

inline PyObject* new_ref(PyObject* o) { Py_INCREF(o); return o; }
inline PyObject* new_none() { Py_RETURN_NONE; }

// Keeps the current exception aside and puts it back when the scope ends,
// so that destructors never disturb an exception being raised.
class SavedException {
public:
    SavedException() { PyErr_Fetch(&t_, &v_, &tb_); }
    ~SavedException() { PyErr_Restore(t_, v_, tb_); }
    SavedException(const SavedException&) = delete;
    SavedException& operator=(const SavedException&) = delete;
private:
    PyObject *t_, *v_, *tb_;
};

}  // namespace ketro
