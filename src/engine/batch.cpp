#include "engine/batch.hpp"

#include <algorithm>
#include <atomic>
#include <type_traits>

#include "engine/pair_depths.hpp"
#include "engine/tree_walk.hpp"
#include "engine/workers.hpp"
#include "index/index_view.hpp"
#include "shapes/quartet.hpp"

namespace norvane {

namespace {

// The one place where the batch calls make a tree's view of its index: calls
// `work(view_at)` once, with `view_at(tree)` giving the view of tree `tree`
// (index/index_view.hpp). Everything below is written against the view, and
// compiled for each kind of view `work` is called with.
template <class Work>
void with_views(const TreeSet& tree_set, Work&& work) {
  tree_set.visit_views(
      [&](const auto& views) { work([&views](std::uint64_t tree) { return views[tree]; }); });
}

// Counter cells of a tile, at most: 8,192 quintets' or 40,960 quartets'. A
// tile is a block of rows by a chunk of trees: every tree of the chunk passes
// over the whole block while its index (and its pair depths) are in cache, so
// the larger the block, the fewer times a tree's table of pair depths is
// filled for the same rows.
constexpr std::size_t kMaxBlockCells = 8192 * kTopologyCount;
// Counter cells of the rows classified together against one tree by queries:
// they (30 KB) stay in the first-level cache while the chunk's trees pass.
constexpr std::size_t kQueryBlockCells = 256 * kTopologyCount;
// How many rows ahead a tree's table cells are asked for.
constexpr std::size_t kRowsAheadForCells = 4;
// Row-tree pairs a tile holds at the least, tens of microseconds of work: a
// smaller tile would cost more in starting a thread for it than it saves, and
// a call of a few rows would start a thread per core for nothing.
constexpr std::size_t kMinTilePairs = std::size_t{1} << 14;
// Row-tree pairs a tile of integer counts holds at the least per counter cell
// of its block: adding a tile's counts into the result costs about a pair's
// work per cell, so that this stays small against the tile's own work.
// Measured on 10,000 random rows of the medium file and bench/small_calls.py,
// 8 keeps one thread near its best and leaves tiles for every core; 32 halves
// the speed-up on 15 cores. (Float sums keep the tiles they have always had:
// their sums come out bit for bit the same.)
constexpr std::uint64_t kPairsPerCountCell = 8;
// A block whose taxa are few against its rows fills a table of pair depths
// per tree (a minimum per pair of taxa) instead of the queries of every row.
// Measured, the table pays while it needs at most about twice as many minima
// as the queries it saves, and fits in the second-level cache.
constexpr std::size_t kMinimaPerQuery = 2;
constexpr std::size_t kMaxPairTaxa = 512;
// The trees whose tables of pair depths are filled together, so that each
// row passes over them while it is at hand: as many as fit in this many
// bytes of tables, and at most so many (fewer where a sink's fields hold
// fewer: 15 for the counts of quintets). Measured on every quintet of 30 and
// every quartet of 40 bundled taxa, 40 to 96 KB differ by a few per cent.
constexpr std::size_t kGroupTableBytes = 64 * 1024;
constexpr std::size_t kMaxGroupTrees = 32;

// A tree's answer for a row as one small number: the shape's number below
// the kind's shape count, or one of these two, the first being the "no
// shape" of the classifiers' tables.
inline constexpr std::uint8_t kUnresolvedCode = kNoShape;
inline constexpr std::uint8_t kMissingCode = kNoShape - 1;
static_assert(kNoQuartetShape == kUnresolvedCode);

// The classifier leaves a row uncounted only when the tree holds its taxa
// without resolving them.
[[gnu::always_inline]] inline std::uint8_t code_of(ShapeResult result) {
  return result.counted ? result.topology : kUnresolvedCode;
}

// The entry of a shapes table for a code.
template <class Kind>
std::int8_t shape_of_code(std::uint8_t code) {
  return code < Kind::shape_count  ? static_cast<std::int8_t>(code)
         : code == kUnresolvedCode ? kShapeUnresolved
                                   : kShapeMissing;
}

// The depths where neighbours of a tour order meet, read from a table of pair
// depths: `order` holds ranks shifted left by `bits`, sorted.
template <unsigned bits, std::size_t N>
std::array<std::uint32_t, N - 1> neighbours_in_table(const PairDepths& pairs,
                                                     const std::array<std::uint64_t, N>& order) {
  std::array<std::uint32_t, N - 1> neighbours;
  for (std::size_t i = 0; i + 1 < N; ++i)
    neighbours[i] = pairs.depth_in_order(static_cast<std::uint32_t>(order[i] >> bits),
                                         static_cast<std::uint32_t>(order[i + 1] >> bits));
  return neighbours;
}

// How a row's last taxon falls among the others in one tree, for rows that
// share their first taxa: consecutive rows of "every quintet of n taxa"
// differ in their last taxon only. The shared taxa (`width` - 1 of them) are
// sorted once per tree; each row then places its last taxon among them
// (`place`, 0 to width - 1) and looks up the depths at which it meets its
// left and right neighbours there, two reads of the tree's table instead of
// a sort and width - 1 reads; the shape then comes from a table by the shared
// inputs' arrangement and the last one's place. The last taxon is input
// width - 1, after any shared taxon of equal rank, as the sort of all would
// place it.
template <std::size_t width>
struct SharedTaxa {
  static constexpr std::size_t count = width - 1;
  static constexpr unsigned bits = 2;  // per input, in the keys and `inputs`
  static constexpr std::uint32_t kAbsent = PairDepths::kAbsent;

  const std::uint32_t* rank;                    // by block taxon
  const std::uint32_t* table;                   // the tree's pair depths
  std::uint32_t stride;                         // of the table's rows
  std::array<std::uint32_t, count> sorted;      // their ranks in tour order
  std::array<std::uint32_t, count - 1> depths;  // where neighbours among them meet
  std::uint32_t arrangement;                    // of their inputs in tour order
  std::array<std::uint32_t, width> left_row;    // by place: the left neighbour's row in the table
  std::array<std::uint32_t, width> right_rank;  // by place: the right neighbour's rank

  // The shared taxa of `row` (block taxa) in the tree of `pairs`; false,
  // and nothing more to ask, when the tree lacks one of them.
  bool share(const PairDepths& pairs, const std::uint32_t* row) {
    rank = pairs.ranks();
    std::array<std::uint64_t, count> keys;
    bool present = true;
    for (std::size_t j = 0; j < count; ++j) {
      const std::uint32_t r = rank[row[j]];
      present &= r != kAbsent;
      keys[j] = std::uint64_t{r} << bits | j;
    }
    if (!present) return false;
    table = pairs.table();
    stride = pairs.stride();
    sort_keys(keys);
    std::uint32_t inputs = 0;
    for (std::size_t k = 0; k < count; ++k) {
      sorted[k] = static_cast<std::uint32_t>(keys[k] >> bits);
      inputs |= static_cast<std::uint32_t>(keys[k] & ((1u << bits) - 1)) << (bits * k);
    }
    if constexpr (count == 4) {
      arrangement = kArrangementOfFour[inputs];
    } else {
      arrangement = kArrangementOfThree[inputs];
    }
    for (std::size_t k = 0; k + 1 < count; ++k) depths[k] = table[sorted[k] * stride + sorted[k + 1]];
    // At place 0 there is no left neighbour, at the last no right one: row 0
    // and rank 0 stand in, read and not used.
    for (std::size_t place = 0; place < width; ++place) {
      left_row[place] = place == 0 ? 0 : sorted[place - 1] * stride;
      right_rank[place] = place == count ? 0 : sorted[place];
    }
    return true;
  }

  // The last taxon (a block taxon) among the shared ones, once share has
  // found them all in the tree.
  struct Last {
    bool present;         // whether the tree has every taxon of the row
    unsigned place;       // its place in tour order
    std::uint32_t left;   // the depth where it meets its left neighbour
    std::uint32_t right;  // and its right one
  };
  // `holds_all`: the caller knows the tree has every taxon of the block, so
  // that nothing need be tested.
  template <bool holds_all = false>
  [[gnu::always_inline]] Last last(std::uint32_t taxon) const {
    const std::uint32_t r0 = rank[taxon];
    const bool all = holds_all || r0 != kAbsent;
    const std::uint32_t r = all ? r0 : 0;
    unsigned place = 0;
    for (std::size_t k = 0; k < count; ++k) place += sorted[k] <= r;
    const std::uint32_t left = table[left_row[place] + r];
    const std::uint32_t right = table[r * stride + right_rank[place]];
    return {all, place, left, right};
  }
};

// What the tiles need to know of a kind of row: its width, its number of
// shapes, and how a tree's shape is found by queries of the view of the
// tree's index (`queries` of them, given the taxa's keys) or from the tree's
// table of pair depths (the row's last taxon among the shared ones). A shape
// is given as a code: the shape's number, or kUnresolvedCode or kMissingCode.
struct Quintets {
  static constexpr std::size_t width = 5;
  static constexpr std::size_t shape_count = kTopologyCount;
  static constexpr std::size_t queries = 4;  // the neighbours in tour order
  using Taxa = std::array<std::uint32_t, width>;
  using Shared = SharedTaxa<width>;

  template <class View>
  static void prefetch(const View& view, const Taxa& keys) {
    prefetch_quintet(view, keys);
  }
  template <class View>
  static ShapeResult by_queries(const View& view, const Taxa& keys) {
    return classify_quintet(view, keys);
  }
  // A row on its own: the five ranks sorted, four reads of the table.
  static std::uint8_t by_ranks(const PairDepths& pairs, const Taxa& ranks) {
    const QuintetOrder order = quintet_keys_in_tour_order(ranks);
    return code_of(classify_quintet_in_order(order, neighbours_in_table<3>(pairs, order)));
  }
  // The four neighbour depths: the shared taxa's three with the last taxon's
  // two put in at its place.
  [[gnu::always_inline]] static std::uint8_t by_table(const Shared& shared, const Shared::Last& last) {
    const unsigned p = last.place;
    const auto& d = shared.depths;
    const std::array<std::uint32_t, 4> n = {
        p == 0   ? last.right
        : p == 1 ? last.left
                 : d[0],
        p == 0   ? d[0]
        : p == 1 ? last.right
        : p == 2 ? last.left
                 : d[1],
        p <= 1   ? d[1]
        : p == 2 ? last.right
        : p == 3 ? last.left
                 : d[2],
        p <= 2   ? d[2]
        : p == 3 ? last.right
                 : last.left,
    };
    return kShapeWithFifth[(shared.arrangement * 5 + p) * 8 + kPatternOfTests[quintet_tests(n)]];
  }
};

struct Quartets {
  static constexpr std::size_t width = 4;
  static constexpr std::size_t shape_count = kQuartetShapeCount;
  static constexpr std::size_t queries = 3;  // the neighbours in tour order
  using Taxa = std::array<std::uint32_t, width>;
  using Shared = SharedTaxa<width>;

  template <class View>
  static void prefetch(const View& view, const Taxa& keys) {
    prefetch_quartet(view, keys);
  }
  template <class View>
  static ShapeResult by_queries(const View& view, const Taxa& keys) {
    return classify_quartet(view, keys);
  }
  static std::uint8_t by_ranks(const PairDepths& pairs, const Taxa& ranks) {
    const TourOrder order = keys_in_tour_order(ranks);
    const auto n = neighbours_in_table<2>(pairs, order);
    return code_of(classify_quartet_in_order(order, n[0], n[1], n[2]));
  }
  [[gnu::always_inline]] static std::uint8_t by_table(const Shared& shared, const Shared::Last& last) {
    const unsigned p = last.place;
    const auto& d = shared.depths;
    const std::uint32_t first = p == 0 ? last.right : p == 1 ? last.left : d[0];
    const std::uint32_t middle = p == 0 ? d[0] : p == 1 ? last.right : p == 2 ? last.left : d[1];
    const std::uint32_t end = p <= 1 ? d[1] : p == 2 ? last.right : last.left;
    const std::uint32_t outer = first > end ? first : end;
    const unsigned outcome = outer > middle ? 0 : outer < middle ? 1 : 2;
    return kQuartetWithFourth[(shared.arrangement * 4 + p) * 4 + outcome];
  }
};

// Rows × trees cut into tiles: blocks of rows on top of the one chunking of
// the selected trees (engine/tree_walk.hpp), which depends on the call alone,
// never on the threads: few enough chunks that every tile's float sums can be
// kept apart, and at least `min_pairs` row-tree pairs a tile (kMinTilePairs,
// or for integer counts kPairsPerCountCell per counter cell of the block too,
// since each tile's counts are added into the result cell by cell).
struct Tiles {
  std::size_t rows;
  std::size_t blocks;
  std::size_t block_size;
  TreeChunks chunks;

  Tiles(std::size_t row_count, std::size_t shape_count, std::size_t tree_count, bool counts)
      : rows(row_count),
        blocks((row_count + kMaxBlockCells / shape_count - 1) / (kMaxBlockCells / shape_count)),
        block_size(blocks == 0 ? 0 : (row_count + blocks - 1) / blocks),
        chunks(
            tree_count, row_count * shape_count, std::uint64_t{block_size} * tree_count,
            std::max<std::uint64_t>(
                kMinTilePairs, counts ? std::uint64_t{block_size} * shape_count * kPairsPerCountCell : 0)) {}

  std::size_t count() const { return blocks * chunks.count; }
  std::size_t block(std::size_t tile) const { return tile / chunks.count; }
  std::size_t block_begin(std::size_t tile) const { return block(tile) * block_size; }
  std::size_t block_end(std::size_t tile) const { return std::min(block_begin(tile) + block_size, rows); }
  std::size_t chunk_begin(std::size_t tile) const { return chunks.begin(tile % chunks.count); }
  std::size_t chunk_end(std::size_t tile) const { return chunks.end(tile % chunks.count); }
};

// A block's rows as indexes into its distinct taxa.
template <class Kind>
struct BlockTaxa {
  Vec<std::uint64_t> taxa;    // distinct TaxonIds, sorted
  Vec<std::uint32_t> rows;    // Kind::width per row
  Vec<std::size_t> runs;      // where each run of rows sharing their first taxa starts, then the row count
  std::uint64_t largest = 0;  // the largest TaxonId

  // The `count` rows of TaxonIds at `ids`.
  void build(const std::uint64_t* ids, std::size_t count) {
    taxa.assign(ids, ids + Kind::width * count);
    rows.resize(Kind::width * count);
    std::sort(taxa.begin(), taxa.end());
    taxa.erase(std::unique(taxa.begin(), taxa.end()), taxa.end());
    for (std::size_t i = 0; i < rows.size(); ++i)
      rows[i] = static_cast<std::uint32_t>(std::lower_bound(taxa.begin(), taxa.end(), ids[i]) - taxa.begin());
    if (!taxa.empty()) largest = taxa.back();
    constexpr std::size_t shared = Kind::width - 1;
    for (std::size_t k = 0; k < count; ++k)
      if (k == 0 ||
          !std::equal(&rows[Kind::width * k], &rows[Kind::width * k] + shared, &rows[Kind::width * (k - 1)]))
        runs.push_back(k);
    runs.push_back(count);
  }

  // Whether the rows come in runs long enough to share their first taxa's
  // work: two rows a run on average.
  bool by_runs() const { return rows.size() / Kind::width >= 2 * (runs.size() - 1); }

  // Whether a table of pair depths per tree costs less than the queries.
  bool by_pair_depths() const {
    const std::size_t count = rows.size() / Kind::width;
    return taxa.size() <= kMaxPairTaxa &&
           taxa.size() * taxa.size() / 2 <= Kind::queries * kMinimaPerQuery * count;
  }
};

// The keys of the taxa `taxa[0..N)` in `view` into `keys`; false when the
// tree lacks one of them. The caller has checked the largest TaxonId.
template <class View, std::size_t N>
bool read_keys(const View& view, const std::uint64_t* taxa, std::array<std::uint32_t, N>& keys) {
  bool present = true;
  for (std::size_t k = 0; k < N; ++k) {
    keys[k] = view.key(taxa[k]);
    present &= keys[k] != View::kAbsent;
  }
  return present;
}

// Hands `sink` the code of each row k of [begin, end) in the tree of `view`,
// the t-th of the selection, by queries. The block's largest TaxonId stands
// for all of its bounds checks.
template <class Kind, class View, class Sink>
void classify_by_queries(const View& view, std::size_t t, const std::uint64_t* taxa, std::size_t begin,
                         std::size_t end, std::uint64_t largest, Sink& sink) {
  check_taxon(view, largest);
  std::array<std::uint32_t, Kind::width> keys;
  for (std::size_t k = begin; k < end; ++k) {
    // What a row a few ahead reads arrives while this one is classified. Its
    // keys are checked here: a failure there fails the call as it would when
    // that row is reached, with the same message.
    const std::size_t ahead = k + kRowsAheadForCells;
    if (ahead < end && read_keys(view, taxa + Kind::width * ahead, keys)) {
      view.check_keys(largest_position(keys));
      Kind::prefetch(view, keys);
    }
    const bool present = read_keys(view, taxa + Kind::width * k, keys);
    sink.one(k, t, present ? code_of(Kind::by_queries(view, keys)) : kMissingCode);
  }
}

// Adds the codes of the `count` rows of a run from `head` (block taxa) in
// the tree of `shared`, the g-th of its group and t-th of the selection, to
// their accumulators; `holds_all` when the tree has every taxon of the block.
template <bool holds_all, class Kind, class Sink>
[[gnu::always_inline]] inline void pass_run(const typename Kind::Shared& shared, const std::uint32_t* head,
                                            std::size_t count, typename Sink::Acc* accs, std::size_t g,
                                            std::size_t t, Sink& sink) {
  const std::uint32_t* last_taxon = head + Kind::width - 1;
  for (std::size_t k = 0; k < count; ++k, last_taxon += Kind::width) {
    const typename Kind::Shared::Last last = shared.template last<holds_all>(*last_taxon);
    const std::uint8_t code = Kind::by_table(shared, last);
    sink.add(accs[k], g, t, last.present ? code : kMissingCode);
  }
}

// The same by the block's tables of pair depths for a group of trees, the
// selection's from `first_tree` on: every row passes over the group's trees
// in order, its last taxon placed among the shared ones of its run.
template <class Kind, class Sink>
void classify_by_pair_depths(const PairDepths* group, std::size_t first_tree, std::size_t trees,
                             const BlockTaxa<Kind>& block, Sink& sink) {
  if (!block.by_runs()) {
    // Rows that share little: each on its own, tree after tree.
    typename Kind::Taxa ranks;
    for (std::size_t g = 0; g < trees; ++g) {
      const PairDepths& pairs = group[g];
      for (std::size_t k = 0; k < block.rows.size() / Kind::width; ++k) {
        const std::uint32_t* row = block.rows.data() + Kind::width * k;
        bool present = true;
        for (std::size_t j = 0; j < Kind::width; ++j) {
          ranks[j] = pairs.rank(row[j]);
          present &= pairs.present(row[j]);
        }
        sink.one(k, first_tree + g, present ? Kind::by_ranks(pairs, ranks) : kMissingCode);
      }
    }
    return;
  }
  // Tree by tree over a run, so that what a tree knows of the shared taxa
  // stays at hand; each row's trees still come in order.
  Vec<typename Sink::Acc> accs;
  for (std::size_t run = 0; run + 1 < block.runs.size(); ++run) {
    const std::size_t begin = block.runs[run];
    const std::size_t end = block.runs[run + 1];
    const std::uint32_t* head = block.rows.data() + Kind::width * begin;
    accs.assign(end - begin, sink.start());
    for (std::size_t g = 0; g < trees; ++g) {
      // A tree that lacks a shared taxon lacks every row of the run: a third
      // of the trees or more in files whose trees each miss a tenth of the
      // taxa.
      typename Kind::Shared shared;
      if (!shared.share(group[g], head)) {
        for (std::size_t k = 0; k < end - begin; ++k) sink.add(accs[k], g, first_tree + g, kMissingCode);
        continue;
      }
      // Most trees hold every taxon of the block, and their rows need no
      // test of presence: a seventh of a quartet's instructions.
      if (group[g].stride() == block.taxa.size()) {
        pass_run<true, Kind>(shared, head, end - begin, accs.data(), g, first_tree + g, sink);
      } else {
        pass_run<false, Kind>(shared, head, end - begin, accs.data(), g, first_tree + g, sink);
      }
    }
    for (std::size_t k = begin; k < end; ++k) sink.finish(accs[k - begin], k);
  }
}

// The rows of every block of `tiles` as indexes into the block's taxa, made
// once for all the chunks.
template <class Kind>
Vec<BlockTaxa<Kind>> block_taxa(TaxonTable rows, const Tiles& tiles, unsigned threads, Interrupt& interrupt) {
  Vec<BlockTaxa<Kind>> blocks(tiles.blocks);
  run_on_threads(tiles.blocks, threads, interrupt, [&](std::size_t b, Checkpoint&) {
    const std::size_t first = b * tiles.block_size;
    blocks[b].build(rows.taxa + Kind::width * first, std::min(first + tiles.block_size, tiles.rows) - first);
  });
  return blocks;
}

// Hands `sink` the code of every row k of the tile's block (counted from the
// block's start) in every tree t of its chunk, each row's trees in order;
// `view_at(t)` is the view of the t-th tree.
template <class Kind, class ViewAt, class Sink>
void classify_tile(TaxonTable rows, const Tiles& tiles, const Vec<BlockTaxa<Kind>>& blocks, std::size_t tile,
                   Checkpoint& checkpoint, ViewAt&& view_at, Sink& sink) {
  const std::size_t first = tiles.block_begin(tile);
  const std::size_t count = tiles.block_end(tile) - first;
  const std::uint64_t* taxa = rows.taxa + Kind::width * first;
  const BlockTaxa<Kind>& block = blocks[tiles.block(tile)];
  if (block.by_pair_depths()) {
    const std::size_t table_bytes = block.taxa.size() * block.taxa.size() * sizeof(std::uint32_t);
    const std::size_t group =
        std::clamp<std::size_t>(kGroupTableBytes / std::max<std::size_t>(1, table_bytes), 1, Sink::max_group);
    Vec<PairDepths> pairs(group);
    for (std::size_t begin = tiles.chunk_begin(tile); begin < tiles.chunk_end(tile); begin += group) {
      const std::size_t end = std::min(begin + group, tiles.chunk_end(tile));
      for (std::size_t t = begin; t < end; ++t) {
        checkpoint();
        pairs[t - begin].fill(view_at(t), block.taxa);
      }
      classify_by_pair_depths(pairs.data(), begin, end - begin, block, sink);
    }
    return;
  }
  constexpr std::size_t kQueryBlock = kQueryBlockCells / Kind::shape_count;
  for (std::size_t begin = 0; begin < count; begin += kQueryBlock) {
    const std::size_t end = std::min(begin + kQueryBlock, count);
    for (std::size_t t = tiles.chunk_begin(tile); t < tiles.chunk_end(tile); ++t) {
      checkpoint();
      classify_by_queries<Kind>(view_at(t), t, taxa, begin, end, block.largest, sink);
    }
  }
}

// Where the classifying loops hand each tree's code for a row: `one(k, t,
// code)` for row k in the t-th tree of the selection; for a row passing over
// a group of trees, `start()`, then `add(acc, g, t, code)` for the g-th tree
// of the group (the t-th of the selection), in order, then `finish(acc, k)`.
//
// Counts of one row over a group, in one integer: a field of `bits` bits per
// shape and one for the codes that count nowhere, each wide enough for a
// group's trees.
template <class Kind>
struct CountSink {
  static constexpr std::size_t S = Kind::shape_count;
  static constexpr unsigned bits = 64 / (S + 1);
  // Trees of a group at most: what a field holds.
  static constexpr std::size_t max_group =
      std::min<std::size_t>(kMaxGroupTrees, (std::uint64_t{1} << bits) - 1);
  using Acc = std::uint64_t;

  std::array<std::uint64_t, S>* local;

  void one(std::size_t k, std::size_t, std::uint8_t code) {
    if (code < S) local[k][code] += 1;
  }
  // By code: what it adds to a row's integer.
  static constexpr std::array<std::uint64_t, 256> kIncrement = [] {
    std::array<std::uint64_t, 256> increments{};
    for (std::size_t code = 0; code < 256; ++code)
      increments[code] = std::uint64_t{1} << (bits * (code < S ? code : S));
    return increments;
  }();

  static Acc start() { return 0; }
  static void add(Acc& acc, std::size_t, std::size_t, std::uint8_t code) { acc += kIncrement[code]; }
  void finish(Acc acc, std::size_t k) {
    for (std::size_t s = 0; s < S; ++s) local[k][s] += acc >> (bits * s) & ((std::uint64_t{1} << bits) - 1);
  }
};

// The codes of one row over a group of trees, handed on one by one.
struct GroupCodes {
  static constexpr std::size_t max_group = kMaxGroupTrees;
  std::array<std::uint8_t, kMaxGroupTrees> codes;
  std::size_t first_tree;
  std::size_t trees;

  static GroupCodes start() { return GroupCodes{{}, 0, 0}; }
  static void add(GroupCodes& acc, std::size_t g, std::size_t t, std::uint8_t code) {
    acc.codes[g] = code;
    acc.first_tree = g == 0 ? t : acc.first_tree;
    acc.trees = g + 1;
  }
  template <class One>
  void each(One&& one) const {
    for (std::size_t g = 0; g < trees; ++g) one(first_tree + g, codes[g]);
  }
};

// Weights of one row, added in tree order whatever the loop, so that a sum
// does not depend on how the trees were grouped.
template <class Kind>
struct SumSink : GroupCodes {
  static constexpr std::size_t S = Kind::shape_count;
  using Acc = GroupCodes;

  std::array<double, S>* local;
  const TreeSelection* selection;

  void one(std::size_t k, std::size_t t, std::uint8_t code) {
    if (code < S) local[k][code] += tree_at(*selection, t).weight;
  }
  void finish(const Acc& acc, std::size_t k) {
    acc.each([&](std::size_t t, std::uint8_t code) { one(k, t, code); });
  }
};

// The shapes table's entries of a block: row k, column t.
template <class Kind>
struct ShapeSink : GroupCodes {
  using Acc = GroupCodes;

  std::int8_t* block;
  std::size_t tree_count;

  void one(std::size_t k, std::size_t t, std::uint8_t code) {
    block[k * tree_count + t] = shape_of_code<Kind>(code);
  }
  void finish(const Acc& acc, std::size_t k) {
    acc.each([&](std::size_t t, std::uint8_t code) { one(k, t, code); });
  }
};

// Adds each selected tree's count or weight into `out` under the shape it
// shows for each row. Counts from several tiles are added as they come; float
// sums are kept per tile and added block by block in chunk order, on tiles
// that do not depend on the threads, so that they come out the same on any
// number of them.
template <class Kind, class Cell, class ViewOf>
void tally(ViewOf&& view_of, TaxonTable rows, TreeSelection trees, unsigned threads, Interrupt& interrupt,
           Cell* out) {
  constexpr std::size_t S = Kind::shape_count;
  constexpr bool floating = std::is_same_v<Cell, double>;
  const Tiles tiles(rows.count, S, trees.count, !floating);
  const bool apart = floating && tiles.chunks.count > 1;
  Vec<double> partial(apart ? tiles.count() * tiles.block_size * S : 0, 0.0);
  const Vec<BlockTaxa<Kind>> blocks = block_taxa<Kind>(rows, tiles, threads, interrupt);
  run_on_threads(tiles.count(), threads, interrupt, [&](std::size_t tile, Checkpoint& checkpoint) {
    const std::size_t first = tiles.block_begin(tile);
    Vec<std::array<Cell, S>> local(tiles.block_end(tile) - first, std::array<Cell, S>{});
    const auto view_at = [&](std::size_t t) { return view_of(tree_at(trees, t).tree); };
    if constexpr (floating) {
      SumSink<Kind> sink;
      sink.local = local.data();
      sink.selection = &trees;
      classify_tile<Kind>(rows, tiles, blocks, tile, checkpoint, view_at, sink);
    } else {
      CountSink<Kind> sink{local.data()};
      classify_tile<Kind>(rows, tiles, blocks, tile, checkpoint, view_at, sink);
    }
    if constexpr (floating) {
      if (apart) {
        double* mine = partial.data() + tile * tiles.block_size * S;
        for (std::size_t k = 0; k < local.size(); ++k)
          for (std::size_t s = 0; s < S; ++s) mine[k * S + s] = local[k][s];
        return;
      }
    }
    // Other tiles may hold the same rows with other trees.
    for (std::size_t k = 0; k < local.size(); ++k)
      for (std::size_t s = 0; s < S; ++s)
        if (local[k][s] != 0) {
          if constexpr (floating) {
            out[(first + k) * S + s] += local[k][s];  // the one tile of its rows
          } else {
            std::atomic_ref<Cell>(out[(first + k) * S + s]).fetch_add(local[k][s], std::memory_order_relaxed);
          }
        }
  });
  if constexpr (floating) {
    if (!apart) return;
    for (std::size_t tile = 0; tile < tiles.count(); ++tile) {
      const std::size_t first = tiles.block_begin(tile);
      const double* mine = partial.data() + tile * tiles.block_size * S;
      for (std::size_t k = 0; k < (tiles.block_end(tile) - first) * S; ++k) out[first * S + k] += mine[k];
    }
  }
}

template <class Kind>
void tally_into(const TreeSet& tree_set, TaxonTable rows, TreeSelection trees, unsigned threads,
                Interrupt& interrupt, TallyTarget out) {
  with_views(tree_set, [&](auto&& view_of) {
    if (out.sums != nullptr) {
      tally<Kind>(view_of, rows, trees, threads, interrupt, out.sums);
    } else {
      tally<Kind>(view_of, rows, trees, threads, interrupt, out.counts);
    }
  });
}

template <class Kind>
void shapes_into(const TreeSet& tree_set, TaxonTable rows, unsigned threads, Interrupt& interrupt,
                 std::int8_t* shapes) {
  const std::size_t tree_count = tree_set.tree_count();
  const Tiles tiles(rows.count, Kind::shape_count, tree_count, false);
  const Vec<BlockTaxa<Kind>> blocks = block_taxa<Kind>(rows, tiles, threads, interrupt);
  with_views(tree_set, [&](auto&& view_of) {
    run_on_threads(tiles.count(), threads, interrupt, [&](std::size_t tile, Checkpoint& checkpoint) {
      ShapeSink<Kind> sink;
      sink.block = shapes + tiles.block_begin(tile) * tree_count;
      sink.tree_count = tree_count;
      classify_tile<Kind>(rows, tiles, blocks, tile, checkpoint, view_of, sink);
    });
  });
}

}  // namespace

void tally_quintets(const TreeSet& tree_set, TaxonTable quintets, TreeSelection trees, unsigned threads,
                    Interrupt& interrupt, TallyTarget out) {
  tally_into<Quintets>(tree_set, quintets, trees, threads, interrupt, out);
}

void tally_quartets(const TreeSet& tree_set, TaxonTable quartets, TreeSelection trees, unsigned threads,
                    Interrupt& interrupt, TallyTarget out) {
  tally_into<Quartets>(tree_set, quartets, trees, threads, interrupt, out);
}

void quintet_shapes(const TreeSet& tree_set, TaxonTable quintets, unsigned threads, Interrupt& interrupt,
                    std::int8_t* shapes) {
  shapes_into<Quintets>(tree_set, quintets, threads, interrupt, shapes);
}

void quartet_shapes(const TreeSet& tree_set, TaxonTable quartets, unsigned threads, Interrupt& interrupt,
                    std::int8_t* shapes) {
  shapes_into<Quartets>(tree_set, quartets, threads, interrupt, shapes);
}

void taxon_presence(const TreeSet& tree_set, Interrupt& interrupt, std::uint8_t* held) {
  const std::size_t taxon_count = tree_set.collection.taxon_set.len();
  std::fill(held, held + tree_set.tree_count() * taxon_count, std::uint8_t{0});
  for (std::size_t t = 0; t < tree_set.tree_count(); ++t) {
    std::uint8_t* row = held + t * taxon_count;
    tree_set.visit_leaf_taxa(t, [row](std::uint64_t taxon) { row[taxon] = 1; });  // a TaxonId of the set
    interrupt.check();
  }
}

}  // namespace norvane
