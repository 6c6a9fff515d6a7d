#include "binding/arguments.hpp"

#include <cstring>

namespace norvane::py {

namespace {

[[noreturn]] void type_error(const String& message) { raise(PendingError::lazy(PyExc_TypeError, message)); }

bool is_str(PyObject* object) { return has_flag(object, Py_TPFLAGS_UNICODE_SUBCLASS); }

// Clears a pending UnicodeEncodeError; raises any other error as it is.
void clear_encoding_error() {
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) raise_fetched();
  PyErr_Clear();
}

// The path as the file system names it: UTF-8 for valid text; text with lone
// surrogates (as Python decodes undecodable file names) goes back through the
// file-system encoding, the way os.fsencode does.
String str_path(PyObject* text) {
  Ref bytes = Ref::steal(PyUnicode_AsUTF8String(text));
  if (!bytes) {
    clear_encoding_error();
    bytes = Ref::steal(PyUnicode_EncodeFSDefault(text));
  }
  if (!bytes) {
    // No file-system name can hold this text, so it names no file; a NUL
    // byte makes the loader refuse it as such.
    clear_encoding_error();
    return String(1, '\0');
  }
  std::string_view view = bytes_view(bytes.get());
  return String(view.data(), view.size());
}

}  // namespace

String CallSignature::full_name() const {
  String name;
  if (class_name != nullptr) {
    name += class_name;
    name += '.';
  }
  name += function_name;
  name += "()";
  return name;
}

BoundArguments bind_arguments(const CallSignature& signature, PyObject* args, PyObject* kwargs) {
  BoundArguments slots{};
  const std::size_t parameter_count = signature.parameter_names.size();
  const auto* names = signature.parameter_names.begin();
  const auto given = static_cast<std::size_t>(PyTuple_Size(args));
  for (std::size_t k = 0; k < given && k < parameter_count; ++k)
    slots[k] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(k));
  if (given > parameter_count) {
    String message = signature.full_name();
    message += " takes ";
    append_decimal(message, parameter_count);
    message += " positional arguments but ";
    append_decimal(message, given);
    message += given == 1 ? " was given" : " were given";
    type_error(message);
  }
  if (kwargs != nullptr) {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &position, &key, &value)) {
      std::size_t match = parameter_count;
      Ref encoded = Ref::steal(PyUnicode_AsUTF8String(key));
      if (encoded) {
        std::string_view text = bytes_view(encoded.get());
        for (std::size_t k = 0; k < parameter_count; ++k)
          if (text == names[k]) match = k;
      } else {
        PyErr_Clear();  // a key that is no UTF-8 text matches no parameter
      }
      if (match == parameter_count) {
        String message = signature.full_name();
        message += " got an unexpected keyword argument '";
        message += render_str(key);
        message += "'";
        type_error(message);
      }
      if (slots[match] != nullptr) {
        String message = signature.full_name();
        message += " got multiple values for argument '";
        message += names[match];
        message += "'";
        type_error(message);
      }
      slots[match] = value;
    }
  }
  Vec<const char*> missing;
  for (std::size_t k = 0; k < signature.required_count; ++k)
    if (slots[k] == nullptr) missing.push_back(names[k]);
  if (!missing.empty()) {
    String message = signature.full_name();
    message += " missing ";
    append_decimal(message, missing.size());
    message += missing.size() == 1 ? " required positional argument: " : " required positional arguments: ";
    for (std::size_t k = 0; k < missing.size(); ++k) {
      if (k > 0) message += missing.size() == 2 ? " and " : (k + 1 == missing.size() ? ", and " : ", ");
      message += '\'';
      message += missing[k];
      message += '\'';
    }
    type_error(message);
  }
  return slots;
}

void wrap_argument_error(const char* name, PendingError& error) {
  if (error.kind() != PyExc_TypeError) throw PythonError{std::move(error)};
  String message("argument '");
  message += name;
  message += "': ";
  message += error.message();
  Ref cause = error.cause();
  Ref text = make_str(message);
  Ref call_args = Ref::steal(require(PyTuple_New(1)));
  PyTuple_SetItem(call_args.get(), 0, text.release());
  Ref wrapped = Ref::steal(PyObject_Call(PyExc_TypeError, call_args.get(), nullptr));
  if (!wrapped) raise_fetched();
  PyException_SetCause(wrapped.get(), cause.release());
  raise(PendingError::from_instance(std::move(wrapped)));
}

String convert_path(PyObject* path) {
  if (is_str(path)) return str_path(path);
  Ref pathlib = Ref::steal(PyImport_Import(interned("pathlib")));
  if (!pathlib) raise_fetched();
  Ref path_class = Ref::steal(PyObject_GetAttr(pathlib.get(), interned("Path")));
  if (!path_class) raise_fetched();
  if (!has_flag(path_class.get(), Py_TPFLAGS_TYPE_SUBCLASS))
    raise(PendingError::conversion(path_class.get(), "PyType"));
  int is_path = PyObject_IsInstance(path, path_class.get());
  if (is_path < 0) raise_fetched();
  if (is_path == 0) raise(PendingError::conversion(path, "PyString"));
  Ref method = Ref::steal(PyObject_GetAttr(path, interned("__str__")));
  if (!method) raise_fetched();
  Ref no_args = Ref::steal(require(PyTuple_New(0)));
  Ref text = Ref::steal(PyObject_Call(method.get(), no_args.get(), nullptr));
  if (!text) raise_fetched();
  if (!is_str(text.get())) raise(PendingError::conversion(text.get(), "PyString"));
  return str_path(text.get());
}

QuintetNames convert_names(PyObject* names) {
  if (!has_flag(names, Py_TPFLAGS_TUPLE_SUBCLASS)) raise(PendingError::conversion(names, "PyTuple"));
  Py_ssize_t size = PyTuple_Size(names);
  if (size != 5) {
    String message("Expected tuple of length 5, but got tuple of length ");
    append_decimal(message, static_cast<std::size_t>(size));
    message += '.';
    raise(PendingError::lazy(PyExc_ValueError, message));
  }
  QuintetNames views;
  for (Py_ssize_t k = 0; k < 5; ++k) {
    PyObject* name = PyTuple_GetItem(names, k);
    if (!is_str(name)) raise(PendingError::conversion(name, "PyString"));
    PyObject* encoded = PyUnicode_AsUTF8String(name);
    if (encoded == nullptr) raise_fetched();
    views[static_cast<std::size_t>(k)] = bytes_view(keep_for_call(encoded));
  }
  return views;
}

}  // namespace norvane::py
