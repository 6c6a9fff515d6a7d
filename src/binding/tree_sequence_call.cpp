#include "binding/tree_sequence_call.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "binding/arguments.hpp"
#include "binding/batch_arguments.hpp"
#include "binding/failure_reporting.hpp"
#include "binding/interpreter_exit.hpp"
#include "binding/numpy.hpp"
#include "binding/objects.hpp"
#include "binding/unlocked.hpp"
#include "engine/many_groups.hpp"
#include "engine/tree_sequence.hpp"

namespace norvane::py {

namespace {

// A C-contiguous view of `object` as `dtype` ("int32", "float64"): the
// array itself when it is one already, else a copy kept in `keep`.
template <class T>
const T* column(PyObject* object, const char* dtype, const char* name, std::size_t expected, Ref& keep) {
  Ref convert = take_or_raise(PyObject_GetAttrString(numpy_module(), "ascontiguousarray"));
  Ref type = take_or_raise(PyUnicode_FromString(dtype));
  keep = take_or_raise(
      call_python([&] { return PyObject_CallFunctionObjArgs(convert.get(), object, type.get(), nullptr); }));
  const Shape shape = array_shape(keep.get());
  if (shape.ndim != 1 || shape.size != expected)
    throw_error(ErrorCode::sequence_column_length, {name, expected, shape.size});
  return expected == 0 ? nullptr : static_cast<const T*>(array_data(keep.get()));
}

std::size_t length_of(PyObject* object) {
  const Py_ssize_t length = call_python([&] { return PyObject_Length(object); });
  if (length < 0) raise_fetched();
  return static_cast<std::size_t>(length);
}

bool truth_of(PyObject* option) {
  if (option == nullptr) return false;
  const int truth = PyObject_IsTrue(option);
  if (truth < 0) raise_fetched();
  return truth != 0;
}

void put(PyObject* dict, const char* key, Ref value) {
  if (PyDict_SetItemString(dict, key, value.get()) < 0) raise_fetched();
}

}  // namespace

namespace {

PyObject* count_tree_sequence(PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"", "", "", "recount", "subsets", "threads", nullptr};
  MethodArguments given = parse_method_arguments(args, kwargs, "OOO|$OOO:_count_tree_sequence", keywords);
  if (!PyTuple_Check(given[0]) || PyTuple_Size(given[0]) != 6)
    throw_error(ErrorCode::sequence_edges_type, {type_name_of(given[0])});
  std::array<PyObject*, 6> edge_items{};
  for (std::size_t k = 0; k < edge_items.size(); ++k)
    edge_items[k] = PyTuple_GetItem(given[0], static_cast<Py_ssize_t>(k));
  const std::size_t edge_count = length_of(edge_items[0]);
  std::array<Ref, 7> keep;
  EdgeColumns edges{};
  edges.count = edge_count;
  edges.left = column<double>(edge_items[0], "float64", "left", edge_count, keep[0]);
  edges.right = column<double>(edge_items[1], "float64", "right", edge_count, keep[1]);
  edges.parent = column<std::int32_t>(edge_items[2], "int32", "parent", edge_count, keep[2]);
  edges.child = column<std::int32_t>(edge_items[3], "int32", "child", edge_count, keep[3]);
  edges.insertion = column<std::int32_t>(edge_items[4], "int32", "insertion", edge_count, keep[4]);
  edges.removal = column<std::int32_t>(edge_items[5], "int32", "removal", edge_count, keep[5]);
  const std::size_t node_count = length_of(given[1]);
  const std::int32_t* group_of = column<std::int32_t>(given[1], "int32", "group_of", node_count, keep[6]);
  const double length = PyFloat_AsDouble(given[2]);
  if (length == -1.0 && PyErr_Occurred()) raise_fetched();
  CountMethod method = CountMethod::incremental;
  if (truth_of(given[3])) method = CountMethod::recount;
  if (truth_of(given[4])) method = CountMethod::subsets;
  const unsigned threads = convert_threads(given[5]);
  std::int32_t groups = 0;
  for (std::size_t v = 0; v < node_count; ++v) groups = std::max(groups, group_of[v] + 1);
  const SequenceGroups grouping{group_of, node_count, static_cast<std::size_t>(groups)};
  SequenceCounts counts = without_lock([&](Interrupt& interrupt) {
    return count_sequence(edges, length, grouping, method, threads, interrupt);
  });
  const std::size_t trees = counts.tree_count();
  Ref out = Ref::steal(require_or_fail(PyDict_New()));
  Ref left = new_array({trees}, "float64", false);
  Ref right = new_array({trees}, "float64", false);
  if (trees != 0) {
    std::memcpy(array_data(left.get()), counts.left.data(), trees * sizeof(double));
    std::memcpy(array_data(right.get()), counts.right.data(), trees * sizeof(double));
  }
  counts.left = Vec<double>();
  counts.right = Vec<double>();
  Ref cells = new_array({trees, counts.shapes}, "uint64", false);
  if (trees != 0)
    std::memcpy(array_data(cells.get()), counts.counts.data(), counts.counts.size() * sizeof(std::uint64_t));
  put(out.get(), "left", std::move(left));
  put(out.get(), "right", std::move(right));
  put(out.get(), "counts", std::move(cells));
  return out.release();
}

}  // namespace

PyObject* group_topologies_call(const TreeSet& state, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"", "trees", "threads", nullptr};
  MethodArguments given = parse_method_arguments(args, kwargs, "O|$OO:_group_topologies_per_tree", keywords);
  const std::size_t taxa = state.collection.taxon_set.names_by_id.size();
  TaxonGroups groups;
  const std::size_t k = length_of(given[0]);
  for (std::size_t g = 0; g < k; ++g) {
    Ref group = take_or_raise(PySequence_GetItem(given[0], static_cast<Py_ssize_t>(g)));
    Ref keep;
    const std::size_t size = length_of(group.get());
    const std::int64_t* members = column<std::int64_t>(group.get(), "int64", "groups", size, keep);
    for (std::size_t m = 0; m < size; ++m) {
      if (members[m] < 0 || static_cast<std::uint64_t>(members[m]) >= taxa)
        throw_error(ErrorCode::taxon_index, {"groups", g, m, members[m], taxa});
      groups.members.push_back(static_cast<std::uint64_t>(members[m]));
    }
    groups.starts.push_back(groups.members.size());
  }
  if (k < kMinManyGroups || k > kMaxManyGroups) throw_error(ErrorCode::many_groups_count, {k});
  TreeIds chosen = convert_trees(given[1], nullptr, state.tree_count());
  const unsigned threads = convert_threads(given[2]);
  const std::size_t shapes = unrooted_shape_count(k);
  Ref out = new_array({chosen.selection.count, shapes}, "uint64", false);
  auto* cells = static_cast<std::uint64_t*>(array_data(out.get()));
  without_lock([&](Interrupt& interrupt) {
    group_topologies_per_tree(state, groups, chosen.selection, threads, interrupt, cells);
    return 0;
  });
  return out.release();
}

PyObject* count_tree_sequence_call(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry_guard<PyObject*>(nullptr, [&] { return count_tree_sequence(args, kwargs); });
}

}  // namespace norvane::py
