// The norvane module: quintet topology counts over a file of gene trees.
//
// As a user sees it:
//
//   import norvane
//   ts = norvane.TreeSet(path)          # str or pathlib.Path; one Newick tree per line
//   len(ts)                             # number of trees (lines)
//   ts.tally_single_quintet(names)      # names: tuple of five str -> list of 15 int
//   ts.taxa                             # tuple of every taxon name, first seen first
//   ts.tally_quintets(quintets, *, trees=None, threads=None)   # numpy uint64 (m, 15)
//   ts.quintet_shapes(quintets, *, threads=None)             # numpy int8 (m, len(ts))
//   norvane.TreeSet.from_text(data)     # bytes or str, the file's line rules
//
// The module's attributes are `TreeSet`, `__all__` (["TreeSet"]),
// `InternalFailure`, the class of internal failures, outside `__all__`, and
// `__version__`, the release it was built as. It is the `__init__` of the
// package norvane, whose Python submodules (norvane.dask, the command line)
// sit beside it and are imported only when asked for.
// Loading and the batch calls run without the interpreter lock and answer
// Ctrl-C; the batch calls and from_text report bad arguments with ordinary
// exceptions (ValueError, IndexError, TypeError) and write nothing to stderr.
//
// Deliberate oddities, each kept because callers and the tests rely on it:
//
// - The class is named "builtins.TreeSet" (`TreeSet.__module__ == "builtins"`):
//   the type's dotted name has no module part of its own.
//   Pinned by test_module.py::test_module_attributes.
// - The class cannot be subclassed and its instances have no __dict__ or
//   weak references: an instance is exactly its engine state.
//   test_module.py::test_subclassing_refused, test_instances_have_no_dict_or_weakref.
// - Failures inside the engine raise `native_runtime.InternalFailure`, which
//   derives from BaseException like SystemExit, so `except Exception` does not
//   swallow a broken invariant. It is reachable as `norvane.InternalFailure`,
//   but its name keeps the module part "native_runtime", and it stays out of
//   `__all__`. test_failures.py::test_missing_file_raises_internal_failure,
//   test_module.py::test_module_attributes.
// - A wrong argument type reads "'bytes' object cannot be converted to
//   'PyString'" (or 'PyTuple'): the names are those of the interpreter's C
//   types, the same texts for every argument. test_arguments.py.
// - A file that cannot be loaded is an InternalFailure raised by the engine,
//   so its diagnostic line names the engine's source file, not the loader's.
//   test_failures.py::test_diagnostic_goes_to_process_stderr_even_when_sys_stderr_redirected.
// - Diagnostics go straight to file descriptor 2, not through sys.stderr, so
//   they survive a redirected or broken sys.stderr. Same test.
// - A thread that comes back from lock-free work once the interpreter has
//   begun to exit parks until the process ends, rather than taking the lock
//   back (interpreter_exit.hpp). test_interpreter_exit.py.
// - `tally_single_quintet` and the class have empty docstrings.
//   test_module.py::test_module_attributes.
#include "binding/docstrings.hpp"
#include "binding/failure_reporting.hpp"
#include "binding/interpreter_exit.hpp"
#include "binding/python.hpp"
#include "binding/tree_set_type.hpp"

namespace norvane::py {

namespace {

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "norvane", kModuleDoc, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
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
  all = Ref::steal(require_or_fail(PyList_New(0)));
  if (PyObject_SetAttr(module, interned("__all__"), all.get()) < 0) raise_fetched();
  return all;
}

PyObject* init_module() {
  Ref module = take_or_raise(PyModule_Create2(&kModule, 3));
  watch_interpreter_exit();
  PyObject* cls = tree_set_class();
  Ref all = all_list(module.get());
  if (PyList_Append(all.get(), interned("TreeSet")) < 0)
    fail(ErrorCode::all_append_failed, {PendingError::fetch().render()});
  if (PyObject_SetAttr(module.get(), interned("TreeSet"), cls) < 0) raise_fetched();
  PyObject* failure_class = internal_failure_class();
  if (failure_class == nullptr) fail(ErrorCode::failure_class_init_failed);
  // Not through interned(): its cache goes at exit, and with it the only
  // reference to a str that nothing else had made.
  if (PyObject_SetAttrString(module.get(), "InternalFailure", failure_class) < 0) raise_fetched();
  Ref version = Ref::steal(require_or_fail(PyUnicode_FromString(NORVANE_VERSION)));
  if (PyObject_SetAttr(module.get(), interned("__version__"), version.get()) < 0) raise_fetched();
  return module.release();
}

}  // namespace

}  // namespace norvane::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_norvane() {
  return norvane::py::entry_guard<PyObject*>(nullptr, norvane::py::init_module);
}
