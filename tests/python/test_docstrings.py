"""Every public name has a help text.

The extension module's texts are made at build time from its type stubs
(stubs/norvane-stubs/__init__.pyi), so they cannot differ from them; what is
left to check is that no public member goes without one, in the module and in
the pure-Python modules beside it."""

import importlib
import inspect

import pytest

import norvane

stats = importlib.import_module("norvane.stats")
dask = pytest.importorskip("norvane.dask")

# Members whose runtime docstring is fixed as empty: the class and the
# single-quintet call keep none, while their stubs still explain them.
KEPT_EMPTY = {"TreeSet", "TreeSet.tally_single_quintet"}


def _own_doc(value):
    """The docstring `value` carries itself, not the one of its type, or None."""
    if isinstance(value, (staticmethod, classmethod)):
        value = value.__func__
    if isinstance(value, property):
        value = value.fget
    doc = getattr(value, "__doc__", None)
    if not doc or doc == type(value).__doc__:
        return None
    return inspect.cleandoc(doc)


def _members(owner, prefix):
    """{name: value} of the public callables and properties of a module or class."""
    found = {}
    for name, value in vars(owner).items():
        if name.startswith("_") or isinstance(value, (tuple, int, str, dict, type(inspect))):
            continue  # private, or data (class attributes, constants), or an imported module
        if inspect.ismodule(owner) and getattr(value, "__module__", owner.__name__).split(".")[0] != "norvane":
            continue  # imported from elsewhere
        found[prefix + name] = value
        if inspect.isclass(value) and not issubclass(value, BaseException):
            found.update(_members(value, f"{prefix}{name}."))
    return found


PUBLIC = {
    "norvane": norvane,
    "dask": dask,
    "stats": stats,
    "TreeSet": norvane.TreeSet,
    "InternalFailure": norvane.InternalFailure,
    **_members(norvane.TreeSet, "TreeSet."),
    **{f"stats.{name}": getattr(stats, name) for name in stats.__all__ if callable(getattr(stats, name))},
    **_members(dask, "dask."),
}


def test_the_public_names_are_found():
    for name in (
        "TreeSet.tally_quintets",
        "TreeSet.read",
        "TreeSet.taxa",
        "stats.table_cf",
        "dask.open_sharded",
        "dask.ShardedTreeSet.tally_quartets",
    ):
        assert name in PUBLIC, name


@pytest.mark.parametrize("name", sorted(set(PUBLIC) - KEPT_EMPTY))
def test_every_public_name_has_a_docstring(name):
    assert _own_doc(PUBLIC[name]), f"{name} has no docstring"


@pytest.mark.parametrize("name", sorted(KEPT_EMPTY))
def test_the_fixed_members_keep_no_docstring(name):
    owner, _, member = name.partition(".")
    value = getattr(norvane, owner) if not member else vars(getattr(norvane, owner))[member]
    assert _own_doc(value) is None
