// Newick text of one line to a Tree; never rejects a line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "treelib/taxon_set.hpp"
#include "treelib/tree.hpp"

namespace norvane {

// The most nodes the tree and the most taxa the taxon set may reach; a line
// that would pass either fails. Tests lower them.
struct ParseLimits {
  std::size_t nodes = kMaxNodes;
  std::uint64_t taxa = kMaxTaxa;
};

Tree parse_newick(std::string_view line, TaxonSet& taxon_set, ParseLimits limits = {});

}  // namespace norvane
