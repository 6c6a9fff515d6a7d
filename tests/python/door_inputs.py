"""Tree files of the kinds every way into norvane must read as TreeSet.read
does: NEXUS with a translate table, trees over several lines, gzip, several
files; and files it refuses: malformed, a label twice in a tree, empty.

`write_cases(folder)` writes them and returns {case: [paths]}; `expected(paths)`
is what TreeSet.read makes of them: ("trees", TreeSet) or ("error", text)."""

import gzip

import norvane

NEXUS = b"""#NEXUS
begin taxa;
  dimensions ntax=6;
  taxlabels A B C D E F;
end;
begin trees;
  translate 1 A, 2 B, 3 C, 4 D, 5 E, 6 F;
  tree gene_1 = [&U] ((1,2),(3,4),(5,6));
  tree gene_2 = [&U] ((1,3),(2,4),(5,6));
  tree gene_3 = [&U] (((1,2),5),(3,4),6);
  tree gene_4 = [&U] ((1,2),(3,(4,5)));
end;
"""
# Several trees on a line, one over three lines, with comments and supports.
MULTI_LINE = b"""((A,B)0.9,(C,D)0.4,(E,F)); ((A,C)1,(B,D)0.2,E);
(((A,B)0.8,
  E)0.7,
  (C, D) [a comment] 0.95, F);
"""
PLAIN = b"((A,B),(C,D),(E,F));\n((A,E),(B,F),(C,D));\n((B,C),(A,D),(E,F));\n"

CASES = {
    "nexus-translate": [("genes.nex", NEXUS)],
    "multi-line": [("genes.tre", MULTI_LINE)],
    "gzip": [("genes.tre.gz", gzip.compress(PLAIN) + gzip.compress(MULTI_LINE))],
    "several-files": [("a.tre", PLAIN), ("b.nex.gz", gzip.compress(NEXUS)), ("c.tre", MULTI_LINE)],
    "malformed": [("a.tre", PLAIN), ("bad.tre", b"((A,B),(C,D),(E,F));\n((A,B),(C,D;\n")],
    "duplicate-label": [("dup.tre", b"((A,B),(C,D),(E,F));\n((A,B),(C,A),(E,F));\n")],
    "empty-file": [("empty.tre", b"")],
}


def write_cases(folder):
    cases = {}
    for case, files in CASES.items():
        place = folder / case
        place.mkdir()
        cases[case] = []
        for name, data in files:
            (place / name).write_bytes(data)
            cases[case].append(place / name)
    return cases


def expected(paths, **options):
    """("trees", the TreeSet) or ("error", the reader's message); an empty
    collection is ("empty", None)."""
    try:
        trees = norvane.TreeSet.read(paths, **options)
    except ValueError as error:
        return "error", str(error)
    return ("trees", trees) if len(trees) else ("empty", None)
