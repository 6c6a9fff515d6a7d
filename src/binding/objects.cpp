#include "binding/objects.hpp"

#include "binding/failure_reporting.hpp"
#include "binding/interpreter_exit.hpp"
#include "support/failure.hpp"
#include "support/utf8.hpp"

namespace norvane::py {

namespace {

thread_local Vec<PyObject*> temporaries;

String render_with(PyObject* (*convert)(PyObject*), PyObject* object) {
  Ref text = Ref::steal(convert(object));
  if (!text) {
    PyErr_Clear();
    return String("<unprintable object>");
  }
  return safe_utf8(text.get());
}

}  // namespace

String utf8_of(PyObject* bytes) {
  std::string_view text = bytes_view(bytes);
  return String(text.data(), text.size());
}

String safe_utf8(PyObject* text) {
  Ref bytes = Ref::steal(PyUnicode_AsUTF8String(text));
  if (bytes) return utf8_of(bytes.get());
  PyErr_Clear();
  bytes = Ref::steal(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
  if (!bytes) {
    PyErr_Clear();
    return String("<unprintable text>");
  }
  String out;
  append_lossy_utf8(out, bytes_view(bytes.get()));
  return out;
}

PyObject* require_or_fail(PyObject* object) {
  if (object == nullptr) {
    PyErr_Print();
    fail(ErrorCode::python_call_failed);
  }
  return object;
}

Ref make_str(std::string_view text) {
  return Ref::steal(
      require_or_fail(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))));
}

PyObject* interned(const char* text) {
  // Keyed by the address of a literal: each call site names its own text.
  struct Entry {
    const char* key;
    PyObject* value;
  };
  static Vec<Entry> cache;
  for (const Entry& entry : cache)
    if (entry.key == text) return entry.value;
  PyObject* value = make_str(text).release();
  PyUnicode_InternInPlace(&value);
  cache.push_back(Entry{text, value});
  return value;
}

PyObject* keep_for_call(PyObject* object) {
  temporaries.push_back(object);
  return object;
}

String render_str(PyObject* object) { return render_with(PyObject_Str, object); }
String render_repr(PyObject* object) { return render_with(PyObject_Repr, object); }

void append_lossy_utf8(String& out, std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t length;
    if (read_utf8_char(s + i, bytes.size() - i, length)) {
      out.append(bytes.data() + i, length);
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD
    }
    i += length;
  }
}

TemporaryScope::TemporaryScope() : mark_(temporaries.size()) {}

TemporaryScope::~TemporaryScope() {
  if (temporaries.size() <= mark_) return;
  // Releasing may run Python code that enters the module again, so the
  // list is cut back before anything is released.
  Vec<PyObject*> released(temporaries.begin() + static_cast<std::ptrdiff_t>(mark_), temporaries.end());
  temporaries.resize(mark_);
  for (PyObject* object : released) Py_DecRef(object);
}

bool is_str(PyObject* object) { return has_flag(object, Py_TPFLAGS_UNICODE_SUBCLASS); }

bool index_value(PyObject* object, long long& value, bool& overflow) {
  Ref number = Ref::steal(call_python([&] { return PyNumber_Index(object); }));
  if (!number) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) raise_fetched();
    PyErr_Clear();
    return false;
  }
  int over = 0;
  value = PyLong_AsLongLongAndOverflow(number.get(), &over);
  if (value == -1 && PyErr_Occurred()) raise_fetched();
  overflow = over != 0;
  return true;
}

bool truth(PyObject* object) {
  if (object == nullptr) return false;
  const int truth = PyObject_IsTrue(object);
  if (truth < 0) raise_fetched();
  return truth != 0;
}

}  // namespace norvane::py
