"""Binding and conversion of arguments, and the exact texts of their errors."""

import importlib
import pathlib

import numpy as np
import pytest

import norvane
from conftest import failure_of

stats = importlib.import_module("norvane.stats")

TREES = "((A,B),C,(D,E));\n((A,C),B,(D,E));\n"
NAMES = ("A", "B", "C", "D", "E")


@pytest.fixture
def path(tree_file):
    return str(tree_file(TREES))


@pytest.fixture
def ts(path):
    return norvane.TreeSet(path)


CONSTRUCTOR_ERRORS = [
    ((), {}, "TreeSet.__new__() missing 1 required positional argument: 'path'"),
    (("P", "P"), {}, "TreeSet.__new__() takes 1 positional arguments but 2 were given"),
    (("P", "P", "P"), {}, "TreeSet.__new__() takes 1 positional arguments but 3 were given"),
    (("P",), {"path": "P"}, "TreeSet.__new__() got multiple values for argument 'path'"),
    ((), {"path": "P", "mode": 1}, "TreeSet.__new__() got an unexpected keyword argument 'mode'"),
    ((), {"mode": 1}, "TreeSet.__new__() got an unexpected keyword argument 'mode'"),
    ((5,), {}, "argument 'path': 'int' object cannot be converted to 'PyString'"),
    ((b"/tmp/x",), {}, "argument 'path': 'bytes' object cannot be converted to 'PyString'"),
    ((None,), {}, "argument 'path': 'NoneType' object cannot be converted to 'PyString'"),
    (
        (pathlib.PurePosixPath("/tmp/x"),),
        {},
        "argument 'path': 'PurePosixPath' object cannot be converted to 'PyString'",
    ),
]


@pytest.mark.parametrize("args, kwargs, message", CONSTRUCTOR_ERRORS)
def test_constructor_argument_errors(path, args, kwargs, message):
    args = tuple(path if a == "P" else a for a in args)
    kwargs = {k: (path if v == "P" else v) for k, v in kwargs.items()}
    with pytest.raises(TypeError) as caught:
        norvane.TreeSet(*args, **kwargs)
    assert type(caught.value) is TypeError
    assert caught.value.args == (message,)


def test_unexpected_keyword_with_lone_surrogate_is_rendered(path):
    with pytest.raises(TypeError) as caught:
        norvane.TreeSet(path, **{"x\ud800y": 1})
    assert caught.value.args == ("TreeSet.__new__() got an unexpected keyword argument 'x\ufffd\ufffd\ufffdy'",)


TALLY_ERRORS = [
    ((), {}, TypeError, "TreeSet.tally_single_quintet() missing 1 required positional argument: 'names'"),
    ((NAMES, NAMES), {}, TypeError, "TreeSet.tally_single_quintet() takes 1 positional arguments but 2 were given"),
    ((NAMES,), {"names": NAMES}, TypeError, "TreeSet.tally_single_quintet() got multiple values for argument 'names'"),
    ((), {"taxa": NAMES}, TypeError, "TreeSet.tally_single_quintet() got an unexpected keyword argument 'taxa'"),
    ((list(NAMES),), {}, TypeError, "argument 'names': 'list' object cannot be converted to 'PyTuple'"),
    (("ABCDE",), {}, TypeError, "argument 'names': 'str' object cannot be converted to 'PyTuple'"),
    ((("A", "B", "C", "D"),), {}, ValueError, "Expected tuple of length 5, but got tuple of length 4."),
    ((NAMES + ("F",),), {}, ValueError, "Expected tuple of length 5, but got tuple of length 6."),
    (((),), {}, ValueError, "Expected tuple of length 5, but got tuple of length 0."),
    ((("A", "B", 3, "D", "E"),), {}, TypeError, "argument 'names': 'int' object cannot be converted to 'PyString'"),
    (
        (("A", "B", "C", "D", b"E"),),
        {},
        TypeError,
        "argument 'names': 'bytes' object cannot be converted to 'PyString'",
    ),
]


@pytest.mark.parametrize("args, kwargs, kind, message", TALLY_ERRORS)
def test_tally_argument_errors(ts, args, kwargs, kind, message):
    with pytest.raises(kind) as caught:
        ts.tally_single_quintet(*args, **kwargs)
    assert type(caught.value) is kind
    assert caught.value.args == (message,)
    # The set is untouched by a refused call.
    assert ts.tally_single_quintet(NAMES)[0] == 1


def test_lone_surrogate_name_passes_encoding_error_unchanged(ts):
    with pytest.raises(UnicodeEncodeError):
        ts.tally_single_quintet(("A", "B", "C", "D", "\udc80"))


def test_first_bad_element_decides(ts):
    with pytest.raises(TypeError, match="'float' object"):
        ts.tally_single_quintet(("A", 1.5, 3, "D", "E"))


def test_keyword_calls_match_positional(path, ts):
    assert len(norvane.TreeSet(path=path)) == 2
    assert ts.tally_single_quintet(names=NAMES) == ts.tally_single_quintet(NAMES)


class MyStr(str):
    pass


class MyTuple(tuple):
    pass


def test_subclasses_of_str_and_tuple_accepted(path, ts):
    assert len(norvane.TreeSet(MyStr(path))) == 2
    assert ts.tally_single_quintet(MyTuple(MyStr(n) for n in NAMES)) == ts.tally_single_quintet(NAMES)


def test_pathlib_path_same_as_str(path):
    by_path = norvane.TreeSet(pathlib.Path(path))
    by_str = norvane.TreeSet(str(pathlib.Path(path)))
    assert len(by_path) == len(by_str)
    assert by_path.tally_single_quintet(NAMES) == by_str.tally_single_quintet(NAMES)


def test_path_subclass_str_is_used(path, tree_file):
    other = str(tree_file("(A,B);\n"))

    class Redirect(type(pathlib.Path())):
        def __str__(self):
            return other

    assert len(norvane.TreeSet(Redirect(path))) == 1


class Boom(Exception):
    pass


class TypeErrorChild(TypeError):
    pass


def _path_raising(exc_factory):
    class Raising(type(pathlib.Path())):
        def __str__(self):
            raise exc_factory()

    return Raising("/tmp")


def test_path_str_type_error_is_wrapped_and_keeps_cause():
    inner_cause = KeyError("root")

    def make():
        try:
            raise inner_cause
        except KeyError as e:
            err = TypeError("bad str")
            err.__cause__ = e
            return err

    with pytest.raises(TypeError) as caught:
        norvane.TreeSet(_path_raising(make))
    assert type(caught.value) is TypeError
    assert caught.value.args == ("argument 'path': bad str",)
    assert caught.value.__cause__ is inner_cause


def test_type_error_without_cause_wraps_with_none_cause():
    with pytest.raises(TypeError) as caught:
        norvane.TreeSet(_path_raising(lambda: TypeError("plain")))
    assert caught.value.args == ("argument 'path': plain",)
    assert caught.value.__cause__ is None


@pytest.mark.parametrize("factory", [lambda: Boom("boom"), lambda: TypeErrorChild("child"), lambda: ValueError("v")])
def test_path_str_other_exceptions_pass_unchanged(factory):
    expected = factory()
    with pytest.raises(type(expected)) as caught:
        norvane.TreeSet(_path_raising(lambda: expected))
    assert caught.value is expected


def test_path_str_returning_non_str():
    class Odd(type(pathlib.Path())):
        def __str__(self):
            return 42

    with pytest.raises(TypeError) as caught:
        norvane.TreeSet(Odd("/tmp"))
    assert caught.value.args == ("argument 'path': 'int' object cannot be converted to 'PyString'",)


def test_path_str_raising_internal_failure_resumes(tree_file, capfd):
    inner = norvane.TreeSet(tree_file("(A,B);\n"))

    class Nested(type(pathlib.Path())):
        def __str__(self):
            inner.tally_single_quintet(("A", "B", "C", "D", "Nope"))
            return "/unreachable"

    error = failure_of(lambda: norvane.TreeSet(Nested("/tmp")))
    assert error.args == ("Taxon not found",)
    err = capfd.readouterr().err
    # One diagnostic for the failure itself, then the notice of its return.
    assert err.count("Taxon not found") >= 1
    assert "Python stack trace below:" in err
    assert err.count("failed at") == 1


def test_type_name_falls_back_when_qualname_fails(ts):
    class Meta(type):
        def __getattribute__(cls, name):
            if name == "__qualname__":
                raise RuntimeError("no name")
            return super().__getattribute__(name)

    class Weird(metaclass=Meta):
        pass

    with pytest.raises(TypeError) as caught:
        ts.tally_single_quintet(Weird())
    assert caught.value.args == (
        "argument 'names': '<failed to extract type name>' object cannot be converted to 'PyTuple'",
    )


def test_str_path_with_lone_surrogate_opens_file_named_by_bytes(tmp_path):
    import os

    raw = os.fsencode(str(tmp_path)) + b"/trees-\xff.tre"
    with open(raw, "wb") as handle:
        handle.write(b"(A,B);\n(C,D);\n")
    decoded = os.fsdecode(raw)
    assert "\udcff" in decoded
    assert len(norvane.TreeSet(decoded)) == 2
    assert len(norvane.TreeSet(pathlib.Path(decoded))) == 2


@pytest.mark.parametrize("make", [str, pathlib.Path], ids=["str", "pathlib"])
def test_path_no_file_system_name_holds_is_not_read(tmp_path, make):
    # A high surrogate is no escaped byte: no encoding gives a name for it.
    path = make(str(tmp_path / "trees-\ud800.tre"))
    assert failure_of(lambda: norvane.TreeSet(path)).args == ('Failed to load tree collection: "Could not read file"',)


def test_non_ascii_path(tmp_path):
    path = tmp_path / "bäume-🌳.tre"
    path.write_text("(A,B);\n", encoding="utf-8")
    assert len(norvane.TreeSet(str(path))) == 1


# ------------------------------------------------ groups=: one reading for every call

GENES = "((a1,a2),(b1,c1),(d1,e1));\n((a1,b1),(a2,c1),(d1,e1));\n((a2,c1),b1,(d1,e1));\n"
BY_GROUP = {"A": ["a1", "a2"], "B": ["b1"], "C": ["c1"], "D": ["d1"], "E": ["e1"]}
BY_TAXON = {taxon: group for group, members in BY_GROUP.items() for taxon in members}
MIXED = "groups must map every taxon to a group name or every group name to taxa, not both: "
SPECIES = "((A,B),(C,D),E);"


@pytest.fixture
def genes():
    return norvane.TreeSet.from_text(GENES)


def _checked(ts, groups, rows=(("A", "B", "C", "D"),)):
    return norvane.TreeSet._check_group_arguments("quartets", rows, groups=groups, taxa=ts.taxa, tree_count=len(ts))


# Every call that takes groups=, as a user calls it.
GROUP_CALLS = {
    "tally_quartets": lambda ts, g: ts.tally_quartets([("A", "B", "C", "D")], groups=g),
    "tally_quintets": lambda ts, g: ts.tally_quintets([("A", "B", "C", "D", "E")], groups=g),
    "tally_quartets_per_tree": lambda ts, g: ts.tally_quartets_per_tree(("A", "B", "C", "D"), groups=g),
    "branch_counts": lambda ts, g: ts.branch_counts(SPECIES, groups=g),
    "check_group_arguments": lambda ts, g: _checked(ts, g),
    "table_cf": lambda ts, g: stats.table_cf(ts, [("A", "B", "C", "D")], groups=g, unresolved="mscquartets"),
    "score_branches": lambda ts, g: stats.score_branches(ts, SPECIES, groups=g),
}

BAD_GROUPS = [
    ({"A": ["a1"], "a2": "B"}, TypeError, MIXED + "'a2' maps to a group name, but 'A' to 'list'"),
    ({"a2": "B", "A": ("a1",)}, TypeError, MIXED + "'a2' maps to a group name, but 'A' to 'tuple'"),
    ({**BY_TAXON, "x": "A"}, ValueError, "groups['A']: unknown taxon 'x'"),
    ({**BY_GROUP, "F": ["a1"]}, ValueError, "groups: taxon 'a1' is in both group 'A' and group 'F'"),
    ({**BY_GROUP, "F": [99]}, IndexError, "groups['F']: taxon index 99 is outside [0, 6)"),
]


@pytest.mark.parametrize("call", sorted(GROUP_CALLS))
@pytest.mark.parametrize("groups, kind, message", BAD_GROUPS)
def test_every_call_refuses_a_bad_mapping_alike(genes, call, groups, kind, message):
    with pytest.raises(kind) as caught:
        GROUP_CALLS[call](genes, groups)
    assert caught.value.args == (message,)


@pytest.mark.parametrize("call", sorted(GROUP_CALLS))
def test_both_directions_of_a_mapping_give_one_result(genes, call):
    def plain(result):  # a result object by its table of columns, an array as it is
        table = getattr(result, "table", None)
        return result if table is None else table

    by_group = plain(GROUP_CALLS[call](genes, BY_GROUP))
    np.testing.assert_equal(plain(GROUP_CALLS[call](genes, BY_TAXON)), by_group)
    first = by_group[0] if isinstance(by_group, tuple) else by_group  # the checker's rows
    columns = by_group.values() if isinstance(by_group, dict) else [first]
    numbers = [np.asarray(column) for column in columns if np.asarray(column).dtype.kind in "iuf"]
    assert sum(np.nansum(column, dtype=float) for column in numbers) > 0


def test_the_checked_groups_are_the_canonical_mapping(genes):
    rows, names, members, trees, weights, threads = _checked(genes, BY_TAXON, [("E", "A", "B", "C"), (0, 1, 2, 3)])
    assert names == ("A", "B", "C", "D", "E")
    assert [[genes.taxa[t] for t in taxa.tolist()] for taxa in members] == list(BY_GROUP.values())
    assert rows.dtype == np.int64 and rows.tolist() == [[4, 0, 1, 2], [0, 1, 2, 3]]
    assert (trees, weights, threads) == (None, None, None)
    assert norvane.TreeSet._check_group_arguments(
        "quartets", ("A", "B", "C", "D"), groups=BY_GROUP, taxa=genes.taxa, tree_count=3, per_tree=True
    )[0].tolist() == [[0, 1, 2, 3]]


@pytest.mark.parametrize(
    "rows, per_tree, kind, message",
    [
        ([("A", "B", "C", "A")], False, ValueError, "quartets[0]: group 'A' appears twice in the row"),
        (("A", "B", "C", "Z"), True, ValueError, "row[0]: unknown group 'Z'"),
        ([("A", "B", "C", "D")], False, IndexError, "trees[0]: tree index 7 is outside [0, 3)"),
    ],
)
def test_checked_groups_refuse_as_the_calls_do(genes, rows, per_tree, kind, message):
    trees = [7] if kind is IndexError else None
    call = genes.tally_quartets_per_tree if per_tree else genes.tally_quartets
    with pytest.raises(kind) as in_process:
        call(rows, groups=BY_GROUP, trees=trees)
    with pytest.raises(kind) as checked:
        norvane.TreeSet._check_group_arguments(
            "quartets", rows, groups=BY_GROUP, taxa=genes.taxa, tree_count=3, trees=trees, per_tree=per_tree
        )
    assert in_process.value.args == checked.value.args == (message,)


# ------------------------------------------------ tables of rows are read by rows

ROWS = [("A", "B", "C", "D"), ("E", "A", "B", "C"), ("D", "C", "B", "A"), ("B", "D", "A", "E")]


@pytest.mark.parametrize("columns", [None, ["w", "x", "y", "z"]])
def test_a_dataframe_of_group_rows_is_read_by_rows(genes, columns):
    pandas = pytest.importorskip("pandas")
    frame = pandas.DataFrame(ROWS, columns=columns)
    expected = genes.tally_quartets(ROWS, groups=BY_GROUP)
    assert expected.shape == (4, 3) and expected.sum() > 0
    np.testing.assert_array_equal(genes.tally_quartets(frame, groups=BY_GROUP), expected)
    np.testing.assert_array_equal(_checked(genes, BY_GROUP, frame)[0], _checked(genes, BY_GROUP, ROWS)[0])
    for rule in ("phylonetworks", "mscquartets"):
        got = stats.table_cf(genes, frame, groups=BY_GROUP, unresolved=rule)
        want = stats.table_cf(genes, ROWS, groups=BY_GROUP, unresolved=rule)
        np.testing.assert_array_equal(got.cfs, want.cfs)
        np.testing.assert_array_equal(got.ngenes, want.ngenes)


# ------------------------------------------------ renamed and deprecated


def test_check_batch_arguments_is_private_with_a_deprecated_alias(genes):
    given = ("quartets", [("a1", "b1", "c1", "d1")])
    options = {"taxa": genes.taxa, "tree_count": 3, "trees": [2, 0], "weights": [1, 2]}
    private = norvane.TreeSet._check_batch_arguments(*given, **options)
    with pytest.warns(DeprecationWarning, match="check_batch_arguments is deprecated"):
        public = norvane.TreeSet.check_batch_arguments(*given, **options)
    for one, other in zip(private, public):
        np.testing.assert_array_equal(one, other)
    with pytest.raises(TypeError, match=r"^_check_batch_arguments\(\) missing required keyword argument 'taxa'$"):
        norvane.TreeSet._check_batch_arguments(*given, tree_count=3)


def test_branch_counts_takes_groups_and_deprecates_names(genes):
    by_groups = genes.branch_counts(SPECIES, groups=BY_GROUP)
    names = [BY_TAXON[t] for t in genes.taxa]
    with pytest.warns(DeprecationWarning, match=r"names=\.\.\.\) is deprecated"):
        by_names = genes.branch_counts(SPECIES, names=names)
    assert list(by_groups) == list(by_names)
    for key in by_groups:
        np.testing.assert_array_equal(getattr(by_groups, key), getattr(by_names, key), err_msg=key)
    assert by_groups.quartets.sum() > 0 and by_groups.leaf_of_taxon.tolist() == [0, 0, 1, 2, 3, 4]
    # A taxon of no group belongs to no leaf.
    assert genes.branch_counts(SPECIES, groups={"A": ["a1"]}).leaf_of_taxon.tolist() == [0, -1, -1, -1, -1, -1]
    with pytest.raises(TypeError) as caught:
        genes.branch_counts(SPECIES, groups=BY_GROUP, names=names)
    assert caught.value.args == ("branch_counts() takes groups= or the deprecated names=, not both",)


@pytest.mark.parametrize("weights", [None, [1.0, 0.5, 2.0]])
def test_branch_counts_give_a_table_of_branches_and_the_tree_as_attributes(genes, weights):
    pandas = pytest.importorskip("pandas")
    counts = genes.branch_counts("((a1,b1),(c1,(a2,d1)),e1);", weights=weights)
    frame = pandas.DataFrame(counts.table)
    m = len(counts.branches)
    assert m == 3 and frame.shape == (m, 14) and list(frame["node"]) == counts.branches.tolist()
    np.testing.assert_array_equal(frame[["LR_SO", "RS_LO", "RO_LS"]].to_numpy(), counts.quartets)
    np.testing.assert_array_equal(frame[["gCF_N", "gDF1_N", "gDF2_N", "gDFP_N"]].to_numpy(), counts.concordance)
    np.testing.assert_array_equal(frame["gN"].to_numpy(), counts.decisive)
    np.testing.assert_array_equal(frame[["f1", "f2", "f3"]].to_numpy(), counts.quartet_fractions)
    assert counts.quartets.sum() > 0 and counts.decisive.sum() > 0
    assert np.ndim(counts.score) == 0 and np.ndim(counts.total) == 0 and 0 < counts.score <= counts.total
    # The dict it was, for one release.
    with pytest.warns(DeprecationWarning, match=r"\['total'\] is deprecated"):
        assert counts["total"] == counts.total
    # The package's namespace stays as it is.
    assert "_branch_counts" not in vars(norvane)
