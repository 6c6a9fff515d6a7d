// The arguments of the batch calls: rows of taxa by name or by index, a
// selection of trees, a thread count. Every check happens here, before any
// work, and reports the first bad value with its place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "binding/python.hpp"
#include "engine/batch.hpp"
#include "support/alloc.hpp"

namespace norvane::py {

// Rows of `width` TaxonIds, each below the taxon count, row after row.
struct TaxonRows {
  Vec<std::uint64_t> from_names;  // the rows, when given by name
  Ref from_indexes;               // a checked copy, when given by index
  const std::uint64_t* taxa = nullptr;
  std::size_t count = 0;
};

// The TaxonId of the taxon called `name` (a str): looked up in `ids_by_name`
// (a dict from str to TaxonId) or, for str subclasses, in `taxon_set`;
// NameMap::kAbsent for no such taxon.
std::uint64_t find_taxon(PyObject* name, PyObject* ids_by_name, const TaxonSet& taxon_set);

// `rows` (the argument named `argument`): a sequence of sequences of `width`
// names, looked up in `ids_by_name` (a dict from str to TaxonId) or, for str
// subclasses, in `taxon_set`; or an integer array-like of shape (m, width)
// indexing the taxa.
TaxonRows convert_taxon_rows(PyObject* rows, const char* argument, std::size_t width, PyObject* ids_by_name,
                             const TaxonSet& taxon_set);

struct TreeIds {
  Ref array;    // a checked copy of the indexes, when given
  Ref weights;  // a checked float64 copy of the weights, when given
  TreeSelection selection;
};

// `trees`: None for every tree once, or a 1-D integer array-like of indexes.
// `weights`: None, or a 1-D array-like of real numbers, each finite and at
// least 0: one per entry of `trees`, or per tree when `trees` is None.
TreeIds convert_trees(PyObject* trees, PyObject* weights, std::size_t tree_count);

// `threads`: None for every core the process may use, or a positive integer
// (anything with __index__).
unsigned convert_threads(PyObject* threads);

}  // namespace norvane::py
