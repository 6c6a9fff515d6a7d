#include "exposure/tree_set.hpp"

#include "treelib/loader.hpp"

namespace norvane {

TreeSet TreeSet::new_(String path) {
  LoadResult loaded = load_tree_collection(std::move(path));
  if (!loaded.ok()) {
    String message("Failed to load tree collection: \"");
    message.append(loaded.error().data(), loaded.error().size());
    message += '"';
    fail(message);
  }
  TreeCollection& collection = loaded.collection();
  Vec<LcaIndex> indexes;
  indexes.reserve(collection.trees.size());
  for (const Tree& tree : collection.trees) indexes.push_back(LcaIndex::build(collection.taxon_set, tree));
  return TreeSet{std::move(collection), std::move(indexes)};
}

QuintetCounts TreeSet::tally_single_quintet(const QuintetNames& names) const {
  QuintetCounts counts{};
  std::array<std::uint64_t, 5> taxa;
  for (std::size_t k = 0; k < 5; ++k) taxa[k] = collection.taxon_set.lookup(names[k]);

  std::array<std::uint32_t, 5> positions;
  for (const LcaIndex& index : indexes) {
    const Vec<std::uint32_t>& taxon_positions = index.taxon_positions;
    bool present = true;
    for (std::size_t k = 0; k < 5; ++k) {
      positions[k] = at(taxon_positions, taxa[k]);
      present &= positions[k] != 0;
    }
    if (!present) continue;
    QuintetResult result = classify_quintet(index, positions);
    if (!result.counted) continue;
    at(counts, result.topology) += 1;
  }
  return counts;
}

}  // namespace norvane
