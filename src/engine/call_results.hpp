// How the calls lay out and name what they return, apart from any language
// binding: the shapes' labels, the species leaf of each taxon, each taxon as
// a group of its own, and the check of summed weights.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/group_counts.hpp"
#include "engine/species_tree.hpp"
#include "support/alloc.hpp"

namespace norvane {

// The shapes as labels that number the inputs by their place from 0:
// "((0,1),2,(3,4))" for quintets, "01|23" for quartets, in shape order.
Vec<String> quintet_shape_labels();
Vec<String> quartet_shape_labels();

// Per taxon, the name of its species leaf: its group's name under `groups`
// (whose names are `group_names`, in group order), or empty for a taxon of
// no group.
Vec<String> species_names_of_groups(const TaxonGroups& groups, const Vec<String>& group_names,
                                    std::size_t taxon_count);

// The species leaf of each taxon of `names` (its leaf's name), -1 where no
// leaf has the name; an empty name matches no leaf, whatever the tree.
Vec<std::int32_t> species_leaf_of_taxa(const SpeciesTree& species, const Vec<String>& names);

// Each taxon of the `width` TaxonIds of `row` as a group of its own.
TaxonGroups singleton_groups(const std::uint64_t* row, std::size_t width);

// The place of the first of `count` sums that is not finite (finite weights
// can still add up past the largest float64), or `count` when all are.
std::size_t first_non_finite(const double* sums, std::size_t count);

}  // namespace norvane
