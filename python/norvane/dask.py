"""Quintet and quartet tallies over tree files sharded across a Dask cluster.

A tally is a sum over trees, so it shards exactly: each worker holds some of the
trees as a norvane TreeSet and tallies them, and the client adds up the counts.
Needs ``pip install 'norvane[dask]'``; ``import norvane`` alone never imports
dask::

    from distributed import Client
    import norvane.dask

    client = Client()                      # a LocalCluster; Client("tcp://host:8786") joins one
    trees = norvane.dask.open_sharded(client, ["genes-1.nex", "genes-2.tre.gz"], min_support=0.7)
    counts = trees.tally_quintets([("A", "B", "C", "D", "E")])   # numpy uint64 (m, 15)
    shapes = trees.quintet_shapes([("A", "B", "C", "D", "E")])   # numpy int8 (m, len(trees))
    cfs = trees.tally_quartets([("A", "B", "C", "D")], weights=w)  # numpy float64 (m, 3)
    pops = trees.tally_quartets([("P1", "P2", "P3", "P4")], groups=groups)  # over groups of taxa
    each = trees.tally_quartets_per_tree(("P1", "P2", "P3", "P4"), groups=groups)  # (len(trees), 3)

or from the command line: ``norvane dask FILE... --quintets Q.tsv``.

Every shard reads with ``TreeSet.read``, with the options given to
``open_sharded``, so the files may be Newick or NEXUS, gzip or not, and a
malformed file raises the reader's own error, naming the file, line and column.
Shards follow the reader's trees, never its bytes: with at least as many files
as shards, a shard is a run of whole files of about equal size; otherwise each
file is split into parts (as many as its share of the bytes), and a shard is
one part of one file: it reads the whole file, as a single process would, and
keeps only its run of the trees (``TreeSet.read(..., part=(index, count))``).
So no shard splits a tree, loses a NEXUS translate table or cuts a gzip member.
Tree i of the handle is tree i of ``TreeSet.read(paths)``; ``sources`` names
each tree's file, number and NEXUS name; the taxa are the union, in order of
first appearance. The counts equal one process's over the same trees exactly.
Every call is checked on the client, against the union of the taxa, by the
readers of the native calls themselves (``TreeSet._check_batch_arguments``,
``TreeSet._check_group_arguments``), so its errors are one process's, word for
word; each shard counts group rows with the members it holds, the
sums are added (a uint64 sum that would wrap raises OverflowError) and the
per-tree rows are joined in the handle's tree order.
Each worker finds and reads its own files (the client never opens them; they
must be at the same path on every worker). The workers need norvane installed.

A shard is the result of a Dask task, so when its worker dies Dask loads it
again on another worker. A shard records what it read: each file's identity,
size and times before and after the read, and a hash of its bytes. One whose
file changed during its read, or that differs from the other shards' record
of a file, raises StaleShardError; so does a shard loaded again that did not
read the very same bytes (it is loaded afresh once first). An error of the
caller's or of the files (ValueError, TypeError, IndexError, OverflowError,
OSError) is raised once, as one process raises it; a tally that fails
otherwise is tried once more after a reload, and then raises a RuntimeError
naming the shard. The client adds counts only once every shard has answered,
never a part of them.
"""

from __future__ import annotations

import asyncio
import bisect
import concurrent.futures
import hashlib
import itertools
import os
import sys
import uuid
from dataclasses import dataclass
from typing import Any, Callable, Literal, Sequence, Tuple, cast

import numpy as np
from distributed import as_completed, wait

import norvane

_BLOCK = 1 << 20  # bytes hashed at a time
# What norvane raises for a caller's mistake or a bad file: the same on every
# try, so raised once, as one process raises it, and never retried.
_USER_ERRORS = (OSError, ValueError, TypeError, IndexError, OverflowError)


@dataclass(frozen=True)
class _Kind:
    """What tells the quintet calls from the quartet calls."""

    shapes: tuple[str, ...]
    tally: Callable[..., np.ndarray]
    shapes_of: Callable[..., np.ndarray]
    per_tree: Callable[..., np.ndarray]


_KINDS = {
    "quintets": _Kind(
        norvane.TreeSet.QUINTET_SHAPES,
        norvane.TreeSet.tally_quintets,
        norvane.TreeSet.quintet_shapes,
        norvane.TreeSet.tally_quintets_per_tree,
    ),
    "quartets": _Kind(
        norvane.TreeSet.QUARTET_SHAPES,
        norvane.TreeSet.tally_quartets,
        norvane.TreeSet.quartet_shapes,
        norvane.TreeSet.tally_quartets_per_tree,
    ),
}

# A piece of the plan: the indexes of the files a shard reads, and which part
# (index, count) of their trees it keeps; (0, 1) keeps them all.
Piece = Tuple[Tuple[int, ...], Tuple[int, int]]
# What the reader is told besides the paths: TreeSet.read's keywords.
ReadOptions = dict


class StaleShardError(RuntimeError):
    """A shard does not hold the trees the handle was opened with: a file
    changed while it was read or since, or could not be read again."""


# ---------------------------------------------------------------- on the workers


def plan_shards(sizes: Sequence[int], shards: int) -> list[Piece]:
    """What each of `shards` shards reads, from the file sizes: with at least
    as many files as shards, runs of whole files of about equal total size;
    with fewer, each file split into parts in proportion to its size (at least
    one each), a shard per part. The pieces follow the files' order."""
    count = len(sizes)
    total = sum(sizes)
    if count >= shards:
        before = list(itertools.accumulate(sizes, initial=0))
        starts = [0]
        for g in range(1, shards):
            goal = g * total / shards
            # The first file that starts at or past the goal, keeping a file for each shard left.
            first = bisect.bisect_left(before, goal, 0, count) if total else g * count // shards
            starts.append(min(max(first, starts[-1] + 1), count - (shards - g)))
        starts.append(count)
        return [(tuple(range(a, b)), (0, 1)) for a, b in zip(starts, starts[1:])]
    parts = [1] * count
    extra = shards - count
    weights = sizes if total else [1] * count
    wanted = [extra * w / sum(weights) for w in weights]
    for f in range(count):
        parts[f] += int(wanted[f])
    left = shards - sum(parts)
    for f in sorted(range(count), key=lambda f: int(wanted[f]) - wanted[f])[:left]:
        parts[f] += 1
    return [((f,), (j, parts[f])) for f in range(count) for j in range(parts[f])]


def _figures(path: str) -> tuple[int, ...]:
    """What tells one version of a file from another without reading it: its
    device, inode, size and modification and change times."""
    status = os.stat(path)
    return status.st_dev, status.st_ino, status.st_size, status.st_mtime_ns, status.st_ctime_ns


def _digest(path: str) -> str:
    """A hash of the file's bytes as they are now."""
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(_BLOCK), b""):
            digest.update(block)
    return digest.hexdigest()


class Shard:
    """Shard `number` of `count` of the files, resident on a worker as one
    TreeSet read by TreeSet.read with `options`. The worker plans the cut from
    the file sizes it sees, as every other shard's worker does, so the client
    needs no access to the files.

    Pickling it (when Dask moves or spills it) keeps only those arguments, so it
    is read again wherever it lands; `fingerprint` tells whether that read the
    same bytes."""

    def __init__(self, number: int, paths: Sequence[str], count: int, options: ReadOptions):
        self.number, self.paths, self.count, self.options = number, tuple(paths), count, dict(options)
        self.error: BaseException | None = None
        self.trees: norvane.TreeSet | None = None
        self.sizes: tuple[int, ...] = ()
        self.files: tuple[int, ...] = ()
        self.part = (0, 1)
        self.read: tuple[tuple[str, str], ...] = ()  # per file read: (path, digest)
        self._lookups: tuple[str | None, np.ndarray | None] = (None, None)
        try:
            self.sizes = tuple(_figures(path)[2] for path in paths)
            self.files, self.part = plan_shards(self.sizes, count)[number]
            mine = [self.paths[f] for f in self.files]
            before = [_figures(path) for path in mine]
            self.trees = norvane.TreeSet.read(mine, part=self.part, **self.options)
            self.read = tuple((path, _digest(path)) for path in mine)
            after = [_figures(path) for path in mine]
        except _USER_ERRORS as error:  # the reader's, raised on the client as they are
            self.error, self.trees = error, None
            return
        changed = [path for path, then, now in zip(mine, before, after) if then != now]
        if changed:
            self.error = StaleShardError(f"{', '.join(changed)} changed while it was read")
            self.trees = None

    def __reduce__(self):
        return (Shard, (self.number, self.paths, self.count, self.options))

    def __sizeof__(self) -> int:
        return object.__sizeof__(self) + (self.trees.nbytes if self.trees is not None else 0)

    def summary(self):
        """What the client needs: the trees' taxa and sources, the failure, the fingerprint."""
        if self.trees is None:
            return (), (), self.error, self.fingerprint()
        sources = tuple((os.fspath(file), number, name) for file, number, name in self.trees.sources)
        return self.trees.taxa, sources, None, self.fingerprint()

    def fingerprint(self) -> tuple:
        """The file sizes the plan was made from, and the hash of each file read."""
        return self.sizes, self.read

    def check(self, expected: tuple) -> None:
        """Raises StaleShardError unless the shard read without failure the
        bytes that `expected`, its fingerprint when the files were opened, names."""
        if self.error is not None:
            raise StaleShardError(f"loaded again, it failed: {self.error}")
        sizes, read = self.fingerprint()
        if (sizes, read) != expected:
            changed = [path for (path, now), (_, then) in zip(read, expected[1]) if now != then]
            if sizes != expected[0] or not changed:
                changed = [path for path, now, then in zip(self.paths, sizes, expected[0]) if now != then]
            raise StaleShardError(f"loaded again, {', '.join(changed) or 'a file'} has changed")

    def __len__(self) -> int:
        return len(self.trees) if self.trees is not None else 0

    def lookup(self, token: str, union: tuple[str, ...]) -> np.ndarray:
        """From each taxon of the union to the shard's own index, -1 where the
        shard lacks it; made once per handle."""
        if self._lookups[0] != token:
            ids = dict(zip(self.trees.taxa, range(len(self.trees.taxa))))  # type: ignore[union-attr]
            self._lookups = (token, np.fromiter(map(ids.get, union, itertools.repeat(-1)), np.int64, len(union)))
        return self._lookups[1]  # type: ignore[return-value]

    def tally(self, token, union, kind: str, rows: np.ndarray, weighted: bool, selection, threads) -> np.ndarray:
        """The summed counts (with weights, sums of weights) of rows of `kind`;
        `selection` (trees, weights), None for every tree once. A row naming a
        taxon the shard lacks counts nowhere."""
        counts = np.zeros((len(rows), len(_KINDS[kind].shapes)), np.float64 if weighted else np.uint64)
        trees, weights = selection or (None, None)
        if len(self) == 0 or (trees is not None and len(trees) == 0):
            return counts
        local = self.lookup(token, union)[rows]
        known = (local >= 0).all(axis=1)
        if known.any():
            counts[known] = _KINDS[kind].tally(self.trees, local[known], trees=trees, weights=weights, threads=threads)
        return counts

    def tally_groups(self, kind: str, rows: list, groups: dict, options: dict, selection, threads) -> np.ndarray:
        """The summed counts of rows of groups (names; `groups` name -> taxon
        names of the union), members this shard lacks left out; a row with a
        group of none of them here counts nowhere."""
        dtype = np.float64 if options.get("weighted") or options.get("normalize") else np.uint64
        counts = np.zeros((len(rows), len(_KINDS[kind].shapes)), dtype)
        trees, weights = selection or (None, None)
        if len(self) == 0 or (trees is not None and len(trees) == 0):
            return counts
        local, known = self._local_groups(rows, groups)
        if known.any():
            extra = {"normalize": True} if options.get("normalize") else {}
            counts[known] = _KINDS[kind].tally(
                self.trees,
                [rows[k] for k in np.flatnonzero(known)],
                groups=local,
                trees=trees,
                weights=weights,
                threads=threads,
                **extra,
            )
        return counts

    def per_tree_taxa(self, token, union, kind: str, row: np.ndarray, selection, threads) -> np.ndarray:
        """Each tree's counts of one row of taxa (indexes into `union`), in the
        shard's tree order (or that of its selected trees); zeros where the
        shard lacks one of them."""
        trees = None if selection is None else selection[0]
        rows_out = len(self) if trees is None else len(trees)
        if len(self) == 0 or rows_out == 0:
            return np.zeros((rows_out, len(_KINDS[kind].shapes)), np.uint64)
        local = self.lookup(token, union)[row]
        if (local < 0).any():
            return np.zeros((rows_out, len(_KINDS[kind].shapes)), np.uint64)
        return _KINDS[kind].per_tree(self.trees, local, trees=trees, threads=threads)

    def per_tree_groups(self, kind: str, row: tuple, groups: dict, selection, threads) -> np.ndarray:
        """Each tree's counts of one row of groups, in the shard's tree order
        (or that of its selected trees)."""
        trees = None if selection is None else selection[0]
        rows_out = len(self) if trees is None else len(trees)
        if len(self) == 0 or rows_out == 0:
            return np.zeros((rows_out, len(_KINDS[kind].shapes)), np.uint64)
        local, known = self._local_groups([row], groups)
        if not known[0]:
            return np.zeros((rows_out, len(_KINDS[kind].shapes)), np.uint64)
        return _KINDS[kind].per_tree(self.trees, row, groups=local, trees=trees, threads=threads)

    def _local_groups(self, rows: list, groups: dict):
        """The groups as this shard holds them (members it lacks left out, a
        group of none of them dropped) and which rows name only groups kept."""
        mine = set(self.trees.taxa)  # type: ignore[union-attr]
        local = {name: [m for m in members if m in mine] for name, members in groups.items()}
        local = {name: members for name, members in local.items() if members}
        known = np.array([all(g in local for g in row) for row in rows], dtype=bool)
        return local, known

    def shapes(self, token, union, kind: str, rows: np.ndarray, threads) -> np.ndarray:
        """The shape of each row in each tree, SHAPE_MISSING where the shard lacks a taxon."""
        part = np.full((len(rows), len(self)), norvane.TreeSet.SHAPE_MISSING, np.int8)
        if len(self) == 0:
            return part
        local = self.lookup(token, union)[rows]
        known = (local >= 0).all(axis=1)
        if known.any():
            part[known] = _KINDS[kind].shapes_of(self.trees, local[known], threads=threads)
        return part


def _summary(shard: Shard):
    return shard.summary()


def _support_evidence(shard: Shard):
    return shard.trees.support_evidence if shard.trees is not None else None


def _tally_shard(shard: Shard, inputs, expected: tuple, selection, threads) -> np.ndarray:
    shard.check(expected)
    token, union, kind, rows, weighted = inputs
    return shard.tally(token, union, kind, rows, weighted, selection, threads)


def _tally_groups_of_shard(shard: Shard, inputs, expected: tuple, selection, threads) -> np.ndarray:
    shard.check(expected)
    kind, rows, groups, options = inputs
    return shard.tally_groups(kind, rows, groups, options, selection, threads)


def _per_tree_of_shard(shard: Shard, inputs, expected: tuple, selection, threads) -> np.ndarray:
    shard.check(expected)
    kind, row, groups, _ = inputs
    return shard.per_tree_groups(kind, row, groups, selection, threads)


def _per_tree_taxa_of_shard(shard: Shard, inputs, expected: tuple, selection, threads) -> np.ndarray:
    shard.check(expected)
    token, union, kind, row, _ = inputs
    return shard.per_tree_taxa(token, union, kind, row, selection, threads)


def _shapes_of_shard(shard: Shard, inputs, expected: tuple, selection, threads) -> np.ndarray:
    shard.check(expected)
    token, union, kind, rows, _ = inputs
    return shard.shapes(token, union, kind, rows, threads)


# ---------------------------------------------------------------- on the client


def _load(client, number: int, paths: list[str], count: int, options: ReadOptions, token: str):
    return client.submit(Shard, number, paths, count, options, key=f"norvane-shard-{number}-{token}")


def _wait(futures, progress: bool) -> None:
    """Waits for every future, with a bar on stderr when `progress` is true.
    A future cancelled meanwhile (its inputs went with a dead worker) is done
    too: _outcome reports it as failed."""
    if progress:
        from tqdm import tqdm

        for _ in tqdm(as_completed(futures), total=len(futures), unit=" shards", file=sys.stderr):
            pass
    try:
        wait(futures)
    except (asyncio.CancelledError, concurrent.futures.CancelledError):
        pass  # raised once all are done, when some were cancelled


def open_sharded(
    client,
    paths,
    shards: int | None = None,
    *,
    min_support=None,
    min_length=None,
    support_index: int = -1,
    support_scale: str = "auto",
    progress: bool = False,
) -> ShardedTreeSet:
    """Reads the tree files (a path or a list of them) as `shards` shards, by
    default one per worker, each resident on a worker; returns the handle.

    The files are read by ``TreeSet.read`` with ``min_support``,
    ``min_length``, ``support_index`` and ``support_scale``, which mean what
    they mean there. A file the reader refuses raises its error (ValueError
    naming the file, line and column; OSError for one that cannot be opened),
    as one process's ``TreeSet.read(paths)`` would."""
    paths = [os.fspath(paths)] if isinstance(paths, (str, os.PathLike)) else [os.fspath(p) for p in paths]
    if shards is None:
        shards = max(1, len(client.nthreads()))
    if not isinstance(shards, int) or isinstance(shards, bool) or shards < 1:
        raise ValueError(f"shards must be a positive int, not {shards!r}")
    if not paths:
        raise ValueError("paths must name at least one file")
    options = {
        "min_support": min_support,
        "min_length": min_length,
        "support_index": support_index,
        "support_scale": support_scale,
    }
    # One read decides an "auto" scale from every file's labels; shards read
    # apart would each decide alone. So they read as proportions first, and
    # the labels they saw decide for all, as that one read would.
    judged = support_scale == "auto" and min_support is not None and shards > 1
    if judged:
        options["support_scale"] = "proportion"
    futures, infos, fingerprints = _load_all(client, paths, shards, options, progress)
    if judged:
        try:
            evidence = client.gather([client.submit(_support_evidence, f, pure=False) for f in futures])
            options["support_scale"] = _combined_scale(evidence)
        except BaseException:
            client.cancel(futures)
            raise
        if options["support_scale"] == "percent":
            client.cancel(futures)
            futures, infos, fingerprints = _load_all(client, paths, shards, options, progress)
    return ShardedTreeSet(client, paths, options, futures, infos, fingerprints)


def _load_all(client, paths: list[str], shards: int, options: ReadOptions, progress: bool):
    """Every shard loaded, described and checked to agree on the files."""
    token = uuid.uuid4().hex
    futures = [_load(client, i, paths, shards, options, token) for i in range(shards)]
    summaries = [client.submit(_summary, f, key=f"norvane-summary-{i}-{token}") for i, f in enumerate(futures)]
    try:
        _wait(summaries, progress)
        outcomes = _outcomes(client, summaries)
        infos = _describe(outcomes, shards)
        fingerprints = [fingerprint for _, _, _, fingerprint in outcomes]
        _check_agreement(fingerprints)
    except BaseException:
        client.cancel(futures + summaries)
        raise
    return futures, infos, fingerprints


def _combined_scale(evidence: list) -> str:
    """The scale one read of every shard's files in order would choose: from
    the first label strictly between 0 and 1 and the first above 1 of all,
    refusing both with TreeSet.read's own message."""
    proportion = next((e[0] for e in evidence if e is not None and e[0] is not None), None)
    percentage = next((e[1] for e in evidence if e is not None and e[1] is not None), None)
    if proportion is not None and percentage is not None:
        raise ValueError(
            "support values of both scales: {}, line {}, column {}: '{}' is a proportion, but "
            "{}, line {}, column {}: '{}' is a percentage; give support_scale='proportion' or "
            "support_scale='percent'".format(*proportion, *percentage)
        )
    return "percent" if percentage is not None else "proportion"


def _check_agreement(fingerprints: list[tuple]) -> None:
    """Every shard planned from the same sizes and read the same bytes of each file."""
    if len({sizes for sizes, _ in fingerprints}) > 1:
        raise StaleShardError("the files changed while they were opened")
    seen: dict[str, str] = {}
    for _, read in fingerprints:
        for path, digest in read:
            if seen.setdefault(path, digest) != digest:
                raise StaleShardError(f"{path} changed while it was opened: its shards read different bytes")


def _outcomes(client, futures) -> list:
    """Each finished future's result, fetched together, or in its place the
    exception of one that erred, was cancelled or lost its data."""
    _wait(futures, False)
    if all(f.status == "finished" for f in futures):
        try:
            return client.gather(futures)
        except Exception:  # noqa: BLE001 - a worker died since: look at each future
            pass
    return [_outcome(f) for f in futures]


def _outcome(future):
    try:
        if future.status == "error":
            return future.exception()
        if future.status != "finished":
            return RuntimeError(f"its task was {future.status}")
        return future.result()
    except Exception as error:  # noqa: BLE001 - whatever the future raised is its outcome
        return error


@dataclass
class _ShardInfo:
    """A loaded shard as the client knows it."""

    taxa: tuple[str, ...]
    sources: tuple[tuple[str, int, Any], ...]


def _describe(summaries, shards: int) -> list[_ShardInfo]:
    """Every shard in the order of the files; raises the first failure, as the
    reader raised it."""
    infos = []
    for number, summary in enumerate(summaries):
        if isinstance(summary, BaseException):
            raise RuntimeError(f"shard {number + 1} of {shards} could not be loaded: {summary!r}") from summary
        taxa, sources, error, _ = summary
        if error is not None:
            raise error
        infos.append(_ShardInfo(taxa, sources))
    return infos


class ShardedTreeSet:
    """The trees of several files spread over a Dask cluster, used like one TreeSet."""

    def __init__(
        self,
        client,
        paths: list[str],
        options: ReadOptions,
        futures,
        infos: list[_ShardInfo],
        fingerprints: list[tuple],
    ):
        self._client = client
        self._paths = paths
        self._options = options
        self._shards = futures
        self._fingerprints = fingerprints
        self._token = uuid.uuid4().hex
        # One past each shard's last tree, in the order of the files.
        self._ends = np.cumsum([len(info.sources) for info in infos], dtype=np.int64)
        self.taxa: tuple[str, ...] = tuple(dict.fromkeys(itertools.chain.from_iterable(i.taxa for i in infos)))
        self.sources: tuple[tuple[str, int, Any], ...] = tuple(
            itertools.chain.from_iterable(info.sources for info in infos)
        )

    def __len__(self) -> int:
        return int(self._ends[-1]) if len(self._ends) else 0

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self) -> None:
        """Releases the shards on the workers."""
        self._client.cancel(self._shards)
        self._shards = []

    @property
    def shard_count(self) -> int:
        """The number of shards the trees are spread over."""
        return len(self._ends)

    def shard_text(self, number: int) -> str:
        """Shard `number` (from 0) as messages name it: its files and trees."""
        first = int(self._ends[number - 1]) if number else 0
        held = self.sources[first : int(self._ends[number])]
        runs: dict[str, list[int]] = {}  # per file, the first and last tree number
        for file, tree, _ in held:
            runs.setdefault(file, [tree, tree])[1] = tree
        parts = [f"{file} trees {a}-{b}" for file, (a, b) in runs.items()]
        return f"shard {number + 1} of {self.shard_count} ({', '.join(parts) or 'no trees'})"

    def tally_quintets(
        self,
        quintets,
        *,
        groups=None,
        trees=None,
        weights=None,
        threads=None,
        normalize: bool = False,
        progress: bool = False,
    ) -> np.ndarray:
        """Counts of the 15 shapes per quintet, as TreeSet.tally_quintets over
        all the trees: quintets by taxon name or by index into `taxa` (with
        `groups`, rows of groups and counts over every one-taxon-per-group
        choice, `normalize` dividing each tree's by its choices); `trees`
        a 1-D integer array of tree indexes across the files (repeats count
        repeatedly), None for every tree once; `weights` one per tree (per
        entry of `trees`), giving float64 sums; `threads` per worker call, by
        default the worker's threads shared among the shards it holds.
        Weights that are not whole numbers may differ in the last bits from
        one process's sums, which add in another order."""
        if groups is not None or normalize:
            return self._tally_groups("quintets", quintets, groups, trees, weights, threads, normalize, progress)
        return self._tally("quintets", quintets, trees, weights, threads, progress)

    def tally_quartets(
        self,
        quartets,
        *,
        groups=None,
        trees=None,
        weights=None,
        threads=None,
        normalize: bool = False,
        progress: bool = False,
    ) -> np.ndarray:
        """Counts of the 3 shapes per quartet, as TreeSet.tally_quartets over
        all the trees, with the arguments of tally_quintets."""
        if groups is not None or normalize:
            return self._tally_groups("quartets", quartets, groups, trees, weights, threads, normalize, progress)
        return self._tally("quartets", quartets, trees, weights, threads, progress)

    def tally_quintets_per_tree(
        self, row, *, groups=None, trees=None, threads=None, progress: bool = False
    ) -> np.ndarray:
        """Each tree's counts of the 15 shapes for one row, as
        TreeSet.tally_quintets_per_tree over all the trees: uint64 (trees, 15),
        rows in the handle's tree order (or the order of `trees`)."""
        return self._per_tree("quintets", row, groups, trees, threads, progress)

    def tally_quartets_per_tree(
        self, row, *, groups=None, trees=None, threads=None, progress: bool = False
    ) -> np.ndarray:
        """Each tree's counts of the 3 shapes for one row, as
        TreeSet.tally_quartets_per_tree, laid out as tally_quintets_per_tree."""
        return self._per_tree("quartets", row, groups, trees, threads, progress)

    def quintet_shapes(self, quintets, *, threads=None, progress: bool = False) -> np.ndarray:
        """The shape of each quintet in each tree, as TreeSet.quintet_shapes over
        all the trees: an int8 array of shape (m, len(self)), columns in the
        handle's tree order, TreeSet.SHAPE_MISSING (-1) where a tree lacks a
        taxon and TreeSet.SHAPE_UNRESOLVED (-2) where it leaves them unresolved."""
        return self._shapes("quintets", quintets, threads, progress)

    def quartet_shapes(self, quartets, *, threads=None, progress: bool = False) -> np.ndarray:
        """The shape of each quartet in each tree, as TreeSet.quartet_shapes
        over all the trees, laid out as quintet_shapes."""
        return self._shapes("quartets", quartets, threads, progress)

    def _tally(self, kind: str, rows, trees, weights, threads, progress: bool) -> np.ndarray:
        ids, chosen, weights, threads = self._check(kind, rows, trees, weights, threads)
        selections = self._select(chosen, weights)
        counts = np.zeros((len(ids), len(_KINDS[kind].shapes)), np.uint64 if weights is None else np.float64)
        work = [s for s in range(self.shard_count) if self._has_work(s, selections)]
        if len(ids) == 0 or not work:
            return counts
        for result in self._run(_tally_shard, work, (kind, ids, weights is not None), selections, threads, progress):
            counts += result
        return counts

    def _tally_groups(self, kind, rows, groups, trees, weights, threads, normalize, progress) -> np.ndarray:
        if groups is None:  # refused as one process refuses normalize=True without groups
            self._check(kind, rows, trees, weights, threads, normalize=normalize)
        ids, names, members, chosen, weights, threads = self._check_groups(kind, rows, groups, trees, weights, threads)
        rows = [tuple(names[g] for g in row) for row in ids.tolist()]
        canonical = self._members(names, members)
        selections = self._select(chosen, weights)
        weighted = weights is not None or normalize
        counts = np.zeros((len(rows), len(_KINDS[kind].shapes)), np.float64 if weighted else np.uint64)
        work = [s for s in range(self.shard_count) if self._has_work(s, selections)]
        if len(rows) == 0 or not work:
            return counts
        options = {"weighted": weights is not None, "normalize": bool(normalize)}
        for result in self._run(
            _tally_groups_of_shard, work, (kind, rows, canonical, options), selections, threads, progress, scatter=False
        ):
            total = counts + result
            if not weighted and (total < counts).any():
                raise OverflowError(f"{kind}: a count over the shards does not fit in 64 bits")
            counts = total
        return counts

    def _per_tree(self, kind, row, groups, trees, threads, progress) -> np.ndarray:
        inputs: tuple
        if groups is None:  # a row of taxa, counted by each shard as one process counts it
            ids, chosen, _, threads = self._check(kind, row, trees, None, threads, per_tree=True)
            task, inputs, scatter = _per_tree_taxa_of_shard, (kind, ids[0], False), True
        else:
            ids, names, members, chosen, _, threads = self._check_groups(
                kind, row, groups, trees, None, threads, per_tree=True
            )
            row = tuple(names[g] for g in ids[0].tolist())
            task, inputs, scatter = _per_tree_of_shard, (kind, row, self._members(names, members), None), False
        selections = self._select(chosen, None) if chosen is not None else None
        work = [s for s in range(self.shard_count) if self._has_work(s, selections)]
        width = len(_KINDS[kind].shapes)
        if not work:
            return np.zeros((len(self) if chosen is None else len(chosen), width), np.uint64)
        parts = self._run(task, work, inputs, selections, threads, progress, scatter=scatter)
        joined = np.concatenate(parts, axis=0) if parts else np.zeros((0, width), np.uint64)
        if chosen is None:
            return joined
        # The shards answered in shard order; put the rows back in the order of `trees`.
        shard_of = np.searchsorted(self._ends, chosen, side="right")
        out = np.empty_like(joined)
        out[np.argsort(shard_of, kind="stable")] = joined
        return out

    def _members(self, names: tuple[str, ...], members: tuple[np.ndarray, ...]) -> dict[str, list[str]]:
        """Each group's taxon names, from the checked groups."""
        return {name: [self.taxa[t] for t in taxa.tolist()] for name, taxa in zip(names, members)}

    def _shapes(self, kind: str, rows, threads, progress: bool) -> np.ndarray:
        ids, _, _, threads = self._check(kind, rows, None, None, threads)
        work = [s for s in range(self.shard_count) if self._has_work(s, None)]
        if len(ids) == 0 or not work:
            return np.full((len(ids), len(self)), norvane.TreeSet.SHAPE_MISSING, np.int8)
        return np.concatenate(self._run(_shapes_of_shard, work, (kind, ids, False), None, threads, progress), axis=1)

    def _check(self, kind: str, rows, trees, weights, threads, **flags):
        """The rows as int64 indexes into `taxa`, the trees as int64 indexes or
        None, the weights as float64 or None, and `threads`, checked by the
        batch calls' own code."""
        checked = cast('Literal["quintets", "quartets"]', kind)
        return norvane.TreeSet._check_batch_arguments(
            checked, rows, taxa=self.taxa, tree_count=len(self), trees=trees, weights=weights, threads=threads, **flags
        )

    def _check_groups(self, kind: str, rows, groups, trees, weights, threads, **flags):
        """The rows as group numbers, the group names and members, then the
        trees, weights and threads, checked by the group calls' own reader
        against the handle's taxa: its errors are one process's."""
        checked = cast('Literal["quintets", "quartets"]', kind)
        return norvane.TreeSet._check_group_arguments(
            checked,
            rows,
            groups=groups,
            taxa=self.taxa,
            tree_count=len(self),
            trees=trees,
            weights=weights,
            threads=threads,
            **flags,
        )

    def _size(self, shard: int) -> int:
        return int(self._ends[shard] - (self._ends[shard - 1] if shard else 0))

    def _has_work(self, shard: int, selections) -> bool:
        if selections is None or selections[shard][0] is None:
            return self._size(shard) > 0
        return len(selections[shard][0]) > 0

    def _select(self, chosen: np.ndarray | None, weights: np.ndarray | None) -> list[tuple] | None:
        """Per shard, (local indexes of the chosen trees or None for all, their
        weights or None); None for every tree once without weights."""
        starts = np.concatenate(([0], self._ends[:-1]))
        if chosen is None:
            if weights is None:
                return None
            return [(None, weights[a:b]) for a, b in zip(starts, self._ends)]
        shard_of = np.searchsorted(self._ends, chosen, side="right")
        order = np.argsort(shard_of, kind="stable")
        cuts = np.cumsum(np.bincount(shard_of, minlength=self.shard_count))[:-1]
        grouped = np.split(chosen[order], cuts)
        weighing = np.split(weights[order], cuts) if weights is not None else itertools.repeat(None)
        return [(group - starts[k], part) for k, (group, part) in enumerate(zip(grouped, weighing))]

    def _run(self, task, work: list[int], rows, selections, threads, progress: bool, scatter: bool = True) -> list:
        """`task` on every shard of `work`, in order, or an error. A shard that
        fails is loaded again where needed and tried once more; one that no
        longer holds its trees is loaded afresh and tried once more."""
        results: dict[Any, Any] = {}
        failures: dict[Any, BaseException] = {}
        for attempt in range(2):
            if attempt:
                self._reload(failures)
            pending = [s for s in work if s not in results]
            futures = self._submit(task, pending, rows, selections, threads, scatter)
            _wait(list(futures.values()), progress)
            failures = {}
            # A lost worker shows as one of several Dask errors.
            for shard, outcome in zip(futures, _outcomes(self._client, list(futures.values()))):
                if isinstance(outcome, BaseException):
                    failures[shard] = outcome
                else:
                    results[shard] = outcome
            if not failures:
                return [results[s] for s in work]
            for error in failures.values():
                if isinstance(error, _USER_ERRORS):
                    raise error
        shard, error = next(iter(failures.items()))
        if isinstance(error, StaleShardError):
            raise StaleShardError(f"{self.shard_text(shard)} was {error}") from error
        raise RuntimeError(f"{self.shard_text(shard)} failed, and again after reloading: {error!r}") from error

    def _submit(self, task, shards: list[int], rows, selections, threads, scatter: bool = True) -> dict:
        """`rows` is (kind, the rows as indexes, whether weighted), given to
        the task after the handle's token and taxa; without `scatter`, the
        task's inputs as they are."""
        client = self._client
        inputs = client.scatter((self._token, self.taxa, *rows) if scatter else tuple(rows), broadcast=True, hash=False)
        holders = client.who_has(self._shards)
        nthreads = client.nthreads()
        placed = [(holders.get(f.key) or [None])[0] for f in self._shards]
        futures = {}
        for s in shards:
            # By default the worker's threads shared among the shards it holds.
            share = threads or max(1, nthreads.get(placed[s], 1) // placed.count(placed[s]))
            own = None if selections is None else selections[s]
            futures[s] = client.submit(
                task,
                self._shards[s],
                inputs,
                self._fingerprints[s],
                own,
                share,
                key=f"norvane-task-{s}-{uuid.uuid4().hex}",
            )
        return futures

    def _reload(self, failures: dict) -> None:
        """Shards whose task failed for good, or that no longer hold their
        trees, are loaded afresh; Dask itself reloads those it merely lost."""
        for s, error in failures.items():
            if isinstance(error, StaleShardError) or self._shards[s].status in ("error", "cancelled", "lost"):
                self._shards[s] = _load(self._client, s, self._paths, self.shard_count, self._options, uuid.uuid4().hex)
