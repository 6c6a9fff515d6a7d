// Newick text of one line to a Tree; never rejects a line.
#pragma once

#include <string_view>

#include "treelib/taxon_set.hpp"
#include "treelib/tree.hpp"

namespace norvane {

Tree parse_newick(std::string_view line, TaxonSet& taxon_set);

}  // namespace norvane
