// The Python class TreeSet.
#pragma once

#include "binding/python.hpp"

namespace norvane::py {

// The class object, created on first need and kept for the life of the process.
PyObject* tree_set_class();

}  // namespace norvane::py
