// TaxonSet: dense ids in order of registration, byte-exact names, lookups.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/failure.hpp"
#include "treelib/taxon_set.hpp"

namespace {

using norvane::InternalFailure;
using norvane::TaxonSet;

// The message of the internal failure raised by looking `name` up, or "" when found.
std::string lookup_failure(const TaxonSet& set, std::string_view name) {
  try {
    set.lookup(name);
  } catch (const InternalFailure& failure) {
    return std::string(failure.message().data(), failure.message().size());
  }
  return "";
}

std::vector<std::string> names_of(const TaxonSet& set) {
  std::vector<std::string> names;
  for (const auto& name : set.names_by_id) names.emplace_back(name.data(), name.size());
  return names;
}

TEST(TaxonSet, NewSetIsEmptyAndLookupFails) {
  TaxonSet set = TaxonSet::new_();
  EXPECT_EQ(set.len(), 0u);
  EXPECT_EQ(set.taxon_count, 0u);
  EXPECT_TRUE(set.names_by_id.empty());
  EXPECT_EQ(lookup_failure(set, "A"), "Taxon not found");
  EXPECT_EQ(lookup_failure(set, ""), "Taxon not found");
}

TEST(TaxonSet, IdsAreDenseInOrderOfFirstRegistration) {
  TaxonSet set = TaxonSet::new_();
  EXPECT_EQ(set.get_or_insert("Homo"), 0u);
  EXPECT_EQ(set.get_or_insert("Pan"), 1u);
  EXPECT_EQ(set.get_or_insert("Gorilla"), 2u);
  EXPECT_EQ(set.len(), 3u);
  EXPECT_EQ(names_of(set), (std::vector<std::string>{"Homo", "Pan", "Gorilla"}));
  EXPECT_EQ(set.lookup("Homo"), 0u);
  EXPECT_EQ(set.lookup("Pan"), 1u);
  EXPECT_EQ(set.lookup("Gorilla"), 2u);
}

TEST(TaxonSet, ReinsertReturnsOldIdAndChangesNothing) {
  TaxonSet set = TaxonSet::new_();
  set.get_or_insert("A");
  set.get_or_insert("B");
  EXPECT_EQ(set.get_or_insert("A"), 0u);
  EXPECT_EQ(set.get_or_insert("B"), 1u);
  EXPECT_EQ(set.len(), 2u);
  EXPECT_EQ(names_of(set), (std::vector<std::string>{"A", "B"}));
  // The next new name still gets the next id.
  EXPECT_EQ(set.get_or_insert("C"), 2u);
}

TEST(TaxonSet, NamesAreComparedByteForByte) {
  TaxonSet set = TaxonSet::new_();
  const std::vector<std::string> names = {
      "A",
      "a",
      "A ",
      " A",
      "A\t",
      "A\r",
      "'A'",
      "\xC3\x85",   // U+00C5, precomposed
      "A\xCC\x8A",  // "A" + combining ring: the same text, not the same bytes
      std::string("A\0B", 3),
      std::string("A\0C", 3),
  };
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(set.get_or_insert(names[i]), i) << i;
  EXPECT_EQ(set.len(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(set.lookup(names[i]), i) << i;
  EXPECT_EQ(names_of(set), names);
}

TEST(TaxonSet, LookupOfUnregisteredNameFailsAndRegistersNothing) {
  TaxonSet set = TaxonSet::new_();
  set.get_or_insert("A ");
  set.get_or_insert("Bonobo");
  for (const char* missing : {"A", "a", "Bonob", "Bonobo ", "bonobo", ""})
    EXPECT_EQ(lookup_failure(set, missing), "Taxon not found") << '"' << missing << '"';
  EXPECT_EQ(set.len(), 2u);
  EXPECT_EQ(names_of(set), (std::vector<std::string>{"A ", "Bonobo"}));
}

// Enough names to make the map grow many times; every name keeps its id.
TEST(TaxonSet, ManyNamesRoundTrip) {
  constexpr std::uint64_t kCount = 100000;
  TaxonSet set = TaxonSet::new_();
  auto name = [](std::uint64_t i) {
    // Lengths from 2 to 28 bytes, to reach every branch of the hash.
    std::string text = "t";
    text += std::to_string(i);
    text.append(i % 23, 'x');
    return text;
  };
  for (std::uint64_t i = 0; i < kCount; ++i) ASSERT_EQ(set.get_or_insert(name(i)), i);
  ASSERT_EQ(set.len(), kCount);
  ASSERT_EQ(set.names_by_id.size(), kCount);
  ASSERT_EQ(set.ids_by_name.size(), kCount);
  for (std::uint64_t i = 0; i < kCount; ++i) {
    const std::string expected = name(i);
    ASSERT_EQ(set.lookup(expected), i);
    ASSERT_EQ(std::string_view(set.names_by_id[i].data(), set.names_by_id[i].size()), expected);
    ASSERT_EQ(set.get_or_insert(expected), i);
  }
  EXPECT_EQ(set.len(), kCount);
  EXPECT_EQ(lookup_failure(set, name(kCount)), "Taxon not found");
}

// Two sets hold independent names and ids.
TEST(TaxonSet, SetsAreIndependent) {
  TaxonSet first = TaxonSet::new_();
  TaxonSet second = TaxonSet::new_();
  first.get_or_insert("A");
  first.get_or_insert("B");
  EXPECT_EQ(second.get_or_insert("B"), 0u);
  EXPECT_EQ(lookup_failure(second, "A"), "Taxon not found");
  EXPECT_EQ(first.lookup("B"), 1u);
}

}  // namespace
