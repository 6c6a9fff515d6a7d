"""Binding and conversion of arguments, and the exact texts of their errors."""
import pathlib

import pytest

import norvane
from conftest import failure_of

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
