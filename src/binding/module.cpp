// The module's entry point.
#include "binding/failure_reporting.hpp"
#include "binding/python.hpp"
#include "binding/tree_set_type.hpp"

namespace norvane::py {

namespace {

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "norvane",
    "A Python module implemented in native code: quintet topology counts over phylogenetic gene trees.",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The module's __all__, created when it has none.
Ref all_list(PyObject* module) {
  Ref all = Ref::steal(PyObject_GetAttr(module, interned("__all__")));
  if (all) {
    if (!has_flag(all.get(), Py_TPFLAGS_LIST_SUBCLASS)) raise(PendingError::conversion(all.get(), "PyList"));
    return all;
  }
  PendingError error = PendingError::fetch();
  if (!PyErr_GivenExceptionMatches(error.kind(), PyExc_AttributeError)) raise(std::move(error));
  all = Ref::steal(require(PyList_New(0)));
  if (PyObject_SetAttr(module, interned("__all__"), all.get()) < 0) raise_fetched();
  return all;
}

PyObject* init_module() {
  Ref module = Ref::steal(PyModule_Create2(&kModule, 3));
  if (!module) raise_fetched();
  PyObject* cls = tree_set_class();
  Ref all = all_list(module.get());
  if (PyList_Append(all.get(), interned("TreeSet")) < 0) {
    String message("could not append __name__ to __all__: ");
    message += PendingError::fetch().render();
    fail(message);
  }
  if (PyObject_SetAttr(module.get(), interned("TreeSet"), cls) < 0) raise_fetched();
  return module.release();
}

}  // namespace

}  // namespace norvane::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_norvane() {
  return norvane::py::entry_guard<PyObject*>(nullptr, norvane::py::init_module);
}
