// A deliberately plain reading of one Newick line, character by character with
// one pending character, kept apart from the library's parser so that the two
// can be compared on any input.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::fuzz {

struct ReferenceTree {
  std::vector<std::int32_t> taxa{-42};
  std::vector<std::int32_t> parents{0};
  std::vector<std::int32_t> first_child{-1};
  std::vector<std::int32_t> next_sibling{-1};
  std::vector<std::int32_t> num_children{0};
  std::uint64_t labelled_leaves = 0;
  bool rooted = false;
};

struct ReferenceTaxa {
  std::map<std::string, std::uint64_t> ids;
  std::vector<std::string> names;

  std::uint64_t get_or_insert(const std::string& name) {
    auto [it, inserted] = ids.emplace(name, names.size());
    if (inserted) names.push_back(name);
    return it->second;
  }
};

inline ReferenceTree reference_parse(std::string_view line, ReferenceTaxa& taxa) {
  constexpr int kEnd = -1;
  constexpr int kNone = -2;
  ReferenceTree tree;
  std::size_t next = 0;
  int pending = kNone;
  auto read = [&]() -> int { return next < line.size() ? static_cast<unsigned char>(line[next++]) : kEnd; };
  auto create = [&](std::int32_t parent) {
    auto id = static_cast<std::int32_t>(tree.taxa.size());
    tree.taxa.push_back(-1);
    tree.num_children[static_cast<std::size_t>(parent)] += 1;
    tree.parents.push_back(parent);
    tree.num_children.push_back(0);
    tree.first_child.push_back(-1);
    tree.next_sibling.push_back(-1);
    return id;
  };
  std::int32_t v = 0;
  for (;;) {
    int c = pending;
    pending = kNone;
    if (c == kNone) c = read();
    const auto at = static_cast<std::size_t>(v);
    if (c == kEnd || c == ';') break;
    if (c == ' ') continue;
    if (c == '(') {
      std::int32_t n = create(v);
      tree.first_child[at] = n;
      v = n;
    } else if (c == ',') {
      tree.next_sibling[at] = static_cast<std::int32_t>(tree.taxa.size());
      v = create(tree.parents[at]);
    } else if (c == ')') {
      v = tree.parents[at];
    } else if (c == '[') {
      int depth = 0;
      for (int d = read(); d != kEnd; d = read()) {
        if (d == '[') {
          ++depth;
        } else if (d == ']') {
          if (depth == 0) break;
          --depth;
        }
      }
    } else if (c == ':') {
      for (;;) {
        int d = read();
        if (d == kEnd || d == ')' || d == ',' || d == ';' || d == '[') {
          pending = d;
          break;
        }
      }
    } else {
      std::string label(1, static_cast<char>(c));
      for (;;) {
        int d = read();
        if (d == kEnd || d == ')' || d == ',' || d == ':' || d == ';' || d == '[') {
          pending = d;
          break;
        }
        label += static_cast<char>(d);
      }
      if (tree.num_children[at] == 0) {
        tree.taxa[at] = static_cast<std::int32_t>(static_cast<std::uint32_t>(taxa.get_or_insert(label)));
        tree.labelled_leaves += 1;
      }
    }
  }
  tree.rooted = tree.num_children[0] == 2;
  return tree;
}

}  // namespace norvane::fuzz
