// A file of Newick lines to a TreeCollection.
#pragma once

#include <string_view>
#include <variant>

#include "support/alloc.hpp"
#include "treelib/tree.hpp"

namespace norvane {

inline constexpr std::string_view kCouldNotReadFile = "Could not read file";
inline constexpr std::string_view kErrorReadingFile = "Error reading file";

// The collection, or one of the two failure texts above.
struct LoadResult {
  std::variant<TreeCollection, std::string_view> value;

  bool ok() const { return value.index() == 0; }
  TreeCollection& collection() { return std::get<0>(value); }
  std::string_view error() const { return std::get<1>(value); }
};

inline constexpr std::size_t kReadBufferSize = 8192;

// `path` is the file-system path as bytes; one holding a NUL byte names no file.
LoadResult load_tree_collection(String path);

}  // namespace norvane
