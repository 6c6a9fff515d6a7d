#include "binding/group_arguments.hpp"

#include <algorithm>

#include "binding/batch_arguments.hpp"
#include "binding/failure_reporting.hpp"
#include "binding/numpy.hpp"
#include "binding/objects.hpp"

namespace norvane::py {

namespace {

// A str subclass as a plain str, so that dict lookups use str's own hash.
Ref plain_str(PyObject* text) {
  if (PyUnicode_CheckExact(text)) return Ref::borrow(text);
  return take_or_raise(PyUnicode_FromObject(text));
}

// One member as given: its group, its TaxonId and its place among all members.
struct Member {
  std::uint32_t group;
  std::uint64_t taxon;
  std::size_t order;
};

class GroupReader {
 public:
  GroupReader(PyObject* ids_by_name, const TaxonSet& taxon_set)
      : ids_by_name_(ids_by_name), taxon_set_(taxon_set) {
    out_.names = take_or_raise(PyList_New(0));
    out_.index_of = take_or_raise(PyDict_New());
  }

  // The group called `name` (a str), added at the end when new.
  std::uint32_t group_of(PyObject* name) {
    if (!is_str(name)) throw_error(ErrorCode::group_name_type, {type_name_of(name)});
    Ref key = plain_str(name);
    PyObject* known = PyDict_GetItemWithError(out_.index_of.get(), key.get());
    if (known != nullptr) return static_cast<std::uint32_t>(PyLong_AsUnsignedLong(known));
    if (PyErr_Occurred()) raise_fetched();
    const auto number = static_cast<std::uint32_t>(PyList_Size(out_.names.get()));
    Ref value = take_or_raise(PyLong_FromUnsignedLong(number));
    if (PyDict_SetItem(out_.index_of.get(), key.get(), value.get()) < 0) raise_fetched();
    if (PyList_Append(out_.names.get(), key.get()) < 0) raise_fetched();
    return number;
  }

  void add(std::uint32_t group, PyObject* taxon) {
    members_.push_back(Member{group, taxon_of(taxon, group), members_.size()});
  }

  GroupArguments finish() {
    // One taxon in two groups is an error; twice in one group, once.
    std::sort(members_.begin(), members_.end(), [](const Member& a, const Member& b) {
      return a.taxon != b.taxon ? a.taxon < b.taxon : a.order < b.order;
    });
    Vec<Member> kept;
    for (const Member& member : members_) {
      if (!kept.empty() && kept.back().taxon == member.taxon) {
        if (kept.back().group != member.group)
          throw_error(ErrorCode::group_overlap, {render_repr(taxon_name(member.taxon).get()),
                                                 group_repr(kept.back().group), group_repr(member.group)});
        continue;
      }
      kept.push_back(member);
    }
    std::sort(kept.begin(), kept.end(), [](const Member& a, const Member& b) {
      return a.group != b.group ? a.group < b.group : a.order < b.order;
    });
    const auto count = static_cast<std::uint32_t>(PyList_Size(out_.names.get()));
    std::size_t next = 0;
    for (std::uint32_t g = 0; g < count; ++g) {
      const std::size_t first = next;
      while (next < kept.size() && kept[next].group == g) out_.groups.members.push_back(kept[next++].taxon);
      if (next == first) throw_error(ErrorCode::group_empty, {group_repr(g)});
      out_.groups.starts.push_back(next);
    }
    return std::move(out_);
  }

  String group_repr(std::uint32_t group) const {
    return render_repr(PyList_GetItem(out_.names.get(), static_cast<Py_ssize_t>(group)));
  }

 private:
  std::uint64_t taxon_of(PyObject* taxon, std::uint32_t group) const {
    if (is_str(taxon)) {
      const std::uint64_t id = find_taxon(taxon, ids_by_name_, taxon_set_);
      if (id != NameMap::kAbsent) return id;
      throw_error(ErrorCode::group_unknown_taxon, {group_repr(group), render_repr(taxon)});
    }
    long long value = 0;
    bool overflow = false;
    if (!index_value(taxon, value, overflow))
      throw_error(ErrorCode::group_taxon_type, {group_repr(group), type_name_of(taxon)});
    if (overflow || value < 0 || static_cast<std::uint64_t>(value) >= taxon_set_.len())
      throw_error(ErrorCode::group_taxon_index, {group_repr(group), render_repr(taxon), taxon_set_.len()});
    return static_cast<std::uint64_t>(value);
  }

  Ref taxon_name(std::uint64_t taxon) const {
    const String& name = taxon_set_.names_by_id[taxon];
    return make_str(std::string_view(name.data(), name.size()));
  }

  PyObject* ids_by_name_;
  const TaxonSet& taxon_set_;
  GroupArguments out_;
  Vec<Member> members_;
};

// The group of item `k` of row `r` of a group call: a name or a number.
std::uint32_t row_group(PyObject* item, const char* argument, std::size_t r, std::size_t k,
                        const GroupArguments& groups) {
  if (is_str(item)) {
    Ref key = plain_str(item);
    PyObject* known = PyDict_GetItemWithError(groups.index_of.get(), key.get());
    if (known != nullptr) return static_cast<std::uint32_t>(PyLong_AsUnsignedLong(known));
    if (PyErr_Occurred()) raise_fetched();
    throw_error(ErrorCode::unknown_group, {argument, r, render_repr(item)});
  }
  const Py_ssize_t count = PyList_Size(groups.names.get());
  long long value = 0;
  bool overflow = false;
  if (!index_value(item, value, overflow))
    throw_error(ErrorCode::group_row_name_type, {argument, r, k, type_name_of(item)});
  if (overflow || value < 0 || value >= count)
    throw_error(ErrorCode::group_index, {argument, r, k, render_repr(item), count});
  return static_cast<std::uint32_t>(value);
}

// The rows of a group call, one object per row, each group once in a row.
GroupRowsArgument group_rows(PyObject* rows, const char* argument, std::size_t width,
                             const GroupArguments& groups) {
  GroupRowsArgument out;
  out.count =
      read_rows(rows, argument, width, ErrorCode::group_row_type, ErrorCode::group_row_length,
                [&](PyObject* item, std::size_t r, std::size_t k) {
                  const std::uint32_t group = row_group(item, argument, r, k, groups);
                  for (std::size_t j = out.groups.size() - k; j < out.groups.size(); ++j)
                    if (out.groups[j] == group)
                      throw_error(ErrorCode::group_repeated,
                                  {argument, r, render_repr(PyList_GetItem(groups.names.get(), group))});
                  out.groups.push_back(group);
                });
  return out;
}

}  // namespace

GroupArguments convert_groups(PyObject* groups, PyObject* ids_by_name, const TaxonSet& taxon_set) {
  if (is_str(groups) || PyObject_HasAttrString(groups, "items") == 0)
    throw_error(ErrorCode::groups_type, {type_name_of(groups)});
  Ref items = take_or_raise(PyObject_CallMethod(groups, "items", nullptr));
  Ref listed = take_or_raise(PySequence_List(items.get()));
  GroupReader reader(ids_by_name, taxon_set);
  const Py_ssize_t count = PyList_Size(listed.get());
  // The direction is the values': all str (taxon to group) or none.
  Py_ssize_t named = -1, other = -1;
  for (Py_ssize_t i = 0; i < count; ++i) {
    Ref value = take_or_raise(PySequence_GetItem(PyList_GetItem(listed.get(), i), 1));
    Py_ssize_t& first = is_str(value.get()) ? named : other;
    if (first < 0) first = i;
  }
  if (named >= 0 && other >= 0) {
    Ref named_key = take_or_raise(PySequence_GetItem(PyList_GetItem(listed.get(), named), 0));
    Ref other_item = Ref::borrow(PyList_GetItem(listed.get(), other));
    Ref other_key = take_or_raise(PySequence_GetItem(other_item.get(), 0));
    Ref other_value = take_or_raise(PySequence_GetItem(other_item.get(), 1));
    throw_error(ErrorCode::groups_mixed, {render_repr(named_key.get()), render_repr(other_key.get()),
                                          type_name_of(other_value.get())});
  }
  const bool by_taxon = named >= 0;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PyList_GetItem(listed.get(), i);
    Ref key = take_or_raise(PySequence_GetItem(item, 0));
    Ref value = take_or_raise(PySequence_GetItem(item, 1));
    if (by_taxon) {
      reader.add(reader.group_of(value.get()), key.get());
      continue;
    }
    const std::uint32_t group = reader.group_of(key.get());
    if (is_str(value.get()))
      throw_error(ErrorCode::group_members_type, {reader.group_repr(group), type_name_of(value.get())});
    Ref iterator = Ref::steal(PyObject_GetIter(value.get()));
    if (!iterator) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) raise_fetched();
      PyErr_Clear();
      throw_error(ErrorCode::group_members_type, {reader.group_repr(group), type_name_of(value.get())});
    }
    while (Ref member = Ref::steal(PyIter_Next(iterator.get()))) reader.add(group, member.get());
    if (PyErr_Occurred()) raise_fetched();
  }
  return reader.finish();
}

GroupRowsArgument convert_group_rows(PyObject* rows, const char* argument, std::size_t width,
                                     const GroupArguments& groups) {
  const Ref table = table_array(rows, ErrorCode::group_rows_type, argument, width);
  if (table) rows = table.get();
  if (is_ndarray(rows)) {
    const char kind = dtype_kind(rows);
    if (kind == 'i' || kind == 'u') {
      const Shape shape = array_shape(rows);
      if (shape.size != 0 && (shape.ndim != 2 || shape.dims[1] != width))
        throw_error(ErrorCode::rows_shape, {argument, width, shape_text(rows)});
    } else if (kind != 'U' && kind != 'O') {
      throw_error(ErrorCode::group_rows_dtype, {argument, width, width, dtype_text(rows)});
    }
    Ref listed = take_or_raise(PyObject_CallMethod(rows, "tolist", nullptr));
    if (!PySequence_Check(listed.get()))
      throw_error(ErrorCode::group_rows_dtype, {argument, width, width, dtype_text(rows)});
    return group_rows(listed.get(), argument, width, groups);
  }
  if (!is_row(rows)) throw_error(ErrorCode::group_rows_type, {argument, width, width, type_name_of(rows)});
  return group_rows(rows, argument, width, groups);
}

}  // namespace norvane::py
