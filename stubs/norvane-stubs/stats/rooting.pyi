"""Rooting a species tree by quintets of unrooted gene trees."""

import os
from typing import Any, Literal, Mapping, Sequence

import numpy as np
from numpy.typing import ArrayLike, NDArray

from norvane import TreeSet

ROOTED_SHAPES: tuple[str, ...]
MAX_PENDANT_LENGTH: float
DEFAULT_BUDGET: int
NNI_NEIGHBOURS: NDArray[np.float64]

def quintet_probabilities(
    rooted_newick_or_tree: str | bytes | os.PathLike[str], *, order: tuple[str, str, str, str, str] | None = None
) -> NDArray[np.float64]:
    """The probabilities of the 15 unrooted shapes under a rooted five-taxon species tree."""

class Rooting:
    """The candidate roots of a species tree scored by the gene trees."""

    table: dict[str, Any]
    best: int
    split: str
    position: float
    loglik: float
    newick: str
    epsilon: float
    quintets: int
    sampled: bool
    replicates: int
    seed: int
    def __init__(
        self,
        table: dict[str, Any],
        newick: str,
        epsilon: float,
        quintets: int,
        sampled: bool,
        replicates: int,
        seed: int,
        labelled: str,
    ) -> None: ...
    def labelled_newick(self) -> str:
        """The rooted tree with each edge's bootstrap share of the root."""

def root_species_tree(
    ts: TreeSet,
    species_tree: str | bytes | os.PathLike[str],
    *,
    groups: Mapping[str, Sequence[str | int]] | Mapping[str, str] | None = None,
    lengths: Literal["quartets", "tree"] = "quartets",
    epsilon: float | Literal["fit"] = 0.0,
    budget: int = ...,
    bootstrap: int = 100,
    seed: int = 0,
    weights: ArrayLike | None = None,
    threads: int | None = None,
) -> Rooting:
    """The root of an unrooted species tree, placed by quintets of the gene trees."""
