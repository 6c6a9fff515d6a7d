"""Figures of norvane's results, drawn with matplotlib (``pip install 'norvane[plot]'``).

Each function draws on the Axes it is given, or on a new figure's, and returns
that Axes; ``ax.figure.savefig(path)`` writes it. The figures are the ones
this field reads: concordance factors on a species tree and as bars per
branch, a ternary plot of quartet concordance factors, topology weights along
the gene trees or a genome, the shares of the 15 shapes of one quintet, and
a species tree with each edge's bootstrap share of its root.
"""

from __future__ import annotations

import re
from typing import Any, Mapping, Sequence

import numpy as np

import norvane

__all__ = [
    "branch_shares",
    "concordance_tree",
    "quintet_shares",
    "root_shares",
    "ternary",
    "ternary_coordinates",
    "topology_weights",
]


def _pyplot():
    try:
        import matplotlib.pyplot as plt
    except ImportError as error:
        raise ImportError(
            "norvane.plot needs matplotlib, which is not installed: pip install 'norvane[plot]'"
        ) from error
    return plt


def _axes(ax, size):
    if ax is not None:
        return ax
    _, ax = _pyplot().subplots(figsize=size, layout="constrained")
    return ax


def _tree_layout(parents, leaf):
    """x (depth) and y (leaf rank; mean of the children inside) per node of a
    tree given by its parents in preorder (-1 for the root)."""
    n = len(parents)
    x = np.zeros(n)
    y = np.zeros(n)
    children: list[list[int]] = [[] for _ in range(n)]
    for v in range(n):
        if parents[v] >= 0:
            children[parents[v]].append(v)
            x[v] = x[parents[v]] + 1
    rank = 0
    for v in range(n):  # preorder: the leaves come in drawing order
        if not children[v]:
            y[v] = rank
            rank += 1
    for v in range(n - 1, -1, -1):  # children after their parent: fill inner nodes bottom up
        if children[v]:
            y[v] = np.mean([y[c] for c in children[v]])
    depth = x.max() if n else 0
    for v in range(n):
        if not children[v] and leaf[v] >= 0:
            x[v] = depth
    return x, y, children


def _columns(scores) -> Mapping[str, Any]:
    """The columns and the tree of a ``BranchScores`` in one mapping; a
    mapping that holds both already is taken as it is."""
    if hasattr(scores, "table") and hasattr(scores, "tree"):
        return {**scores.table, **scores.tree}
    return scores


def concordance_tree(scores: Mapping[str, Any], *, labels: Sequence[str] = ("gCF", "q1"), ax=None):
    """The species tree of ``norvane.stats.score_branches`` with each inner
    branch labelled by its values, "gCF / q1" by default (any columns of the
    scores: "pp1", "gDF1", ...), gCF in percent as IQ-TREE writes it and the
    others as ASTRAL does, to two decimals.

    The branch labels are the Axes' texts in the order of ``scores["branches"]``,
    after one text per leaf.
    """
    scores = _columns(scores)
    parents = np.asarray(scores["parents"])
    leaf = np.asarray(scores["leaf"])
    branches = np.asarray(scores["branches"])
    for name in labels:
        if name not in scores:
            raise KeyError(f"labels: {name!r} is not a column of the scores")
    ax = _axes(ax, (7, 0.3 * len(scores["leaves"]) + 1.5))
    x, y, children = _tree_layout(parents, leaf)
    for v, kids in enumerate(children):
        if kids:
            ax.plot([x[v], x[v]], [min(y[c] for c in kids), max(y[c] for c in kids)], color="black", lw=1)
        if parents[v] >= 0:
            ax.plot([x[parents[v]], x[v]], [y[v], y[v]], color="black", lw=1)
    for v in range(len(parents)):
        if leaf[v] >= 0:
            ax.text(x[v] + 0.1, y[v], scores["leaves"][leaf[v]], va="center", fontsize=8)
    for b, v in enumerate(branches):
        text = " / ".join(_branch_value(name, scores[name][b]) for name in labels)
        ax.text((x[v] + x[parents[v]]) / 2, y[v] + 0.15, text, ha="center", va="bottom", fontsize=7, color="tab:blue")
    ax.set_xlim(-0.2, x.max() + 2.5)
    ax.invert_yaxis()
    ax.set_axis_off()
    ax.set_title(" / ".join(labels) + " per branch")
    return ax


def _branch_value(name, value):
    if np.isnan(value):
        return "NA"
    if name.endswith("_N") or name in ("gN", "QC"):
        return f"{value:.0f}"
    return f"{value:.1f}" if name.startswith(("gCF", "gD")) else f"{value:.2f}"


def branch_shares(scores: Mapping[str, Any], *, columns: Sequence[str] = ("q1", "q2", "q3"), ax=None):
    """Each inner branch's three topologies as one stacked horizontal bar:
    ASTRAL's quartet shares ``q1 q2 q3`` by default, or IQ-TREE's gene shares
    (``columns=("gCF", "gDF1", "gDF2")``, in percent, drawn as shares).

    One bar container per column, in order; bar b is branch b of the scores,
    named by its split.
    """
    if len(columns) != 3:
        raise ValueError(f"columns: three topologies per branch, not {len(columns)}")
    scores = _columns(scores)
    values = np.column_stack([np.asarray(scores[name], dtype=np.float64) for name in columns])
    if all(name.startswith(("gCF", "gD")) for name in columns):
        values = values / 100
    splits = list(scores["split"])
    ax = _axes(ax, (7, 0.35 * len(splits) + 1.5))
    left = np.zeros(len(splits))
    for k, (name, color) in enumerate(zip(columns, ("tab:blue", "tab:orange", "tab:green"))):
        share = np.nan_to_num(values[:, k])
        ax.barh(range(len(splits)), share, left=left, color=color, label=name)
        left += share
    ax.set_yticks(range(len(splits)), [_short(s) for s in splits], fontsize=7)
    ax.invert_yaxis()
    ax.set_xlim(0, 1)
    ax.set_xlabel("share")
    ax.legend(loc="lower right", fontsize=8)
    return ax


def _short(split, width=40):
    return split if len(split) <= width else split[: width - 1] + "…"


# The corners of the triangle, one per quartet shape.
_CORNERS = np.array([[0.0, 0.0], [1.0, 0.0], [0.5, np.sqrt(3) / 2]])


def ternary_coordinates(cfs) -> np.ndarray:
    """(m, 2) plane coordinates of rows of three shares summing to 1, the
    corners those of CF12_34, CF13_24 and CF14_23 in turn."""
    return np.asarray(cfs, dtype=np.float64) @ _CORNERS


def ternary(table, *, alpha: float = 0.05, ax=None):
    """A ternary plot of quartet concordance factors: each row of a tableCF
    (``norvane.stats.table_cf``, or its ``cfs`` array) one point, placed by its
    three CFs, as MSCquartets draws them.

    With ``p_star`` in the table (``tests=True``), the quartets whose star-tree
    test rejects at ``alpha`` are marked apart from the others. Rows without
    genes (ngenes 0) are left out. The Axes' collections are, in order, the
    quartets not rejected (or all) and those rejected.
    """
    cfs = np.asarray(getattr(table, "cfs", table), dtype=np.float64)
    if cfs.ndim != 2 or cfs.shape[1] != 3:
        raise ValueError(f"table: concordance factors of shape (m, 3), not {cfs.shape}")
    p_star = getattr(table, "p_star", None)
    kept = cfs.sum(axis=1) > 0
    points = ternary_coordinates(cfs)
    ax = _axes(ax, (5.5, 5))
    outline = np.vstack([_CORNERS, _CORNERS[:1]])
    ax.plot(outline[:, 0], outline[:, 1], color="black", lw=1)
    names = ("CF12_34", "CF13_24", "CF14_23")
    for (cx, cy), name, (dx, dy) in zip(_CORNERS, names, ((-0.04, -0.05), (0.04, -0.05), (0, 0.03))):
        ax.text(cx + dx, cy + dy, name, ha="center", fontsize=9)
    if p_star is None:
        ax.scatter(points[kept, 0], points[kept, 1], s=12, color="tab:blue", label="quartets")
    else:
        rejected = np.asarray(p_star) < alpha
        ax.scatter(
            points[kept & ~rejected, 0],
            points[kept & ~rejected, 1],
            s=12,
            color="tab:gray",
            label=f"star not rejected (p ≥ {alpha:g})",
        )
        ax.scatter(
            points[kept & rejected, 0],
            points[kept & rejected, 1],
            s=14,
            color="tab:red",
            marker="x",
            label=f"star rejected (p < {alpha:g})",
        )
    ax.set_aspect("equal")
    ax.set_axis_off()
    ax.legend(loc="upper right", fontsize=8)
    return ax


def topology_weights(weights, topologies: Sequence[str], *, positions=None, window: int = 1, ax=None):
    """Topology weights along the gene trees or a genome, stacked: each tree's
    counts (``norvane.stats.topology_weights``, or twisst's weights) as shares
    of its row, one band per topology, as twisst's plots show them.

    Parameters
    ----------
    weights : array (trees, topologies)
        Counts or weights per tree; a row of zeros (a tree without a choice)
        shows as a gap.
    topologies : sequence of str
        One name or Newick text per column, for the legend.
    positions : array (trees,), optional
        Where each tree lies (its midpoint on the genome, say); by default the
        tree's number.
    window : int, default 1
        The number of trees each share is averaged over, centred (a running
        mean over the trees the window holds, fewer at the ends); 1 draws
        them as they are.

    The Axes' first collections are the bands, in the order of the columns.
    """
    counts = np.asarray(weights, dtype=np.float64)
    if counts.ndim != 2 or counts.shape[1] != len(topologies):
        raise ValueError(
            f"weights: shape (trees, {len(topologies)}) for {len(topologies)} topologies, not {counts.shape}"
        )
    if window < 1:
        raise ValueError(f"window must be at least 1, not {window}")
    x = np.arange(len(counts), dtype=np.float64) if positions is None else np.asarray(positions, dtype=np.float64)
    if x.shape != (len(counts),):
        raise ValueError(f"positions: one per tree ({len(counts)}), not {x.shape}")
    totals = counts.sum(axis=1, keepdims=True)
    shares = np.divide(counts, totals, out=np.zeros_like(counts), where=totals > 0)
    if window > 1:
        # the mean over trees lo..hi-1 of each window, clipped to the trees there are
        sums = np.vstack([np.zeros((1, shares.shape[1])), np.cumsum(shares, axis=0)])
        start = np.arange(len(shares)) - window // 2
        lo, hi = np.clip(start, 0, len(shares)), np.clip(start + window, 0, len(shares))
        shares = (sums[hi] - sums[lo]) / (hi - lo)[:, None]
    ax = _axes(ax, (9, 3.5))
    ax.stackplot(x, shares.T, labels=list(topologies))
    ax.set_ylim(0, 1)
    ax.set_xlim(x.min() if len(x) else 0, x.max() if len(x) else 1)
    ax.set_xlabel("gene tree" if positions is None else "position")
    ax.set_ylabel("weight")
    ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1), fontsize=8)
    return ax


def quintet_shares(counts, *, names: Sequence[str] | None = None, ax=None):
    """The shares of the 15 quintet shapes of one quintet as bars, largest
    first: the counts of ``tally_single_quintet`` or one row of
    ``tally_quintets``, each bar named by its shape with ``names`` (the five
    taxa of the row) in place of 0 to 4.

    The bars are the Axes' one container, in the order drawn.
    """
    values = np.asarray(counts, dtype=np.float64)
    if values.shape != (15,):
        raise ValueError(f"counts: the 15 shapes of one quintet, not shape {values.shape}")
    if names is not None and len(names) != 5:
        raise ValueError(f"names: the five taxa of the quintet, not {len(names)}")
    total = values.sum()
    shares = values / total if total > 0 else values
    order = sorted(range(15), key=lambda k: (-values[k], k))
    labels = [_shape_label(k, names) for k in order]
    ax = _axes(ax, (7, 5))
    ax.barh(range(15), shares[order], color="tab:blue")
    ax.set_yticks(range(15), labels, fontsize=7)
    ax.invert_yaxis()
    ax.set_xlabel("share of the trees resolving the quintet")
    ax.set_title(f"{int(total) if total == int(total) else total} trees")
    return ax


def _shape_label(k, names):
    label = norvane.TreeSet.QUINTET_SHAPES[k]
    if names is None:
        return label
    return re.sub(r"\d", lambda digit: names[int(digit.group())], label)


def _rooted_tree(newick: str) -> Mapping[str, Any]:
    """The leaves, parents (preorder, -1 for the root) and leaf index per
    node of one rooted Newick tree, its root kept as it is."""
    tree = norvane.TreeSet._read_species_tree(newick)
    return {
        "leaves": list(tree["leaves"]),
        "parents": tree["parents"].astype(np.int64),
        "leaf": tree["leaf"].astype(np.int64),
    }


def root_shares(rooting, *, ax=None):
    """The species tree of ``norvane.stats.root_species_tree``, rooted on its
    best edge, with each edge coloured by its bootstrap share of the root (the
    ``bootstrap`` column of ``rooting.table``) and labelled with it where it
    is above 0; the two halves
    of the root's edge both carry that edge's share and are drawn thicker.
    Without replicates the shares are NaN and the edges grey.

    The Axes' one ``LineCollection`` holds the edges, one above each node of
    the drawn tree in preorder but the root, its array their shares.
    """
    tree = _rooted_tree(rooting.newick)
    parents, leaf, leaves = tree["parents"], tree["leaf"], tree["leaves"]
    share_of = {}
    for split, share in zip(rooting.table["split"], rooting.table["bootstrap"]):
        side = frozenset(split.split(","))
        share_of[frozenset({side, frozenset(leaves) - side})] = float(share)
    below: list[set] = [set() for _ in parents]
    for v in range(len(parents) - 1, -1, -1):  # children after their parent: gather the leaves bottom up
        if leaf[v] >= 0:
            below[v].add(leaves[leaf[v]])
        if parents[v] >= 0:
            below[parents[v]] |= below[v]
    edges = [v for v in range(len(parents)) if parents[v] >= 0]
    shares = np.array([share_of[frozenset({frozenset(below[v]), frozenset(leaves) - below[v]})] for v in edges])
    ax = _axes(ax, (7, 0.3 * len(leaves) + 1.5))
    x, y, children = _tree_layout(parents, leaf)
    for v, kids in enumerate(children):
        if kids:
            ax.plot([x[v], x[v]], [min(y[c] for c in kids), max(y[c] for c in kids)], color="black", lw=1)
    from matplotlib.collections import LineCollection

    cmap = _pyplot().get_cmap("viridis").with_extremes(bad="lightgray")
    widths = [4 if parents[v] == 0 else 2.5 for v in edges]
    lines = LineCollection([[(x[parents[v]], y[v]), (x[v], y[v])] for v in edges], cmap=cmap, linewidths=widths)
    lines.set_array(np.ma.masked_invalid(shares))
    lines.set_clim(0, 1)
    ax.add_collection(lines)
    for v, share in zip(edges, shares):
        if leaf[v] >= 0:
            ax.text(x[v] + 0.1, y[v], leaves[leaf[v]], va="center", fontsize=8)
        if share > 0:
            ax.text((x[v] + x[parents[v]]) / 2, y[v] - 0.15, f"{share:.2f}", ha="center", va="bottom", fontsize=7)
    ax.figure.colorbar(lines, ax=ax, label="bootstrap share of the root", shrink=0.6, pad=0.01)
    ax.set_xlim(-0.2, x.max() + 2.5)
    ax.set_ylim(y.max() + 0.7, -0.7)
    ax.set_axis_off()
    ax.set_title(f"root on {_short(rooting.split)} ({rooting.replicates} replicates)")
    return ax
