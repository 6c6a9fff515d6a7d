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
// Tiles per thread to aim for, so that threads finishing early find more work.
constexpr std::size_t kTilesPerThread = 4;
// Row-tree pairs a tile holds at the least, tens of microseconds of work: a
// smaller tile would cost more in starting a thread for it than it saves, and
// a call of a few rows would start a thread per core for nothing.
constexpr std::size_t kMinTilePairs = std::size_t{1} << 14;
// A block whose taxa are few against its rows fills a table of pair depths
// per tree (a minimum per pair of taxa) instead of the queries of every row.
// Measured, the table pays while it needs at most about twice as many minima
// as the queries it saves, and fits in the second-level cache.
constexpr std::size_t kMinimaPerQuery = 2;
constexpr std::size_t kMaxPairTaxa = 512;

// What the tiles need to know of a kind of row: its width, its number of
// shapes, and how a tree's shape is found by queries of the view of the
// tree's index (`queries` of them, given the taxa's keys) or from the tree's
// table of pair depths (given the taxa's ranks in it).
struct Quintets {
  static constexpr std::size_t width = 5;
  static constexpr std::size_t shape_count = kTopologyCount;
  static constexpr std::size_t queries = 4;  // the neighbours in tour order
  using Taxa = std::array<std::uint32_t, width>;

  template <class View>
  static void prefetch(const View& view, const Taxa& keys) {
    prefetch_quintet(view, keys);
  }
  template <class View>
  static ShapeResult by_queries(const View& view, const Taxa& keys) {
    return classify_quintet(view, keys);
  }
  // Ranks follow the tour, so the neighbours in rank order are those of the
  // tour.
  static ShapeResult by_table(const PairDepths& pairs, const Taxa& ranks) {
    const QuintetOrder order = quintet_keys_in_tour_order(ranks);
    std::array<std::uint32_t, 4> neighbours;
    for (std::size_t i = 0; i < 4; ++i)
      neighbours[i] = pairs.depth_in_order(static_cast<std::uint32_t>(order[i] >> 3),
                                           static_cast<std::uint32_t>(order[i + 1] >> 3));
    return classify_quintet_in_order(order, neighbours);
  }
};

struct Quartets {
  static constexpr std::size_t width = 4;
  static constexpr std::size_t shape_count = kQuartetShapeCount;
  static constexpr std::size_t queries = 3;  // the neighbours in tour order
  using Taxa = std::array<std::uint32_t, width>;

  template <class View>
  static void prefetch(const View& view, const Taxa& keys) {
    prefetch_quartet(view, keys);
  }
  template <class View>
  static ShapeResult by_queries(const View& view, const Taxa& keys) {
    return classify_quartet(view, keys);
  }
  // Ranks follow the tour, so the neighbours in rank order are those of the
  // tour.
  static ShapeResult by_table(const PairDepths& pairs, const Taxa& ranks) {
    const TourOrder order = keys_in_tour_order(ranks);
    const auto depth = [&](std::size_t a, std::size_t b) {
      return pairs.depth_in_order(static_cast<std::uint32_t>(order[a] >> 2),
                                  static_cast<std::uint32_t>(order[b] >> 2));
    };
    return classify_quartet_in_order(order, depth(0, 1), depth(1, 2), depth(2, 3));
  }
};

// Rows × trees cut into tiles: a block of rows by a chunk of trees.
struct Tiling {
  std::size_t rows;
  std::size_t trees;
  std::size_t blocks;
  std::size_t block_size;
  std::size_t chunks;
  std::size_t chunk_size;

  // With `threads` zero the chunks depend on the rows and trees alone, and
  // are few enough that every tile's cells can be kept apart (kMaxPartialCells).
  Tiling(std::size_t row_count, std::size_t shape_count, std::size_t tree_count, unsigned threads)
      : rows(row_count), trees(tree_count) {
    const std::size_t max_block = kMaxBlockCells / shape_count;
    blocks = (row_count + max_block - 1) / max_block;
    block_size = blocks == 0 ? 0 : (row_count + blocks - 1) / blocks;
    std::size_t wanted = 1;
    if (threads == 0) {
      wanted = std::min(kMaxTreeChunks, kMaxPartialCells / std::max<std::size_t>(1, row_count * shape_count));
    } else if (blocks != 0) {
      wanted = (kTilesPerThread * threads + blocks - 1) / blocks;
    }
    wanted = std::min(wanted, block_size * tree_count / kMinTilePairs);
    wanted = std::clamp<std::size_t>(wanted, 1, tree_count == 0 ? 1 : tree_count);
    chunk_size = (tree_count + wanted - 1) / wanted;
    chunks = chunk_size == 0 ? 0 : (tree_count + chunk_size - 1) / chunk_size;
  }

  std::size_t tile_count() const { return blocks * chunks; }
  std::size_t block_begin(std::size_t tile) const { return tile / chunks * block_size; }
  std::size_t block_end(std::size_t tile) const { return std::min(block_begin(tile) + block_size, rows); }
  std::size_t chunk_begin(std::size_t tile) const { return tile % chunks * chunk_size; }
  std::size_t chunk_end(std::size_t tile) const { return std::min(chunk_begin(tile) + chunk_size, trees); }
};

// A block's rows as indexes into its distinct taxa.
template <class Kind>
struct BlockTaxa {
  Vec<std::uint64_t> taxa;    // distinct TaxonIds, sorted
  Vec<std::uint32_t> rows;    // Kind::width per row
  std::uint64_t largest = 0;  // the largest TaxonId

  BlockTaxa(const std::uint64_t* ids, std::size_t count)
      : taxa(ids, ids + Kind::width * count), rows(Kind::width * count) {
    std::sort(taxa.begin(), taxa.end());
    taxa.erase(std::unique(taxa.begin(), taxa.end()), taxa.end());
    for (std::size_t i = 0; i < rows.size(); ++i)
      rows[i] = static_cast<std::uint32_t>(std::lower_bound(taxa.begin(), taxa.end(), ids[i]) - taxa.begin());
    if (!taxa.empty()) largest = taxa.back();
  }

  // Whether a table of pair depths per tree costs less than the queries.
  bool by_pair_depths() const {
    const std::size_t count = rows.size() / Kind::width;
    return taxa.size() <= kMaxPairTaxa &&
           taxa.size() * taxa.size() / 2 <= Kind::queries * kMinimaPerQuery * count;
  }
};

// The classifier leaves a row uncounted only when the tree holds its taxa
// without resolving them.
std::int8_t shape_of(ShapeResult result) {
  return result.counted ? static_cast<std::int8_t>(result.topology) : kShapeUnresolved;
}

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

// Calls `visit(k, shape)` for each row k of [begin, end) in the tree of
// `view`, by queries. The block's largest TaxonId stands for all of
// its bounds checks.
template <class Kind, class View, class Visit>
void classify_by_queries(const View& view, const std::uint64_t* taxa, std::size_t begin, std::size_t end,
                         std::uint64_t largest, Visit&& visit) {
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
    visit(k, present ? shape_of(Kind::by_queries(view, keys)) : kShapeMissing);
  }
}

// The same by the block's table of pair depths for one tree.
template <class Kind, class Visit>
void classify_by_pair_depths(const PairDepths& pairs, const BlockTaxa<Kind>& block, Visit&& visit) {
  const std::size_t count = block.rows.size() / Kind::width;
  typename Kind::Taxa ranks;
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint32_t* row = block.rows.data() + Kind::width * k;
    bool present = true;
    for (std::size_t j = 0; j < Kind::width; ++j) {
      present &= pairs.present(row[j]);
      ranks[j] = pairs.rank(row[j]);
    }
    if (!present) {
      visit(k, kShapeMissing);
      continue;
    }
    visit(k, shape_of(Kind::by_table(pairs, ranks)));
  }
}

// Runs `visit(k, shape, t)` for every row k of the tile's block (counted from
// the block's start) and every position t of its chunk of trees; `view_at(t)`
// is the view of the t-th tree.
template <class Kind, class ViewAt, class Visit>
void classify_tile(TaxonTable rows, const Tiling& tiling, std::size_t tile, Checkpoint& checkpoint,
                   ViewAt&& view_at, Visit&& visit) {
  const std::size_t first = tiling.block_begin(tile);
  const std::size_t count = tiling.block_end(tile) - first;
  const std::uint64_t* taxa = rows.taxa + Kind::width * first;
  const BlockTaxa<Kind> block(taxa, count);
  if (block.by_pair_depths()) {
    PairDepths pairs;
    for (std::size_t t = tiling.chunk_begin(tile); t < tiling.chunk_end(tile); ++t) {
      checkpoint();
      pairs.fill(view_at(t), block.taxa);
      classify_by_pair_depths(pairs, block, [&](std::size_t k, std::int8_t shape) { visit(k, shape, t); });
    }
    return;
  }
  constexpr std::size_t kQueryBlock = kQueryBlockCells / Kind::shape_count;
  for (std::size_t begin = 0; begin < count; begin += kQueryBlock) {
    const std::size_t end = std::min(begin + kQueryBlock, count);
    for (std::size_t t = tiling.chunk_begin(tile); t < tiling.chunk_end(tile); ++t) {
      checkpoint();
      classify_by_queries<Kind>(view_at(t), taxa, begin, end, block.largest,
                                [&](std::size_t k, std::int8_t shape) { visit(k, shape, t); });
    }
  }
}

// Adds each selected tree's count or weight into `out` under the shape it
// shows for each row. Counts from several tiles are added as they come; float
// sums are kept per tile and added block by block in chunk order, on a tiling
// that does not depend on the threads, so that they come out the same on any
// number of them.
template <class Kind, class Cell, class ViewOf>
void tally(ViewOf&& view_of, TaxonTable rows, TreeSelection trees, unsigned threads, Interrupt& interrupt,
           Cell* out) {
  constexpr std::size_t S = Kind::shape_count;
  constexpr bool floating = std::is_same_v<Cell, double>;
  const Tiling tiling(rows.count, S, trees.count, floating ? 0 : threads);
  const bool apart = floating && tiling.chunks > 1;
  Vec<double> partial(apart ? tiling.tile_count() * tiling.block_size * S : 0, 0.0);
  run_on_threads(tiling.tile_count(), threads, interrupt, [&](std::size_t tile, Checkpoint& checkpoint) {
    const std::size_t first = tiling.block_begin(tile);
    Vec<std::array<Cell, S>> local(tiling.block_end(tile) - first, std::array<Cell, S>{});
    classify_tile<Kind>(
        rows, tiling, tile, checkpoint, [&](std::size_t t) { return view_of(tree_at(trees, t).tree); },
        [&](std::size_t k, std::int8_t shape, std::size_t t) {
          if (shape < 0) return;  // missing or unresolved
          Cell& cell = local[k][static_cast<std::size_t>(shape)];
          if constexpr (floating) {
            cell += tree_at(trees, t).weight;
          } else {
            cell += 1;
          }
        });
    if constexpr (floating) {
      if (apart) {
        double* mine = partial.data() + tile * tiling.block_size * S;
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
    for (std::size_t tile = 0; tile < tiling.tile_count(); ++tile) {
      const std::size_t first = tiling.block_begin(tile);
      const double* mine = partial.data() + tile * tiling.block_size * S;
      for (std::size_t k = 0; k < (tiling.block_end(tile) - first) * S; ++k) out[first * S + k] += mine[k];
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
  const Tiling tiling(rows.count, Kind::shape_count, tree_count, threads);
  with_views(tree_set, [&](auto&& view_of) {
    run_on_threads(tiling.tile_count(), threads, interrupt, [&](std::size_t tile, Checkpoint& checkpoint) {
      std::int8_t* block = shapes + tiling.block_begin(tile) * tree_count;
      classify_tile<Kind>(
          rows, tiling, tile, checkpoint, view_of,
          [&](std::size_t k, std::int8_t shape, std::size_t t) { block[k * tree_count + t] = shape; });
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
