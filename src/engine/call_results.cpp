/*
 * Turns the engine's index-based data into the labels, names and numbers a call hands back. The
 * label functions walk the shape tables in order, so a label's place equals its shape's number.
 * The taxon functions translate between groups, names and species leaves, and the last one scans
 * finished sums. They share no state and may be called in any order.
 */
#include "engine/call_results.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include "shapes/quartet.hpp"
#include "shapes/quintet.hpp"

namespace norvane {

namespace {

// Gives a single character, so it holds for 0 to 9 only; the inputs here stay below 5.
char digit(std::uint8_t input) { return static_cast<char>('0' + input); }

}  // namespace

Vec<String> quintet_shape_labels() {
  Vec<String> labels;
  for (std::size_t k = 0; k < kTopologyCount; ++k) {
    const QuintetShape shape = quintet_shape(k);
    // The array has no terminating zero, so its length goes along through sizeof.
    const char text[] = {
        '(', '(', digit(shape.cherry_a[0]), ',', digit(shape.cherry_a[1]), ')', ',', digit(shape.middle),
        ',', '(', digit(shape.cherry_b[0]), ',', digit(shape.cherry_b[1]), ')', ')'};
    labels.emplace_back(std::string_view(text, sizeof text));
  }
  return labels;
}

Vec<String> quartet_shape_labels() {
  Vec<String> labels;
  for (const auto& inputs : kQuartetShapes) {
    const char text[] = {digit(inputs[0]), digit(inputs[1]), '|', digit(inputs[2]), digit(inputs[3])};
    labels.emplace_back(std::string_view(text, sizeof text));
  }
  return labels;
}

Vec<String> species_names_of_groups(const TaxonGroups& groups, const Vec<String>& group_names,
                                    std::size_t taxon_count) {
  // Starts with empty names, which is what taxa of no group keep. Members index this unchecked, so
  // each must be below `taxon_count`.
  Vec<String> out(taxon_count);
  for (std::size_t g = 0; g < groups.count(); ++g) {
    for (std::size_t k = groups.starts[g]; k < groups.starts[g + 1]; ++k)
      out[groups.members[k]] = group_names[g];
  }
  return out;
}

Vec<std::int32_t> species_leaf_of_taxa(const SpeciesTree& species, const Vec<String>& names) {
  Vec<std::pair<std::string_view, std::int32_t>> sorted;
  for (std::size_t leaf = 0; leaf < species.leaf_names.size(); ++leaf)
    sorted.emplace_back(std::string_view(species.leaf_names[leaf]), static_cast<std::int32_t>(leaf));
  // Pairs sort by name, then by leaf number, so equal names lie together with the lowest leaf
  // first.
  std::sort(sorted.begin(), sorted.end());
  Vec<std::int32_t> out;
  for (const String& name : names) {
    const std::string_view key(name);
    // The -1 sorts before every real leaf number, so the search lands on the first pair with this
    // name, not past it.
    auto at =
        std::lower_bound(sorted.begin(), sorted.end(), std::pair<std::string_view, std::int32_t>(key, -1));
    out.push_back(at != sorted.end() && at->first == key && !name.empty() ? at->second : -1);
  }
  return out;
}

TaxonGroups singleton_groups(const std::uint64_t* row, std::size_t width) {
  TaxonGroups groups;
  for (std::size_t k = 0; k < width; ++k) {
    // `starts` already holds a 0, so a row 7, 2, 9 gives starts 0, 1, 2, 3.
    groups.members.push_back(row[k]);
    groups.starts.push_back(k + 1);
  }
  return groups;
}

// NaN stops the scan just as an infinity does.
std::size_t first_non_finite(const double* sums, std::size_t count) {
  std::size_t k = 0;
  while (k < count && std::isfinite(sums[k])) ++k;
  return k;
}

}  // namespace norvane
