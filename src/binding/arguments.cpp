#include "binding/arguments.hpp"

#include <cstring>

namespace norvane::py {

namespace {

// Clears a pending UnicodeEncodeError; raises any other error as it is.
void clear_encoding_error() {
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) raise_fetched();
  PyErr_Clear();
}

}  // namespace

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
  if (given > parameter_count)
    throw_error(ErrorCode::too_many_positional,
                {signature.full_name(), parameter_count, given, given == 1 ? "was" : "were"});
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
      if (match == parameter_count)
        throw_error(ErrorCode::unexpected_keyword, {signature.full_name(), render_str(key)});
      if (slots[match] != nullptr)
        throw_error(ErrorCode::multiple_values, {signature.full_name(), names[match]});
      slots[match] = value;
    }
  }
  Vec<const char*> missing;
  for (std::size_t k = 0; k < signature.required_count; ++k)
    if (slots[k] == nullptr) missing.push_back(names[k]);
  if (!missing.empty()) {
    // 'a', 'a' and 'b', 'a', 'b', and 'c'.
    String listed;
    for (std::size_t k = 0; k < missing.size(); ++k) {
      if (k > 0) listed += missing.size() == 2 ? " and " : (k + 1 == missing.size() ? ", and " : ", ");
      listed += '\'';
      listed += missing[k];
      listed += '\'';
    }
    throw_error(ErrorCode::missing_arguments, {signature.full_name(), missing.size(),
                                               missing.size() == 1 ? "argument" : "arguments", listed});
  }
  return slots;
}

void wrap_argument_error(const char* name, PendingError& error) {
  if (error.kind() != PyExc_TypeError) throw PythonError{std::move(error)};
  Ref cause = error.cause();
  Ref text = make_str(error_message(ErrorCode::argument_wrapped, {name, error.message()}));
  Ref call_args = Ref::steal(require_or_fail(PyTuple_New(1)));
  PyTuple_SetItem(call_args.get(), 0, text.release());
  Ref wrapped = take_or_raise(PyObject_Call(PyExc_TypeError, call_args.get(), nullptr));
  PyException_SetCause(wrapped.get(), cause.release());
  raise(PendingError::from_instance(std::move(wrapped)));
}

MethodArguments parse_method_arguments(PyObject* args, PyObject* kwargs, const char* format,
                                       const char* const* keywords) {
  MethodArguments slots{};
  // Pointers past the format's own are not read.
  static_assert(kMaxMethodParameters == 10);
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &slots[0], &slots[1],
                                   &slots[2], &slots[3], &slots[4], &slots[5], &slots[6], &slots[7],
                                   &slots[8], &slots[9]))
    raise_fetched();
  return slots;
}

Ref text_bytes(PyObject* text, ErrorCode refused) {
  if (is_str(text)) return take_or_raise(PyUnicode_AsUTF8String(text));
  if (has_flag(text, Py_TPFLAGS_BYTES_SUBCLASS)) return Ref::borrow(text);
  throw_error(refused, {type_name_of(text)});
}

String convert_path(PyObject* path) {
  if (is_str(path)) return str_path(path);
  Ref pathlib = take_or_raise(PyImport_Import(interned("pathlib")));
  Ref path_class = take_or_raise(PyObject_GetAttr(pathlib.get(), interned("Path")));
  if (!has_flag(path_class.get(), Py_TPFLAGS_TYPE_SUBCLASS))
    raise(PendingError::conversion(path_class.get(), "PyType"));
  int is_path = PyObject_IsInstance(path, path_class.get());
  if (is_path < 0) raise_fetched();
  if (is_path == 0) raise(PendingError::conversion(path, "PyString"));
  Ref method = take_or_raise(PyObject_GetAttr(path, interned("__str__")));
  Ref no_args = Ref::steal(require_or_fail(PyTuple_New(0)));
  Ref text = take_or_raise(PyObject_Call(method.get(), no_args.get(), nullptr));
  if (!is_str(text.get())) raise(PendingError::conversion(text.get(), "PyString"));
  return str_path(text.get());
}

QuintetNames convert_names(PyObject* names) {
  if (!has_flag(names, Py_TPFLAGS_TUPLE_SUBCLASS)) raise(PendingError::conversion(names, "PyTuple"));
  Py_ssize_t size = PyTuple_Size(names);
  if (size != 5) throw_error(ErrorCode::names_length, {size});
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
