// Taxon names to dense ids and back.
#pragma once

#include <cstdint>
#include <string_view>

#include "support/alloc.hpp"
#include "treelib/keyed_hash.hpp"

namespace norvane {

// Open-addressing map from an owned name to its id. The map keeps its own copy
// of every key, packed end to end; ids are dense, so key i is the i-th run.
class NameMap {
 public:
  explicit NameMap(HashKey key) : key_(key) {}

  // The id stored for `name`, or `kAbsent`.
  std::uint64_t find(std::string_view name) const;
  // Stores `name` with the next id (the number of keys so far); `name` must be new.
  void insert_new(std::string_view name, std::uint64_t hash);
  std::uint64_t hash(std::string_view name) const { return keyed_hash(key_, name.data(), name.size()); }
  std::uint64_t find(std::string_view name, std::uint64_t hash) const;
  std::uint64_t size() const { return key_ends_.size(); }

  static constexpr std::uint64_t kAbsent = ~std::uint64_t{0};

 private:
  struct Slot {
    std::uint64_t hash;
    std::uint64_t id;  // kAbsent marks an empty slot
  };
  std::string_view key(std::uint64_t id) const;
  void grow();

  HashKey key_;
  Vec<Slot> slots_;
  String key_bytes_;
  Vec<std::uint64_t> key_ends_;
};

class TaxonSet {
 public:
  static TaxonSet new_();

  // Id of `name`, registering it with the next id when it is new.
  std::uint64_t get_or_insert(std::string_view name);
  // Id of a registered name; fails with "Taxon not found" otherwise.
  std::uint64_t lookup(std::string_view name) const;
  std::uint64_t len() const { return taxon_count; }

  NameMap ids_by_name;
  Vec<String> names_by_id;
  std::uint64_t taxon_count = 0;

 private:
  explicit TaxonSet(HashKey key) : ids_by_name(key) {}
};

}  // namespace norvane
