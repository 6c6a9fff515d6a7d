// numpy, reached through the interpreter: arrays are made and converted by
// calling numpy itself, and their memory is found through
// __array_interface__, so no numpy headers or version pins are needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "binding/python.hpp"
#include "support/alloc.hpp"
#include "support/error.hpp"

namespace norvane::py {

// The numpy module, imported on first need and kept.
PyObject* numpy_module();

bool is_ndarray(PyObject* object);

// A new C-contiguous array of the given shape and dtype name ("uint64"),
// filled with zeros, or left unset when `zeroed` is false.
Ref new_array(std::initializer_list<std::size_t> shape, const char* dtype, bool zeroed);

// The address of an array's first element.
void* array_data(PyObject* array);

// The array's dtype.kind: 'i', 'u', 'f', 'b', 'U', 'O' ...
char dtype_kind(PyObject* array);

// str(array.dtype), as messages name it: "float64".
String dtype_text(PyObject* array);

// The array's shape.
struct Shape {
  std::size_t dims[2];
  int ndim;
  std::size_t size;
};
Shape array_shape(PyObject* array);

// "(3, 4)", as numpy prints a shape.
String shape_text(PyObject* array);

// numpy.asarray(object), which may run the caller's code.
Ref as_array(PyObject* object);

// Rows given as a table that is not an ndarray but makes one (a pandas
// DataFrame, whose [] gives a column, not a row; anything with to_numpy or
// __array__): that array, which every reader of rows reads row by row; null
// for everything else. A to_numpy that gives no ndarray raises `refused`
// with {argument, width, width, type}.
Ref table_array(PyObject* rows, ErrorCode refused, const char* argument, std::size_t width);

// A fresh C-contiguous copy of `array` as 64-bit integers, signed or not.
struct IntegerCopy {
  Ref array;
  const std::uint64_t* data;  // holds int64 values when `is_signed`
  bool is_signed;
};
IntegerCopy integer_copy(PyObject* array);

// A fresh C-contiguous copy of `array` as float64.
struct FloatCopy {
  Ref array;
  const double* data;
};
FloatCopy float_copy(PyObject* array);

}  // namespace norvane::py
