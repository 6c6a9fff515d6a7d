"""The module and class as Python sees them."""

import gc
import importlib
import subprocess
import sys
import textwrap
import weakref

import pytest

import norvane
from conftest import failure_of

FIVE_TREES = "((A,B),C,(D,E));\n((A,C),B,(D,E));\n(A,B,C,D,E);\n((A,B),C,(D,F));\n(((A,B),C),(D,E));\n"


def test_module_attributes():
    assert norvane.__all__ == ["TreeSet"]
    assert type(norvane.__all__) is list
    assert norvane.TreeSet.__module__ == "builtins"
    assert norvane.TreeSet.__name__ == "TreeSet"
    assert norvane.TreeSet.__qualname__ == "TreeSet"
    assert norvane.TreeSet.__doc__ is None


def test_bare_import_holds_only_the_class_and_the_failure():
    # In a fresh interpreter: other tests import submodules, which become
    # attributes of the package in this one.
    code = 'import norvane; print(*[name for name in vars(norvane) if not name.startswith("__")])'
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert (out.stdout, out.stderr) == ("TreeSet InternalFailure\n", "")


def test_internal_failure_caught_by_name(tree_file):
    cls = norvane.InternalFailure
    assert (cls.__module__, cls.__name__, cls.__qualname__, cls.__bases__) == (
        "native_runtime",
        "InternalFailure",
        "InternalFailure",
        (BaseException,),
    )
    ts = norvane.TreeSet(tree_file(FIVE_TREES))
    with pytest.raises(norvane.InternalFailure) as unknown:
        ts.tally_single_quintet(("A", "B", "C", "D", "Z"))
    assert unknown.value.args == ("Taxon not found",)
    with pytest.raises(norvane.InternalFailure) as missing:
        norvane.TreeSet(str(tree_file("")) + ".missing")
    assert type(missing.value) is norvane.InternalFailure


def test_reimport_gives_same_class_and_fresh_all():
    first = norvane.TreeSet
    first_all = norvane.__all__
    del sys.modules["norvane"]
    try:
        again = importlib.import_module("norvane")
        assert again.TreeSet is first
        assert again.__all__ == ["TreeSet"]
        assert again.__all__ is not first_all
    finally:
        sys.modules["norvane"] = norvane


def test_subclassing_refused():
    with pytest.raises(TypeError):
        type("Sub", (norvane.TreeSet,), {})


def test_instances_have_no_dict_or_weakref(tree_file):
    ts = norvane.TreeSet(tree_file(FIVE_TREES))
    with pytest.raises(TypeError):
        weakref.ref(ts)
    with pytest.raises(AttributeError):
        ts.label = "x"
    assert not hasattr(ts, "__dict__")


@pytest.mark.parametrize(
    "text, count",
    [("", 0), ("(A,B);\n(C,D);\n(A,C);\n", 3), ("(A,B);\n\n", 2), ("\n\n\n", 3), ("(A,B);", 1)],
)
def test_len_and_truth(tree_file, text, count):
    ts = norvane.TreeSet(tree_file(text))
    assert len(ts) == count
    assert ts.__len__() == count
    assert bool(ts) is (count > 0)


def test_construct_through_dunder_new(tree_file):
    path = tree_file(FIVE_TREES)
    ts = norvane.TreeSet.__new__(norvane.TreeSet, str(path))
    assert len(ts) == 5


def test_method_rejects_foreign_receiver():
    with pytest.raises(TypeError):
        norvane.TreeSet.tally_single_quintet(5, ("A", "B", "C", "D", "E"))
    with pytest.raises(TypeError):
        norvane.TreeSet.__len__(5)


def test_dealloc_releases_instance(tree_file):
    path = tree_file(FIVE_TREES)
    # Instances left in reference cycles by earlier tests in this process
    # would otherwise be collected midway and move the count.
    gc.collect()
    gc.disable()
    try:
        before = sys.getrefcount(norvane.TreeSet)
        sets = []
        for _ in range(50):
            sets.append(norvane.TreeSet(path))
        # Every instance holds a reference to its class. (Counts are taken outside
        # assert statements, whose rewriting keeps extra references.)
        with_sets = sys.getrefcount(norvane.TreeSet)
        del sets
        after = sys.getrefcount(norvane.TreeSet)
    finally:
        gc.enable()
    assert (with_sets, after) == (before + 50, before)


# Replaces TreeSet.__new__ (the class is mutable) so that object.__new__ makes
# instances whose state was never built, then uses and releases them beside a
# complete one built from argv[1]. A class changed this way cannot be put back
# as it was, hence a process of its own.
HALF_BUILT = textwrap.dedent(
    """
    import gc, sys
    import norvane

    def outcome(call):
        try:
            return repr(call())
        except BaseException as error:
            return type(error).__name__ + ": " + str(error)

    TreeSet = norvane.TreeSet
    complete = TreeSet(sys.argv[1])
    try:
        TreeSet.__new__ = staticmethod(lambda cls, *args: object.__new__(cls))
    except TypeError as error:
        print("immutable:", error)
        sys.exit()
    half = TreeSet()
    print(type(half).__name__)
    print(outcome(lambda: len(half)))
    print(outcome(lambda: bool(half)))
    print(outcome(lambda: half.tally_single_quintet(("A", "B", "C", "D", "E"))))
    print(outcome(lambda: TreeSet.tally_single_quintet(half, ("A", "B", "C", "D", "E"))))
    del half
    before = sys.getrefcount(TreeSet)
    halves = [object.__new__(TreeSet) for _ in range(100)]
    with_halves = sys.getrefcount(TreeSet)
    del halves
    gc.collect()
    print(with_halves - before, sys.getrefcount(TreeSet) - before)
    print(len(complete), complete.tally_single_quintet(("A", "B", "C", "D", "E"))[:4])
    """
)


def test_instance_whose_state_was_never_built_is_refused(tree_file):
    path = tree_file(FIVE_TREES)
    result = subprocess.run([sys.executable, "-c", HALF_BUILT, str(path)], capture_output=True, text=True, timeout=120)
    if result.stdout.startswith("immutable:"):
        pytest.skip("no such instance can be made here: " + result.stdout.strip())
    refused = "TypeError: 'TreeSet' object cannot be converted to 'TreeSet'"
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.splitlines() == ["TreeSet", refused, refused, refused, refused, "100 0", "5 [2, 0, 0, 1]"]


def test_import_in_fresh_interpreter_gives_module():
    out = subprocess.run(
        [sys.executable, "-c", "import norvane; print(norvane.__name__, norvane.__all__, norvane.TreeSet)"],
        capture_output=True,
        text=True,
        check=True,
    )
    assert out.stdout.strip() == "norvane ['TreeSet'] <class 'builtins.TreeSet'>"
    assert out.stderr == ""


def test_failed_construction_leaves_no_object(tree_file):
    gc.collect()
    before = sys.getrefcount(norvane.TreeSet)
    for _ in range(20):
        failure_of(lambda: norvane.TreeSet("/nonexistent/trees.tre"))
    gc.collect()
    after = sys.getrefcount(norvane.TreeSet)
    assert after == before


@pytest.mark.parametrize(
    "member, sections",
    [
        ("tally_quintets", ("Parameters", "Returns", "Raises", "Examples")),
        ("quintet_shapes", ("Parameters", "Returns", "Raises", "Examples")),
        ("from_text", ("Parameters", "Returns", "Raises", "Examples")),
        ("taxa", ("Examples",)),
    ],
)
def test_batch_calls_document_themselves(member, sections):
    doc = getattr(norvane.TreeSet, member).__doc__
    for section in sections:
        assert f"\n{section}\n{'-' * len(section)}\n" in doc, (member, section)


def test_batch_call_signatures():
    import inspect

    tally = "(self, /, {}, *, groups=None, trees=None, weights=None, threads=None, normalize=False)"
    assert str(inspect.signature(norvane.TreeSet.tally_quintets)) == tally.format("quintets")
    assert str(inspect.signature(norvane.TreeSet.tally_quartets)) == tally.format("quartets")
    per_tree = "(self, /, row, *, groups=None, trees=None, threads=None)"
    assert str(inspect.signature(norvane.TreeSet.tally_quintets_per_tree)) == per_tree
    assert str(inspect.signature(norvane.TreeSet.tally_quartets_per_tree)) == per_tree
    assert str(inspect.signature(norvane.TreeSet.quintet_shapes)) == "(self, /, quintets, *, threads=None)"
    assert str(inspect.signature(norvane.TreeSet.quartet_shapes)) == "(self, /, quartets, *, threads=None)"
    assert str(inspect.signature(norvane.TreeSet.from_text)) == "(data, /)"
