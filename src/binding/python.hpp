// The one include of the interpreter's headers, and an owned reference.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>
#include <utility>

namespace norvane::py {

// Reference counts change only through Py_IncRef and Py_DecRef (both accept
// null), never the Py_INCREF family: the one abi3 wheel is built against the
// 3.8 limited API, whose macros write ob_refcnt directly, and on CPython 3.12
// and newer that moves the count of immortal objects (TypeError, None) so
// that the interpreter takes them for mortal ones. The functions apply the
// rules of whichever interpreter loaded the module.

// Owns one strong reference; releases it when it goes.
class Ref {
 public:
  Ref() = default;
  // Takes over a new reference (which may be null).
  static Ref steal(PyObject* object) { return Ref(object); }
  static Ref borrow(PyObject* object) {
    Py_IncRef(object);
    return Ref(object);
  }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    Ref(std::move(other)).swap(*this);
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_DecRef(object_); }

  PyObject* get() const { return object_; }
  PyObject* release() { return std::exchange(object_, nullptr); }
  explicit operator bool() const { return object_ != nullptr; }
  void swap(Ref& other) noexcept { std::swap(object_, other.object_); }

 private:
  explicit Ref(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

// The contents of a bytes object, borrowed for as long as the object lives.
inline std::string_view bytes_view(PyObject* bytes) {
  return std::string_view(PyBytes_AsString(bytes), static_cast<std::size_t>(PyBytes_Size(bytes)));
}

inline bool has_flag(PyObject* object, unsigned long flag) {
  return (PyType_GetFlags(Py_TYPE(object)) & flag) != 0;
}

}  // namespace norvane::py
