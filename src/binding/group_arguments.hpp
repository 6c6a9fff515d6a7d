// The arguments of the group calls: groups= as a mapping of group names to
// taxa or of taxa to group names, and rows that name groups. Every check
// happens here, before any work, and reports the first bad value.
#pragma once

#include <cstddef>
#include <cstdint>

#include "binding/python.hpp"
#include "engine/group_counts.hpp"
#include "support/alloc.hpp"
#include "treelib/taxon_set.hpp"

namespace norvane::py {

struct GroupArguments {
  TaxonGroups groups;
  Ref names;     // list of the group names (str), in group order
  Ref index_of;  // dict from group name to its number
};

// `groups`: a mapping from group name (str) to an iterable of taxa (names
// looked up in `ids_by_name` or `taxon_set`, or indexes), or from taxon to
// group name, told apart by the values: all str (taxon to group) or none; a
// mapping of both is an error. Group order is the mapping's, by first
// appearance of each group. A taxon listed twice in one group counts once.
GroupArguments convert_groups(PyObject* groups, PyObject* ids_by_name, const TaxonSet& taxon_set);

// Rows of `width` distinct group numbers, row after row.
struct GroupRowsArgument {
  Vec<std::uint32_t> groups;
  std::size_t count = 0;

  GroupRows rows() const { return GroupRows{groups.data(), count}; }
};

// `rows` (the argument named `argument`): a sequence of rows of group names
// or numbers, or an integer array of shape (m, width).
GroupRowsArgument convert_group_rows(PyObject* rows, const char* argument, std::size_t width,
                                     const GroupArguments& groups);

}  // namespace norvane::py
