// Newick lines, from a file or from memory, to a TreeCollection.
#pragma once

#include <cstddef>
#include <string_view>
#include <variant>

#include "support/alloc.hpp"
#include "support/interrupt.hpp"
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
// `interrupt` is checked between lines.
LoadResult load_tree_collection(String path, Interrupt& interrupt);
LoadResult load_tree_collection(String path);

// The line starting at byte `offset` of the text is not valid UTF-8.
struct InvalidLine {
  std::size_t offset;
};

// The collection, or the first line that is not valid UTF-8.
struct TextLoadResult {
  std::variant<TreeCollection, InvalidLine> value;

  bool ok() const { return value.index() == 0; }
  TreeCollection& collection() { return std::get<0>(value); }
  InvalidLine error() const { return std::get<1>(value); }
};

// The trees of `text` under the same rules as a file: one tree per line, a
// line ending at a line feed with one carriage return before it dropped, a
// last line without a line feed kept when it is not empty.
TextLoadResult load_tree_text(std::string_view text, Interrupt& interrupt);

}  // namespace norvane
