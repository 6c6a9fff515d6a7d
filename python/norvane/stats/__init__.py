"""Statistics over norvane's counts: tables of concordance factors and the
like, computed from the arrays that `TreeSet`'s calls return.

Each statistic lives in a module of its own and is re-exported here.
"""

from norvane.stats.branches import (
    BranchScores,
    SpeciesTreeWarning,
    _renamed,
    branch_lengths,
    concordance_factors,
    local_posteriors,
    quartet_support,
    score_branches,
    star_test,
)
from norvane.stats.rooting import Rooting, quintet_probabilities, root_species_tree
from norvane.stats.table_cf import RULES, TableCF, concordance, table_cf, write_table_cf
from norvane.stats.twisst import TopologyWeights, topology_newicks, topology_weights, write_weights

__all__ = [
    "RULES",
    "BranchScores",
    "Rooting",
    "SpeciesTreeWarning",
    "TableCF",
    "TopologyWeights",
    "branch_lengths",
    "concordance",
    "concordance_factors",
    "local_posteriors",
    "quartet_support",
    "quintet_probabilities",
    "root_species_tree",
    "score_branches",
    "star_test",
    "table_cf",
    "topology_newicks",
    "topology_weights",
    "write_table_cf",
    "write_weights",
]


def __getattr__(name: str):
    """The older name p_star of star_test, with a DeprecationWarning."""
    return _renamed(__name__, name)
