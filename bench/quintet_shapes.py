"""The 15 unrooted five-leaf shapes, numbered as norvane numbers them.

Inputs 0..4 are the places of the five names in the caller's tuple. A split of
the five inputs is written as a mask with input t at bit 4 - t (input 0 is 16,
input 4 is 1) and reduced to its code, the side without input 0 (a number below
16). A fully resolved unrooted tree on five leaves has exactly two nontrivial
splits; their two codes name the shape.
"""

from __future__ import annotations

TOPOLOGY_COUNT = 15


def input_bit(t: int) -> int:
    return 1 << (4 - t)


def split_code(mask: int) -> int:
    return min(mask, mask ^ 31)


# (smaller code, larger code) -> index, written out shape by shape:
# ((0,1),2,(3,4)), ((0,1),3,(2,4)), ((0,1),4,(2,3)), ((0,2),1,(3,4)), ...
TOPOLOGY_BY_CODES = {
    (3, 7): 0,
    (5, 7): 1,
    (6, 7): 2,
    (3, 11): 3,
    (9, 11): 4,
    (10, 11): 5,
    (5, 13): 6,
    (9, 13): 7,
    (12, 13): 8,
    (6, 14): 9,
    (10, 14): 10,
    (12, 14): 11,
    (3, 12): 12,
    (5, 10): 13,
    (6, 9): 14,
}


def _numbered_by_rule() -> dict[tuple[int, int], int]:
    """The same table from the rule behind the numbering: shapes with input 0 in
    a cherry first, by the partner of input 0, then by the middle input; then the
    shapes with input 0 in the middle, by the partner of input 1."""
    table = {}
    index = 0
    for partner in (1, 2, 3, 4):
        for middle in sorted({1, 2, 3, 4} - {partner}):
            other = sorted({1, 2, 3, 4} - {partner, middle})
            codes = sorted(
                (split_code(input_bit(0) | input_bit(partner)), split_code(input_bit(other[0]) | input_bit(other[1])))
            )
            table[tuple(codes)] = index
            index += 1
    for partner in (2, 3, 4):
        other = sorted({2, 3, 4} - {partner})
        codes = sorted(
            (split_code(input_bit(1) | input_bit(partner)), split_code(input_bit(other[0]) | input_bit(other[1])))
        )
        table[tuple(codes)] = index
        index += 1
    return table


assert _numbered_by_rule() == TOPOLOGY_BY_CODES


def topology_from_sides(sides) -> int | None:
    """Index of the shape whose nontrivial splits are `sides` (each an iterable
    mask of inputs, either side of the split, repeats allowed), or None when the
    splits are not those of a fully resolved tree."""
    codes = set()
    for mask in sides:
        size = bin(mask).count("1")
        if 2 <= size <= 3:
            codes.add(split_code(mask))
    if len(codes) != 2:
        return None
    return TOPOLOGY_BY_CODES.get(tuple(sorted(codes)))


def newick_of(index: int, names) -> str:
    """A rooted Newick text of shape `index` on `names` (inputs 0..4)."""
    ((lo, hi),) = [k for k, v in TOPOLOGY_BY_CODES.items() if v == index]
    cherries = []
    for code in (lo, hi):
        members = [t for t in range(5) if code & input_bit(t)]
        if len(members) == 3:
            members = [t for t in range(5) if not code & input_bit(t)]
        cherries.append(members)
    (middle,) = set(range(5)) - set(cherries[0]) - set(cherries[1])
    a, b = cherries
    return f"(({names[a[0]]},{names[a[1]]}),{names[middle]},({names[b[0]]},{names[b[1]]}));"
