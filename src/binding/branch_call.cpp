#include "binding/branch_call.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "binding/batch_arguments.hpp"
#include "binding/failure_reporting.hpp"
#include "binding/numpy.hpp"
#include "binding/objects.hpp"
#include "binding/unlocked.hpp"
#include "engine/branches.hpp"
#include "engine/species_tree.hpp"

namespace norvane::py {

namespace {

// The species tree's text: a str (as UTF-8) or bytes.
String species_text(PyObject* species_tree) {
  if (has_flag(species_tree, Py_TPFLAGS_UNICODE_SUBCLASS)) {
    Ref bytes = take_or_raise(PyUnicode_AsUTF8String(species_tree));
    return String(bytes_view(bytes.get()));
  }
  if (has_flag(species_tree, Py_TPFLAGS_BYTES_SUBCLASS)) return String(bytes_view(species_tree));
  throw_error(ErrorCode::species_tree_type, {type_name_of(species_tree)});
}

// Per taxon, the name of its species leaf: its own name, or names[taxon]
// (None: no leaf).
Vec<String> leaf_names_of_taxa(const TreeSet& state, PyObject* names) {
  const Vec<String>& taxa = state.collection.taxon_set.names_by_id;
  Vec<String> out;
  if (names == nullptr || names == Py_None) {
    for (const String& name : taxa) out.push_back(name);
    return out;
  }
  Ref sequence = take_or_raise(PySequence_Fast(names, "names must be a sequence"));
  const Py_ssize_t length = PySequence_Size(sequence.get());
  if (length < 0) raise_fetched();
  if (static_cast<std::size_t>(length) != taxa.size())
    throw_error(ErrorCode::species_names_length, {static_cast<std::size_t>(length), taxa.size()});
  for (Py_ssize_t k = 0; k < length; ++k) {
    Ref item = take_or_raise(PySequence_GetItem(sequence.get(), k));
    if (item.get() == Py_None) {
      out.emplace_back();
      continue;
    }
    if (!has_flag(item.get(), Py_TPFLAGS_UNICODE_SUBCLASS))
      throw_error(ErrorCode::species_name_type, {static_cast<std::size_t>(k), type_name_of(item.get())});
    Ref bytes = take_or_raise(PyUnicode_AsUTF8String(item.get()));
    String name(bytes_view(bytes.get()));
    if (name.empty()) name.push_back('\0');  // matches no leaf: the reader refuses empty labels
    out.push_back(std::move(name));
  }
  return out;
}

// The species leaf of each taxon, -1 where none has its name.
Vec<std::int32_t> leaf_of_taxa(const SpeciesTree& species, const Vec<String>& names) {
  Vec<std::pair<std::string_view, std::int32_t>> sorted;
  for (std::size_t leaf = 0; leaf < species.leaf_names.size(); ++leaf)
    sorted.emplace_back(std::string_view(species.leaf_names[leaf]), static_cast<std::int32_t>(leaf));
  std::sort(sorted.begin(), sorted.end());
  Vec<std::int32_t> out;
  for (const String& name : names) {
    const std::string_view key(name);
    auto at =
        std::lower_bound(sorted.begin(), sorted.end(), std::pair<std::string_view, std::int32_t>(key, -1));
    out.push_back(at != sorted.end() && at->first == key && !name.empty() ? at->second : -1);
  }
  return out;
}

template <class T>
Ref array_of(const Vec<T>& values, std::initializer_list<std::size_t> shape, const char* dtype) {
  Ref array = new_array(shape, dtype, true);
  if (!values.empty()) std::memcpy(array_data(array.get()), values.data(), values.size() * sizeof(T));
  return array;
}

// A count of up to 128 bits as a Python int.
Ref wide_int(Wide value) {
  Ref high =
      Ref::steal(require_or_fail(PyLong_FromUnsignedLongLong(static_cast<std::uint64_t>(value >> 64))));
  Ref shift = Ref::steal(require_or_fail(PyLong_FromLong(64)));
  Ref low = Ref::steal(require_or_fail(PyLong_FromUnsignedLongLong(static_cast<std::uint64_t>(value))));
  Ref shifted = Ref::steal(require_or_fail(PyNumber_Lshift(high.get(), shift.get())));
  return Ref::steal(require_or_fail(PyNumber_Or(shifted.get(), low.get())));
}

// Counts as uint64, or as float64 where one passes 2^64 - 1.
Ref wide_counts(const Vec<Wide>& values, std::initializer_list<std::size_t> shape) {
  const bool narrow = std::all_of(values.begin(), values.end(), [](Wide v) { return (v >> 64) == 0; });
  if (narrow) {
    Vec<std::uint64_t> cells(values.begin(), values.end());
    return array_of(cells, shape, "uint64");
  }
  Vec<double> cells;
  for (Wide v : values) cells.push_back(static_cast<double>(v));
  return array_of(cells, shape, "float64");
}

void put(PyObject* dict, const char* key, Ref value) {
  if (PyDict_SetItemString(dict, key, value.get()) < 0) raise_fetched();
}

}  // namespace

PyObject* branch_counts_call(const TreeSet& state, PyObject* species_tree, PyObject* names, PyObject* trees,
                             PyObject* weights, PyObject* threads, PyObject* quartets) {
  const String text = species_text(species_tree);
  const Vec<String> taxon_leaves = leaf_names_of_taxa(state, names);
  TreeIds chosen = convert_trees(trees, weights, state.tree_count());
  const unsigned thread_count = convert_threads(threads);
  bool with_quartets = true;
  if (quartets != nullptr) {
    const int truth = PyObject_IsTrue(quartets);
    if (truth < 0) raise_fetched();
    with_quartets = truth != 0;
  }
  SpeciesTree species;
  Vec<Branch> branches;
  Vec<std::int32_t> leaf_of_taxon;
  BranchCounts counts = without_lock([&](Interrupt& interrupt) {
    species = read_species_tree(text, interrupt);
    branches = inner_branches(species);
    leaf_of_taxon = leaf_of_taxa(species, taxon_leaves);
    return count_branches(state, species, branches, leaf_of_taxon, chosen.selection, with_quartets,
                          thread_count, interrupt);
  });

  const bool weighted = chosen.selection.weights != nullptr;
  const std::size_t m = branches.size();
  const std::size_t leaves = species.leaf_names.size();
  Ref out = Ref::steal(require_or_fail(PyDict_New()));
  Ref leaf_names = Ref::steal(require_or_fail(PyTuple_New(static_cast<Py_ssize_t>(leaves))));
  for (std::size_t leaf = 0; leaf < leaves; ++leaf)
    PyTuple_SetItem(leaf_names.get(), static_cast<Py_ssize_t>(leaf),
                    make_str(std::string_view(species.leaf_names[leaf])).release());
  put(out.get(), "leaves", std::move(leaf_names));
  put(out.get(), "parents", array_of(species.parents, {species.node_count()}, "int32"));
  put(out.get(), "leaf", array_of(species.leaves, {species.node_count()}, "int32"));
  Vec<std::int32_t> nodes, lower, upper;
  for (const Branch& branch : branches) {
    nodes.push_back(branch.node);
    lower.push_back(branch.lower_clades);
    upper.push_back(branch.upper_clades);
  }
  put(out.get(), "branches", array_of(nodes, {m}, "int32"));
  put(out.get(), "lower_clades", array_of(lower, {m}, "int32"));
  put(out.get(), "upper_clades", array_of(upper, {m}, "int32"));
  put(out.get(), "subtree_ends", array_of(species.subtree_ends, {species.node_count()}, "int32"));
  put(out.get(), "leaf_of_taxon", array_of(leaf_of_taxon, {leaf_of_taxon.size()}, "int32"));
  if (weighted) {
    put(out.get(), "quartets", array_of(counts.quartet_sums, {m, 3}, "float64"));
    put(out.get(), "concordance", array_of(counts.concordance_sums, {m, 4}, "float64"));
    put(out.get(), "decisive", array_of(counts.decisive_sums, {m}, "float64"));
    put(out.get(), "score", Ref::steal(require_or_fail(PyFloat_FromDouble(counts.score_sum))));
    put(out.get(), "total", Ref::steal(require_or_fail(PyFloat_FromDouble(counts.total_sum))));
  } else {
    put(out.get(), "quartets", wide_counts(counts.quartets, {m, 3}));
    put(out.get(), "concordance", array_of(counts.concordance, {m, 4}, "uint64"));
    put(out.get(), "decisive", array_of(counts.decisive, {m}, "uint64"));
    put(out.get(), "score", wide_int(counts.score));
    put(out.get(), "total", wide_int(counts.total));
  }
  put(out.get(), "quartet_fractions", array_of(counts.quartet_fractions, {m, 3}, "float64"));
  return out.release();
}

}  // namespace norvane::py
