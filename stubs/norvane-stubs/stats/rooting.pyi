"""Rooting a species tree by quintets of unrooted gene trees."""

import os

import numpy as np
from numpy.typing import NDArray

ROOTED_SHAPES: tuple[str, ...]
MAX_PENDANT_LENGTH: float
DEFAULT_BUDGET: int
NNI_NEIGHBOURS: NDArray[np.float64]

def quintet_probabilities(
    rooted_newick_or_tree: str | bytes | os.PathLike[str], *, order: tuple[str, str, str, str, str] | None = None
) -> NDArray[np.float64]:
    """The probabilities of the 15 unrooted shapes under a rooted five-taxon species tree."""
