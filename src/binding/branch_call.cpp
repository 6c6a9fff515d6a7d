#include "binding/branch_call.hpp"

#include <cstring>
#include <string_view>
#include <utility>

#include "binding/arguments.hpp"
#include "binding/batch_arguments.hpp"
#include "binding/failure_reporting.hpp"
#include "binding/group_arguments.hpp"
#include "binding/numpy.hpp"
#include "binding/objects.hpp"
#include "binding/unlocked.hpp"
#include "engine/branches.hpp"
#include "engine/call_results.hpp"
#include "engine/species_tree.hpp"

namespace norvane::py {

namespace {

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
    if (!is_str(item.get()))
      throw_error(ErrorCode::species_name_type, {static_cast<std::size_t>(k), type_name_of(item.get())});
    out.push_back(utf8_of(take_or_raise(PyUnicode_AsUTF8String(item.get())).get()));
  }
  return out;
}

// Per taxon, the name of its species leaf under `groups`: its group's name,
// or none for a taxon of no group.
Vec<String> leaf_names_of_groups(const TreeSet& state, PyObject* ids_by_name, PyObject* groups) {
  const GroupArguments read = convert_groups(groups, ids_by_name, state.collection.taxon_set);
  Vec<String> names;
  for (Py_ssize_t g = 0; g < PyList_Size(read.names.get()); ++g)
    names.push_back(
        utf8_of(take_or_raise(PyUnicode_AsUTF8String(PyList_GetItem(read.names.get(), g))).get()));
  return species_names_of_groups(read.groups, names, state.collection.taxon_set.len());
}

// The first cells of `values` that `shape` holds, as a new array.
template <class T>
Ref array_of(const T* values, std::initializer_list<std::size_t> shape, const char* dtype) {
  Ref array = new_array(shape, dtype, true);
  std::size_t cells = 1;
  for (std::size_t extent : shape) cells *= extent;
  if (cells != 0) std::memcpy(array_data(array.get()), values, cells * sizeof(T));
  return array;
}

template <class T>
Ref array_of(const Vec<T>& values, std::initializer_list<std::size_t> shape, const char* dtype) {
  return array_of(values.data(), shape, dtype);
}

// The tables of one call, in the one form its weights ask for: the sums of
// the trees' weights, or integer counts (quartets, score and total in 128
// bits). `targets` lays them out: each table at its place in `sums`, or in
// `counts` and `wide`.
struct BranchTables {
  BranchTables(std::size_t branches, bool weighted) : m(branches), fractions(branches * 3, 0.0) {
    if (weighted) {
      sums.assign(m * 8 + 2, 0.0);
    } else {
      counts.assign(m * 5, 0);
      wide.assign(m * 3 + 2, 0);
    }
  }

  BranchTargets targets() {
    BranchTargets out;
    if (!sums.empty()) {
      out.quartets = TallyTarget(sums.data());
      out.concordance = TallyTarget(sums.data() + 3 * m);
      out.decisive = TallyTarget(sums.data() + 7 * m);
      out.score = TallyTarget(sums.data() + 8 * m);
      out.total = TallyTarget(sums.data() + 8 * m + 1);
    } else {
      out.quartets = TallyTarget(wide.data());
      out.concordance = TallyTarget(counts.data());
      out.decisive = TallyTarget(counts.data() + 4 * m);
      out.score = TallyTarget(wide.data() + 3 * m);
      out.total = TallyTarget(wide.data() + 3 * m + 1);
    }
    out.quartet_fractions = fractions.data();
    return out;
  }

  std::size_t m;
  Vec<double> sums, fractions;
  Vec<std::uint64_t> counts;
  Vec<Wide> wide;
};

// norvane._branch_counts.BranchCounts, imported once and kept. The import
// would leave the submodule as an attribute of the package, whose namespace
// is fixed; the name is taken off again (the module stays in sys.modules).
PyObject* result_class() {
  static PyObject* cached = nullptr;
  if (cached != nullptr) return cached;
  Ref module = take_or_raise(PyImport_ImportModule("norvane._branch_counts"));
  Ref cls = take_or_raise(PyObject_GetAttrString(module.get(), "BranchCounts"));
  Ref package = take_or_raise(PyImport_ImportModule("norvane"));
  if (PyObject_HasAttrString(package.get(), "_branch_counts") == 1 &&
      PyObject_DelAttrString(package.get(), "_branch_counts") < 0)
    raise_fetched();
  cached = cls.release();
  return cached;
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

// The first `count` counts of `values` as uint64, or as float64 where one
// passes 2^64 - 1.
Ref wide_counts(const Wide* values, std::size_t count, std::initializer_list<std::size_t> shape) {
  const bool narrow = std::all_of(values, values + count, [](Wide v) { return (v >> 64) == 0; });
  if (narrow) {
    Vec<std::uint64_t> cells(values, values + count);
    return array_of(cells, shape, "uint64");
  }
  Vec<double> cells;
  for (std::size_t k = 0; k < count; ++k) cells.push_back(static_cast<double>(values[k]));
  return array_of(cells, shape, "float64");
}

void put(PyObject* dict, const char* key, Ref value) {
  if (PyDict_SetItemString(dict, key, value.get()) < 0) raise_fetched();
}

}  // namespace

namespace {

Ref names_tuple(const Vec<String>& names) {
  Ref out = Ref::steal(require_or_fail(PyTuple_New(static_cast<Py_ssize_t>(names.size()))));
  for (std::size_t k = 0; k < names.size(); ++k)
    PyTuple_SetItem(out.get(), static_cast<Py_ssize_t>(k), make_str(std::string_view(names[k])).release());
  return out;
}

}  // namespace

PyObject* read_species_tree_call(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry_guard<PyObject*>(nullptr, [&]() -> PyObject* {
    static const char* const keywords[] = {"species_tree", nullptr};
    MethodArguments given = parse_method_arguments(args, kwargs, "O:_read_species_tree", keywords);
    const Ref bytes = text_bytes(given[0], ErrorCode::species_tree_type);
    const std::string_view text = bytes_view(bytes.get());
    WrittenTree tree = without_lock([&](Interrupt& interrupt) { return read_written_tree(text, interrupt); });
    const std::size_t nodes = tree.node_count();
    Ref out = Ref::steal(require_or_fail(PyDict_New()));
    put(out.get(), "leaves", names_tuple(tree.leaf_names));
    put(out.get(), "parents", array_of(tree.parents, {nodes}, "int32"));
    put(out.get(), "leaf", array_of(tree.leaves, {nodes}, "int32"));
    put(out.get(), "lengths", array_of(tree.lengths, {nodes}, "float64"));
    return out.release();
  });
}

PyObject* branch_counts_call(const TreeSet& state, PyObject* ids_by_name, const BranchArguments& given) {
  const bool by_groups = given.groups != nullptr && given.groups != Py_None;
  const bool by_names = given.names != nullptr && given.names != Py_None;
  if (by_groups && by_names) throw_error(ErrorCode::species_names_and_groups);
  if (by_names &&
      PyErr_WarnEx(PyExc_DeprecationWarning,
                   "branch_counts(names=...) is deprecated and will be removed in the next release; "
                   "give groups= as the other calls take it",
                   1) < 0)
    raise_fetched();
  const Ref species_bytes = text_bytes(given.species_tree, ErrorCode::species_tree_type);
  const std::string_view text = bytes_view(species_bytes.get());
  const Vec<String> taxon_leaves = by_groups ? leaf_names_of_groups(state, ids_by_name, given.groups)
                                             : leaf_names_of_taxa(state, given.names);
  TreeIds chosen = convert_trees(given.trees, given.weights, state.tree_count());
  const unsigned thread_count = convert_threads(given.threads);
  const bool with_quartets = given.quartets == nullptr || truth(given.quartets);
  const bool weighted = chosen.selection.weights != nullptr;
  SpeciesTree species;
  Vec<Branch> branches;
  Vec<std::int32_t> leaf_of_taxon;
  BranchTables tables = without_lock([&](Interrupt& interrupt) {
    species = read_species_tree(text, interrupt);
    branches = inner_branches(species);
    leaf_of_taxon = species_leaf_of_taxa(species, taxon_leaves);
    BranchTables found(branches.size(), weighted);
    count_branches(state, species, branches, leaf_of_taxon, chosen.selection, with_quartets, thread_count,
                   interrupt, found.targets());
    return found;
  });

  const std::size_t m = branches.size();
  Ref out = Ref::steal(require_or_fail(PyDict_New()));
  put(out.get(), "leaves", names_tuple(species.leaf_names));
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
  const BranchTargets found = tables.targets();
  if (weighted) {
    put(out.get(), "quartets", array_of(found.quartets.sums, {m, 3}, "float64"));
    put(out.get(), "concordance", array_of(found.concordance.sums, {m, 4}, "float64"));
    put(out.get(), "decisive", array_of(found.decisive.sums, {m}, "float64"));
    put(out.get(), "score", Ref::steal(require_or_fail(PyFloat_FromDouble(found.score.sums[0]))));
    put(out.get(), "total", Ref::steal(require_or_fail(PyFloat_FromDouble(found.total.sums[0]))));
  } else {
    put(out.get(), "quartets", wide_counts(found.quartets.wide, m * 3, {m, 3}));
    put(out.get(), "concordance", array_of(found.concordance.counts, {m, 4}, "uint64"));
    put(out.get(), "decisive", array_of(found.decisive.counts, {m}, "uint64"));
    put(out.get(), "score", wide_int(found.score.wide[0]));
    put(out.get(), "total", wide_int(found.total.wide[0]));
  }
  put(out.get(), "quartet_fractions", array_of(tables.fractions, {m, 3}, "float64"));
  return take_or_raise(PyObject_CallFunctionObjArgs(result_class(), out.get(), nullptr)).release();
}

}  // namespace norvane::py
