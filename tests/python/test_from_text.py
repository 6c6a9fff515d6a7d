"""TreeSet.from_text: trees held in memory load exactly as the same bytes do
from a file, and bad input is an ordinary exception."""

import gzip
import itertools

import numpy as np
import pytest

import norvane
from conftest import MAMMALS, SIMULATED, failure_of


def assert_same_tree_sets(from_memory, from_file):
    assert len(from_memory) == len(from_file)
    assert from_memory.taxa == from_file.taxa
    quintets = list(itertools.combinations(from_file.taxa[:7], 5))
    if quintets:
        np.testing.assert_array_equal(from_memory.quintet_shapes(quintets), from_file.quintet_shapes(quintets))
        for quintet in quintets[:5]:
            assert from_memory.tally_single_quintet(quintet) == from_file.tally_single_quintet(quintet)


@pytest.mark.parametrize("path", [MAMMALS, SIMULATED], ids=["mammals", "simulated"])
def test_bundled_files_load_alike(path):
    data = path.read_bytes()
    assert_same_tree_sets(norvane.TreeSet.from_text(data), norvane.TreeSet(path))
    assert_same_tree_sets(norvane.TreeSet.from_text(data.decode()), norvane.TreeSet(path))


def test_gzip_file_read_by_python(tmp_path):
    packed = tmp_path / "mammals.tre.gz"
    packed.write_bytes(gzip.compress(MAMMALS.read_bytes()))
    with gzip.open(packed, "rb") as stream:
        assert_same_tree_sets(norvane.TreeSet.from_text(stream.read()), norvane.TreeSet(MAMMALS))


LINE_RULES = {
    "crlf": b"((A,B),C,(D,E));\r\n((A,C),B,(D,E));\r\n",
    "empty-lines": b"\n\n((A,B),C,(D,E));\n\n\n((A,C),B,(D,E));\n",
    "no-final-newline": b"((A,B),C,(D,E));\n((A,C),B,(D,E));",
    "carriage-return-alone": b"((A,B),C,(D,E));\r((A,C),B,(D,E));\r\r\n(A,B);\r",
    "only-newlines": b"\n\n\n",
    "empty": b"",
    "multibyte-labels": "((Å,β),ç,(Δ,e));\n".encode(),
    "bom-and-spaces": b"\xef\xbb\xbf((A, B), C ,(D,E));\n",
}


@pytest.mark.parametrize("data", list(LINE_RULES.values()), ids=list(LINE_RULES))
def test_line_rules_match_the_file_loader(tree_file, data):
    assert_same_tree_sets(norvane.TreeSet.from_text(data), norvane.TreeSet(tree_file(data)))


@pytest.mark.parametrize(
    "data, offset",
    [
        (b"(A,B);\n(C,\xff);\n(D,E);\n", 7),
        (b"\xc3(A,B);\n", 0),
        (b"(A,B);\n(C,D);\n(E,\xe2\x82", 14),  # truncated at the end, no final newline
        (b"(A,B);\n(C,\xed\xa0\x80);\n", 7),  # an encoded surrogate
    ],
)
def test_invalid_utf8_names_the_line(tree_file, data, offset):
    with pytest.raises(ValueError) as caught:
        norvane.TreeSet.from_text(data)
    assert caught.value.args == (f"data is not valid UTF-8: the line at byte offset {offset}",)
    assert caught.value.offset == offset and type(caught.value) is ValueError
    assert failure_of(lambda: norvane.TreeSet(tree_file(data))).args == (
        'Failed to load tree collection: "Error reading file"',
    )


def test_str_is_encoded_as_utf8():
    assert norvane.TreeSet.from_text("((Å,B),C,(D,E));\n").taxa == ("Å", "B", "C", "D", "E")
    with pytest.raises(ValueError):  # UnicodeEncodeError: a lone surrogate has no UTF-8 form
        norvane.TreeSet.from_text("((A,\udc80),C,(D,E));\n")


class Bytes(bytes):
    pass


@pytest.mark.parametrize("data", [bytearray(b"(A,B);"), memoryview(b"(A,B);"), None, 3, ["(A,B);"]])
def test_other_types_are_refused(capfd, data):
    with pytest.raises(TypeError) as caught:
        norvane.TreeSet.from_text(data)
    assert caught.value.args == (f"data must be bytes or str, not '{type(data).__name__}'",)
    assert capfd.readouterr() == ("", "")


def test_bytes_subclass_and_class_method():
    ts = norvane.TreeSet.from_text(Bytes(b"((A,B),C,(D,E));\n"))
    assert type(ts) is norvane.TreeSet and len(ts) == 1
    assert len(ts.from_text(b"(A,B);\n(C,D);")) == 2
