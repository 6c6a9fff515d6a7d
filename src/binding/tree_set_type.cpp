#include "binding/tree_set_type.hpp"

#include <algorithm>
#include <cmath>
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
    Ref bytes;
    if (has_flag(data, Py_TPFLAGS_UNICODE_SUBCLASS)) {
      bytes = take_or_raise(PyUnicode_AsUTF8String(data));  // a lone surrogate raises UnicodeEncodeError
    } else if (has_flag(data, Py_TPFLAGS_BYTES_SUBCLASS)) {
      bytes = Ref::borrow(data);
    } else {
      throw_error(ErrorCode::data_type, {type_name_of(data)});
    }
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
  if (has_flag(part, Py_TPFLAGS_UNICODE_SUBCLASS) || !PySequence_Check(part))
    throw_error(ErrorCode::read_part_type, {type_name_of(part)});
  if (PySequence_Size(part) != 2) {
    PyErr_Clear();
    throw_error(ErrorCode::read_part_value, {render_repr(part)});
  }
  long long numbers[2];
  for (Py_ssize_t k = 0; k < 2; ++k) {
    Ref item = take_or_raise(PySequence_GetItem(part, k));
    Ref number = Ref::steal(PyNumber_Index(item.get()));
    if (!number) {
      PyErr_Clear();
      throw_error(ErrorCode::read_part_type, {type_name_of(item.get())});
    }
    int overflow = 0;
    numbers[k] = PyLong_AsLongLongAndOverflow(number.get(), &overflow);
    if (overflow != 0) numbers[k] = -1;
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

bool convert_flag(PyObject* flag) {
  if (flag == nullptr) return false;
  const int truth = PyObject_IsTrue(flag);
  if (truth < 0) raise_fetched();
  return truth != 0;
}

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
  const bool normalize = convert_flag(given[5]);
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
  if (weighted) {
    // Finite weights can still add up past the largest float64.
    const auto* sums = static_cast<const double*>(cells);
    for (std::size_t k = 0; k < call.rows.count * kind.shape_count; ++k)
      if (!std::isfinite(sums[k]))
        throw_error(ErrorCode::weights_overflow, {k / kind.shape_count, k % kind.shape_count});
  }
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

PyObject* tree_set_tally_quintets_per_tree(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry_guard<PyObject*>(nullptr, [&] {
    return per_tree_method(self, args, kwargs, kQuintets, "O|$OOO:tally_quintets_per_tree");
  });
}

PyObject* tree_set_tally_quartets_per_tree(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry_guard<PyObject*>(nullptr, [&] {
    return per_tree_method(self, args, kwargs, kQuartets, "O|$OOO:tally_quartets_per_tree");
  });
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

PyObject* tree_set_tally_quintets(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry_guard<PyObject*>(
      nullptr, [&] { return tally_method(self, args, kwargs, kQuintets, "O|$OOOOO:tally_quintets"); });
}

PyObject* tree_set_tally_quartets(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry_guard<PyObject*>(
      nullptr, [&] { return tally_method(self, args, kwargs, kQuartets, "O|$OOOOO:tally_quartets"); });
}

PyObject* tree_set_quintet_shapes(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry_guard<PyObject*>(
      nullptr, [&] { return shapes_method(self, args, kwargs, kQuintets, "O|$O:quintet_shapes"); });
}

PyObject* tree_set_quartet_shapes(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry_guard<PyObject*>(
      nullptr, [&] { return shapes_method(self, args, kwargs, kQuartets, "O|$O:quartet_shapes"); });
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
  if (has_flag(taxa, Py_TPFLAGS_UNICODE_SUBCLASS) || !PySequence_Check(taxa))
    throw_error(ErrorCode::batch_taxa_type, {type_name_of(taxa)});
  TaxonCatalog catalog;
  catalog.ids_by_name = Ref::steal(require_or_fail(PyDict_New()));
  const Py_ssize_t count = PySequence_Size(taxa);
  if (count < 0) raise_fetched();
  for (Py_ssize_t i = 0; i < count; ++i) {
    Ref name = take_or_raise(PySequence_GetItem(taxa, i));
    if (!has_flag(name.get(), Py_TPFLAGS_UNICODE_SUBCLASS))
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
  Ref number = Ref::steal(PyNumber_Index(count));
  if (!number) PyErr_Clear();
  const Py_ssize_t value = number ? PyLong_AsSsize_t(number.get()) : -1;
  if (value < 0) {
    PyErr_Clear();
    throw_error(ErrorCode::batch_tree_count, {render_repr(count)});
  }
  return static_cast<std::size_t>(value);
}

// TreeSet.check_batch_arguments(kind, rows, *, taxa, tree_count, trees=None,
// weights=None, threads=None): the batch calls' arguments, checked and
// converted as they are, without the work, for callers that route the work
// elsewhere (norvane.dask). Returns (rows as int64 TaxonIds, trees as int64
// or None, weights as float64 or None, threads as int).
PyObject* tree_set_check_batch_arguments(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry_guard<PyObject*>(nullptr, [&]() -> PyObject* {
    static const char* const keywords[] = {"kind",  "rows",    "taxa",    "tree_count",
                                           "trees", "weights", "threads", nullptr};
    MethodArguments given = parse_method_arguments(args, kwargs, "OO|$OOOOO:check_batch_arguments", keywords);
    const RowKind& kind = row_kind(given[0]);
    if (given[2] == nullptr) throw_error(ErrorCode::batch_keyword, {"taxa"});
    if (given[3] == nullptr) throw_error(ErrorCode::batch_keyword, {"tree_count"});
    TaxonCatalog catalog = catalog_of(given[2]);
    const std::size_t tree_count = convert_tree_count(given[3]);
    TaxonRows taxa =
        convert_taxon_rows(given[1], kind.argument, kind.width, catalog.ids_by_name.get(), catalog.taxon_set);
    PyObject* trees = given[4] == nullptr ? Py_None : given[4];
    TreeIds chosen = convert_trees(trees, given[5], tree_count);
    const unsigned threads = convert_threads(given[6]);
    Ref ids = new_array({taxa.count, kind.width}, "int64", false);
    auto* out = static_cast<std::int64_t*>(array_data(ids.get()));
    for (std::size_t i = 0; i < taxa.count * kind.width; ++i)
      out[i] = static_cast<std::int64_t>(taxa.taxa[i]);
    // An empty `trees` leaves no copy: it selects no tree, unlike None.
    Ref selection = Ref::borrow(Py_None);
    if (trees != Py_None) {
      selection = new_array({chosen.selection.count}, "int64", false);
      auto* picked = static_cast<std::int64_t*>(array_data(selection.get()));
      for (std::size_t i = 0; i < chosen.selection.count; ++i)
        picked[i] = static_cast<std::int64_t>(chosen.selection.ids[i]);
    }
    Ref weighting = chosen.weights ? std::move(chosen.weights) : Ref::borrow(Py_None);
    // None stays None: the caller picks its own default.
    Ref thread_count = given[6] == nullptr || given[6] == Py_None
                           ? Ref::borrow(Py_None)
                           : Ref::steal(require_or_fail(PyLong_FromUnsignedLong(threads)));
    return require_or_fail(PyTuple_Pack(4, ids.get(), selection.get(), weighting.get(), thread_count.get()));
  });
}

// nbytes: what the trees, their indexes and the taxon names hold.
PyObject* tree_set_nbytes(PyObject* self, void*) {
  return entry_guard<PyObject*>(nullptr, [&]() -> PyObject* {
    return require_or_fail(PyLong_FromUnsignedLongLong(state_of(self).nbytes()));
  });
}

PyObject* tree_set_branch_counts(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry_guard<PyObject*>(nullptr, [&]() -> PyObject* {
    static const char* const keywords[] = {"species_tree", "names",    "trees", "weights",
                                           "threads",      "quartets", nullptr};
    MethodArguments given = parse_method_arguments(args, kwargs, "O|$OOOOO:branch_counts", keywords);
    return branch_counts_call(state_of(self), given[0], given[1], given[2], given[3], given[4], given[5]);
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

PyMethodDef kMethods[] = {
    {"tally_single_quintet", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tree_set_tally)),
     METH_VARARGS | METH_KEYWORDS, ""},
    {"tally_quintets", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tree_set_tally_quintets)),
     METH_VARARGS | METH_KEYWORDS, kTallyQuintetsDoc},
    {"quintet_shapes", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tree_set_quintet_shapes)),
     METH_VARARGS | METH_KEYWORDS, kQuintetShapesDoc},
    {"tally_quartets", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tree_set_tally_quartets)),
     METH_VARARGS | METH_KEYWORDS, kTallyQuartetsDoc},
    {"quartet_shapes", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tree_set_quartet_shapes)),
     METH_VARARGS | METH_KEYWORDS, kQuartetShapesDoc},
    {"taxon_presence", tree_set_taxon_presence, METH_NOARGS, kTaxonPresenceDoc},
    {"tally_quintets_per_tree",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tree_set_tally_quintets_per_tree)),
     METH_VARARGS | METH_KEYWORDS, kTallyQuintetsPerTreeDoc},
    {"tally_quartets_per_tree",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tree_set_tally_quartets_per_tree)),
     METH_VARARGS | METH_KEYWORDS, kTallyQuartetsPerTreeDoc},
    {"from_text", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tree_set_from_text)),
     METH_VARARGS | METH_KEYWORDS | METH_CLASS, kFromTextDoc},
    {"branch_counts", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tree_set_branch_counts)),
     METH_VARARGS | METH_KEYWORDS, kBranchCountsDoc},
    {"check_batch_arguments",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tree_set_check_batch_arguments)),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC, kCheckBatchArgumentsDoc},
    {"_count_tree_sequence",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(count_tree_sequence_call)),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC, ""},
    {"_group_topologies_per_tree",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tree_set_group_topologies)),
     METH_VARARGS | METH_KEYWORDS, ""},
    {"read", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tree_set_read)),
     METH_VARARGS | METH_KEYWORDS | METH_CLASS, kReadDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kAttributes[] = {
    {"taxa", tree_set_taxa, nullptr, kTaxaDoc, nullptr},
    {"sources", tree_set_sources, nullptr, kSourcesDoc, nullptr},
    {"nbytes", tree_set_nbytes, nullptr, kNbytesDoc, nullptr},
    {"support_evidence", tree_set_support_evidence, nullptr, kSupportEvidenceDoc, nullptr},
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

// The shape tables as tuples of str, each label numbering the inputs by
// their place from 0: "((0,1),2,(3,4))" and "01|23".
Ref quintet_shape_labels() {
  Ref labels = Ref::steal(require_or_fail(PyTuple_New(static_cast<Py_ssize_t>(kTopologyCount))));
  for (std::size_t k = 0; k < kTopologyCount; ++k) {
    const QuintetShape shape = quintet_shape(k);
    const char text[] = {'(',
                         '(',
                         static_cast<char>('0' + shape.cherry_a[0]),
                         ',',
                         static_cast<char>('0' + shape.cherry_a[1]),
                         ')',
                         ',',
                         static_cast<char>('0' + shape.middle),
                         ',',
                         '(',
                         static_cast<char>('0' + shape.cherry_b[0]),
                         ',',
                         static_cast<char>('0' + shape.cherry_b[1]),
                         ')',
                         ')'};
    PyTuple_SetItem(labels.get(), static_cast<Py_ssize_t>(k),
                    make_str(std::string_view(text, sizeof text)).release());
  }
  return labels;
}

Ref quartet_shape_labels() {
  Ref labels = Ref::steal(require_or_fail(PyTuple_New(static_cast<Py_ssize_t>(kQuartetShapeCount))));
  for (std::size_t k = 0; k < kQuartetShapeCount; ++k) {
    const auto& inputs = kQuartetShapes[k];
    const char text[] = {static_cast<char>('0' + inputs[0]), static_cast<char>('0' + inputs[1]), '|',
                         static_cast<char>('0' + inputs[2]), static_cast<char>('0' + inputs[3])};
    PyTuple_SetItem(labels.get(), static_cast<Py_ssize_t>(k),
                    make_str(std::string_view(text, sizeof text)).release());
  }
  return labels;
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
    if (!cls || PyObject_SetAttrString(cls.get(), "QUINTET_SHAPES", quintet_shape_labels().get()) < 0 ||
        PyObject_SetAttrString(cls.get(), "QUARTET_SHAPES", quartet_shape_labels().get()) < 0 ||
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
