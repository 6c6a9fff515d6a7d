"""An independent, slow classification of five taxa of a well-formed Newick tree.

The tree is restricted to the five taxa through the set of query taxa below
each edge; a restriction is resolved exactly when it has two distinct
non-trivial splits, and those two splits name its shape.
"""

# Shape index -> (cherry, middle input, cherry), inputs numbered 0..4.
SHAPES = [
    ((0, 1), 2, (3, 4)),
    ((0, 1), 3, (2, 4)),
    ((0, 1), 4, (2, 3)),
    ((0, 2), 1, (3, 4)),
    ((0, 2), 3, (1, 4)),
    ((0, 2), 4, (1, 3)),
    ((0, 3), 1, (2, 4)),
    ((0, 3), 2, (1, 4)),
    ((0, 3), 4, (1, 2)),
    ((0, 4), 1, (2, 3)),
    ((0, 4), 2, (1, 3)),
    ((0, 4), 3, (1, 2)),
    ((1, 2), 0, (3, 4)),
    ((1, 3), 0, (2, 4)),
    ((1, 4), 0, (2, 3)),
]


def _bit(i):
    return 1 << i


def _split(mask):
    """One canonical side of a split of the five inputs."""
    return min(mask, mask ^ 31)


SHAPE_BY_SPLITS = {
    frozenset((_split(_bit(a) | _bit(b)), _split(_bit(c) | _bit(d)))): index
    for index, ((a, b), _, (c, d)) in enumerate(SHAPES)
}


def _skip_to_separator(text, i):
    while i < len(text) and text[i] not in ",);":
        i += 1
    return i


def parse(line):
    """(label, children) nodes of a well-formed Newick line."""
    text = line.strip()
    stack = [[]]
    i = 0
    while i < len(text) and text[i] != ";":
        c = text[i]
        if c == "(":
            stack.append([])
            i += 1
        elif c == ")":
            children = stack.pop()
            stack[-1].append(("", children))
            i = _skip_to_separator(text, i + 1)  # inner label and branch length
        elif c == ",":
            i += 1
        else:
            j = i
            while j < len(text) and text[j] not in ",():;":
                j += 1
            stack[-1].append((text[i:j].strip(), []))
            i = _skip_to_separator(text, j)
    (root,) = stack[0]
    return root


def classify(tree, names):
    """Shape index of the five distinct `names` on `tree`, or None when not counted."""
    splits = set()

    def visit(node, is_root):
        label, children = node
        if children:
            mask = 0
            for child in children:
                mask |= visit(child, False)
        else:
            mask = sum(_bit(k) for k, name in enumerate(names) if name == label)
        if not is_root and bin(mask).count("1") in (2, 3):
            splits.add(_split(mask))
        return mask

    if visit(tree, True) != 31 or len(splits) != 2:
        return None
    return SHAPE_BY_SPLITS[frozenset(splits)]


def tally(lines, names):
    counts = [0] * 15
    for line in lines:
        index = classify(parse(line), names)
        if index is not None:
            counts[index] += 1
    return counts
