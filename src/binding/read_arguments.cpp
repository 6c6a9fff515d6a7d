#include "binding/read_arguments.hpp"

#include <cmath>
#include <cstring>
#include <string_view>

#include "binding/arguments.hpp"
#include "binding/failure_reporting.hpp"

namespace norvane::py {

namespace {

bool is_path(PyObject* object) {
  if (is_str(object) || has_flag(object, Py_TPFLAGS_BYTES_SUBCLASS)) return true;
  return PyObject_HasAttr(reinterpret_cast<PyObject*>(Py_TYPE(object)), interned("__fspath__")) == 1;
}

// The file-system bytes of one path, and its text for messages; a NUL byte,
// which no file name holds, is a ValueError as open() gives.
TreeFileName file_name_of(PyObject* path, Py_ssize_t position) {
  Ref native = take_or_raise(call_python([&] { return PyOS_FSPath(path); }));
  if (is_str(native.get())) {
    TreeFileName name{str_path(native.get()), safe_utf8(native.get())};
    if (std::memchr(name.path.data(), '\0', name.path.size()) != nullptr)
      throw_error(ErrorCode::path_null_byte, {position});
    return name;
  }
  std::string_view bytes = bytes_view(native.get());
  if (bytes.find('\0') != std::string_view::npos) throw_error(ErrorCode::path_null_byte, {position});
  Ref text =
      take_or_raise(PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
  return TreeFileName{String(bytes.data(), bytes.size()), safe_utf8(text.get())};
}

// A float from a real number: int, float, or any other with __float__ or
// __index__ (numpy's scalars); TypeError for anything else, str included.
double number_option(PyObject* value, const char* option) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  const bool real = has_flag(value, Py_TPFLAGS_LONG_SUBCLASS) || PyObject_TypeCheck(value, &PyFloat_Type) ||
                    PyObject_HasAttr(type, interned("__float__")) == 1 ||
                    PyObject_HasAttr(type, interned("__index__")) == 1;
  const bool text = is_str(value) || has_flag(value, Py_TPFLAGS_BYTES_SUBCLASS);
  if (!real || text || PyObject_TypeCheck(value, &PyComplex_Type))
    throw_error(ErrorCode::option_type, {option, "a number or None", type_name_of(value)});
  double number = call_python([&] { return PyFloat_AsDouble(value); });
  if (number == -1.0 && PyErr_Occurred() != nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) raise_fetched();
    PyErr_Clear();
    throw_error(ErrorCode::option_type, {option, "a number or None", type_name_of(value)});
  }
  return number;
}

bool given(PyObject* option) { return option != nullptr && option != Py_None; }

}  // namespace

ReadFiles convert_read_paths(PyObject* paths) {
  ReadFiles read;
  if (is_path(paths)) {
    read.given = Ref::steal(require_or_fail(PyTuple_New(1)));
    PyTuple_SetItem(read.given.get(), 0, Ref::borrow(paths).release());
  } else {
    Ref iterator = Ref::steal(call_python([&] { return PyObject_GetIter(paths); }));
    if (!iterator) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) raise_fetched();
      PyErr_Clear();
      throw_error(ErrorCode::paths_type, {type_name_of(paths)});
    }
    Ref list = Ref::steal(require_or_fail(PyList_New(0)));
    while (Ref item = Ref::steal(call_python([&] { return PyIter_Next(iterator.get()); }))) {
      if (!is_path(item.get()))
        throw_error(ErrorCode::path_type, {PyList_Size(list.get()), type_name_of(item.get())});
      if (PyList_Append(list.get(), item.get()) < 0) raise_fetched();
    }
    if (PyErr_Occurred() != nullptr) raise_fetched();
    read.given = take_or_raise(PyList_AsTuple(list.get()));
  }
  const Py_ssize_t count = PyTuple_Size(read.given.get());
  if (count == 0) throw_error(ErrorCode::paths_empty);
  for (Py_ssize_t k = 0; k < count; ++k)
    read.files.push_back(file_name_of(PyTuple_GetItem(read.given.get(), k), k));
  return read;
}

ReadOptions convert_read_options(PyObject* min_support, PyObject* min_length, PyObject* support_index,
                                 PyObject* support_scale) {
  ReadOptions options;
  if (given(min_support)) {
    options.by_support = true;
    options.min_support = number_option(min_support, "min_support");
    if (!(options.min_support >= 0 && options.min_support <= 1))  // NaN fails too
      throw_error(ErrorCode::min_support_range, {render_repr(min_support)});
  }
  if (given(min_length)) {
    options.by_length = true;
    options.min_length = number_option(min_length, "min_length");
    if (!(std::isfinite(options.min_length) && options.min_length >= 0))
      throw_error(ErrorCode::min_length_range, {render_repr(min_length)});
  }
  if (support_index != nullptr) {
    long long index = 0;
    bool overflow = false;
    if (!index_value(support_index, index, overflow))
      throw_error(ErrorCode::option_type, {"support_index", "an int", type_name_of(support_index)});
    if (overflow) throw_error(ErrorCode::support_index_range, {render_repr(support_index)});
    options.support_index = index;
  }
  if (given(support_scale)) {
    if (!is_str(support_scale))
      throw_error(ErrorCode::option_type, {"support_scale", "a str", type_name_of(support_scale)});
    String scale = safe_utf8(support_scale);
    std::string_view name(scale.data(), scale.size());
    if (name == "auto")
      options.support_scale = SupportScale::automatic;
    else if (name == "proportion")
      options.support_scale = SupportScale::proportion;
    else if (name == "percent")
      options.support_scale = SupportScale::percent;
    else
      throw_error(ErrorCode::support_scale_value, {render_repr(support_scale)});
  }
  return options;
}

}  // namespace norvane::py
