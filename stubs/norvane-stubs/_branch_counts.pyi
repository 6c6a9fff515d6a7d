"""The result of ``TreeSet.branch_counts``, which the extension module builds."""

from collections.abc import Iterator, Mapping
from typing import Any

import numpy as np
from numpy.typing import NDArray

class BranchCounts(Mapping[str, Any]):
    """What the gene trees say about each inner branch of a species tree.

    ``table`` holds one row per inner branch, as equal-length 1-D columns
    ready for ``pandas.DataFrame``; the whole tree's ``score`` and ``total``
    are attributes, and so are the arrays and the tree itself.
    """

    leaves: tuple[str, ...]
    parents: NDArray[np.int32]
    leaf: NDArray[np.int32]
    branches: NDArray[np.int32]
    lower_clades: NDArray[np.int32]
    upper_clades: NDArray[np.int32]
    clades: NDArray[np.int32]
    leaf_of_taxon: NDArray[np.int32]
    quartets: NDArray[Any]
    concordance: NDArray[Any]
    decisive: NDArray[Any]
    score: int | float
    total: int | float
    def __init__(self, fields: dict[str, Any]) -> None: ...
    @property
    def table(self) -> dict[str, NDArray[Any]]:
        """One row per inner branch: a dict of equal-length 1-D columns."""
    def __getitem__(self, key: str) -> Any: ...
    def __iter__(self) -> Iterator[str]: ...
    def __len__(self) -> int: ...
