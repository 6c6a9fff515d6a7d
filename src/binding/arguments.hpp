// Binding a call's arguments to parameters, and converting them. TreeSet()
// and tally_single_quintet bind theirs by hand, to keep their own messages;
// every other method binds through parse_method_arguments.
#pragma once

#include <array>
#include <initializer_list>
#include <string_view>

#include "binding/failure_reporting.hpp"
#include "binding/python.hpp"
#include "engine/tree_set.hpp"

namespace norvane::py {

inline constexpr std::size_t kMaxParameters = 4;

struct CallSignature {
  const char* class_name;  // may be null
  const char* function_name;
  std::initializer_list<const char*> parameter_names;
  std::size_t required_count;

  String full_name() const;
};

// One borrowed object per parameter; null where the call gave none.
using BoundArguments = std::array<PyObject*, kMaxParameters>;

// Fills the parameters from `args` and `kwargs` (may be null); raises the
// TypeError of the first binding error.
BoundArguments bind_arguments(const CallSignature& signature, PyObject* args, PyObject* kwargs);

inline constexpr std::size_t kMaxMethodParameters = 10;
using MethodArguments = std::array<PyObject*, kMaxMethodParameters>;

// The arguments of a method: `format` holds one "O" per parameter ("|" before
// the optional ones, "$" before the keyword-only ones, ":name" at the end) and
// `keywords` their names ("" for positional-only), null-terminated, as
// PyArg_ParseTupleAndKeywords takes them. Null where the call gave none.
MethodArguments parse_method_arguments(PyObject* args, PyObject* kwargs, const char* format,
                                       const char* const* keywords);

// A str as the file system names it: UTF-8 for valid text; text with lone
// surrogates (as Python decodes undecodable file names) goes back through the
// file-system encoding, the way os.fsencode does.
String str_path(PyObject* text);

// A str as UTF-8 (a lone surrogate raises UnicodeEncodeError) or bytes, as a
// bytes object; anything else raises `refused` with its type's name.
Ref text_bytes(PyObject* text, ErrorCode refused);

// A str or pathlib.Path as file-system bytes.
String convert_path(PyObject* path);

// A tuple of exactly five str as UTF-8 views, kept alive for the call.
QuintetNames convert_names(PyObject* names);

// Raises the argument error for `name` made from `error`.
[[noreturn]] void wrap_argument_error(const char* name, PendingError& error);

// Runs `convert`; an exception of exactly TypeError becomes
// "argument '<name>': <its text>" with its cause kept.
template <class Convert>
auto convert_argument(const char* name, Convert&& convert) -> decltype(convert()) {
  try {
    return convert();
  } catch (PythonError& error) {
    wrap_argument_error(name, error.error);
  }
}

}  // namespace norvane::py
