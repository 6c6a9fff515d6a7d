// Helpers for interpreter objects: required results, strings, safe rendering,
// and the temporaries an entry point keeps alive until it returns.
#pragma once

#include <cstddef>
#include <string_view>

#include "binding/python.hpp"
#include "support/alloc.hpp"

namespace norvane::py {

// For objects the binding cannot do without: on null, prints the pending
// exception and fails with python_call_failed (an internal failure). Compare
// take_or_raise, which passes the pending exception on to the caller.
PyObject* require_or_fail(PyObject* object);

// A str made from UTF-8 text; required.
Ref make_str(std::string_view text);
// An interned str, made once per process and kept.
PyObject* interned(const char* text);

// Keeps `object` (a new reference) alive until the current entry point returns.
PyObject* keep_for_call(PyObject* object);

// The contents of a bytes object, copied.
String utf8_of(PyObject* bytes);
// UTF-8 text of a str object; lone surrogates come out as U+FFFD.
String safe_utf8(PyObject* text);

// str() or repr() of an object as UTF-8, with lone surrogates made harmless.
String render_str(PyObject* object);
String render_repr(PyObject* object);

// Appends `bytes` as UTF-8, each maximal invalid part becoming one U+FFFD.
void append_lossy_utf8(String& out, std::string_view bytes);

// A str, or an instance of a subclass of str.
bool is_str(PyObject* object);

// The value of an object with __index__ (int, bool, numpy's integers; not
// float), or false for one without; `overflow` tells a value past long long.
bool index_value(PyObject* object, long long& value, bool& overflow);

// bool(object), as `if object:` reads it; false for an argument not given (null).
bool truth(PyObject* object);

// Scope of one entry point: the temporaries it registers, released in order.
class TemporaryScope {
 public:
  TemporaryScope();
  ~TemporaryScope();
  TemporaryScope(const TemporaryScope&) = delete;
  TemporaryScope& operator=(const TemporaryScope&) = delete;

 private:
  std::size_t mark_;
};

}  // namespace norvane::py
