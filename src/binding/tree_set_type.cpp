#include "binding/tree_set_type.hpp"

#include <memory>

#include "binding/arguments.hpp"
#include "binding/failure_reporting.hpp"
#include "engine/tree_set.hpp"

namespace norvane::py {

namespace {

struct TreeSetObject {
  PyObject ob_base;
  TreeSet state;
};

const CallSignature kConstructorSignature{"TreeSet", "__new__", {"path"}, 1};
const CallSignature kTallySignature{"TreeSet", "tally_single_quintet", {"names"}, 1};

const TreeSet& state_of(PyObject* self) {
  PyObject* cls = tree_set_class();
  if (!PyType_IsSubtype(Py_TYPE(self), reinterpret_cast<PyTypeObject*>(cls)))
    raise(PendingError::conversion(self, "TreeSet"));
  return reinterpret_cast<TreeSetObject*>(self)->state;
}

PyObject* tree_set_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  return entry_guard<PyObject*>(nullptr, [&]() -> PyObject* {
    BoundArguments bound = bind_arguments(kConstructorSignature, args, kwargs);
    String path = convert_argument("path", [&] { return convert_path(bound[0]); });
    TreeSet state = TreeSet::new_(std::move(path));
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(cls, Py_tp_alloc));
    if (alloc == nullptr) alloc = PyType_GenericAlloc;
    PyObject* self = alloc(cls, 0);
    if (self == nullptr) raise_fetched();
    std::construct_at(&reinterpret_cast<TreeSetObject*>(self)->state, std::move(state));
    return self;
  });
}

PyObject* tree_set_tally(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry_guard<PyObject*>(nullptr, [&]() -> PyObject* {
    const TreeSet& state = state_of(self);
    BoundArguments bound = bind_arguments(kTallySignature, args, kwargs);
    QuintetNames names = convert_argument("names", [&] { return convert_names(bound[0]); });
    QuintetCounts counts = state.tally_single_quintet(names);
    Ref list = Ref::steal(require(PyList_New(static_cast<Py_ssize_t>(counts.size()))));
    for (std::size_t k = 0; k < counts.size(); ++k)
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(k), require(PyLong_FromUnsignedLongLong(counts[k])));
    return list.release();
  });
}

Py_ssize_t tree_set_length(PyObject* self) {
  return entry_guard<Py_ssize_t>(-1, [&] { return static_cast<Py_ssize_t>(state_of(self).tree_count()); });
}

void tree_set_dealloc(PyObject* self) {
  entry_guard_void([&] {
    PyTypeObject* cls = Py_TYPE(self);
    std::destroy_at(&reinterpret_cast<TreeSetObject*>(self)->state);
    auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(cls, Py_tp_free));
    free_slot(self);
    Py_DecRef(reinterpret_cast<PyObject*>(cls));
  });
}

PyMethodDef kMethods[] = {
    {"tally_single_quintet", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tree_set_tally)),
     METH_VARARGS | METH_KEYWORDS, ""},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_dealloc, reinterpret_cast<void*>(tree_set_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_new, reinterpret_cast<void*>(tree_set_new)},
    {Py_mp_length, reinterpret_cast<void*>(tree_set_length)},
    {0, nullptr},
};

PyType_Spec kSpec{"builtins.TreeSet", static_cast<int>(sizeof(TreeSetObject)), 0, Py_TPFLAGS_DEFAULT, kSlots};

}  // namespace

PyObject* tree_set_class() {
  static PyObject* cached = nullptr;
  if (cached == nullptr) {
    cached = PyType_FromSpec(&kSpec);
    if (cached == nullptr) {
      PyErr_Print();
      fail("An error occurred while initializing class TreeSet");
    }
  }
  return cached;
}

}  // namespace norvane::py
