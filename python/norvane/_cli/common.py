"""What the subcommands share: the table's columns, reading the tree files
(TreeSet.read and its options), reading quintets, writing rows to a file
replaced only when whole, and the progress bar."""

from __future__ import annotations

import argparse
import collections
import concurrent.futures
import contextlib
import csv
import gzip
import io
import itertools
import math
import os
import stat
import sys
import tempfile

import numpy as np

import norvane

TAXON_COLUMNS = [f"taxon{i}" for i in range(5)]
# Shape k as TreeSet.QUINTET_SHAPES names it, the taxa numbered by their column.
HEADER = TAXON_COLUMNS + list(norvane.TreeSet.QUINTET_SHAPES)

TABLE_HELP = f"""\
The table is tab-separated, one row per quintet: columns {TAXON_COLUMNS[0]} to
{TAXON_COLUMNS[-1]}, then the 15 shape counts. Shape column k counts the trees with
shape k of TreeSet.tally_single_quintet and is named TreeSet.QUINTET_SHAPES[k],
the taxa numbered by their column, so "{HEADER[5]}" counts the trees in which
taxon0 and taxon1 form one cherry, taxon3 and taxon4 the other, and taxon2 sits
between."""


class DataError(Exception):
    """Input that cannot be used: the command exits with status 1."""


SUPPORT_SCALES = ("auto", "proportion", "percent")


def add_read_arguments(parser) -> None:
    """The options of TreeSet.read, which reads every tree file of the commands."""
    group = parser.add_argument_group("reading the trees (as TreeSet.read)")
    group.add_argument(
        "--min-support",
        type=proportion,
        metavar="S",
        help="contract inner edges whose support is below S, a proportion from 0 to 1",
    )
    group.add_argument(
        "--min-length", type=finite, metavar="L", help="contract inner edges whose branch length is at most L"
    )
    group.add_argument(
        "--support-index",
        type=int,
        default=-1,
        metavar="I",
        help="which value of a slash-separated support (SH-aLRT/UFBoot) to use, as a list index (default -1, the last)",
    )
    group.add_argument(
        "--support-scale",
        choices=SUPPORT_SCALES,
        default="auto",
        help="supports as proportions or percentages (default auto)",
    )


def read_options(args) -> dict:
    """The keywords of TreeSet.read from the parsed command line."""
    return {
        "min_support": args.min_support,
        "min_length": args.min_length,
        "support_index": args.support_index,
        "support_scale": args.support_scale,
    }


def os_error_text(error: OSError) -> str:
    """An OSError as one line: the file and the system's reason."""
    if error.filename is not None:
        return f"{os.fsdecode(error.filename)}: {error.strerror}"
    return error.strerror or str(error)


def load_trees(paths, options: dict):
    """The trees of the files, read by TreeSet.read with `options`; a file it
    refuses, or no tree at all, is a DataError naming the file."""
    paths = [paths] if isinstance(paths, str) else list(paths)
    try:
        trees = norvane.TreeSet.read(paths, **options)
    except OSError as error:
        raise DataError(os_error_text(error)) from None
    except (ValueError, IndexError) as error:
        raise DataError(str(error)) from None
    if len(trees) == 0:
        raise DataError(f"no trees in {', '.join(paths)}")
    return trees


def read_quintets(path: str) -> list[tuple[str, ...]]:
    """The first five tab-separated names of each line; empty lines and a
    header in the table's own layout are skipped, so a table written by one
    command is another's list of quintets."""
    quintets = []
    try:
        with open(path, encoding="utf-8-sig") as f:  # a byte-order mark at the head is skipped
            for number, line in enumerate(f, 1):
                cells = line.rstrip("\r\n").split("\t")
                if cells == [""] or (number == 1 and cells[:5] == TAXON_COLUMNS):
                    continue
                if len(cells) < 5:
                    raise DataError(f"{path}, line {number}: expected 5 tab-separated taxon names, got {len(cells)}")
                quintets.append(tuple(cells[:5]))
    except OSError as error:
        raise DataError(f"cannot read {path}: {error.strerror}") from None
    except UnicodeDecodeError as error:
        raise DataError(f"{path} is not UTF-8 text: {error.reason}") from None
    return quintets


def read_taxon_map(path: str) -> dict[str, str]:
    """Taxon -> group, in the file's order: lines of a taxon and its group,
    tab-separated (or by spaces), as twisst's groups file; or PhyloNetworks'
    CSV, told by a header with columns `allele` and `species`. A UTF-8
    byte-order mark at its head is skipped. A taxon given twice must name the
    same group."""
    mapping: dict[str, str] = {}
    try:
        with open(path, encoding="utf-8-sig", newline="") as f:
            lines = [(number, line.rstrip("\r\n")) for number, line in enumerate(f, 1)]
    except OSError as error:
        raise DataError(f"cannot read {path}: {error.strerror}") from None
    except UnicodeDecodeError as error:
        raise DataError(f"{path} is not UTF-8 text: {error.reason}") from None
    lines = [(number, line) for number, line in lines if line.strip()]
    pairs = _csv_pairs(path, lines) if lines and _is_csv_header(lines[0][1]) else _tab_pairs(path, lines)
    for number, taxon, group in pairs:
        if mapping.setdefault(taxon, group) != group:
            raise DataError(
                f"{path}, line {number}: taxon {taxon!r} is mapped to both {mapping[taxon]!r} and {group!r}"
            )
    return mapping


def _is_csv_header(line: str) -> bool:
    columns = [cell.strip().lower() for cell in next(csv.reader([line]))]
    return "allele" in columns and "species" in columns


def _csv_pairs(path: str, lines):
    header = [cell.strip().lower() for cell in next(csv.reader([lines[0][1]]))]
    allele, species = header.index("allele"), header.index("species")
    for number, line in lines[1:]:
        cells = [cell.strip() for cell in next(csv.reader([line]))]
        if len(cells) <= max(allele, species) or not cells[allele] or not cells[species]:
            raise DataError(f"{path}, line {number}: expected an allele and a species, as the header names them")
        yield number, cells[allele], cells[species]


def _tab_pairs(path: str, lines):
    for number, line in lines:
        cells = line.split("\t") if "\t" in line else line.split()
        cells = [cell.strip() for cell in cells]
        if len(cells) < 2 or not cells[0] or not cells[1]:
            raise DataError(f"{path}, line {number}: expected a taxon and its group, tab-separated")
        yield number, cells[0], cells[1]


# How many names a warning or an error lists before "...".
NAMES_SHOWN = 5


def names_text(names) -> str:
    """The first few names, quoted, and "..." when there are more."""
    names = list(names)
    shown = ", ".join(map(repr, names[:NAMES_SHOWN]))
    return shown + (", ..." if len(names) > NAMES_SHOWN else "")


def note(message: str, *, kind: str = "note", command: str | None = None) -> None:
    """One line on stderr, after the command's name, for what the run goes
    past ("warning") or does unasked ("note")."""
    print(f"{command or COMMAND[0]}: {kind}: {message}", file=sys.stderr)


# The running command's name, as its error lines begin; main() sets it.
COMMAND = ["norvane"]


def groups_of_taxa(trees, mapping: dict[str, str], path: str) -> dict[str, str]:
    """Every taxon of `trees` -> its group: the map's, or the taxon itself
    for a taxon the map leaves out, in every command alike. The groups
    follow the map's order, then the left-out taxa in the trees' order. Map
    lines of taxa in no tree are named in a warning (one map may serve many
    data sets); a map none of whose taxa is in a tree is a DataError."""
    present = set(trees.taxa)
    missing = [taxon for taxon in mapping if taxon not in present]
    if mapping and len(missing) == len(mapping):
        raise DataError(
            f"{path}: none of its {len(mapping)} taxa is in the trees "
            f"(such as {names_text(missing)}; the names must match exactly)"
        )
    if missing:
        note(kind="warning", message=f"{path}: {len(missing)} of its taxa are in no tree: {names_text(missing)}")
    mapped = {taxon: group for taxon, group in mapping.items() if taxon in present}
    for taxon in trees.taxa:
        mapped.setdefault(taxon, taxon)
    return mapped


def group_pool(groups: dict[str, str], names, paths) -> tuple[list[str], list[int]]:
    """The groups in order, and the indexes among them of those the rows are
    drawn from: the named ones, or all of them."""
    every = list(dict.fromkeys(groups.values()))
    if names is None:
        return every, list(range(len(every)))
    index = {name: k for k, name in enumerate(every)}
    unknown = [name for name in names if name not in index]
    if unknown:
        files = paths if isinstance(paths, str) else ", ".join(paths)
        raise DataError(f"unknown group {', '.join(map(repr, unknown))}: not a group or taxon of {files}")
    return every, [index[name] for name in names]


@contextlib.contextmanager
def output(path: str | None, *, compress: bool = False):
    """The table's destination: standard output (no path, or "-"), or the
    file at `path`, as `outputs` writes it (gzip with `compress`)."""
    if path is None or path == "-":
        try:
            yield sys.stdout
            sys.stdout.flush()
        except BrokenPipeError:
            raise
        except OSError as error:
            raise DataError(f"cannot write standard output: {error.strerror}") from None
        return
    with outputs([path], compress=compress) as (out,):
        yield out


@contextlib.contextmanager
def outputs(paths, *, compress: bool = False):
    """Text files to write at `paths`, none of which is replaced unless all
    were written whole.

    A regular file (or a new one) is written to a temporary file beside it,
    renamed over it only once every file is whole: a run that fails or is
    interrupted leaves the earlier files as they were. Through a symbolic
    link, the file it points to is written and the link stays. Anything
    else (a device, a pipe) is written in place. A failed write, a missing
    folder or any other OSError is a DataError naming the path."""
    staged: list[tuple[str, str, str | None]] = []  # (path, target, temporary or None)
    files = []
    try:
        with contextlib.ExitStack() as stack:
            for path in paths:
                target = os.path.realpath(path)
                temporary = _temporary_beside(target, path) if _replaceable(target) else None
                staged.append((path, target, temporary))
                raw = _open(path, temporary if temporary is not None else target)
                stack.callback(raw.close)
                binary = gzip.GzipFile(fileobj=raw, mode="wb", filename="", mtime=0) if compress else raw
                if compress:
                    stack.callback(binary.close)
                text = io.TextIOWrapper(binary, encoding="utf-8", newline="", write_through=False)
                stack.callback(_detach, text)
                files.append(text)
            yield files
            for text in files:
                text.flush()
        for path, target, temporary in staged:
            if temporary is not None:
                _settle(path, target, temporary)
    except OSError as error:
        named = [path for path, target, temporary in staged if error.filename in (path, target, temporary)]
        where = ", ".join(named or [path for path, _, _ in staged] or list(paths))
        raise DataError(f"cannot write {where}: {error.strerror}") from None
    finally:
        for _, _, temporary in staged:
            if temporary is not None:
                _remove(temporary)


def _open(path: str, name: str):
    try:
        return open(name, "wb")
    except OSError as error:
        raise DataError(f"cannot write {path}: {error.strerror}") from None


def _temporary_beside(target: str, path: str) -> str:
    folder, name = os.path.split(target)
    try:
        descriptor, temporary = tempfile.mkstemp(prefix=f".{name}.", suffix=".part", dir=folder)
    except OSError as error:
        raise DataError(f"cannot write {path}: {error.strerror}") from None
    os.close(descriptor)
    return temporary


def _settle(path: str, target: str, temporary: str) -> None:
    try:
        os.chmod(temporary, _new_file_mode(target))
        os.replace(temporary, target)
    except OSError as error:
        raise DataError(f"cannot write {path}: {error.strerror}") from None


def _detach(text) -> None:
    """Flushes a text layer and lets go of the file under it, which the
    stack closes itself."""
    with contextlib.suppress(OSError):  # a run that wrote whole has flushed already
        text.flush()
    text.detach()


def _replaceable(path: str) -> bool:
    """Whether `path` is a regular file or names none yet."""
    try:
        return stat.S_ISREG(os.stat(path).st_mode)
    except FileNotFoundError:
        return True
    except OSError:
        return False


def _new_file_mode(path: str) -> int:
    """The earlier file's permissions, or those open() gives a new file."""
    try:
        return stat.S_IMODE(os.stat(path).st_mode)
    except OSError:
        mask = os.umask(0)
        os.umask(mask)
        return 0o666 & ~mask


def _remove(path: str) -> None:
    with contextlib.suppress(OSError):
        os.unlink(path)


def write_rows(out, names, counts) -> None:
    """Rows of five names (an array of str, one row per quintet) and their 15
    counts (a uint64 array), the cells formatted by numpy, not one by one."""
    if len(counts) == 0:
        return
    cells = np.concatenate([np.asarray(names, dtype=object), counts.astype(str).astype(object)], axis=1)
    out.writelines("\t".join(row) + "\n" for row in cells.tolist())


def progress(total: int, unit: str):
    """A progress bar on stderr when it is a terminal, else one that draws nothing."""
    from tqdm import tqdm

    return tqdm(total=total, unit=unit, file=sys.stderr, disable=not sys.stderr.isatty())


def check_taxa(parser, taxa, size: int) -> None:
    """--taxa names no taxon twice and at least `size` of them."""
    if taxa is None:
        return
    repeated = sorted({name for name in taxa if taxa.count(name) > 1})
    if repeated:
        parser.error(f"taxon {', '.join(map(repr, repeated))} given more than once")
    if len(taxa) < size:
        parser.error(f"--taxa needs at least {size} taxa, got {len(taxa)}")


def pool_of(trees, names, paths) -> list[int]:
    """Taxon indexes of the named taxa (all taxa when none are named)."""
    if names is None:
        return list(range(len(trees.taxa)))
    index = {name: i for i, name in enumerate(trees.taxa)}
    unknown = [name for name in names if name not in index]
    if unknown:
        files = paths if isinstance(paths, str) else ", ".join(paths)
        raise DataError(f"unknown taxon {', '.join(map(repr, unknown))}: not a taxon of {files}")
    return [index[name] for name in names]


def chosen_sets(pool, size: int, sample, seed):
    """(draw, count, total): `draw()` gives the sets of `size` taxa of
    `pool` to tally, `count` of the `total` there are: all of them, in
    itertools.combinations order, or `sample` distinct ones drawn by
    numpy.random.default_rng(seed), as an array (count, size) in the same
    order. The same seed draws the same sets on every machine."""
    total = math.comb(len(pool), size)
    if sample is None or sample >= total:
        return (lambda: itertools.combinations(pool, size)), total, total
    return (lambda: np.asarray(pool, dtype=np.intp)[_draw(len(pool), size, sample, seed, total)]), sample, total


# The largest whole from which numpy draws a dense sample (more than one set
# in 50) by shuffling a list of all ranks; beyond it such a draw is by rows.
SHUFFLED_RANKS = 2**24


def _draw(n: int, size: int, sample: int, seed, total: int) -> np.ndarray:
    """`sample` distinct rows of `size` places of range(n), each sorted, the
    rows in combinations order, drawn by numpy.random.default_rng(seed)."""
    rng = np.random.default_rng(seed)
    binomials = [[math.comb(c, i) for c in range(n)] for i in range(size + 1)]
    if total < 2**63 and max(row[-1] for row in binomials) < 2**63 and (50 * sample < total or total <= SHUFFLED_RANKS):
        # Distinct ranks among all the sets, which numpy draws without a list of them when they are few.
        return _unrank(np.sort(rng.choice(total, size=sample, replace=False))[::-1], n, size, binomials)
    drawn = np.empty((0, size), dtype=np.intp)
    while len(drawn) < sample:
        # Rows of `size` places with repeats put back; the first `sample` distinct ones are kept.
        batch = np.sort(rng.integers(0, n, size=(max(2 * (sample - len(drawn)), 64), size)), axis=1)
        batch = batch[(np.diff(batch, axis=1) > 0).all(axis=1)]
        drawn = np.concatenate([drawn, batch])
        _, first = np.unique(_lex_keys(drawn, n), axis=0, return_index=True)
        drawn = drawn[np.sort(first)][:sample]
    keys = _lex_keys(drawn, n)
    return drawn[np.argsort(keys) if keys.ndim == 1 else np.lexsort(drawn.T[::-1])]


def _unrank(ranks: np.ndarray, n: int, size: int, binomials) -> np.ndarray:
    """The sets of `size` places of range(n) of the given colexicographic
    ranks, each turned into its mirror image (place p -> n - 1 - p), rows
    sorted: descending ranks give the rows in combinations order, since that
    order is the colexicographic order of the mirror images reversed."""
    places = np.empty((len(ranks), size), dtype=np.intp)
    rest = ranks.astype(np.int64)
    for i in range(size, 0, -1):
        table = np.array(binomials[i], dtype=np.int64)
        # The largest c with C(c, i) <= rest is the i-th smallest place of the set.
        c = np.searchsorted(table, rest, side="right") - 1
        places[:, size - i] = n - 1 - c
        rest = rest - table[c]
    return places


def _lex_keys(rows: np.ndarray, n: int) -> np.ndarray:
    """One int64 per row that orders the rows of places in range(n) as
    tuples are ordered, when n**width fits; else the rows themselves."""
    if n ** rows.shape[1] >= 2**63:
        return rows
    keys = np.zeros(len(rows), dtype=np.int64)
    for column in rows.T:
        keys = keys * n + column
    return keys


def sets_to_tally(args, size: int, default_sample: int):
    """(trees, groups, names, draw, count) for a table of taxon sets: the
    trees read, and with --map the groups and their names, of which the sets
    are drawn (group numbers); without it groups and names are None and the
    sets are of taxon indexes. `draw()` gives the `count` sets; when they
    are a default sample of a larger whole it says so on stderr, with both
    numbers."""
    trees = load_trees(args.files, read_options(args))
    groups = names = None
    if args.map is not None:
        groups = groups_of_taxa(trees, read_taxon_map(args.map), args.map)
        names, pool = group_pool(groups, args.taxa, args.files)
    else:
        pool = pool_of(trees, args.taxa, args.files)
    default = args.sample is None and not args.taxa
    sample = default_sample if default else args.sample
    draw, count, total = chosen_sets(pool, size, sample, args.seed)
    if not default or count == total:
        return trees, groups, names, draw, count
    noun = {4: "quartets", 5: "quintets"}[size]

    def noted():  # said once the output is open, so that an error stays one line
        note(
            f"tallying a random sample of {count:,} of the {total:,} {noun} (--sample N for another number, "
            "--taxa for chosen taxa)"
        )
        return draw()

    return trees, groups, names, noted, count


def add_out_argument(parser, what: str, *aliases: str) -> None:
    """--out PATH, "-" (or none) for standard output; `aliases` are older
    names of it that still work and say so."""
    parser.add_argument(
        "--out",
        metavar="PATH",
        help=f"write {what} here (default, or -: standard output); a file is replaced only "
        "once whole, through a symbolic link the file it points to",
    )
    for alias in aliases:
        parser.add_argument(alias, dest="out", action=DeprecatedAlias, metavar="PATH", help=argparse.SUPPRESS)


class DeprecatedAlias(argparse.Action):
    """An older name of an option: it works, and says on stderr which name to use."""

    def __call__(self, parser, namespace, values, option_string=None):
        note(f"{option_string} is deprecated and will be removed; use --out", kind="warning", command=parser.prog)
        setattr(namespace, self.dest, values)


def add_set_arguments(parser, size: int, default_sample: int) -> None:
    """The arguments of a table of taxon sets: the files and how to read them,
    the taxa, the draw, the threads and where the table goes."""
    noun = {4: "quartets", 5: "quintets"}[size]
    parser.add_argument(
        "files", nargs="+", metavar="FILE", help="Newick or NEXUS tree files, gzip or not, read as one collection"
    )
    parser.add_argument("--taxa", nargs="+", metavar="NAME", help=f"the taxa whose {noun} to tally (at least {size})")
    parser.add_argument(
        "--sample",
        type=positive,
        metavar="N",
        help=f"tally N random {noun} (default without --taxa: {default_sample:,})",
    )
    parser.add_argument("--seed", type=int, default=0, metavar="S", help="seed of the random draw (default 0)")
    parser.add_argument("--threads", type=positive, metavar="T", help="threads per tally (default: every core)")
    add_out_argument(parser, "the table")
    add_read_arguments(parser)


def chunks(sets, size: int, chunk: int):
    """The sets (an iterable of rows, or an array) as integer arrays of at most `chunk` rows."""
    if isinstance(sets, np.ndarray):
        for start in range(0, len(sets), chunk):
            yield sets[start : start + chunk]
        return
    while True:
        block = np.array(list(itertools.islice(sets, chunk)), dtype=np.intp).reshape(-1, size)
        if len(block) == 0:
            return
        yield block


def tallied(blocks, tally):
    """(block, tally(block)) for each block, the next one tallied on a thread
    of its own while the caller writes this one's rows: the tallies run
    without the interpreter lock, so the writing costs no time of its own.
    An error of a tally is raised here; a consumer that stops early leaves
    no tally queued."""
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=1)
    pending: collections.deque = collections.deque()
    try:
        for block in blocks:
            pending.append((block, pool.submit(tally, block)))
            if len(pending) == 2:
                done, future = pending.popleft()
                yield done, future.result()
        while pending:
            done, future = pending.popleft()
            yield done, future.result()
    finally:
        for _, future in pending:
            future.cancel()
        pool.shutdown(wait=True)


def proportion(text: str) -> float:
    value = float(text)
    if not 0 <= value <= 1:
        raise argparse.ArgumentTypeError(f"must be a proportion from 0 to 1, not {text}")
    return value


def finite(text: str) -> float:
    value = float(text)
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"must be a finite number, not {text}")
    return value


def at_least(least: int, name: str):
    """An argparse type: a whole number of at least `least`; `name` is what
    argparse calls it in "invalid NAME value"."""

    def whole(text: str) -> int:
        value = int(text)
        if value < least:
            raise argparse.ArgumentTypeError(f"must be at least {least}, not {value}")
        return value

    whole.__name__ = name
    return whole


positive = at_least(1, "positive")
