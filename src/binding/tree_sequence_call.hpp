// TreeSet._count_tree_sequence: group topology counts along a tree sequence,
// for norvane.tskit, which passes a tree sequence's columns as arrays; and
// TreeSet._group_topologies_per_tree, six to eight groups in each tree.
#pragma once

#include "binding/python.hpp"
#include "engine/tree_set.hpp"

namespace norvane::py {

// (edges, group_of, sequence_length, *, recount=False, subsets=False,
// threads=None): edges a tuple of the
// arrays left, right (float64), parent, child, insertion and removal order
// (int32), one entry per edge; group_of int32, the group of each node or -1.
// Returns {"left", "right": float64 (trees,), "counts": uint64 (trees, shapes)}.
PyObject* count_tree_sequence_call(PyObject* cls, PyObject* args, PyObject* kwargs);

// TreeSet._group_topologies_per_tree(groups, *, trees=None, threads=None):
// groups a sequence of 4 to 8 sequences of taxon indexes; returns uint64
// (selected trees, shapes), the shapes of engine/many_groups.hpp. Called
// inside the entry guard.
PyObject* group_topologies_call(const TreeSet& state, PyObject* args, PyObject* kwargs);

}  // namespace norvane::py
