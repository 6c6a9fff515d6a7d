#include "engine/tree_set.hpp"

#include <algorithm>
#include <iterator>

#include "shapes/quintet.hpp"

namespace norvane {

namespace {

// How many trees ahead the tally asks for memory: the five positions of the
// tree kTreesAheadForPositions places on, and the table cells of the ten pair
// queries of the tree kTreesAheadForCells places on, whose positions have
// arrived by then. Far enough for the lines to come while the trees in
// between are classified.
constexpr std::size_t kTreesAheadForPositions = 8;
constexpr std::size_t kTreesAheadForCells = 4;
// The same for the compact index, whose trees take less time each: the ranks
// of the tree kCompactAheadForRanks on, the neighbour meetings of the tree
// kCompactAheadForCells on. Measured on 10,000 trees of 1,000 taxa.
constexpr std::size_t kCompactAheadForRanks = 16;
constexpr std::size_t kCompactAheadForCells = 8;

TreeSet index_collection(TreeCollection& collection, Interrupt& interrupt) {
  Vec<LcaIndex> indexes;
  indexes.reserve(collection.trees.size());
  for (const Tree& tree : collection.trees) {
    indexes.push_back(LcaIndex::build(collection.taxon_set, tree));
    interrupt.check();
  }
  return TreeSet{.collection = std::move(collection),
                 .indexes = std::move(indexes),
                 .compact = {},
                 .node_counts = {},
                 .index_kind = IndexKind::tour,
                 .origins = {},
                 .read_checked = false,
                 .support_evidence = {}};
}

// The compact indexes of a collection's trees as they come, and their node
// counts; no tree is kept.
class CompactTrees final : public TreeSink {
 public:
  void take(const TaxonSet& taxa, const Tree& tree) override {
    compact.push_back(CompactIndex::build(taxa.len(), tree));
    node_counts.push_back(static_cast<std::uint32_t>(tree.node_count()));  // below kMaxNodes
  }

  // Keeps only the trees [begin, end).
  void keep_range(std::uint64_t begin, std::uint64_t end) {
    const auto first = static_cast<std::ptrdiff_t>(begin), last = static_cast<std::ptrdiff_t>(end);
    compact = Vec<CompactIndex>(std::make_move_iterator(compact.begin() + first),
                                std::make_move_iterator(compact.begin() + last));
    node_counts = Vec<std::uint32_t>(node_counts.begin() + first, node_counts.begin() + last);
  }

  // A set of these indexes over `taxa`.
  TreeSet into_set(TaxonSet& taxa) {
    compact.shrink_to_fit();
    node_counts.shrink_to_fit();
    return TreeSet{.collection = {std::move(taxa), {}},
                   .indexes = {},
                   .compact = std::move(compact),
                   .node_counts = std::move(node_counts),
                   .index_kind = IndexKind::compact,
                   .origins = {},
                   .read_checked = false,
                   .support_evidence = {}};
  }

  Vec<CompactIndex> compact;
  Vec<std::uint32_t> node_counts;
};

// The rebuilt tree of a compact set's tree, per thread.
struct RebuiltTree {
  Tree tree;
  Vec<NodeId> leaf_nodes;
};
thread_local RebuiltTree rebuilt;

template <class Array>
std::uint64_t bytes_of(const Array& array) {
  return array.capacity() * sizeof(typename Array::value_type);
}

}  // namespace

Topology TreeSet::topology(std::size_t tree) const {
  Topology topology;
  if (index_kind == IndexKind::compact) {
    const CompactIndex& index = at(compact, tree);
    index.rebuild(rebuilt.tree, rebuilt.leaf_nodes);
    topology.tree_ = &rebuilt.tree;
    topology.compact_ = &index;
    topology.leaf_nodes_ = &rebuilt.leaf_nodes;
    return topology;
  }
  topology.tree_ = &at(collection.trees, tree);
  topology.tour_ = &at(indexes, tree);
  return topology;
}

std::uint64_t TreeSet::nbytes() const {
  std::uint64_t total = sizeof(TreeSet) + bytes_of(collection.trees) + bytes_of(indexes);
  total += bytes_of(compact) + bytes_of(node_counts);
  for (const CompactIndex& index : compact) total += index.nbytes();
  for (const Tree& tree : collection.trees)
    total += bytes_of(tree.taxa) + bytes_of(tree.parents) + bytes_of(tree.first_child) +
             bytes_of(tree.next_sibling) + bytes_of(tree.num_children);
  for (const LcaIndex& index : indexes)
    total += bytes_of(index.taxon_positions) + bytes_of(index.tour_nodes) + bytes_of(index.tour_depths) +
             bytes_of(index.min_table.cells());
  for (const String& name : collection.taxon_set.names_by_id) total += sizeof(String) + name.capacity();
  // The name map holds a copy of every name and a slot per name, at most half full.
  for (const String& name : collection.taxon_set.names_by_id)
    total += name.size() + 3 * sizeof(std::uint64_t);
  return total + bytes_of(origins.file_starts) + origins.names.capacity() + bytes_of(origins.name_ends);
}

TreeSet TreeSet::new_(String path) {
  Interrupt never;
  return new_(std::move(path), never);
}

TreeSet TreeSet::new_(String path, Interrupt& interrupt) {
  Result<TreeCollection> loaded = load_tree_collection(std::move(path), interrupt);
  if (!loaded.ok()) fail(ErrorCode::load_failed, {loaded.error().message});
  return index_collection(loaded.value(), interrupt);
}

Result<TreeSet> TreeSet::from_text(std::string_view text, Interrupt& interrupt) {
  Result<TreeCollection> loaded = load_tree_text(text, interrupt);
  if (!loaded.ok()) return loaded.error();
  TreeCollection& collection = loaded.value();
  Vec<std::uint64_t> seen;
  for (const Tree& tree : collection.trees)
    if (!CompactIndex::fits(tree, seen)) return index_collection(collection, interrupt);
  CompactTrees compact;
  compact.compact.reserve(collection.trees.size());
  compact.node_counts.reserve(collection.trees.size());
  for (Tree& tree : collection.trees) {
    compact.take(collection.taxon_set, tree);
    tree = Tree();
    interrupt.check();
  }
  return compact.into_set(collection.taxon_set);
}

TreeSet TreeSet::read(const Vec<TreeFileName>& files, const ReadOptions& options, Interrupt& interrupt,
                      TreePart part) {
  CompactTrees compact;
  TreeReader reader(options, interrupt, compact);
  for (const TreeFileName& file : files) {
    std::unique_ptr<ByteSource> source = open_tree_file(file.path, file.name, interrupt);
    reader.read(*source, file.name);
  }
  TreeCollection& collection = reader.finish();
  TreeOrigins& origins = reader.origins();
  if (part.count > 1) {
    // Every tree is indexed as it is read, before the count is known; the
    // part keeps its run. Products fit: a collection holds far fewer than
    // 2^32 trees or parts.
    const std::uint64_t n = compact.compact.size();
    const std::uint64_t begin = part.index * n / part.count;
    const std::uint64_t end = (part.index + 1) * n / part.count;
    compact.keep_range(begin, end);
    origins = origins.range(begin, end);
  }
  TreeSet set = compact.into_set(collection.taxon_set);
  set.origins = std::move(origins);
  set.read_checked = true;
  set.support_evidence = reader.support_evidence();
  return set;
}

namespace {

// One compact tree's view of the five taxa: the inputs in tour order (their
// ranks, each with its input in the low bits), and whether the tree has all five.
struct RankedQuintet {
  QuintetOrder order;
  bool present;
};

RankedQuintet ranked(const CompactIndex& index, const std::array<std::uint64_t, 5>& taxa) {
  RankedQuintet out;
  out.present = true;
  for (std::size_t k = 0; k < 5; ++k) {
    const std::uint32_t rank = index.rank(taxa[k]);
    out.present &= rank != CompactIndex::kAbsent;
    out.order[k] = std::uint64_t{rank} << 3 | k;
  }
  out.order = quintet_in_tour_order(out.order);
  return out;
}

std::uint32_t rank_of(std::uint64_t key) { return static_cast<std::uint32_t>(key >> 3); }

// The single tally on compact indexes. The ranks of the tree
// kCompactAheadForCells places on are read and sorted once, kept in a ring
// until the loop reaches that tree, and the table cells of its four
// neighbour meetings asked for meanwhile.
QuintetCounts tally_compact_quintet(const Vec<CompactIndex>& compact,
                                    const std::array<std::uint64_t, 5>& taxa) {
  constexpr std::size_t kRing = 16;
  static_assert(kRing > kCompactAheadForCells);
  QuintetCounts counts{};
  std::array<RankedQuintet, kRing> ring;
  const std::size_t tree_count = compact.size();
  const auto rank_ahead = [&](std::size_t tree) {
    const CompactIndex& index = compact[tree];
    RankedQuintet& entry = ring[tree % kRing];
    entry = ranked(index, taxa);
    if (entry.present)
      for (std::size_t k = 0; k + 1 < 5; ++k)
        index.prefetch_meet(rank_of(entry.order[k]), rank_of(entry.order[k + 1]));
  };
  for (std::size_t t = 0; t < std::min(kCompactAheadForCells, tree_count); ++t) rank_ahead(t);
  for (std::size_t i = 0; i < tree_count; ++i) {
    if (i + kCompactAheadForRanks < tree_count)
      for (std::uint64_t taxon : taxa) compact[i + kCompactAheadForRanks].prefetch_rank(taxon);
    if (i + kCompactAheadForCells < tree_count) rank_ahead(i + kCompactAheadForCells);
    const RankedQuintet& quintet = ring[i % kRing];
    if (!quintet.present) continue;
    const CompactIndex& index = compact[i];
    std::array<std::uint32_t, 4> neighbours;
    for (std::size_t k = 0; k + 1 < 5; ++k)
      neighbours[k] = index.meet_depth(rank_of(quintet.order[k]), rank_of(quintet.order[k + 1]));
    // A tree that is not counted adds 0, without a branch on the answer.
    const ShapeResult result = classify_quintet_in_order(quintet.order, neighbours);
    at(counts, result.topology) += result.counted;
  }
  return counts;
}

}  // namespace

QuintetCounts TreeSet::tally_single_quintet(const QuintetNames& names) const {
  QuintetCounts counts{};
  std::array<std::uint64_t, 5> taxa;
  for (std::size_t k = 0; k < 5; ++k) taxa[k] = collection.taxon_set.lookup(names[k]);
  if (index_kind == IndexKind::compact) return tally_compact_quintet(compact, taxa);
  // One comparison per tree stands for the five guards: the largest TaxonId is
  // in range exactly when all five are.
  std::uint64_t largest = 0;
  for (std::uint64_t taxon : taxa) largest = taxon > largest ? taxon : largest;

  std::array<std::uint32_t, 5> positions;

  const std::size_t tree_count = indexes.size();
  for (std::size_t i = 0; i < tree_count; ++i) {
    // A tree ahead whose guards would fail is left alone here; the failure
    // comes in order when the loop reaches it.
    if (i + kTreesAheadForPositions < tree_count) {
      const PositionArray& ahead = indexes[i + kTreesAheadForPositions].taxon_positions;
      if (largest < ahead.size())
        for (std::uint64_t taxon : taxa) __builtin_prefetch(ahead.data() + taxon);
    }
    if (i + kTreesAheadForCells < tree_count) {
      const LcaIndex& ahead = indexes[i + kTreesAheadForCells];
      if (largest < ahead.taxon_positions.size() &&
          read_positions(ahead.taxon_positions, taxa.data(), positions))
        prefetch_meetings(ahead, positions);
    }

    const LcaIndex& index = indexes[i];
    const PositionArray& taxon_positions = index.taxon_positions;
    if (largest >= taxon_positions.size()) [[unlikely]] {
      // Fails at the first of the five, in order, that is out of range.
      for (std::uint64_t taxon : taxa) (void)at(taxon_positions, taxon);
    }
    if (!read_positions(taxon_positions, taxa.data(), positions)) continue;
    // A tree that is not counted adds 0, without a branch on the answer.
    ShapeResult result = classify_quintet(index, positions);
    at(counts, result.topology) += result.counted;
  }
  return counts;
}

}  // namespace norvane
