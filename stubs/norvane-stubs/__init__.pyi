"""A Python module implemented in native code: quintet topology counts over phylogenetic gene trees."""

import os
import pathlib
from typing import (
    Any,
    ClassVar,
    Iterable,
    Literal,
    Mapping,
    Sequence,
    SupportsFloat,
    SupportsIndex,
    Union,
    final,
    overload,
)

import numpy as np
from numpy.typing import NDArray

from norvane._branch_counts import BranchCounts

__all__ = ["TreeSet"]
__version__: str

# Quintets and quartets as names: rows of five or four taxon names (tuples from
# itertools.combinations, lists, a numpy array of str). As indexes into
# TreeSet.taxa: an integer array of shape (m, 5) or (m, 4), nested lists of int,
# or a list of integer rows.
_RowNames = Union[Sequence[Sequence[str]], NDArray[np.str_]]  # noqa: UP007 - an alias, not an annotation
_RowIndexes = Union[  # noqa: UP007 - an alias, not an annotation
    NDArray[np.integer[Any]], Sequence[Sequence[int]], Sequence[NDArray[np.integer[Any]]]
]
# Groups of taxa: group name -> its taxa (names or indexes), or taxon name -> group name.
_Groups = Union[Mapping[str, Iterable[Union[str, int]]], Mapping[str, str]]  # noqa: UP007 - an alias
# One row of a per-tree call: group names or indexes (taxa without groups=).
_Row = Union[Sequence[str], Sequence[int], NDArray[np.integer[Any]]]  # noqa: UP007 - an alias
# A file for TreeSet.read: a str, bytes or os.PathLike path.
_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
# Tree indexes in [0, len(ts)): an integer array, a range or a list of int.
_TreeIndexes = Union[NDArray[np.integer[Any]], Sequence[int]]  # noqa: UP007 - an alias, not an annotation
# Tree weights, one per tree or per entry of trees=: a real array or a list of numbers.
_Weights = Union[NDArray[np.floating[Any]], NDArray[np.integer[Any]], Sequence[float]]  # noqa: UP007 - an alias

class InternalFailure(BaseException):
    """Raised when native code called from Python fails internally.

    Like SystemExit, it derives from BaseException rather than Exception, so it
    typically propagates all the way up the stack and makes the interpreter exit.
    """

@final
class TreeSet:
    """The trees of one Newick file (one tree per line), indexed for quintet tallies.

    Failures inside the module (an unreadable file, an unknown taxon) raise
    ``norvane.InternalFailure``, which derives from BaseException.
    """

    QUINTET_SHAPES: ClassVar[tuple[str, ...]]
    """The 15 quintet shapes in index order, inputs numbered by place from 0.

    ``"((0,1),2,(3,4))"`` (shape 0) is the tree in which the first and second
    taxa form one cherry, the fourth and fifth the other, and the third sits
    between them. Column ``s`` of ``tally_quintets`` and the value ``s`` of
    ``quintet_shapes`` mean ``QUINTET_SHAPES[s]``.
    """
    QUARTET_SHAPES: ClassVar[tuple[str, ...]]
    """The 3 quartet shapes in index order: ``("01|23", "02|13", "03|12")``.

    Shape ``k`` pairs the first taxon with taxon ``k + 1`` (from 0), as the
    columns of ``tally_quartets`` and the values of ``quartet_shapes``.
    """

    SHAPE_MISSING: ClassVar[int]
    """``-1``: the entry of ``quintet_shapes`` and ``quartet_shapes`` where the
    tree lacks one of the row's taxa."""
    SHAPE_UNRESOLVED: ClassVar[int]
    """``-2``: the entry of ``quintet_shapes`` and ``quartet_shapes`` where the
    tree holds every taxon of the row without resolving them. Both codes are
    negative, so ``shapes >= 0`` selects the counted trees."""

    def __new__(cls, path: str | pathlib.Path) -> TreeSet: ...
    def tally_single_quintet(self, names: tuple[str, str, str, str, str]) -> list[int]:
        """Counts of the 15 resolved unrooted shapes on the five named taxa."""
    def __len__(self) -> int: ...
    @property
    def taxa(self) -> tuple[str, ...]:
        """Every taxon name of the trees, in order of first appearance in the text.

        ``ts.taxa[i]`` is taxon index ``i``, the number that stands for that
        taxon in an integer array of quintets. The tuple is made once and the
        same object is returned on every access.

        Returns
        -------
        tuple of str
            The distinct leaf labels, decoded from UTF-8.

        Examples
        --------
        >>> ts = norvane.TreeSet("examples/data/mammals-37taxa-424genes.tre")
        >>> ts.taxa[:3]
        ('Chicken', 'Marmoset', 'Orangutan')
        """
    @property
    def sources(self) -> tuple[tuple[Any, int, str | None], ...]:
        """Where each tree came from: one ``(file, number, name)`` per tree, in tree order.

        ``file`` is the path object as given to ``read`` or ``TreeSet(path)``
        (None for ``from_text``), ``number`` the tree's 1-based place in that
        file (its line for ``TreeSet(path)`` and ``from_text``) and ``name`` its
        NEXUS tree name or None. Made once; the same tuple every time.

        Examples
        --------
        >>> ts = norvane.TreeSet.read(["a.tre", "b.nex"])
        >>> ts.sources[-1]
        ('b.nex', 2, 'gene_2')
        >>> ts = norvane.TreeSet("examples/data/mammals-37taxa-424genes.tre")
        >>> shapes = ts.quintet_shapes([("Human", "Chimpanzee", "Gorilla", "Mouse", "Rat")])
        >>> [ts.sources[t][1] for t in np.flatnonzero(shapes[0] == 3)][:5]  # lines of shape 3
        [15, 16, 42, 52, 53]
        """
    @overload
    def tally_quintets(
        self,
        quintets: _RowNames | _RowIndexes,
        *,
        groups: _Groups | None = None,
        trees: _TreeIndexes | None = None,
        weights: None = None,
        threads: int | None = None,
        normalize: Literal[False] = False,
    ) -> NDArray[np.uint64]: ...
    @overload
    def tally_quintets(
        self,
        quintets: _RowNames | _RowIndexes,
        *,
        groups: _Groups,
        trees: _TreeIndexes | None = None,
        weights: _Weights | None = None,
        threads: int | None = None,
        normalize: Literal[True],
    ) -> NDArray[np.float64]: ...
    @overload
    def tally_quintets(
        self,
        quintets: _RowNames | _RowIndexes,
        *,
        groups: _Groups | None = None,
        trees: _TreeIndexes | None = None,
        weights: _Weights,
        threads: int | None = None,
        normalize: bool = False,
    ) -> NDArray[np.float64]:
        """Count the 15 quintet shapes for many quintets at once.

        Row ``k`` of the result is exactly what ``tally_single_quintet`` gives for
        the k-th quintet (with names from ``ts.taxa`` where the quintets are
        indexes), over the chosen trees.

        Parameters
        ----------
        quintets : sequence of 5-tuples of str, or array_like of int, shape (m, 5)
            Five taxon names per quintet, or five indexes into ``ts.taxa``. The
            kind is taken from the first row; a numpy array of str counts as
            names. Repeated taxa within a row are allowed; m may be 0. With
            ``groups``, five distinct group names per row, or five indexes into
            the group order.
        groups : mapping, optional
            Disjoint, non-empty groups of taxa: a mapping from group name (str)
            to an iterable of taxa (names or indexes into ``ts.taxa``), or from
            taxon name to group name (told apart by the values: str values map
            taxa to groups). The group order is the mapping's (for taxon to
            group, the first appearance of each group). Each row then names
            groups, and each tree counts every choice of one taxon per group
            in the shape it shows; a taxon absent from a tree adds nothing.
        trees : array_like of int, shape (n,), optional
            Indexes of the trees to count, each in ``[0, len(ts))``. A tree
            listed twice counts twice, so one call with a resampled list is one
            bootstrap replicate of the gene trees. By default every tree counts
            once.
        weights : array_like of float, shape (n,), optional
            One weight per tree (per entry of ``trees`` when given), each finite
            and at least 0, such as a gene's genomic span or alignment length.
            Each tree then adds its weight instead of 1.
        threads : int, optional
            Worker threads, 1 to 1024; 1 does the work on the calling thread
            alone. By default, every core this process may run on.
        normalize : bool, default False
            With ``groups``: each tree's counts are divided by its number of
            one-taxon-per-group choices present in it (the product over the
            row's groups of their members in the tree), PhyloNetworks' weight
            1/(n_a n_b n_c n_d) for several alleles per species. float64.

        Returns
        -------
        numpy.ndarray of uint64, shape (m, 15)
            ``counts[k, s]`` is the number of listed trees in which quintet ``k``
            has shape ``TreeSet.QUINTET_SHAPES[s]`` (with ``groups``, the number
            of choices of that shape, summed over the trees). With ``weights`` or
            ``normalize``, float64: each tree adds its count times its weight;
            weights of 1 give exactly the counts. A tree that lacks one of the
            five taxa or leaves them unresolved counts nowhere, so a row sums to
            at most the number of trees.

        Raises
        ------
        ValueError
            A name that is no taxon of the trees (``quintets[3]: unknown taxon
            'x'``), a row that is not five names, an array not of shape (m, 5),
            ``trees`` or ``weights`` not 1-D, ``weights`` of another length than
            the trees it weighs or with a negative, NaN or infinite entry
            (``weights[3]: weight -1.0 is not a finite number of at least 0``),
            or ``threads`` out of range. With ``groups``: overlapping or empty
            groups, an unknown taxon or group, a row that names a group twice,
            or a count that would not fit in 64 bits; ``normalize`` without
            ``groups``.
        IndexError
            A taxon index outside ``ts.taxa`` (``quintets[0, 4]: taxon index 99
            is outside [0, 37)``) or a tree index outside the trees (``trees[1]:
            tree index 424 is outside [0, 424)``). With ``groups``, also a group
            index outside the groups.
        TypeError
            ``quintets`` not a sequence of rows or an integer array, a name that
            is not a str, ``trees`` not of an integer dtype, ``weights`` not of a
            real dtype, ``threads`` not an int.
        KeyboardInterrupt
            Ctrl-C during the call; no result is returned.

        Notes
        -----
        The work runs without the interpreter lock, spread over the threads;
        every check happens first. Weighted sums are added in an order that
        depends on the threads, so weights that are not whole numbers may differ
        in the last bits from one thread count to another.

        Examples
        --------
        >>> ts = norvane.TreeSet("examples/data/mammals-37taxa-424genes.tre")
        >>> ts.tally_quintets([("Human", "Chimpanzee", "Gorilla", "Mouse", "Rat")])[0, :3]
        array([276,   0,   0], dtype=uint64)
        >>> int(ts.tally_quintets(np.array([[0, 1, 2, 3, 4]]), trees=[0, 0, 1], threads=1).sum())
        3
        >>> rows = [("Human", "Chimpanzee", "Gorilla", "Mouse", "Rat")]
        >>> replicate = np.random.default_rng(1).integers(0, len(ts), len(ts))
        >>> boot = ts.tally_quintets(rows, trees=replicate)
        >>> span = np.ones(len(ts))  # say, each gene's length in the genome
        >>> ts.tally_quintets(rows, weights=span).dtype
        dtype('float64')
        """
    def quintet_shapes(
        self,
        quintets: _RowNames | _RowIndexes,
        *,
        threads: int | None = None,
    ) -> NDArray[np.int8]:
        """The shape of every quintet in every tree.

        Takes ``quintets`` and ``threads`` as ``tally_quintets`` does, and
        likewise runs without the interpreter lock and answers Ctrl-C.

        Parameters
        ----------
        quintets : sequence of 5-tuples of str, or array_like of int, shape (m, 5)
            As for ``tally_quintets``: five taxon names, or five indexes into
            ``ts.taxa``, per row.
        threads : int, optional
            As for ``tally_quintets``: 1 to 1024; by default every core the
            process may run on.

        Returns
        -------
        numpy.ndarray of int8, shape (m, len(ts))
            ``shapes[k, t]`` is the shape index (0 to 14, a place in
            ``TreeSet.QUINTET_SHAPES``) of quintet ``k`` in tree ``t``,
            ``TreeSet.SHAPE_MISSING`` (-1) where that tree lacks one of the five
            taxa, or ``TreeSet.SHAPE_UNRESOLVED`` (-2) where it holds all five
            without resolving them. Counting the values 0 to 14 of row ``k``
            gives row ``k`` of ``tally_quintets``.

        Raises
        ------
        ValueError, IndexError, TypeError, KeyboardInterrupt
            As for ``tally_quintets``.

        Examples
        --------
        >>> ts = norvane.TreeSet("examples/data/mammals-37taxa-424genes.tre")
        >>> shapes = ts.quintet_shapes([("Human", "Chimpanzee", "Gorilla", "Mouse", "Rat")])
        >>> shapes.shape
        (1, 424)
        >>> np.flatnonzero(shapes[0] == 0)[:5]  # the first trees of shape 0
        array([0, 1, 2, 3, 6])
        """
    @overload
    def tally_quartets(
        self,
        quartets: _RowNames | _RowIndexes,
        *,
        groups: _Groups | None = None,
        trees: _TreeIndexes | None = None,
        weights: None = None,
        threads: int | None = None,
        normalize: Literal[False] = False,
    ) -> NDArray[np.uint64]: ...
    @overload
    def tally_quartets(
        self,
        quartets: _RowNames | _RowIndexes,
        *,
        groups: _Groups,
        trees: _TreeIndexes | None = None,
        weights: _Weights | None = None,
        threads: int | None = None,
        normalize: Literal[True],
    ) -> NDArray[np.float64]: ...
    @overload
    def tally_quartets(
        self,
        quartets: _RowNames | _RowIndexes,
        *,
        groups: _Groups | None = None,
        trees: _TreeIndexes | None = None,
        weights: _Weights,
        threads: int | None = None,
        normalize: bool = False,
    ) -> NDArray[np.float64]:
        """Count the 3 quartet shapes for many quartets at once.

        For the quartet ``(a, b, c, d)``, shape 0 is ab|cd, 1 is ac|bd and 2 is
        ad|bc: ``TreeSet.QUARTET_SHAPES`` names them by place, from 0. Arguments,
        errors, threads and Ctrl-C are as for ``tally_quintets``, with rows of
        four.

        Parameters
        ----------
        quartets : sequence of 4-tuples of str, or array_like of int, shape (m, 4)
            Four taxon names per quartet, or four indexes into ``ts.taxa``.
            Repeated taxa within a row are allowed and behave as in the quintet
            calls (two copies of a taxon form a cherry); m may be 0. With
            ``groups``, four distinct group names or indexes per row.
        groups : mapping, optional
            As for ``tally_quintets``: the counts are then over every choice of
            one taxon per group.
        trees : array_like of int, shape (n,), optional
            As for ``tally_quintets``: the trees to count, a tree listed twice
            counting twice. By default every tree counts once.
        weights : array_like of float, shape (n,), optional
            As for ``tally_quintets``: one weight per tree, or per entry of
            ``trees``; the result is then float64.
        threads : int, optional
            As for ``tally_quintets``: 1 to 1024; by default every core.
        normalize : bool, default False
            As for ``tally_quintets``: PhyloNetworks' 1/(n_a n_b n_c n_d)
            weighting of each tree; float64.

        Returns
        -------
        numpy.ndarray of uint64, shape (m, 3)
            ``counts[k, s]`` is the number of listed trees in which quartet ``k``
            has shape ``s``. A tree that lacks one of the four taxa or leaves them
            unresolved (a star) counts nowhere. With ``weights``, float64 sums of
            those trees' weights.

        Raises
        ------
        ValueError, IndexError, TypeError, KeyboardInterrupt
            As for ``tally_quintets``, with rows of four (``quartets[0]: expected
            4 taxon names, got 3``).

        Notes
        -----
        A quartet's shape is read from the depths of the lowest common ancestors
        of its six pairs, each found in constant time, so a call costs a small
        constant per quartet per tree.

        Examples
        --------
        >>> ts = norvane.TreeSet("examples/data/mammals-37taxa-424genes.tre")
        >>> counts = ts.tally_quartets([("Human", "Chimpanzee", "Mouse", "Rat")])
        >>> dict(zip(ts.QUARTET_SHAPES, counts[0].tolist()))
        {'01|23': 424, '02|13': 0, '03|12': 0}
        >>> concordance = counts / counts.sum(axis=1, keepdims=True)
        """
    def quartet_shapes(
        self,
        quartets: _RowNames | _RowIndexes,
        *,
        threads: int | None = None,
    ) -> NDArray[np.int8]:
        """The shape of every quartet in every tree.

        Takes ``quartets`` and ``threads`` as ``tally_quartets`` does.

        Parameters
        ----------
        quartets : sequence of 4-tuples of str, or array_like of int, shape (m, 4)
            As for ``tally_quartets``: four taxon names, or four indexes into
            ``ts.taxa``, per row.
        threads : int, optional
            As for ``tally_quintets``: 1 to 1024; by default every core.

        Returns
        -------
        numpy.ndarray of int8, shape (m, len(ts))
            ``shapes[k, t]`` is the shape (0 to 2, a place in
            ``TreeSet.QUARTET_SHAPES``) of quartet ``k`` in tree ``t``,
            ``TreeSet.SHAPE_MISSING`` (-1) where that tree lacks one of the taxa,
            or ``TreeSet.SHAPE_UNRESOLVED`` (-2) where it holds all four without
            resolving them (a star). Counting the values 0 to 2 of row ``k``
            gives row ``k`` of ``tally_quartets``.

        Raises
        ------
        ValueError, IndexError, TypeError, KeyboardInterrupt
            As for ``tally_quartets``.

        Examples
        --------
        >>> shapes = ts.quartet_shapes([("Human", "Mouse", "Chimpanzee", "Rat")])
        >>> bool((shapes[0] == 1).all())  # HM|CR is never seen; HC|MR always
        True
        """
    def branch_counts(
        self,
        species_tree: str | bytes,
        *,
        groups: _Groups | None = None,
        trees: _TreeIndexes | None = None,
        weights: _Weights | None = None,
        threads: int | None = None,
        quartets: bool = True,
        names: Sequence[str | None] | None = None,
    ) -> BranchCounts:
        """What the gene trees say about each inner branch of a species tree: the
        counts behind ``norvane.stats.score_branches``, which turns them into
        ASTRAL's and IQ-TREE's statistics.

        The species tree is unrooted: a root of two children is suppressed, and
        the tree is rooted again at its first node of three or more neighbours.
        Around the branch above node v lie its lower clades (v's children, in
        order) and its upper clades (v's siblings, in order, then everything
        above v's parent). With two of each they are L, R, S and O, the branch
        is LR|SO and its alternatives RS|LO and RO|LS, as ASTRAL numbers them.

        Parameters
        ----------
        species_tree : str or bytes
            One tree, Newick or NEXUS text, read as ``TreeSet.read`` reads.
        groups : mapping, optional
            Groups of taxa as ``tally_quintets`` takes them: each group is the
            species leaf of its name. By default each taxon belongs to the leaf
            of its own name. Taxa of no leaf and leaves of no taxon are left out
            of every count.
        trees, weights, threads
            As for ``tally_quintets``.
        quartets : bool, default True
            False counts only the gene trees that hold each branch, much faster.
        names : sequence of str or None, optional
            Deprecated (``DeprecationWarning``; it goes in the next release):
            one per taxon of ``self.taxa``, the species leaf it belongs to, or
            None for none. Give ``groups`` instead; not both.

        Returns
        -------
        BranchCounts
            Its ``table`` holds one row per inner branch (equal-length 1-D
            columns, ready for ``pandas.DataFrame``: ``node``, ``lower_clades``,
            ``upper_clades``, ``LR_SO``, ``RS_LO``, ``RO_LS``, ``gCF_N``,
            ``gDF1_N``, ``gDF2_N``, ``gDFP_N``, ``gN``); its attributes are
            ``leaves`` (tuple of str), ``parents`` and ``leaf`` (int32 per node of
            the rerooted tree in preorder: parent, -1 for the root; leaf number
            or -1), ``branches`` (int32 (m,): the node below each inner branch),
            ``lower_clades``, ``upper_clades`` (int32 (m,)), ``subtree_ends``
            (int32 per node: one past the last node of its subtree, so that each
            clade is a range of nodes), ``leaf_of_taxon``
            (int32 per taxon), ``quartets`` ((m, 3): gene quartets of one taxon
            per clade resolved as LR|SO, RS|LO, RO|LS; zero where an end has more
            than two clades), ``quartet_fractions`` (float64 (m, 3): per gene its
            quartets of each arrangement over its choices of one taxon per clade,
            times its weight: ASTRAL's per-gene counts), ``concordance`` ((m, 4):
            decisive genes holding the
            branch, RS|LO, RO|LS, or none of them; with more than two clades at an
            end all but the first go in the last), ``decisive`` ((m,): genes with
            a taxon in every clade), ``score`` (gene quartets the species tree
            resolves alike) and ``total`` (resolved gene quartets of its taxa).
            Counts are uint64 (``quartets`` float64 where one passes 2^64 - 1;
            ``score`` and ``total`` exact ints), or float64 sums of weights with
            ``weights``.
            Indexing it by those names, as the dict it was, still works for this
            release, with a ``DeprecationWarning``.

        Raises
        ------
        ValueError
            A species tree that does not read, or holds no tree or several.
        TypeError, IndexError, KeyboardInterrupt
            As for ``tally_quintets``; names of the wrong type or length.
        """
    def taxon_presence(self) -> NDArray[np.bool_]:
        """Which taxa each tree holds.

        Returns
        -------
        numpy.ndarray of bool, shape (len(self), len(self.taxa))
            Entry [t, i] is True when tree t has a leaf labelled ``taxa[i]``.

        Notes
        -----
        With ``quartet_shapes`` it tells the trees that lack a quartet's
        taxa from those that hold them unresolved, without reading the
        file again. Runs without the interpreter lock and answers Ctrl-C.

        Examples
        --------
        >>> held = ts.taxon_presence()
        >>> rows = [ts.taxa.index(name) for name in ('Human', 'Mouse', 'Rat', 'Cow')]
        >>> with_all_four = held[:, rows].all(axis=1)
        """
    def tally_quintets_per_tree(
        self,
        row: _Row,
        *,
        groups: _Groups | None = None,
        trees: _TreeIndexes | None = None,
        threads: int | None = None,
    ) -> NDArray[np.uint64]:
        """Count the 15 quintet shapes of one row of groups in each tree.

        Parameters
        ----------
        row : 5-tuple of str or int
            Five distinct groups of ``groups`` (names or indexes); without
            ``groups``, five taxa, each a group of its own.
        groups : mapping, optional
            As for ``tally_quintets``.
        trees : array_like of int, shape (n,), optional
            The trees, in the order of the result's rows; by default all.
        threads : int, optional
            As for ``tally_quintets``.

        Returns
        -------
        numpy.ndarray of uint64, shape (n, 15)
            Row t, column s: the choices of one taxon per group that tree t
            shows in shape ``TreeSet.QUINTET_SHAPES[s]`` (twisst's absolute
            weights). The choices present in a tree less the row's sum are
            those the tree leaves unresolved.

        Raises
        ------
        ValueError, IndexError, TypeError, KeyboardInterrupt
            As for ``tally_quintets``; a count of one tree that would not fit
            in 64 bits is a ValueError.
        """
    def tally_quartets_per_tree(
        self,
        row: _Row,
        *,
        groups: _Groups | None = None,
        trees: _TreeIndexes | None = None,
        threads: int | None = None,
    ) -> NDArray[np.uint64]:
        """Count the 3 quartet shapes of one row of groups in each tree.

        Parameters
        ----------
        row : 4-tuple of str or int
            Four distinct groups (names or indexes); without ``groups``, four
            taxa.
        groups, trees, threads
            As for ``tally_quintets_per_tree``.

        Returns
        -------
        numpy.ndarray of uint64, shape (n, 3)
            Row t, column s: the choices that tree t shows in shape
            ``TreeSet.QUARTET_SHAPES[s]``.

        Raises
        ------
        ValueError, IndexError, TypeError, KeyboardInterrupt
            As for ``tally_quintets_per_tree``.
        """
    @property
    def nbytes(self) -> int:
        """The bytes of memory the trees, their indexes and the taxon names take.

        What keeping this set costs: for ``TreeSet.read``, each tree's compact
        index (no tree is kept); for ``TreeSet(path)``, the tree arrays and
        each tree's tour and table of range minima; and the names and where
        each tree came from.
        """
    @property
    def support_evidence(
        self,
    ) -> tuple[tuple[str, int, int, str] | None, tuple[str, int, int, str] | None] | None:
        """What the reader saw of the support scales, or None for a set not read by ``read``.

        ``(proportion, percentage)``: the first support label strictly between 0
        and 1 and the first above 1, each as ``(file, line, column, label)`` or
        None. The labels of edges that can be contracted count, whatever
        ``support_scale`` was told; ``support_scale="auto"`` reads percentages
        when ``percentage`` is set. Sets read apart are judged together from these,
        as one read of all their files would judge them.
        """
    @staticmethod
    def _check_batch_arguments(
        kind: Literal["quintets", "quartets"],
        rows: _RowNames | _RowIndexes,
        *,
        taxa: Sequence[str],
        tree_count: int,
        trees: _TreeIndexes | None = None,
        weights: _Weights | None = None,
        threads: int | None = None,
        per_tree: bool = False,
        normalize: bool = False,
    ) -> tuple[NDArray[np.int64], NDArray[np.int64] | None, NDArray[np.float64] | None, int | None]:
        """Check and convert a batch call's arguments, without the work.

        For code that routes a batch call elsewhere (``norvane.dask``): it
        accepts and refuses exactly what ``tally_quintets`` or
        ``tally_quartets`` would on a set of ``tree_count`` trees whose taxa
        are ``taxa``, with the same exceptions and messages.

        Parameters
        ----------
        kind : {'quintets', 'quartets'}
            The rows' width: five taxa or four.
        rows, trees, weights, threads
            As for ``tally_quintets``.
        taxa : sequence of str
            The taxon names, each once, numbered by place.
        tree_count : int
            The number of trees that ``trees`` indexes.
        per_tree : bool, default False
            ``rows`` is the one row of ``tally_quintets_per_tree`` or
            ``tally_quartets_per_tree``, named ``row`` in messages.
        normalize : bool, default False
            Refused as the tallies refuse ``normalize=True`` without groups.

        Returns
        -------
        tuple
            (rows as an int64 array of taxon indexes, shape (m, 5) or (m, 4);
            trees as an int64 array or None; weights as float64 or None;
            threads as an int, or None when given None).

        Examples
        --------
        >>> TreeSet._check_batch_arguments('quartets', [('B', 'A', 'C', 'D')],
        ...                                 taxa=('A', 'B', 'C', 'D'), tree_count=3)[0]
        array([[1, 0, 2, 3]])
        """
    @staticmethod
    def _check_group_arguments(
        kind: Literal["quintets", "quartets"],
        rows: Any,
        *,
        groups: _Groups,
        taxa: Sequence[str],
        tree_count: int,
        trees: _TreeIndexes | None = None,
        weights: _Weights | None = None,
        threads: int | None = None,
        per_tree: bool = False,
    ) -> tuple[
        NDArray[np.int64],
        tuple[str, ...],
        tuple[NDArray[np.int64], ...],
        NDArray[np.int64] | None,
        NDArray[np.float64] | None,
        int | None,
    ]:
        """Check and convert a group call's arguments, without the work.

        The one reading of ``groups=`` and of rows of groups: it accepts and
        refuses exactly what ``tally_quintets`` or ``tally_quartets`` (with
        ``per_tree``, ``tally_quintets_per_tree`` or ``tally_quartets_per_tree``)
        would with ``groups`` on a set of ``tree_count`` trees whose taxa are
        ``taxa``, with the same exceptions and messages.

        Returns
        -------
        tuple
            (rows as an int64 array of group numbers, shape (m, 5) or (m, 4);
            the group names in group order; each group's members as an int64
            array of taxon indexes, in the order given; trees, weights and
            threads as ``_check_batch_arguments`` gives them).

        Examples
        --------
        >>> rows, names, members, _, _, _ = TreeSet._check_group_arguments(
        ...     'quartets', [('Q', 'P', 'R', 'S')], groups={'A': 'P', 'B': 'P', 'C': 'Q', 'D': 'R', 'E': 'S'},
        ...     taxa=('A', 'B', 'C', 'D', 'E'), tree_count=1)
        >>> rows, names, members[0]
        (array([[1, 0, 2, 3]]), ('P', 'Q', 'R', 'S'), array([0, 1]))
        """
    @staticmethod
    def _count_tree_sequence(
        edges: tuple[Any, ...],
        group_of: Any,
        sequence_length: float,
        /,
        *,
        recount: bool = False,
        subsets: bool = False,
        threads: int | None = None,
    ) -> dict[str, Any]: ...
    def _group_topologies_per_tree(
        self, members: Sequence[Sequence[int]], /, *, trees: _TreeIndexes | None = None, threads: int | None = None
    ) -> np.ndarray: ...
    @staticmethod
    def check_batch_arguments(
        kind: Literal["quintets", "quartets"],
        rows: _RowNames | _RowIndexes,
        *,
        taxa: Sequence[str],
        tree_count: int,
        trees: _TreeIndexes | None = None,
        weights: _Weights | None = None,
        threads: int | None = None,
        per_tree: bool = False,
        normalize: bool = False,
    ) -> tuple[NDArray[np.int64], NDArray[np.int64] | None, NDArray[np.float64] | None, int | None]:
        """Deprecated: the private ``_check_batch_arguments``, under its former name.

        It takes the same arguments and gives the same results, with a
        ``DeprecationWarning``; it goes in the next release.
        """
    @classmethod
    def read(
        cls,
        paths: _Path | Sequence[_Path],
        *,
        min_support: SupportsFloat | None = None,
        min_length: SupportsFloat | None = None,
        support_index: SupportsIndex = -1,
        support_scale: Literal["auto", "proportion", "percent"] = "auto",
        part: tuple[int, int] | None = None,
    ) -> TreeSet:
        """A TreeSet of the trees in Newick or NEXUS files, checked as they are read.

        The way in for real data. Each file's format is found from its content:
        NEXUS when it starts with ``#NEXUS`` (its TREES blocks, with TRANSLATE
        tables; other blocks are skipped), otherwise Newick, where a tree ends
        at its ``;`` wherever the lines break. gzip is found by its first bytes
        and inflated as it is read. Comments in ``[...]``, blanks and line breaks
        may stand between any two tokens; a leading UTF-8 byte-order mark is
        skipped. A quoted label (``'...'``, ``''`` for a quote) is stored
        without its quotes; unquoted labels are kept as written, underscores
        included (DendroPy turns them into blanks unless told
        ``preserve_underscores=True``).

        Parameters
        ----------
        paths : str, bytes, os.PathLike, or a sequence of them
            The files, read as one collection in order; taxa are numbered by
            their first appearance across the files.
        min_support : float, optional
            Contract every inner edge whose support is below this proportion
            (0 to 1): the node's children join its parent. The support of an
            edge is the number after the ``)`` of its lower node; a label that
            is not a number names the node, and an edge without a support stays.
        min_length : float, optional
            Contract every inner edge whose branch length is at most this.
        support_index : int, default -1
            Which value of a slash-separated support such as IQ-TREE's
            ``SH-aLRT/UFBoot`` to use, counted as in a Python list: -1 the last.
        support_scale : {'auto', 'proportion', 'percent'}, default 'auto'
            How support values are scaled. 'auto' decides per file: percentages
            when any value in it is above 1, proportions otherwise.
        part : (int, int), optional
            ``(index, count)``: keep only part ``index`` (from 0) of ``count``
            nearly equal runs of the trees read, trees ``index * n // count``
            up to ``(index + 1) * n // count`` of the n, each numbered in
            ``sources`` as in the whole collection and with every taxon in
            ``taxa``. All the text is still read and checked; only the part is
            indexed and kept, so processes can split one big file.

        Returns
        -------
        TreeSet
            Edges to leaves are never contracted. A quintet that spans a
            contracted edge is unresolved there and counted nowhere.

        Raises
        ------
        ValueError
            Text that is not a well-formed tree file, with its file, line and
            column: unbalanced parentheses, a tree without its final ``;`` or
            text after the last one, an empty leaf label, one label on two
            leaves of a tree, bytes that are not UTF-8, a NEXUS file without a
            TREES block, a label its TRANSLATE table does not define, corrupt
            gzip data; or an option out of range. Nothing is loaded.
        OSError
            A file that cannot be opened or read, with its errno.
        TypeError
            Paths or options of the wrong type.
        KeyboardInterrupt
            Ctrl-C while reading.

        Notes
        -----
        For a file of one tree per line without quotes, byte-order mark or
        contraction, the result equals ``TreeSet(path)`` in ``len``, ``taxa``
        and every tally. ``TreeSet(path)`` reads every line as one tree and
        never refuses a line; use it only for files known to be of that form.
        The work runs without the interpreter lock; memory grows with the
        trees, not with the text.

        Examples
        --------
        >>> ts = norvane.TreeSet.read("genes.nex")
        >>> ts = norvane.TreeSet.read(sorted(glob.glob("loci/*.treefile.gz")),
        ...                           min_support=0.1)  # UFBoot below 10 % goes
        >>> ts.sources[0]
        ('loci/gene1.treefile.gz', 1, None)
        """
    @classmethod
    def from_text(cls, data: bytes | str, /) -> TreeSet:
        """A TreeSet of the trees held in memory, one Newick tree per line.

        Lines, line endings and characters follow the same rules as a file given
        to ``TreeSet(path)`` (line feed or CR LF endings, every line a tree, an
        empty line a tree without taxa), and the result equals it in ``len``,
        ``taxa`` and every tally. Loading runs without the interpreter lock and
        answers Ctrl-C.

        Parameters
        ----------
        data : bytes or str
            UTF-8 text; a str is encoded as UTF-8.

        Returns
        -------
        TreeSet
            A new set of the trees of ``data``.

        Raises
        ------
        ValueError
            Bytes that are not valid UTF-8: the message gives the byte offset
            of the line, and so does the exception's ``offset`` attribute;
            or a str with a lone surrogate (UnicodeEncodeError).
        TypeError
            ``data`` is neither bytes nor str.
        KeyboardInterrupt
            Ctrl-C while loading.

        Examples
        --------
        >>> ts = norvane.TreeSet.from_text(b"((A,B),C,(D,E));\\n((A,C),B,(D,E));\\n")
        >>> len(ts), ts.tally_single_quintet(("A", "B", "C", "D", "E"))[:4]
        (2, [1, 0, 0, 1])
        >>> ts.taxa
        ('A', 'B', 'C', 'D', 'E')
        >>> with gzip.open("genes.tre.gz", "rb") as f:
        ...     ts = norvane.TreeSet.from_text(f.read())
        """
