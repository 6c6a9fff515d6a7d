"""Statistics over norvane's counts: tables of concordance factors and the
like, computed from the arrays that `TreeSet`'s calls return.

Each statistic lives in a module of its own and is re-exported here.
"""

from norvane.stats.branches import (
    branch_lengths,
    concordance_factors,
    local_posteriors,
    p_star,
    quartet_support,
    score_branches,
    star_test,
)
from norvane.stats.rooting import Rooting, quintet_probabilities, root_species_tree
from norvane.stats.table_cf import RULES, TableCF, concordance, table_cf
from norvane.stats.twisst import topology_newicks, topology_weights, write_weights

__all__ = [
    "RULES",
    "Rooting",
    "TableCF",
    "branch_lengths",
    "concordance",
    "concordance_factors",
    "local_posteriors",
    "p_star",
    "quartet_support",
    "quintet_probabilities",
    "root_species_tree",
    "score_branches",
    "star_test",
    "table_cf",
    "topology_newicks",
    "topology_weights",
    "write_weights",
]
