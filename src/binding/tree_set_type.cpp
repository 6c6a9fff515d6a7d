#include "binding/tree_set_type.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "binding/arguments.hpp"
#include "binding/batch_arguments.hpp"
#include "binding/branch_call.hpp"
#include "binding/docstrings.hpp"
#include "binding/failure_reporting.hpp"
#include "binding/group_arguments.hpp"
#include "binding/numpy.hpp"
#include "binding/read_arguments.hpp"
#include "binding/tree_sequence_call.hpp"
#include "binding/unlocked.hpp"
#include "engine/batch.hpp"
#include "engine/call_results.hpp"
#include "engine/group_counts.hpp"
#include "engine/tree_set.hpp"
#include "shapes/quartet.hpp"

namespace norvane::py {

namespace {

struct TreeSetObject {
  PyObject ob_base;
  // Set once `state` is constructed. tp_alloc zero-fills, so an instance made
  // without the constructor (object.__new__ once TreeSet.__new__ has been
  // replaced on the mutable class) reads false: the entry points refuse it and
  // deallocation leaves its state alone.
  bool built;
  TreeSet state;
  // Made on first need and kept: the taxon names as a tuple of str, and a
  // dict from each name to its TaxonId.
  PyObject* taxa;
  PyObject* ids_by_name;
  // The files as the caller gave them, one per file of state.origins (None
  // for from_text), and the sources tuple, made on first need.
  PyObject* files;
  PyObject* sources;
};

const CallSignature kConstructorSignature{"TreeSet", "__new__", {"path"}, 1};
const CallSignature kTallySignature{"TreeSet", "tally_single_quintet", {"names"}, 1};

TreeSetObject& object_of(PyObject* self) {
  PyObject* cls = tree_set_class();
  if (!PyType_IsSubtype(Py_TYPE(self), reinterpret_cast<PyTypeObject*>(cls)) ||
      !reinterpret_cast<TreeSetObject*>(self)->built)
    raise(PendingError::conversion(self, "TreeSet"));
  return *reinterpret_cast<TreeSetObject*>(self);
}

const TreeSet& state_of(PyObject* self) { return object_of(self).state; }

// A new instance of `cls` that owns `state`, read from `files`.
PyObject* instance_of(PyTypeObject* cls, TreeSet state, Ref files) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(cls, Py_tp_alloc));
  if (alloc == nullptr) alloc = PyType_GenericAlloc;
  PyObject* self = alloc(cls, 0);
  if (self == nullptr) raise_fetched();
  std::construct_at(&reinterpret_cast<TreeSetObject*>(self)->state, std::move(state));
  reinterpret_cast<TreeSetObject*>(self)->built = true;
  reinterpret_cast<TreeSetObject*>(self)->files = files.release();
  return self;
}

// A tuple of the one object `file`.
Ref one_file(PyObject* file) {
  Ref files = Ref::steal(require_or_fail(PyTuple_New(1)));
  PyTuple_SetItem(files.get(), 0, Ref::borrow(file).release());
  return files;
}

PyObject* tree_set_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  return entry_guard<PyObject*>(nullptr, [&]() -> PyObject* {
    AllocationFailures fixed(false);
    BoundArguments bound = bind_arguments(kConstructorSignature, args, kwargs);
    String path = convert_argument("path", [&] { return convert_path(bound[0]); });
    TreeSet state =
        without_lock([&](Interrupt& interrupt) { return TreeSet::new_(std::move(path), interrupt); });
    return instance_of(cls, std::move(state), one_file(bound[0]));
  });
}

PyObject* tree_set_from_text(PyObject* cls, PyObject* args, PyObject* kwargs) {
  return entry_guard<PyObject*>(nullptr, [&]() -> PyObject* {
    static const char* const keywords[] = {"", nullptr};
    PyObject* data = parse_method_arguments(args, kwargs, "O:from_text", keywords)[0];
    const Ref bytes = text_bytes(data, ErrorCode::data_type);
    std::string_view text = bytes_view(bytes.get());
    TreeSet state =
        without_lock([&](Interrupt& interrupt) { return TreeSet::from_text(text, interrupt).take(); });
    return instance_of(reinterpret_cast<PyTypeObject*>(cls), std::move(state), one_file(Py_None));
  });
}

// part= of TreeSet.read: None, or (index, count) with 0 <= index < count.
TreePart convert_part(PyObject* part) {
  constexpr long long kMaxParts = 1 << 20;
  if (part == nullptr || part == Py_None) return {};
  if (is_str(part) || !PySequence_Check(part)) throw_error(ErrorCode::read_part_type, {type_name_of(part)});
  if (PySequence_Size(part) != 2) {
    PyErr_Clear();
    throw_error(ErrorCode::read_part_value, {render_repr(part)});
  }
  long long numbers[2];
  for (Py_ssize_t k = 0; k < 2; ++k) {
    Ref item = take_or_raise(PySequence_GetItem(part, k));
    bool overflow = false;
    if (!index_value(item.get(), numbers[k], overflow))
      throw_error(ErrorCode::read_part_type, {type_name_of(item.get())});
    if (overflow) numbers[k] = -1;
  }
  if (numbers[0] < 0 || numbers[1] < 1 || numbers[0] >= numbers[1] || numbers[1] > kMaxParts)
    throw_error(ErrorCode::read_part_value, {render_repr(part)});
  return TreePart{static_cast<std::uint64_t>(numbers[0]), static_cast<std::uint64_t>(numbers[1])};
}

PyObject* tree_set_read(PyObject* cls, PyObject* args, PyObject* kwargs) {
  return entry_guard<PyObject*>(nullptr, [&]() -> PyObject* {
    static const char* const keywords[] = {"paths",         "min_support", "min_length", "support_index",
                                           "support_scale", "part",        nullptr};
    MethodArguments given = parse_method_arguments(args, kwargs, "O|$OOOOO:read", keywords);
    ReadFiles paths = convert_read_paths(given[0]);
    ReadOptions options = convert_read_options(given[1], given[2], given[3], given[4]);
    const TreePart part = convert_part(given[5]);
    TreeSet state = without_lock(
        [&](Interrupt& interrupt) { return TreeSet::read(paths.files, options, interrupt, part); });
    for (const String& file : state.support_evidence.unsupported_files) {
      const String message = error_message(ErrorCode::text_no_support, {file});
      if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) < 0) raise_fetched();
    }
    return instance_of(reinterpret_cast<PyTypeObject*>(cls), std::move(state), std::move(paths.given));
  });
}

// The taxon names as a tuple, and the dict from name to TaxonId, made once.
void ensure_taxa(TreeSetObject& object) {
  if (object.taxa != nullptr) return;
  const Vec<String>& names = object.state.collection.taxon_set.names_by_id;
  Ref taxa = Ref::steal(require_or_fail(PyTuple_New(static_cast<Py_ssize_t>(names.size()))));
  Ref ids = Ref::steal(require_or_fail(PyDict_New()));
  for (std::size_t id = 0; id < names.size(); ++id) {
    Ref name = make_str(std::string_view(names[id].data(), names[id].size()));
    Ref number = Ref::steal(require_or_fail(PyLong_FromSize_t(id)));
    if (PyDict_SetItem(ids.get(), name.get(), number.get()) < 0) raise_fetched();
    PyTuple_SetItem(taxa.get(), static_cast<Py_ssize_t>(id), name.release());
  }
  // Making the objects may have run Python code that filled the cache first.
  if (object.taxa != nullptr) return;
  object.taxa = taxa.release();
  object.ids_by_name = ids.release();
}

PyObject* tree_set_taxa(PyObject* self, void*) {
  return entry_guard<PyObject*>(nullptr, [&]() -> PyObject* {
    TreeSetObject& object = object_of(self);
    ensure_taxa(object);
    return Ref::borrow(object.taxa).release();
  });
}

// What tells the quintet calls from the quartet calls.
struct RowKind {
  const char* argument;  // the argument's name in messages
  std::size_t width;
  std::size_t shape_count;
  void (*tally)(const TreeSet&, TaxonTable, TreeSelection, unsigned, Interrupt&, TallyTarget);
  void (*shapes)(const TreeSet&, TaxonTable, unsigned, Interrupt&, std::int8_t*);
  void (*group_tally)(const TreeSet&, const TaxonGroups&, GroupRows, TreeSelection, unsigned, Interrupt&,
                      GroupTarget);
  void (*group_per_tree)(const TreeSet&, const TaxonGroups&, const std::uint32_t*, TreeSelection, unsigned,
                         Interrupt&, std::uint64_t*);
};
const RowKind kQuintets{"quintets",
                        5,
                        kTopologyCount,
                        tally_quintets,
                        quintet_shapes,
                        tally_group_quintets,
                        group_quintets_per_tree};
const RowKind kQuartets{"quartets",
                        4,
                        kQuartetShapeCount,
                        tally_quartets,
                        quartet_shapes,
                        tally_group_quartets,
                        group_quartets_per_tree};
// (file, number, name) per tree, made once.
PyObject* tree_set_sources(PyObject* self, void*) {
  return entry_guard<PyObject*>(nullptr, [&]() -> PyObject* {
    TreeSetObject& object = object_of(self);
    if (object.sources == nullptr) {
      const TreeSet& state = object.state;
      Ref sources = Ref::steal(require_or_fail(PyTuple_New(static_cast<Py_ssize_t>(state.tree_count()))));
      for (std::uint64_t tree = 0; tree < state.tree_count(); ++tree) {
        TreeOrigin origin = state.origins.of(tree);
        Ref number = Ref::steal(require_or_fail(PyLong_FromUnsignedLongLong(origin.number)));
        Ref name = origin.name ? make_str(*origin.name) : Ref::borrow(Py_None);
        PyObject* file = PyTuple_GetItem(object.files, static_cast<Py_ssize_t>(origin.file));
        PyTuple_SetItem(sources.get(), static_cast<Py_ssize_t>(tree),
                        require_or_fail(PyTuple_Pack(3, file, number.get(), name.get())));
      }
      // Making the objects may have run Python code that filled the cache first.
      if (object.sources == nullptr) object.sources = sources.release();
    }
    return Ref::borrow(object.sources).release();
  });
}

// One first label of a scale as (file, line, column, label), or None.
Ref support_vote(const SupportVote& vote) {
  if (!vote.seen) return Ref::borrow(Py_None);
  Ref file = make_str(std::string_view(vote.file.data(), vote.file.size()));
  Ref line = Ref::steal(require_or_fail(PyLong_FromUnsignedLongLong(vote.line)));
  Ref column = Ref::steal(require_or_fail(PyLong_FromUnsignedLongLong(vote.column)));
  Ref label = make_str(std::string_view(vote.label.data(), vote.label.size()));
  return Ref::steal(require_or_fail(PyTuple_Pack(4, file.get(), line.get(), column.get(), label.get())));
}

PyObject* tree_set_support_evidence(PyObject* self, void*) {
  return entry_guard<PyObject*>(nullptr, [&]() -> PyObject* {
    const TreeSet& state = state_of(self);
    if (!state.read_checked) return Ref::borrow(Py_None).release();
    Ref proportion = support_vote(state.support_evidence.proportion);
    Ref percentage = support_vote(state.support_evidence.percentage);
    return require_or_fail(PyTuple_Pack(2, proportion.get(), percentage.get()));
  });
}

// The arguments of a batch call, checked and converted before any work.
struct BatchCall {
  const TreeSet* state;
  TaxonRows rows;
  TreeIds trees;
  unsigned threads;

  TaxonTable table() const { return TaxonTable{rows.taxa, rows.count}; }
};

// `trees`, `weights` and `threads` may be null: every tree, no weights,
// every core.
BatchCall prepare_batch(PyObject* self, const RowKind& kind, PyObject* rows, PyObject* trees,
                        PyObject* weights, PyObject* threads) {
  TreeSetObject& object = object_of(self);
  ensure_taxa(object);
  const TreeSet& state = object.state;
  TaxonRows taxa =
      convert_taxon_rows(rows, kind.argument, kind.width, object.ids_by_name, state.collection.taxon_set);
  TreeIds chosen = convert_trees(trees, weights, state.tree_count());
  return BatchCall{&state, std::move(taxa), std::move(chosen), convert_threads(threads)};
}

bool is_given(PyObject* argument) { return argument != nullptr && argument != Py_None; }

// The groups of a group call, read against the set's taxa.
GroupArguments groups_of(PyObject* self, PyObject* groups) {
  TreeSetObject& object = object_of(self);
  ensure_taxa(object);
  return convert_groups(groups, object.ids_by_name, object.state.collection.taxon_set);
}

// A list of the one row `row`, for the readers of rows.
Ref one_row(PyObject* row) {
  Ref rows = Ref::steal(require_or_fail(PyList_New(1)));
  PyList_SetItem(rows.get(), 0, Ref::borrow(row).release());
  return rows;
}

// The tally calls with groups=: rows of groups; counts as uint64 or, with
// weights or normalize, sums as float64.
PyObject* group_tally(PyObject* self, const RowKind& kind, PyObject* rows, PyObject* groups, PyObject* trees,
                      PyObject* weights, PyObject* threads, bool normalize) {
  const GroupArguments parsed = groups_of(self, groups);
  const GroupRowsArgument chosen_rows = convert_group_rows(rows, kind.argument, kind.width, parsed);
  const TreeSet& state = state_of(self);
  const TreeIds chosen = convert_trees(trees, weights, state.tree_count());
  const unsigned thread_count = convert_threads(threads);
  const bool floating = normalize || chosen.selection.weights != nullptr;
  Ref out = new_array({chosen_rows.count, kind.shape_count}, floating ? "float64" : "uint64", true);
  GroupTarget target;
  target.normalize = normalize;
  if (floating) {
    target.sums = static_cast<double*>(array_data(out.get()));
  } else {
    target.counts = static_cast<std::uint64_t*>(array_data(out.get()));
  }
  without_lock([&](Interrupt& interrupt) {
    kind.group_tally(state, parsed.groups, chosen_rows.rows(), chosen.selection, thread_count, interrupt,
                     target);
  });
  return out.release();
}

// tally_quintets and tally_quartets: (rows, *, groups=None, trees=None,
// weights=None, threads=None, normalize=False), counts as uint64 or, with
// weights or normalize, sums as float64.
PyObject* tally_method(PyObject* self, PyObject* args, PyObject* kwargs, const RowKind& kind,
                       const char* format) {
  const char* const keywords[] = {kind.argument, "groups",    "trees", "weights",
                                  "threads",     "normalize", nullptr};
  MethodArguments given = parse_method_arguments(args, kwargs, format, keywords);
  const bool normalize = truth(given[5]);
  if (is_given(given[1]))
    return group_tally(self, kind, given[0], given[1], given[2], given[3], given[4], normalize);
  if (normalize) throw_error(ErrorCode::normalize_without_groups);
  BatchCall call = prepare_batch(self, kind, given[0], given[2], given[3], given[4]);
  const bool weighted = call.trees.selection.weights != nullptr;
  Ref out = new_array({call.rows.count, kind.shape_count}, weighted ? "float64" : "uint64", true);
  void* cells = array_data(out.get());
  const TallyTarget target =
      weighted ? TallyTarget(static_cast<double*>(cells)) : TallyTarget(static_cast<std::uint64_t*>(cells));
  without_lock([&](Interrupt& interrupt) {
    kind.tally(*call.state, call.table(), call.trees.selection, call.threads, interrupt, target);
  });
  const std::size_t cell_count = call.rows.count * kind.shape_count;
  const std::size_t k =
      weighted ? first_non_finite(static_cast<const double*>(cells), cell_count) : cell_count;
  if (k < cell_count) throw_error(ErrorCode::weights_overflow, {k / kind.shape_count, k % kind.shape_count});
  return out.release();
}

// tally_quintets_per_tree and tally_quartets_per_tree: (row, *, groups=None,
// trees=None, threads=None), uint64 (selected trees, shapes). Without groups
// the row names taxa, each a group of its own.
PyObject* per_tree_method(PyObject* self, PyObject* args, PyObject* kwargs, const RowKind& kind,
                          const char* format) {
  const char* const keywords[] = {"row", "groups", "trees", "threads", nullptr};
  MethodArguments given = parse_method_arguments(args, kwargs, format, keywords);
  TreeSetObject& object = object_of(self);
  ensure_taxa(object);
  const TreeSet& state = object.state;
  Ref rows = one_row(given[0]);
  TaxonGroups groups;
  Vec<std::uint32_t> row;
  if (is_given(given[1])) {
    GroupArguments parsed = convert_groups(given[1], object.ids_by_name, state.collection.taxon_set);
    GroupRowsArgument read = convert_group_rows(rows.get(), "row", kind.width, parsed);
    groups = std::move(parsed.groups);
    row = std::move(read.groups);
  } else {
    const TaxonRows taxa =
        convert_taxon_rows(rows.get(), "row", kind.width, object.ids_by_name, state.collection.taxon_set);
    groups = singleton_groups(taxa.taxa, kind.width);
    for (std::uint32_t k = 0; k < kind.width; ++k) row.push_back(k);
  }
  const TreeIds chosen = convert_trees(given[2], nullptr, state.tree_count());
  const unsigned threads = convert_threads(given[3]);
  Ref out = new_array({chosen.selection.count, kind.shape_count}, "uint64", true);
  auto* cells = static_cast<std::uint64_t*>(array_data(out.get()));
  without_lock([&](Interrupt& interrupt) {
    kind.group_per_tree(state, groups, row.data(), chosen.selection, threads, interrupt, cells);
  });
  return out.release();
}

// quintet_shapes and quartet_shapes: (rows, *, threads=None), int8 (m, len).
PyObject* shapes_method(PyObject* self, PyObject* args, PyObject* kwargs, const RowKind& kind,
                        const char* format) {
  const char* const keywords[] = {kind.argument, "threads", nullptr};
  MethodArguments given = parse_method_arguments(args, kwargs, format, keywords);
  BatchCall call = prepare_batch(self, kind, given[0], nullptr, nullptr, given[1]);
  Ref shapes = new_array({call.rows.count, call.state->tree_count()}, "int8", false);
  auto* out = static_cast<std::int8_t*>(array_data(shapes.get()));
  without_lock(
      [&](Interrupt& interrupt) { kind.shapes(*call.state, call.table(), call.threads, interrupt, out); });
  return shapes.release();
}

// taxon_presence(): bool (len, taxa), whether each tree has a leaf of each taxon.
PyObject* tree_set_taxon_presence(PyObject* self, PyObject*) {
  return entry_guard<PyObject*>(nullptr, [&]() -> PyObject* {
    const TreeSet& state = state_of(self);
    Ref held = new_array({state.tree_count(), state.collection.taxon_set.len()}, "bool", false);
    auto* out = static_cast<std::uint8_t*>(array_data(held.get()));
    without_lock([&](Interrupt& interrupt) { taxon_presence(state, interrupt, out); });
    return held.release();
  });
}

// The row kinds by the name a caller gives.
const RowKind& row_kind(PyObject* name) {
  for (const RowKind* kind : {&kQuintets, &kQuartets})
    if (PyUnicode_CheckExact(name) && PyUnicode_CompareWithASCIIString(name, kind->argument) == 0)
      return *kind;
  throw_error(ErrorCode::batch_kind, {render_repr(name)});
}

// `taxa` numbered as a TreeSet numbers its own: a dict from name to TaxonId
// and the TaxonSet behind it (for str subclasses), each name once.
struct TaxonCatalog {
  Ref ids_by_name;
  TaxonSet taxon_set = TaxonSet::new_();
};

TaxonCatalog catalog_of(PyObject* taxa) {
  if (is_str(taxa) || !PySequence_Check(taxa)) throw_error(ErrorCode::batch_taxa_type, {type_name_of(taxa)});
  TaxonCatalog catalog;
  catalog.ids_by_name = Ref::steal(require_or_fail(PyDict_New()));
  const Py_ssize_t count = PySequence_Size(taxa);
  if (count < 0) raise_fetched();
  for (Py_ssize_t i = 0; i < count; ++i) {
    Ref name = take_or_raise(PySequence_GetItem(taxa, i));
    if (!is_str(name.get()))
      throw_error(ErrorCode::batch_taxon_type, {static_cast<std::uint64_t>(i), type_name_of(name.get())});
    Ref encoded = take_or_raise(PyUnicode_AsUTF8String(name.get()));
    const std::uint64_t id = catalog.taxon_set.get_or_insert(bytes_view(encoded.get()));
    if (id != static_cast<std::uint64_t>(i))
      throw_error(ErrorCode::batch_taxon_twice, {static_cast<std::uint64_t>(i), render_repr(name.get())});
    Ref exact = take_or_raise(PyUnicode_FromObject(name.get()));
    Ref number = Ref::steal(require_or_fail(PyLong_FromUnsignedLongLong(id)));
    if (PyDict_SetItem(catalog.ids_by_name.get(), exact.get(), number.get()) < 0) raise_fetched();
  }
  return catalog;
}

std::size_t convert_tree_count(PyObject* count) {
  long long value = 0;
  bool overflow = false;
  if (!index_value(count, value, overflow) || overflow || value < 0)
    throw_error(ErrorCode::batch_tree_count, {render_repr(count)});
  return static_cast<std::size_t>(value);
}

// The `count` values of `values` as an int64 array: 1-D, or of shape
// (count / width, width) when `width` is given.
template <class T>
Ref int64_array(const T* values, std::size_t count, std::size_t width = 0) {
  Ref array =
      width == 0 ? new_array({count}, "int64", false) : new_array({count / width, width}, "int64", false);
  auto* out = static_cast<std::int64_t*>(array_data(array.get()));
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::int64_t>(values[i]);
  return array;
}

// What the check functions share: the kind, the taxa and tree count a call
// is checked against, and the rows as given (one row for a per-tree call,
// whose messages name it `row`).
struct CheckedCall {
  const RowKind& kind;
  TaxonCatalog catalog;
  std::size_t tree_count;
  Ref rows;
  const char* argument;
};

CheckedCall checked_call(const char* function, PyObject* kind, PyObject* rows, PyObject* taxa,
                         PyObject* count, PyObject* per_tree) {
  const RowKind& row_kind_given = row_kind(kind);
  if (taxa == nullptr) throw_error(ErrorCode::batch_keyword, {function, "taxa"});
  if (count == nullptr) throw_error(ErrorCode::batch_keyword, {function, "tree_count"});
  TaxonCatalog catalog = catalog_of(taxa);
  const std::size_t tree_count = convert_tree_count(count);
  const bool one = truth(per_tree);
  return CheckedCall{row_kind_given, std::move(catalog), tree_count, one ? one_row(rows) : Ref::borrow(rows),
                     one ? "row" : row_kind_given.argument};
}

// (trees as int64 or None, weights as float64 or None, threads as int or
// None), checked against `tree_count`, for the end of a check's tuple.
struct CheckedOptions {
  Ref trees, weights, threads;
};

CheckedOptions checked_options(PyObject* trees, PyObject* weights, PyObject* threads,
                               std::size_t tree_count) {
  if (trees == nullptr) trees = Py_None;
  TreeIds chosen = convert_trees(trees, weights, tree_count);
  const unsigned thread_count = convert_threads(threads);
  CheckedOptions out;
  // An empty `trees` leaves no copy: it selects no tree, unlike None.
  out.trees =
      trees == Py_None ? Ref::borrow(Py_None) : int64_array(chosen.selection.ids, chosen.selection.count);
  out.weights = chosen.weights ? std::move(chosen.weights) : Ref::borrow(Py_None);
  // None stays None: the caller picks its own default.
  out.threads = is_given(threads) ? Ref::steal(require_or_fail(PyLong_FromUnsignedLong(thread_count)))
                                  : Ref::borrow(Py_None);
  return out;
}

// TreeSet._check_batch_arguments(kind, rows, *, taxa, tree_count, trees=None,
// weights=None, threads=None, per_tree=False, normalize=False): a batch
// call's arguments, checked and converted as the call itself does, without
// the work, for callers that route the work elsewhere (norvane.dask,
// norvane.stats). Returns (rows as int64 TaxonIds, trees, weights, threads).
PyObject* check_batch_arguments(const char* function, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"kind",    "rows",    "taxa",     "tree_count", "trees",
                                         "weights", "threads", "per_tree", "normalize",  nullptr};
  MethodArguments given = parse_method_arguments(args, kwargs, "OO|$OOOOOOO", keywords);
  if (truth(given[8])) throw_error(ErrorCode::normalize_without_groups);
  CheckedCall call = checked_call(function, given[0], given[1], given[2], given[3], given[7]);
  TaxonRows taxa = convert_taxon_rows(call.rows.get(), call.argument, call.kind.width,
                                      call.catalog.ids_by_name.get(), call.catalog.taxon_set);
  CheckedOptions options = checked_options(given[4], given[5], given[6], call.tree_count);
  Ref ids = int64_array(taxa.taxa, taxa.count * call.kind.width, call.kind.width);
  return require_or_fail(
      PyTuple_Pack(4, ids.get(), options.trees.get(), options.weights.get(), options.threads.get()));
}

PyObject* tree_set_check_batch_arguments(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry_guard<PyObject*>(
      nullptr, [&] { return check_batch_arguments("_check_batch_arguments", args, kwargs); });
}

// The deprecated public name of _check_batch_arguments.
PyObject* tree_set_check_batch_arguments_deprecated(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry_guard<PyObject*>(nullptr, [&]() -> PyObject* {
    if (PyErr_WarnEx(PyExc_DeprecationWarning,
                     "TreeSet.check_batch_arguments is deprecated and will be removed in the next release",
                     1) < 0)
      raise_fetched();
    return check_batch_arguments("check_batch_arguments", args, kwargs);
  });
}

// TreeSet._check_group_arguments(kind, rows, *, groups, taxa, tree_count,
// trees=None, weights=None, threads=None, per_tree=False): a group call's
// arguments, checked as the call itself does, without the work. Returns
// (rows as int64 group numbers, the group names as a tuple of str in group
// order, each group's members as an int64 array of TaxonIds, trees,
// weights, threads): the one reading of groups= for every caller.
PyObject* tree_set_check_group_arguments(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry_guard<PyObject*>(nullptr, [&]() -> PyObject* {
    static const char* const keywords[] = {"kind",  "rows",    "groups",  "taxa",     "tree_count",
                                           "trees", "weights", "threads", "per_tree", nullptr};
    MethodArguments given = parse_method_arguments(args, kwargs, "OO|$OOOOOOO", keywords);
    const char* function = "_check_group_arguments";
    if (given[2] == nullptr) throw_error(ErrorCode::batch_keyword, {function, "groups"});
    CheckedCall call = checked_call(function, given[0], given[1], given[3], given[4], given[8]);
    const GroupArguments groups =
        convert_groups(given[2], call.catalog.ids_by_name.get(), call.catalog.taxon_set);
    const GroupRowsArgument rows =
        convert_group_rows(call.rows.get(), call.argument, call.kind.width, groups);
    CheckedOptions options = checked_options(given[5], given[6], given[7], call.tree_count);
    Ref ids = int64_array(rows.groups.data(), rows.groups.size(), call.kind.width);
    const std::size_t count = groups.groups.count();
    Ref members = Ref::steal(require_or_fail(PyTuple_New(static_cast<Py_ssize_t>(count))));
    for (std::size_t g = 0; g < count; ++g)
      PyTuple_SetItem(
          members.get(), static_cast<Py_ssize_t>(g),
          int64_array(groups.groups.members.data() + groups.groups.starts[g], groups.groups.size(g))
              .release());
    Ref names = take_or_raise(PyList_AsTuple(groups.names.get()));
    return require_or_fail(PyTuple_Pack(6, ids.get(), names.get(), members.get(), options.trees.get(),
                                        options.weights.get(), options.threads.get()));
  });
}

// nbytes: what the trees, their indexes and the taxon names hold.
PyObject* tree_set_nbytes(PyObject* self, void*) {
  return entry_guard<PyObject*>(nullptr, [&]() -> PyObject* {
    return require_or_fail(PyLong_FromUnsignedLongLong(state_of(self).nbytes()));
  });
}

// _index_kind: which index the set holds, "tour" or "compact"; for tests.
PyObject* tree_set_index_kind(PyObject* self, void*) {
  return entry_guard<PyObject*>(nullptr, [&]() -> PyObject* {
    return make_str(state_of(self).index_kind == IndexKind::compact ? "compact" : "tour").release();
  });
}

PyObject* tree_set_branch_counts(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry_guard<PyObject*>(nullptr, [&]() -> PyObject* {
    static const char* const keywords[] = {"species_tree", "groups",   "trees", "weights",
                                           "threads",      "quartets", "names", nullptr};
    MethodArguments given = parse_method_arguments(args, kwargs, "O|$OOOOOO:branch_counts", keywords);
    TreeSetObject& object = object_of(self);
    ensure_taxa(object);
    return branch_counts_call(
        object.state, object.ids_by_name,
        BranchArguments{given[0], given[1], given[6], given[2], given[3], given[4], given[5]});
  });
}

PyObject* tree_set_group_topologies(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry_guard<PyObject*>(nullptr, [&] { return group_topologies_call(state_of(self), args, kwargs); });
}

PyObject* tree_set_tally(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry_guard<PyObject*>(nullptr, [&]() -> PyObject* {
    AllocationFailures fixed(false);
    const TreeSet& state = state_of(self);
    BoundArguments bound = bind_arguments(kTallySignature, args, kwargs);
    QuintetNames names = convert_argument("names", [&] { return convert_names(bound[0]); });
    QuintetCounts counts = state.tally_single_quintet(names);
    Ref list = Ref::steal(require_or_fail(PyList_New(static_cast<Py_ssize_t>(counts.size()))));
    for (std::size_t k = 0; k < counts.size(); ++k)
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(k),
                     require_or_fail(PyLong_FromUnsignedLongLong(counts[k])));
    return list.release();
  });
}

Py_ssize_t tree_set_length(PyObject* self) {
  return entry_guard<Py_ssize_t>(-1, [&] { return static_cast<Py_ssize_t>(state_of(self).tree_count()); });
}

void tree_set_dealloc(PyObject* self) {
  entry_guard_void([&] {
    PyTypeObject* cls = Py_TYPE(self);
    auto* object = reinterpret_cast<TreeSetObject*>(self);
    Py_DecRef(object->taxa);
    Py_DecRef(object->ids_by_name);
    Py_DecRef(object->files);
    Py_DecRef(object->sources);
    if (object->built) std::destroy_at(&object->state);
    auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(cls, Py_tp_free));
    free_slot(self);
    Py_DecRef(reinterpret_cast<PyObject*>(cls));
  });
}

// The methods of each row kind, one entry per method: its body, its kind and
// its arguments as parse_method_arguments reads them.
struct KindMethod {
  const char* name;
  PyObject* (*body)(PyObject*, PyObject*, PyObject*, const RowKind&, const char*);
  const RowKind& kind;
  const char* format;
  const char* doc;
};
const KindMethod kKindMethods[] = {
    {"tally_quintets", tally_method, kQuintets, "O|$OOOOO:tally_quintets", kTallyQuintetsDoc},
    {"quintet_shapes", shapes_method, kQuintets, "O|$O:quintet_shapes", kQuintetShapesDoc},
    {"tally_quartets", tally_method, kQuartets, "O|$OOOOO:tally_quartets", kTallyQuartetsDoc},
    {"quartet_shapes", shapes_method, kQuartets, "O|$O:quartet_shapes", kQuartetShapesDoc},
    {"tally_quintets_per_tree", per_tree_method, kQuintets, "O|$OOO:tally_quintets_per_tree",
     kTallyQuintetsPerTreeDoc},
    {"tally_quartets_per_tree", per_tree_method, kQuartets, "O|$OOO:tally_quartets_per_tree",
     kTallyQuartetsPerTreeDoc},
};

template <std::size_t I>
PyObject* kind_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  const KindMethod& method = kKindMethods[I];
  return entry_guard<PyObject*>(nullptr,
                                [&] { return method.body(self, args, kwargs, method.kind, method.format); });
}

// A method table's entry for a function of (self, args, kwargs).
PyMethodDef with_keywords(const char* name, PyObject* (*function)(PyObject*, PyObject*, PyObject*),
                          const char* doc, int flags = 0) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function)),
          METH_VARARGS | METH_KEYWORDS | flags, doc};
}

template <std::size_t I>
PyMethodDef kind_entry() {
  return with_keywords(kKindMethods[I].name, kind_method<I>, kKindMethods[I].doc);
}

PyMethodDef kMethods[] = {
    with_keywords("tally_single_quintet", tree_set_tally, ""),
    kind_entry<0>(),
    kind_entry<1>(),
    kind_entry<2>(),
    kind_entry<3>(),
    {"taxon_presence", tree_set_taxon_presence, METH_NOARGS, kTaxonPresenceDoc},
    kind_entry<4>(),
    kind_entry<5>(),
    with_keywords("from_text", tree_set_from_text, kFromTextDoc, METH_CLASS),
    with_keywords("branch_counts", tree_set_branch_counts, kBranchCountsDoc),
    with_keywords("_check_batch_arguments", tree_set_check_batch_arguments, kPrivateCheckBatchArgumentsDoc,
                  METH_STATIC),
    with_keywords("check_batch_arguments", tree_set_check_batch_arguments_deprecated, kCheckBatchArgumentsDoc,
                  METH_STATIC),
    with_keywords("_check_group_arguments", tree_set_check_group_arguments, kPrivateCheckGroupArgumentsDoc,
                  METH_STATIC),
    with_keywords("_count_tree_sequence", count_tree_sequence_call, "", METH_STATIC),
    with_keywords("_group_topologies_per_tree", tree_set_group_topologies, ""),
    with_keywords("read", tree_set_read, kReadDoc, METH_CLASS),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kAttributes[] = {
    {"taxa", tree_set_taxa, nullptr, kTaxaDoc, nullptr},
    {"sources", tree_set_sources, nullptr, kSourcesDoc, nullptr},
    {"nbytes", tree_set_nbytes, nullptr, kNbytesDoc, nullptr},
    {"support_evidence", tree_set_support_evidence, nullptr, kSupportEvidenceDoc, nullptr},
    {"_index_kind", tree_set_index_kind, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_dealloc, reinterpret_cast<void*>(tree_set_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kAttributes},
    {Py_tp_new, reinterpret_cast<void*>(tree_set_new)},
    {Py_mp_length, reinterpret_cast<void*>(tree_set_length)},
    {0, nullptr},
};

PyType_Spec kSpec{"builtins.TreeSet", static_cast<int>(sizeof(TreeSetObject)), 0, Py_TPFLAGS_DEFAULT, kSlots};

// Labels as a tuple of str.
Ref label_tuple(const Vec<String>& labels) {
  Ref tuple = Ref::steal(require_or_fail(PyTuple_New(static_cast<Py_ssize_t>(labels.size()))));
  for (std::size_t k = 0; k < labels.size(); ++k)
    PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(k), make_str(std::string_view(labels[k])).release());
  return tuple;
}

// Sets cls.name to the int `value`; false with an exception pending on failure.
bool set_int_attribute(PyObject* cls, const char* name, long value) {
  Ref number = Ref::steal(PyLong_FromLong(value));
  return number && PyObject_SetAttrString(cls, name, number.get()) == 0;
}

}  // namespace

PyObject* tree_set_class() {
  static PyObject* cached = nullptr;
  if (cached == nullptr) {
    Ref cls = Ref::steal(PyType_FromSpec(&kSpec));
    if (!cls ||
        PyObject_SetAttrString(cls.get(), "QUINTET_SHAPES", label_tuple(quintet_shape_labels()).get()) < 0 ||
        PyObject_SetAttrString(cls.get(), "QUARTET_SHAPES", label_tuple(quartet_shape_labels()).get()) < 0 ||
        !set_int_attribute(cls.get(), "SHAPE_MISSING", kShapeMissing) ||
        !set_int_attribute(cls.get(), "SHAPE_UNRESOLVED", kShapeUnresolved)) {
      PyErr_Print();
      fail(ErrorCode::class_init_failed);
    }
    cached = cls.release();
  }
  return cached;
}

}  // namespace norvane::py
