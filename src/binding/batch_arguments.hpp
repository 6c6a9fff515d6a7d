// The arguments of the batch calls: rows of taxa by name or by index, a
// selection of trees, a thread count. Every check happens here, before any
// work, and reports the first bad value with its place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "binding/failure_reporting.hpp"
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

// A row is any sequence but a str.
bool is_row(PyObject* object);

// len() and [] of the caller's sequences, which may run the caller's code.
Py_ssize_t size_of(PyObject* sequence);
Ref item_of(PyObject* sequence, Py_ssize_t index);

// Reads `rows` (the argument named `argument`), rows of `width` items, row
// after row until the sequence ends, calling `item(object, row, place)` on
// each item; a row that is not a row raises `row_type`, one of another length
// `row_length`. Returns the number of rows.
template <class Item>
std::size_t read_rows(PyObject* rows, const char* argument, std::size_t width, ErrorCode row_type,
                      ErrorCode row_length, Item&& item) {
  const Py_ssize_t count = size_of(rows);
  if (count < 0) raise_fetched();
  for (std::size_t r = 0; r < static_cast<std::size_t>(count); ++r) {
    Ref row = item_of(rows, static_cast<Py_ssize_t>(r));
    if (!is_row(row.get())) throw_error(row_type, {argument, r, width, type_name_of(row.get())});
    const Py_ssize_t size = size_of(row.get());
    if (size < 0) raise_fetched();
    if (static_cast<std::size_t>(size) != width) throw_error(row_length, {argument, r, width, size});
    for (std::size_t k = 0; k < width; ++k) item(item_of(row.get(), static_cast<Py_ssize_t>(k)).get(), r, k);
  }
  return static_cast<std::size_t>(count);
}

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
