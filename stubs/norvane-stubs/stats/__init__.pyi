"""Statistics over norvane's counts: tables of concordance factors and the like."""

from norvane.stats.branches import BranchScores as BranchScores
from norvane.stats.branches import SpeciesTreeWarning as SpeciesTreeWarning
from norvane.stats.branches import branch_lengths as branch_lengths
from norvane.stats.branches import concordance_factors as concordance_factors
from norvane.stats.branches import local_posteriors as local_posteriors
from norvane.stats.branches import quartet_support as quartet_support
from norvane.stats.branches import score_branches as score_branches
from norvane.stats.branches import star_test as star_test
from norvane.stats.rooting import Rooting as Rooting
from norvane.stats.rooting import quintet_probabilities as quintet_probabilities
from norvane.stats.rooting import root_species_tree as root_species_tree
from norvane.stats.table_cf import RULES as RULES
from norvane.stats.table_cf import TableCF as TableCF
from norvane.stats.table_cf import concordance as concordance
from norvane.stats.table_cf import table_cf as table_cf
from norvane.stats.table_cf import write_table_cf as write_table_cf
from norvane.stats.twisst import TopologyWeights as TopologyWeights
from norvane.stats.twisst import topology_newicks as topology_newicks
from norvane.stats.twisst import topology_weights as topology_weights
from norvane.stats.twisst import write_weights as write_weights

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
