#include "binding/failure_reporting.hpp"

#include "binding/docstrings.hpp"

namespace norvane::py {

namespace {

String conversion_message(PyObject* type, const String& target) {
  return error_message(ErrorCode::cannot_convert, {type_name(type), target});
}

// The message an InternalFailure carries back out of Python code.
String message_of_returning_failure(PyObject* value) {
  if (value != nullptr && is_str(value)) return safe_utf8(value);
  if (value != nullptr) {
    Ref args = Ref::steal(PyObject_GetAttr(value, interned("args")));
    if (args && has_flag(args.get(), Py_TPFLAGS_TUPLE_SUBCLASS) && PyTuple_Size(args.get()) == 1) {
      PyObject* first = PyTuple_GetItem(args.get(), 0);
      if (first != nullptr && is_str(first)) return safe_utf8(first);
    }
    PyErr_Clear();
  }
  return error_message(ErrorCode::returned_failure);
}

// Sets InternalFailure(message) as the pending exception; never throws.
void raise_internal_failure(std::string_view message) noexcept {
  PyObject* kind = internal_failure_class();
  if (kind == nullptr) {
    PyErr_SetString(PyExc_SystemError, "norvane: the InternalFailure class could not be created");
    return;
  }
  PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
  if (text == nullptr) return;  // the interpreter's own error stays set
  Py_IncRef(kind);
  PyErr_Restore(kind, text, nullptr);
}

// Sets `error` as the pending exception; never throws.
void raise_error(const Error& error) noexcept {
  const ErrorKind kind = error.kind();
  if (kind == ErrorKind::internal) {
    raise_internal_failure(error.message);
    return;
  }
  String made;
  const String* message = &error.message;
  if (message->empty() && error.code == ErrorCode::out_of_memory) {
    try {
      made = error_message(error.code, {error.offset});  // a worker had no room for it
      message = &made;
    } catch (...) {
      PyErr_NoMemory();
      return;
    }
  }
  PyObject* text = PyUnicode_FromStringAndSize(message->data(), static_cast<Py_ssize_t>(message->size()));
  if (text == nullptr) return;
  if (kind == ErrorKind::io && error.os_error != 0) {
    // OSError(errno, strerror, filename), as open() raises it, fills errno,
    // strerror and filename and picks the subclass (FileNotFoundError, ...).
    // Made here rather than left to normalization, which older interpreters
    // skip when matching an except clause. Without a file, the message is
    // the strerror.
    PyObject* args;
    if (error.os_file.empty()) {
      args = Py_BuildValue("(iN)", error.os_error, text);
    } else {
      Py_DecRef(text);
      args = Py_BuildValue("(is#s#)", error.os_error, error.os_text.data(),
                           static_cast<Py_ssize_t>(error.os_text.size()), error.os_file.data(),
                           static_cast<Py_ssize_t>(error.os_file.size()));
    }
    if (args == nullptr) return;
    PyObject* instance = PyObject_Call(PyExc_OSError, args, nullptr);
    Py_DecRef(args);
    if (instance == nullptr) return;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance)), instance);
    Py_DecRef(instance);
    return;
  }
  PyObject* cls = exception_class(kind);
  if (error.code == ErrorCode::data_not_utf8) {
    // An instance, to carry the offset as an attribute.
    PyObject* instance = PyObject_CallFunctionObjArgs(cls, text, nullptr);
    Py_DecRef(text);
    if (instance == nullptr) return;
    PyObject* offset = PyLong_FromUnsignedLongLong(error.offset);
    if (offset != nullptr && PyObject_SetAttrString(instance, "offset", offset) == 0)
      PyErr_SetObject(cls, instance);
    Py_DecRef(offset);
    Py_DecRef(instance);
    return;
  }
  Py_IncRef(cls);
  PyErr_Restore(cls, text, nullptr);
}

}  // namespace

String type_name(PyObject* type) {
  Ref name = Ref::steal(PyObject_GetAttr(type, interned("__qualname__")));
  Ref bytes = name ? Ref::steal(PyUnicode_AsUTF8String(name.get())) : Ref();
  if (!bytes) {
    PyErr_Clear();
    return String("<failed to extract type name>");
  }
  return utf8_of(bytes.get());
}

String type_name_of(PyObject* object) { return type_name(reinterpret_cast<PyObject*>(Py_TYPE(object))); }

PyObject* exception_class(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::type:
      return PyExc_TypeError;
    case ErrorKind::value:
    case ErrorKind::unknown_taxon:
    case ErrorKind::text:
      return PyExc_ValueError;
    case ErrorKind::index:
      return PyExc_IndexError;
    case ErrorKind::io:
      return PyExc_OSError;
    case ErrorKind::memory:
      return PyExc_MemoryError;
    case ErrorKind::internal:
      break;
  }
  return internal_failure_class();
}

PyObject* internal_failure_class() {
  static PyObject* cached = nullptr;
  if (cached == nullptr) {
    cached = PyErr_NewExceptionWithDoc("native_runtime.InternalFailure", kInternalFailureDoc,
                                       PyExc_BaseException, nullptr);
    if (cached == nullptr) PyErr_Print();
  }
  return cached;
}

PendingError PendingError::fetch() {
  PyObject* kind = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&kind, &value, &traceback);
  if (kind == nullptr) {
    Py_DecRef(value);
    Py_DecRef(traceback);
    return lazy(PyExc_SystemError, "attempted to fetch exception but none was set");
  }
  PyObject* failure_class = internal_failure_class();
  if (failure_class != nullptr && PyErr_GivenExceptionMatches(kind, failure_class)) {
    // An internal failure went out into Python code that we called and came
    // back: show where it went, then keep unwinding with the same message.
    String message = message_of_returning_failure(value);
    write_stderr("norvane: resuming an internal failure that was taken back from Python code\n");
    write_stderr("Python stack trace below:\n");
    PyErr_Restore(kind, value, traceback);
    PyErr_PrintEx(0);
    fail_again(message);
  }
  PendingError error(State::fetched, Ref::steal(kind));
  error.value_ = Ref::steal(value);
  error.traceback_ = Ref::steal(traceback);
  return error;
}

PendingError PendingError::lazy(PyObject* kind, std::string_view message) {
  PendingError error(State::lazy, Ref::borrow(kind));
  error.text_.assign(message.data(), message.size());
  return error;
}

PendingError PendingError::conversion(PyObject* object, const char* target) {
  PendingError error(State::lazy_conversion, Ref::borrow(PyExc_TypeError));
  error.value_ = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(object)));
  error.text_ = target;
  return error;
}

PendingError PendingError::from_instance(Ref instance) {
  PendingError error(State::normalized, Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(instance.get()))));
  error.value_ = std::move(instance);
  return error;
}

void PendingError::normalize() {
  if (state_ != State::fetched) return;
  PyObject* kind = kind_.release();
  PyObject* value = value_.release();
  PyObject* traceback = traceback_.release();
  PyErr_NormalizeException(&kind, &value, &traceback);
  kind_ = Ref::steal(kind);
  value_ = Ref::steal(value);
  traceback_ = Ref::steal(traceback);
  state_ = State::normalized;
}

void PendingError::restore() && {
  switch (state_) {
    case State::fetched:
    case State::normalized:
      PyErr_Restore(kind_.release(), value_.release(), traceback_.release());
      return;
    case State::lazy:
      PyErr_Restore(kind_.release(), make_str(text_).release(), nullptr);
      return;
    case State::lazy_conversion:
      PyErr_Restore(kind_.release(), make_str(conversion_message(value_.get(), text_)).release(), nullptr);
      return;
  }
}

String PendingError::message() {
  switch (state_) {
    case State::lazy:
      return text_;
    case State::lazy_conversion:
      return conversion_message(value_.get(), text_);
    default:
      normalize();
      return value_ ? render_str(value_.get()) : String();
  }
}

Ref PendingError::cause() {
  if (state_ == State::lazy || state_ == State::lazy_conversion) return Ref();
  normalize();
  return value_ ? Ref::steal(PyException_GetCause(value_.get())) : Ref();
}

String PendingError::render() {
  String out("type=");
  out += render_repr(kind_.get());
  out += ", value=";
  if (state_ == State::lazy || state_ == State::lazy_conversion) {
    Ref text = make_str(message());
    out += render_repr(text.get());
  } else {
    normalize();
    out += value_ ? render_repr(value_.get()) : String("None");
  }
  out += ", traceback=";
  out += traceback_ ? render_repr(traceback_.get()) : String("None");
  return out;
}

void raise_current_exception() noexcept {
  try {
    try {
      throw;
    } catch (PythonError& error) {
      std::move(error.error).restore();
    } catch (const Error& error) {
      raise_error(error);
    } catch (const InternalFailure& failure) {
      raise_internal_failure(failure.message());
    } catch (const std::bad_alloc&) {
      raise_error(make_error(ErrorCode::out_of_memory, {"an unknown number of"}));
    } catch (const std::exception& unexpected) {
      String message = error_message(ErrorCode::unexpected_exception, {unexpected.what()});
      write_stderr(String("norvane: ") + message + "\n");
      raise_internal_failure(message);
    }
  } catch (const InternalFailure& failure) {
    // Raising the first error failed in turn; report that failure instead.
    raise_internal_failure(failure.message());
  } catch (...) {
    raise_internal_failure(error_message(ErrorCode::unknown_exception));
  }
}

}  // namespace norvane::py
