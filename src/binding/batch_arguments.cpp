#include "binding/batch_arguments.hpp"

#include <charconv>
#include <limits>

#include "binding/failure_reporting.hpp"
#include "binding/numpy.hpp"
#include "support/platform.hpp"

namespace norvane::py {

namespace {

// A value of an integer array as the caller wrote it, signed or not.
struct Entry {
  std::uint64_t bits;
  bool is_signed;

  bool below(std::size_t limit) const {
    if (is_signed && static_cast<std::int64_t>(bits) < 0) return false;
    return bits < limit;
  }
  // The value in decimal, for a message.
  String text() const {
    char digits[24];
    char* end = is_signed ? std::to_chars(digits, digits + sizeof digits, static_cast<std::int64_t>(bits)).ptr
                          : std::to_chars(digits, digits + sizeof digits, bits).ptr;
    return String(digits, end);
  }
};

// How a caller gave the rows.
enum class RowForm { names, indexes };

// Names when the first row starts with a str, indexes otherwise: a list of
// index lists and an array of ints (of any dtype, object included) alike.
RowForm form_of(PyObject* rows) {
  Py_ssize_t count = size_of(rows);
  if (count < 0) raise_fetched();
  if (count == 0) return RowForm::names;
  Ref row = item_of(rows, 0);
  if (!is_row(row.get())) return RowForm::indexes;
  if (size_of(row.get()) < 1) {
    PyErr_Clear();
    return RowForm::indexes;
  }
  Ref first = item_of(row.get(), 0);
  return is_str(first.get()) ? RowForm::names : RowForm::indexes;
}

bool is_integer_kind(char kind) { return kind == 'i' || kind == 'u'; }

TaxonRows rows_by_index(PyObject* array, const char* argument, std::size_t width, std::size_t taxon_count) {
  const Shape shape = array_shape(array);
  TaxonRows out;
  if (shape.size == 0 && (shape.ndim == 1 || (shape.ndim == 2 && shape.dims[1] == width))) return out;
  if (!is_integer_kind(dtype_kind(array)))
    throw_error(ErrorCode::rows_dtype, {argument, width, width, dtype_text(array)});
  if (shape.ndim != 2 || shape.dims[1] != width)
    throw_error(ErrorCode::rows_shape, {argument, width, shape_text(array)});
  IntegerCopy copy = integer_copy(array);
  for (std::size_t i = 0; i < width * shape.dims[0]; ++i) {
    const Entry entry{copy.data[i], copy.is_signed};
    if (entry.below(taxon_count)) continue;
    throw_error(ErrorCode::taxon_index, {argument, i / width, i % width, entry.text(), taxon_count});
  }
  out.taxa = copy.data;
  out.count = shape.dims[0];
  out.from_indexes = std::move(copy.array);
  return out;
}

}  // namespace

bool is_row(PyObject* object) { return !is_str(object) && PySequence_Check(object); }

Py_ssize_t size_of(PyObject* sequence) {
  return call_python([&] { return PySequence_Size(sequence); });
}

Ref item_of(PyObject* sequence, Py_ssize_t index) {
  return take_or_raise(call_python([&] { return PySequence_GetItem(sequence, index); }));
}

std::uint64_t find_taxon(PyObject* name, PyObject* ids_by_name, const TaxonSet& taxon_set) {
  if (PyUnicode_CheckExact(name)) {
    PyObject* id = PyDict_GetItemWithError(ids_by_name, name);
    if (id != nullptr) return PyLong_AsUnsignedLongLong(id);
    if (PyErr_Occurred()) raise_fetched();
    return NameMap::kAbsent;
  }
  Ref encoded = take_or_raise(PyUnicode_AsUTF8String(name));
  return taxon_set.ids_by_name.find(bytes_view(encoded.get()));
}

namespace {

// Rows of taxon names, read row after row: the storage grows as rows come,
// so a length that the sequence merely claims allocates nothing.
TaxonRows rows_by_name(PyObject* rows, const char* argument, std::size_t width, PyObject* ids_by_name,
                       const TaxonSet& taxon_set) {
  TaxonRows out;
  out.count = read_rows(rows, argument, width, ErrorCode::row_type, ErrorCode::row_length,
                        [&](PyObject* name, std::size_t r, std::size_t k) {
                          if (!is_str(name))
                            throw_error(ErrorCode::taxon_name_type, {argument, r, k, type_name_of(name)});
                          const std::uint64_t id = find_taxon(name, ids_by_name, taxon_set);
                          if (id == NameMap::kAbsent)
                            throw_error(ErrorCode::unknown_taxon, {argument, r, render_repr(name)});
                          out.from_names.push_back(id);
                        });
  out.taxa = out.from_names.data();
  return out;
}

}  // namespace

TaxonRows convert_taxon_rows(PyObject* rows, const char* argument, std::size_t width, PyObject* ids_by_name,
                             const TaxonSet& taxon_set) {
  const auto by_name = [&](PyObject* listed) {
    return rows_by_name(listed, argument, width, ids_by_name, taxon_set);
  };
  const Ref table = table_array(rows, ErrorCode::rows_type, argument, width);
  if (table) rows = table.get();
  if (is_ndarray(rows)) {
    char kind = dtype_kind(rows);
    if (kind != 'U' && kind != 'O') return rows_by_index(rows, argument, width, taxon_set.len());
    // Names, or Python ints in an object array: read as the nested lists they hold.
    Ref listed = take_or_raise(PyObject_CallMethod(rows, "tolist", nullptr));
    if (!PySequence_Check(listed.get()))
      throw_error(ErrorCode::rows_dtype, {argument, width, width, dtype_text(rows)});
    if (form_of(listed.get()) == RowForm::names) return by_name(listed.get());
    return rows_by_index(as_array(listed.get()).get(), argument, width, taxon_set.len());
  }
  if (!is_row(rows)) throw_error(ErrorCode::rows_type, {argument, width, width, type_name_of(rows)});
  if (form_of(rows) == RowForm::names) return by_name(rows);
  return rows_by_index(as_array(rows).get(), argument, width, taxon_set.len());
}

namespace {

TreeIds selection_of(PyObject* trees, std::size_t tree_count) {
  TreeIds ids;
  if (trees == nullptr || trees == Py_None) {
    ids.selection = TreeSelection{nullptr, tree_count};
    return ids;
  }
  Ref array = as_array(trees);
  const Shape shape = array_shape(array.get());
  if (shape.ndim != 1) throw_error(ErrorCode::trees_shape, {shape_text(array.get())});
  if (shape.size == 0) {
    ids.selection = TreeSelection{nullptr, 0};
    return ids;
  }
  if (!is_integer_kind(dtype_kind(array.get())))
    throw_error(ErrorCode::trees_dtype, {dtype_text(array.get())});
  IntegerCopy copy = integer_copy(array.get());
  for (std::size_t i = 0; i < shape.size; ++i) {
    const Entry entry{copy.data[i], copy.is_signed};
    if (entry.below(tree_count)) continue;
    throw_error(ErrorCode::tree_index, {i, entry.text(), tree_count});
  }
  ids.selection = TreeSelection{copy.data, shape.size};
  ids.array = std::move(copy.array);
  return ids;
}

// Adds the checked weights to the selection of `ids`.
void add_weights(PyObject* weights, TreeIds& ids, bool trees_given) {
  Ref array = as_array(weights);
  const Shape shape = array_shape(array.get());
  if (shape.ndim != 1) throw_error(ErrorCode::weights_shape, {shape_text(array.get())});
  const char kind = dtype_kind(array.get());
  if (shape.size != 0 && kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f')
    throw_error(ErrorCode::weights_dtype, {dtype_text(array.get())});
  if (shape.size != ids.selection.count)
    throw_error(ErrorCode::weights_length,
                {shape.size, ids.selection.count, trees_given ? "entry of trees" : "tree"});
  FloatCopy copy = float_copy(array.get());
  for (std::size_t i = 0; i < shape.size; ++i) {
    // Also false for NaN.
    if (copy.data[i] >= 0 && copy.data[i] <= std::numeric_limits<double>::max()) continue;
    Ref value = take_or_raise(PyFloat_FromDouble(copy.data[i]));
    throw_error(ErrorCode::weight_value, {i, render_repr(value.get())});
  }
  ids.selection.weights = copy.data;
  ids.weights = std::move(copy.array);
}

}  // namespace

TreeIds convert_trees(PyObject* trees, PyObject* weights, std::size_t tree_count) {
  TreeIds ids = selection_of(trees, tree_count);
  if (weights != nullptr && weights != Py_None)
    add_weights(weights, ids, trees != nullptr && trees != Py_None);
  return ids;
}

unsigned convert_threads(PyObject* threads) {
  if (threads == nullptr || threads == Py_None) return usable_cores();
  long long count = 0;
  bool overflow = false;
  if (!index_value(threads, count, overflow)) throw_error(ErrorCode::threads_type, {type_name_of(threads)});
  if (overflow || count < 1 || count > 1024) throw_error(ErrorCode::threads_range, {render_repr(threads)});
  return static_cast<unsigned>(count);
}

}  // namespace norvane::py
