#include "binding/numpy.hpp"

#include "binding/failure_reporting.hpp"

namespace norvane::py {

namespace {

Ref attribute(PyObject* object, const char* name) {
  return take_or_raise(PyObject_GetAttrString(object, name));
}

// `callable(*args, **{key: value})`; `key` may be null for no keyword.
Ref call(PyObject* callable, std::initializer_list<PyObject*> args, const char* key = nullptr,
         PyObject* value = nullptr) {
  Ref tuple = take_or_raise(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  Py_ssize_t k = 0;
  for (PyObject* arg : args) {
    Py_IncRef(arg);
    PyTuple_SetItem(tuple.get(), k++, arg);
  }
  Ref kwargs;
  if (key != nullptr) {
    kwargs = take_or_raise(PyDict_New());
    if (PyDict_SetItemString(kwargs.get(), key, value) < 0) raise_fetched();
  }
  return take_or_raise(PyObject_Call(callable, tuple.get(), kwargs.get()));
}

Ref numpy_function(const char* name) { return attribute(numpy_module(), name); }

std::size_t size_of(PyObject* number) {
  std::size_t value = PyLong_AsSize_t(number);
  if (value == static_cast<std::size_t>(-1) && PyErr_Occurred()) raise_fetched();
  return value;
}

}  // namespace

PyObject* numpy_module() {
  static PyObject* cached = nullptr;
  if (cached == nullptr) cached = take_or_raise(PyImport_ImportModule("numpy")).release();
  return cached;
}

bool is_ndarray(PyObject* object) {
  Ref ndarray = numpy_function("ndarray");
  int is = PyObject_IsInstance(object, ndarray.get());
  if (is < 0) raise_fetched();
  return is == 1;
}

Ref new_array(std::initializer_list<std::size_t> shape, const char* dtype, bool zeroed) {
  Ref dims = take_or_raise(PyTuple_New(static_cast<Py_ssize_t>(shape.size())));
  Py_ssize_t k = 0;
  for (std::size_t extent : shape)
    PyTuple_SetItem(dims.get(), k++, take_or_raise(PyLong_FromSize_t(extent)).release());
  Ref dtype_name = take_or_raise(PyUnicode_FromString(dtype));
  return call(numpy_function(zeroed ? "zeros" : "empty").get(), {dims.get()}, "dtype", dtype_name.get());
}

void* array_data(PyObject* array) {
  Ref interface = attribute(array, "__array_interface__");
  PyObject* data = PyDict_GetItemString(interface.get(), "data");  // (address, read-only)
  if (data == nullptr || !PyTuple_Check(data)) throw_error(ErrorCode::no_array_data);
  void* address = PyLong_AsVoidPtr(PyTuple_GetItem(data, 0));
  if (address == nullptr && PyErr_Occurred()) raise_fetched();
  return address;
}

char dtype_kind(PyObject* array) {
  Ref dtype = attribute(array, "dtype");
  Ref kind = attribute(dtype.get(), "kind");
  Ref bytes = take_or_raise(PyUnicode_AsUTF8String(kind.get()));
  std::string_view text = bytes_view(bytes.get());
  return text.empty() ? '?' : text[0];
}

Shape array_shape(PyObject* array) {
  Ref dims = attribute(array, "shape");
  Shape shape{{0, 0}, static_cast<int>(PyTuple_Size(dims.get())), 0};
  for (int k = 0; k < shape.ndim && k < 2; ++k) shape.dims[k] = size_of(PyTuple_GetItem(dims.get(), k));
  shape.size = size_of(attribute(array, "size").get());
  return shape;
}

String shape_text(PyObject* array) { return render_repr(attribute(array, "shape").get()); }

namespace {

// numpy.array(array, dtype, order="C"): a copy the caller's array cannot change.
Ref c_order_copy(PyObject* array, const char* dtype_name) {
  Ref dtype = take_or_raise(PyUnicode_FromString(dtype_name));
  return call(numpy_function("array").get(), {array, dtype.get()}, "order", interned("C"));
}

}  // namespace

IntegerCopy integer_copy(PyObject* array) {
  bool is_signed = dtype_kind(array) != 'u';
  Ref copy = c_order_copy(array, is_signed ? "int64" : "uint64");
  const auto* data = static_cast<const std::uint64_t*>(array_data(copy.get()));
  return IntegerCopy{std::move(copy), data, is_signed};
}

FloatCopy float_copy(PyObject* array) {
  Ref copy = c_order_copy(array, "float64");
  const auto* data = static_cast<const double*>(array_data(copy.get()));
  return FloatCopy{std::move(copy), data};
}

Ref as_array(PyObject* object) {
  Ref asarray = attribute(numpy_module(), "asarray");
  return take_or_raise(
      call_python([&] { return PyObject_CallFunctionObjArgs(asarray.get(), object, nullptr); }));
}

Ref table_array(PyObject* rows, ErrorCode refused, const char* argument, std::size_t width) {
  if (is_ndarray(rows)) return Ref();
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(rows));
  Ref array;
  if (PyObject_HasAttr(type, interned("to_numpy")) == 1)
    array = take_or_raise(call_python([&] { return PyObject_CallMethod(rows, "to_numpy", nullptr); }));
  else if (PyObject_HasAttr(type, interned("__array__")) == 1)
    array = as_array(rows);
  else
    return Ref();
  if (!is_ndarray(array.get())) throw_error(refused, {argument, width, width, type_name_of(rows)});
  return array;
}

String dtype_text(PyObject* array) { return render_str(attribute(array, "dtype").get()); }

}  // namespace norvane::py
