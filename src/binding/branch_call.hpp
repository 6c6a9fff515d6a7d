// TreeSet.branch_counts: a species tree's inner branches scored by the genes.
#pragma once

#include "binding/python.hpp"
#include "engine/tree_set.hpp"

namespace norvane::py {

// The arguments of branch_counts as the caller bound them (null where not
// given); `ids_by_name` is the set's dict from taxon name to TaxonId.
struct BranchArguments {
  PyObject* species_tree;
  PyObject* groups;
  PyObject* names;  // deprecated: per taxon its leaf's name or None
  PyObject* trees;
  PyObject* weights;
  PyObject* threads;
  PyObject* quartets;
};

// Returns the dict of arrays that the docstring describes.
PyObject* branch_counts_call(const TreeSet& state, PyObject* ids_by_name, const BranchArguments& given);

// TreeSet._read_species_tree(text): the one tree of `text` as it is
// written, as a dict of `leaves` (the names), `parents`, `leaf` and
// `lengths` per node in preorder (-1: no parent, no leaf; NaN: no length).
PyObject* read_species_tree_call(PyObject* cls, PyObject* args, PyObject* kwargs);

}  // namespace norvane::py
