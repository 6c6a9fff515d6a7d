"""Quintet topology counts over collections of phylogenetic gene trees."""

import pathlib

__all__: list[str]

class TreeSet:
    """The trees of one Newick file (one tree per line), indexed for quintet tallies.

    Failures inside the module (an unreadable file, an unknown taxon) raise
    ``native_runtime.InternalFailure``, which derives from BaseException.
    """

    def __new__(cls, path: str | pathlib.Path) -> TreeSet: ...
    def tally_single_quintet(self, names: tuple[str, str, str, str, str]) -> list[int]:
        """Counts of the 15 resolved unrooted shapes on the five named taxa."""
    def __len__(self) -> int: ...
