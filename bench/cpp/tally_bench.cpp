// Times TreeSet construction and single-quintet tallies on tree files.
//
//   tally_bench [--loads N] [--quintets N] [--repeats N] FILE...
//
// For every file: the median of N constructions, the tree and taxon counts, and
// the median over random quintets of one tally's time divided by the number of
// trees (nanoseconds per tree per quintet). Quintets are drawn from a fixed
// seed, five different taxa each, so runs compare like with like.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tree_set.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

std::uint64_t next_random(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

int usage() {
  std::fprintf(stderr, "usage: tally_bench [--loads N] [--quintets N] [--repeats N] FILE...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int loads = 5, quintets = 2000, repeats = 5;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    int* option = arg == "--loads"      ? &loads
                  : arg == "--quintets" ? &quintets
                  : arg == "--repeats"  ? &repeats
                                        : nullptr;
    if (option != nullptr) {
      if (i + 1 >= argc || (*option = std::atoi(argv[++i])) < 1) return usage();
    } else {
      files.emplace_back(arg);
    }
  }
  if (files.empty()) return usage();

  std::uint64_t checksum = 0;
  for (const std::string& file : files) {
    try {
      std::vector<double> load_times;
      norvane::TreeSet ts = norvane::TreeSet::new_(norvane::String(file.data(), file.size()));
      for (int run = 0; run < loads; ++run) {
        const auto start = Clock::now();
        norvane::TreeSet again = norvane::TreeSet::new_(norvane::String(file.data(), file.size()));
        load_times.push_back(seconds_since(start));
        checksum += again.tree_count();
      }

      const auto& names = ts.collection.taxon_set.names_by_id;
      const std::uint64_t trees = ts.tree_count();
      std::printf("%s\n", file.c_str());
      std::printf("  trees %llu, taxa %zu\n", static_cast<unsigned long long>(trees), names.size());
      std::printf("  load (median of %d): %.2f ms\n", loads, median(load_times) * 1e3);
      if (names.size() < 5 || trees == 0) {
        std::printf("  tally: fewer than five taxa or no trees, skipped\n");
        continue;
      }

      std::uint64_t state = 0x7a11be4c;
      std::vector<double> per_tree;
      std::uint64_t counted = 0;
      for (int q = 0; q < quintets; ++q) {
        std::size_t ids[5];
        for (int k = 0; k < 5; ++k) {
          bool fresh;
          do {
            ids[k] = static_cast<std::size_t>(next_random(state) % names.size());
            fresh = std::find(ids, ids + k, ids[k]) == ids + k;
          } while (!fresh);
        }
        norvane::QuintetNames query;
        for (int k = 0; k < 5; ++k) query[k] = std::string_view(names[ids[k]].data(), names[ids[k]].size());
        // The best of a few repeats of one quintet: the tally's own cost, not
        // the noise of the machine.
        double best = 1e300;
        for (int r = 0; r < repeats; ++r) {
          const auto start = Clock::now();
          const norvane::QuintetCounts counts = ts.tally_single_quintet(query);
          best = std::min(best, seconds_since(start));
          for (std::uint64_t c : counts) counted += c;
        }
        per_tree.push_back(best / static_cast<double>(trees));
      }
      checksum += counted;
      std::printf("  tally per tree per quintet (median of %d quintets, best of %d each): %.1f ns\n",
                  quintets, repeats, median(per_tree) * 1e9);
      std::printf("  trees counted per tally: %.1f of %llu\n",
                  static_cast<double>(counted) / (static_cast<double>(quintets) * repeats),
                  static_cast<unsigned long long>(trees));
    } catch (const norvane::InternalFailure& failure) {
      std::fprintf(stderr, "%s: %.*s\n", file.c_str(), static_cast<int>(failure.message().size()),
                   failure.message().data());
      return 1;
    }
  }
  std::printf("checksum %llu\n", static_cast<unsigned long long>(checksum));
  return 0;
}
