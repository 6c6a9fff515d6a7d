"""What the subcommands share: the table's columns, reading the tree files
(TreeSet.read and its options), reading quintets, writing rows to a file
replaced only when whole, and the progress bar."""

from __future__ import annotations

import argparse
import contextlib
import csv
import itertools
import math
import os
import random
import stat
import sys
import tempfile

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
    group.add_argument("--min-support", type=proportion, metavar="S",
                       help="contract inner edges whose support is below S, a proportion from 0 to 1")
    group.add_argument("--min-length", type=finite, metavar="L",
                       help="contract inner edges whose branch length is at most L")
    group.add_argument("--support-index", type=int, default=-1, metavar="I",
                       help="which value of a slash-separated support (SH-aLRT/UFBoot) to use, "
                            "as a list index (default -1, the last)")
    group.add_argument("--support-scale", choices=SUPPORT_SCALES, default="auto",
                       help="supports as proportions or percentages (default auto)")


def read_options(args) -> dict:
    """The keywords of TreeSet.read from the parsed command line."""
    return {"min_support": args.min_support, "min_length": args.min_length,
            "support_index": args.support_index, "support_scale": args.support_scale}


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
    except ValueError as error:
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
        with open(path, encoding="utf-8") as f:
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
    CSV, told by a header with columns `allele` and `species`. A taxon given
    twice must name the same group."""
    mapping: dict[str, str] = {}
    try:
        with open(path, encoding="utf-8", newline="") as f:
            lines = [(number, line.rstrip("\r\n")) for number, line in enumerate(f, 1)]
    except OSError as error:
        raise DataError(f"cannot read {path}: {error.strerror}") from None
    except UnicodeDecodeError as error:
        raise DataError(f"{path} is not UTF-8 text: {error.reason}") from None
    lines = [(number, line) for number, line in lines if line.strip()]
    pairs = _csv_pairs(path, lines) if lines and _is_csv_header(lines[0][1]) else _tab_pairs(path, lines)
    for number, taxon, group in pairs:
        if mapping.setdefault(taxon, group) != group:
            raise DataError(f"{path}, line {number}: taxon {taxon!r} is mapped to both "
                            f"{mapping[taxon]!r} and {group!r}")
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


def groups_of_taxa(trees, mapping: dict[str, str]) -> dict[str, str]:
    """Every taxon of `trees` -> its group: the map's, or the taxon itself
    for a taxon the map leaves out. Map lines of taxa the trees lack are
    ignored, so one map serves many data sets. Groups follow the taxa's order."""
    return {taxon: mapping.get(taxon, taxon) for taxon in trees.taxa}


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
def output(path: str | None):
    """The table's destination: standard output, or the file at `path`.

    A regular file (or a new one) is written to a temporary file beside it,
    renamed over it only once the table is whole: a run that fails or is
    interrupted leaves any earlier file as it was. Anything else (a device, a
    pipe) is written in place. A failed write is a DataError."""
    if path is None:
        try:
            yield sys.stdout
            sys.stdout.flush()
        except BrokenPipeError:
            raise
        except OSError as error:
            raise DataError(f"cannot write standard output: {error.strerror}") from None
        return
    if not _replaceable(path):
        try:
            with open(path, "w", encoding="utf-8", newline="") as out:
                yield out
        except BrokenPipeError:
            raise
        except OSError as error:
            raise DataError(f"cannot write {path}: {error.strerror}") from None
        return
    folder, name = os.path.split(os.path.abspath(path))
    try:
        descriptor, temporary = tempfile.mkstemp(prefix=f".{name}.", suffix=".part", dir=folder)
    except OSError as error:
        raise DataError(f"cannot write {path}: {error.strerror}") from None
    try:
        with open(descriptor, "w", encoding="utf-8", newline="") as out:
            yield out
        os.chmod(temporary, _new_file_mode(path))
        os.replace(temporary, path)
    except OSError as error:
        _remove(temporary)
        raise DataError(f"cannot write {path}: {error.strerror}") from None
    except BaseException:
        _remove(temporary)
        raise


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
    """Rows of five names and their 15 counts (a uint64 array)."""
    out.writelines("\t".join(list(row) + [str(c) for c in row_counts]) + "\n"
                   for row, row_counts in zip(names, counts.tolist()))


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
    """The sets of `size` taxa of `pool` to tally and their number: all of
    them, or `sample` distinct ones drawn with `seed`, in combinations order."""
    total = math.comb(len(pool), size)
    if sample is None or sample >= total:
        return itertools.combinations(pool, size), total
    rng = random.Random(seed)
    if 2 * sample > total:  # a dense draw: from the list of all of them
        ranks = set(rng.sample(range(total), sample))
        every = itertools.combinations(range(len(pool)), size)
        places = [combo for rank, combo in enumerate(every) if rank in ranks]
    else:
        drawn: set[tuple[int, ...]] = set()
        while len(drawn) < sample:
            drawn.add(tuple(sorted(rng.sample(range(len(pool)), size))))
        places = sorted(drawn)
    return ([pool[p] for p in combo] for combo in places), sample


def sets_to_tally(args, size: int, default_sample: int):
    """(trees, groups, names, sets, count) for a table of taxon sets: the
    trees read, and with --map the groups and their names, of which the sets
    are drawn (group numbers); without it groups and names are None and the
    sets are of taxon indexes."""
    trees = load_trees(args.files, read_options(args))
    groups = names = None
    if args.map is not None:
        groups = groups_of_taxa(trees, read_taxon_map(args.map))
        names, pool = group_pool(groups, args.taxa, args.files)
    else:
        pool = pool_of(trees, args.taxa, args.files)
    sample = args.sample if args.sample is not None or args.taxa else default_sample
    sets, count = chosen_sets(pool, size, sample, args.seed)
    return trees, groups, names, sets, count


def add_set_arguments(parser, size: int, default_sample: int) -> None:
    """The arguments of a table of taxon sets: the files and how to read them,
    the taxa, the draw, the threads and where the table goes."""
    noun = {4: "quartets", 5: "quintets"}[size]
    parser.add_argument("files", nargs="+", metavar="FILE",
                        help="Newick or NEXUS tree files, gzip or not, read as one collection")
    parser.add_argument("--taxa", nargs="+", metavar="NAME", help=f"the taxa whose {noun} to tally (at least {size})")
    parser.add_argument("--sample", type=positive, metavar="N",
                        help=f"tally N random {noun} (default without --taxa: {default_sample:,})")
    parser.add_argument("--seed", type=int, default=0, metavar="S", help="seed of the random draw (default 0)")
    parser.add_argument("--threads", type=positive, metavar="T", help="threads per tally (default: every core)")
    parser.add_argument("--out", metavar="PATH", help="write the table here instead of to stdout")
    add_read_arguments(parser)


def chunks(sets, size: int, chunk: int):
    """The sets as integer arrays of at most `chunk` rows."""
    import numpy as np

    while True:
        block = np.array(list(itertools.islice(sets, chunk)), dtype=np.intp).reshape(-1, size)
        if len(block) == 0:
            return
        yield block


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


def positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value
