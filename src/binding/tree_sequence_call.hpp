// TreeSet._count_tree_sequence: group topology counts along a tree sequence,
// for norvane.tskit, which passes a tree sequence's columns as arrays.
#pragma once

#include "binding/python.hpp"

namespace norvane::py {

// (edges, group_of, sequence_length, *, recount=False): edges a tuple of the
// arrays left, right (float64), parent, child, insertion and removal order
// (int32), one entry per edge; group_of int32, the group of each node or -1.
// Returns {"left", "right": float64 (trees,), "counts": uint64 (trees, shapes)}.
PyObject* count_tree_sequence_call(PyObject* cls, PyObject* args, PyObject* kwargs);

}  // namespace norvane::py
