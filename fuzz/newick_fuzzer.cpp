// The Newick parser on arbitrary bytes: each line of the input (split at line
// feeds) is parsed into one taxon set, as the loader does. Every tree must hold
// the tree invariants, match the plain reference reading, and index without any
// index check firing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "index/lca_index.hpp"
#include "reference_newick.hpp"
#include "treelib/newick.hpp"

using namespace norvane;

template <class A, class B>
static bool same_array(const A& a, const B& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  TaxonSet taxon_set = TaxonSet::new_();
  fuzz::ReferenceTaxa reference_taxa;
  Vec<Tree> trees;
  for (;;) {
    std::size_t feed = input.find('\n');
    std::string_view line = input.substr(0, feed);
    Tree tree = parse_newick(line, taxon_set);
    fuzz::ReferenceTree expected = fuzz::reference_parse(line, reference_taxa);
    FUZZ_CHECK(same_array(tree.taxa, expected.taxa));
    FUZZ_CHECK(same_array(tree.parents, expected.parents));
    FUZZ_CHECK(same_array(tree.first_child, expected.first_child));
    FUZZ_CHECK(same_array(tree.next_sibling, expected.next_sibling));
    FUZZ_CHECK(same_array(tree.num_children, expected.num_children));
    FUZZ_CHECK(tree.labelled_leaves == expected.labelled_leaves);
    FUZZ_CHECK(tree.rooted == expected.rooted);
    // Names are registered in the same order, byte for byte.
    FUZZ_CHECK(taxon_set.len() == reference_taxa.names.size());
    for (std::size_t id = 0; id < reference_taxa.names.size(); ++id) {
      const String& name = taxon_set.names_by_id[id];
      FUZZ_CHECK(std::string_view(name.data(), name.size()) == reference_taxa.names[id]);
    }
    trees.push_back(std::move(tree));
    if (feed == std::string_view::npos) break;
    input.remove_prefix(feed + 1);
  }
  fuzz::check_taxon_set(taxon_set);
  // Indexed only once every line is read, so every TaxonId is below len.
  for (const Tree& tree : trees) {
    fuzz::check_tree(tree, taxon_set);
    LcaIndex index = fuzz::must_not_fail("LcaIndex::build", [&] { return LcaIndex::build(taxon_set, tree); });
    fuzz::check_index(index, tree, taxon_set);
  }
  return 0;
}
