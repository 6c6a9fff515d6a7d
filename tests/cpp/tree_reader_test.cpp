// The checked reader: Newick and NEXUS in any layout give the trees the line
// parser gives for the same trees one per line; contraction; where each tree
// came from; gzip; and one message per malformed input, whatever the chunks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "collection_dump.hpp"
#include "engine/tree_set.hpp"
#include "treelib/loader.hpp"
#include "treelib/newick.hpp"
#include "treelib/tree_reader.hpp"

namespace {

namespace fs = std::filesystem;
using norvane::dump;
using norvane::Error;
using norvane::MemorySource;
using norvane::ReadOptions;
using norvane::TreeCollection;
using norvane::TreeReader;

// The chunk sizes every text is read in: token boundaries fall everywhere.
const std::size_t kChunks[] = {1, 2, 3, 7, 4096, static_cast<std::size_t>(-1)};

struct Read {
  std::string dump;     // the collection, or empty on an error
  std::string error;    // the message, or empty
  std::string origins;  // "number:name" per tree
};

Read read_text(const std::string& text, const ReadOptions& options = {}, std::size_t chunk = -1) {
  norvane::Interrupt never;
  TreeReader reader(options, never);
  MemorySource source(text, chunk);
  try {
    reader.read(source, "in.tre");
    reader.finish();
  } catch (const Error& error) {
    return Read{"", std::string(error.message.data(), error.message.size()), ""};
  }
  std::ostringstream origins;
  for (std::size_t t = 0; t < reader.collection().trees.size(); ++t) {
    norvane::TreeOrigin origin = reader.origins().of(t);
    origins << origin.number << ':' << (origin.name ? std::string(*origin.name) : "-") << ' ';
  }
  return Read{dump(reader.collection()), "", origins.str()};
}

// What the line parser makes of these trees, one per line.
std::string dump_of_lines(const std::vector<std::string>& lines) {
  TreeCollection collection{norvane::TaxonSet::new_(), {}};
  for (const std::string& line : lines)
    collection.trees.push_back(norvane::parse_newick(line, collection.taxon_set));
  return dump(collection);
}

// A set's taxa and trees, as the topologies it gives (a compact set's
// rebuilt from its indexes).
std::string dump_set(const norvane::TreeSet& set) {
  TreeCollection collection{set.collection.taxon_set, {}};
  for (std::size_t t = 0; t < set.tree_count(); ++t) collection.trees.push_back(set.topology(t).tree());
  return dump(collection);
}

// The same for the set from_text makes of `lines`.
std::string dump_of_set_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  norvane::Interrupt never;
  return dump_set(norvane::TreeSet::from_text(text, never).take());
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// --- layouts -------------------------------------------------------------------

struct LayoutCase {
  std::string name;
  std::string text;
  std::vector<std::string> lines;  // the same trees, one per line, as the line parser reads them
  std::string origins;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class Layouts : public testing::TestWithParam<LayoutCase> {};

TEST_P(Layouts, GiveTheTreesOfTheLineParserInEveryChunking) {
  const LayoutCase& c = GetParam();
  for (std::size_t chunk : kChunks) {
    Read got = read_text(c.text, {}, chunk);
    ASSERT_EQ(got.error, "") << "chunk " << chunk;
    EXPECT_EQ(got.dump, dump_of_lines(c.lines)) << "chunk " << chunk;
    EXPECT_EQ(got.origins, c.origins) << "chunk " << chunk;
  }
}

const std::string kNexus =
    "#NEXUS\n"
    "[a file written by hand]\n"
    "Begin Taxa; Dimensions NTax=5; TaxLabels Human Chimp Gorilla 'Rhesus macaque' Mouse; End;\n"
    "BEGIN DATA; FORMAT DATATYPE=DNA; MATRIX Human ACGT Chimp AC-T [;] 'x''y' AC(G)T ; END;\n"
    "begin trees;\n"
    "  translate 1 Human, 2 Chimp, 3 Gorilla,\n"
    "    4 'Rhesus macaque', 5 Mouse;\n"
    "  tree gene_1 = [&R] ((1:0.1,2:0.2)95:0.3,(3,4),5);\n"
    "  TREE * 'gene 2' = [&U] ((1,3),2,\n    (4,Mouse));\n"
    "ENDBLOCK;\n"
    "begin assumptions; options deftype=unord; end;\n";

INSTANTIATE_TEST_SUITE_P(
    Reader, Layouts,
    testing::Values(
        LayoutCase{"OnePerLine",
                   "((A,B),C,(D,E));\n((A,C),B,(D,E));\n",
                   {"((A,B),C,(D,E));", "((A,C),B,(D,E));"},
                   "1:- 2:- "},
        LayoutCase{"SeveralLinesCrLf",
                   "((A:0.5,\r\n B),\r\n  C,(D,E)\r\n);\r\n(A,\n\n\tB);",
                   {"((A:0.5,B),C,(D,E));", "(A,B);"},
                   "1:- 2:- "},
        LayoutCase{"TwoTreesOnOneLine", "(A,B);(C,D);", {"(A,B);", "(C,D);"}, "1:- 2:- "},
        LayoutCase{"ByteOrderMark", "\xEF\xBB\xBF(A,B);\n", {"(A,B);"}, "1:- "},
        LayoutCase{
            "CommentsAnywhere", "[first] ([a]A[b]:[c]1[d],B[x[y]z])[r];[tail]\n", {"(A:1,B);"}, "1:- "},
        LayoutCase{"QuotedLabels", "('A B','it''s',C_d);", {"(A B,it's,C_d);"}, "1:- "},
        LayoutCase{"InnerLabelsAndLengths", "((A:1e-3,B:2)0.9:0.1,C)root:0;", {"((A,B),C);"}, "1:- "},
        LayoutCase{"SingleLeaf", "A;", {"A;"}, "1:- "},
        LayoutCase{"EmptyFile", " \n\t[only a comment]\n", {}, ""},
        LayoutCase{"Multibyte", "(Å,β)[ü];", {"(Å,β);"}, "1:- "},
        LayoutCase{"QuotedMultibyte", "('Å β',B);", {"(Å β,B);"}, "1:- "},
        LayoutCase{"Nexus",
                   kNexus,
                   {"((Human,Chimp),(Gorilla,Rhesus macaque),Mouse);",
                    "((Human,Gorilla),Chimp,(Rhesus macaque,Mouse));"},
                   "1:gene_1 2:gene 2 "}),
    [](const testing::TestParamInfo<LayoutCase>& param_info) { return param_info.param.name; });

// A quoted label may hold what no line-parser label can.
TEST(Reader, QuotedLabelKeepsPunctuation) {
  Read got = read_text("('x;(y)',B);");
  EXPECT_NE(got.dump.find("\"x;(y)\""), std::string::npos) << got.dump;
}

// Both bundled files: the reader's trees are the loader's, array for array.
TEST(Reader, BundledFilesGiveTheLoadersTrees) {
  for (const char* name : {"mammals-37taxa-424genes.tre", "simulated-100taxa-2500trees.tre"}) {
    const std::string path = std::string(NORVANE_DATA_DIR) + "/" + name;
    norvane::Result<TreeCollection> loaded =
        norvane::load_tree_collection(norvane::String(path.data(), path.size()));
    ASSERT_TRUE(loaded.ok());
    Read got = read_text(file_bytes(path), {}, 1000);
    ASSERT_EQ(got.error, "") << name;
    EXPECT_EQ(got.dump, dump(loaded.value())) << name;
  }
}

// --- contraction ---------------------------------------------------------------

struct ContractionCase {
  std::string name;
  std::string text;
  ReadOptions options;
  std::vector<std::string> lines;  // the contracted trees
};

void PrintTo(const ContractionCase& c, std::ostream* os) { *os << c.name; }

class Contraction : public testing::TestWithParam<ContractionCase> {};

TEST_P(Contraction, DropsTheEdgesBelowTheThreshold) {
  const ContractionCase& c = GetParam();
  for (std::size_t chunk : {std::size_t{3}, static_cast<std::size_t>(-1)}) {
    Read got = read_text(c.text, c.options, chunk);
    ASSERT_EQ(got.error, "");
    EXPECT_EQ(got.dump, dump_of_lines(c.lines));
  }
}

ReadOptions support(double min, std::int64_t index = -1,
                    norvane::SupportScale scale = norvane::SupportScale::automatic) {
  ReadOptions options;
  options.by_support = true;
  options.min_support = min;
  options.support_index = index;
  options.support_scale = scale;
  return options;
}

ReadOptions length(double min) {
  ReadOptions options;
  options.by_length = true;
  options.min_length = min;
  return options;
}

INSTANTIATE_TEST_SUITE_P(
    Reader, Contraction,
    testing::Values(
        // Proportions: 0.5 < 0.7 goes, 0.7 stays (not below), no value stays.
        ContractionCase{"Proportions", "(((A,B)0.5,C)0.7,(D,E),F);", support(0.7), {"((A,B,C),(D,E),F);"}},
        ContractionCase{"ProportionsDeep", "(((A,B)0.5,C)0.6,(D,E)1,F);", support(0.7), {"(A,B,C,(D,E),F);"}},
        // One value above 1 makes the whole collection percent, the first tree too.
        ContractionCase{"PercentForAll",
                        "((A,B)1,C,D);\n((A,B)60,(C,D)80,E);",
                        support(0.7),
                        {"(A,B,C,D);", "(A,B,(C,D),E);"}},
        ContractionCase{"PercentTold",
                        "((A,B)0.9,C,D);",
                        support(0.7, -1, norvane::SupportScale::percent),
                        {"(A,B,C,D);"}},
        ContractionCase{"ProportionTold",
                        "((A,B)60,C,D);",
                        support(0.7, -1, norvane::SupportScale::proportion),
                        {"((A,B),C,D);"}},
        // SH-aLRT/UFBoot: the last value by default, the first when asked.
        ContractionCase{"PairLast", "((A,B)95/50,(C,D)40/99,E);", support(0.7), {"(A,B,(C,D),E);"}},
        ContractionCase{"PairFirst", "((A,B)95/50,(C,D)40/99,E);", support(0.7, 0), {"((A,B),C,D,E);"}},
        // A name is no support; quoted labels are names too.
        ContractionCase{"NamesStay", "((A,B)clade1,(C,D)'0.1',E);", support(0.7), {"((A,B),(C,D),E);"}},
        // Leaf edges never go, whatever their length; the root has no edge.
        ContractionCase{
            "Lengths", "((A:0,B:0):0,(C:1,D:1):1e-9,(E,F):0.5):0;", length(1e-6), {"(A,B,C,D,(E,F));"}},
        ContractionCase{"Chained", "((((A,B)0.1,C)0.1,D)0.1,E,F);", support(0.5), {"(A,B,C,D,E,F);"}},
        // Annotations: MrBayes' prob before the ':', BEAST's posterior after it
        // or after the length; braces and quotes group values; a label wins.
        ContractionCase{"MrBayesProb",
                        "((A[&prob=1],B)[&prob=3.5e-01,prob_range={0.2,0.5},prob(percent)=\"35\"]:0.1,"
                        "(C,D)[&prob=9.0e-01]:0.2,E);",
                        support(0.5),
                        {"(A,B,(C,D),E);"}},
        ContractionCase{"BeastPosterior",
                        "((A,B):[&height_95%_HPD={1,2},posterior=0.31]0.1,(C,D):0.2[&posterior=0.8],E);",
                        support(0.5),
                        {"(A,B,(C,D),E);"}},
        ContractionCase{
            "LabelWins", "((A,B)0.9[&prob=0.1],(C,D)[&prob=0.9]0.1,E);", support(0.5), {"((A,B),C,D,E);"}},
        ContractionCase{
            "AnnotationIsAProportion", "((A,B)60,(C,D)[&prob=0.6],E);", support(0.7), {"(A,B,C,D,E);"}}),
    [](const testing::TestParamInfo<ContractionCase>& param_info) { return param_info.param.name; });

// --- handing trees on ----------------------------------------------------------

// Keeps what the reader hands over: each tree, and how many taxa were known
// when it came.
class Recorder final : public norvane::TreeSink {
 public:
  void take(const norvane::TaxonSet& taxa, const norvane::Tree& tree) override {
    trees.push_back(tree);
    taxa_known.push_back(taxa.len());
  }
  norvane::Vec<norvane::Tree> trees;
  std::vector<std::uint64_t> taxa_known;
};

struct HandoffCase {
  std::string name;
  ReadOptions options;
  bool waits;  // contraction waits for the scale: nothing is handed on before finish
};

void PrintTo(const HandoffCase& c, std::ostream* os) { *os << c.name; }

class Handoff : public testing::TestWithParam<HandoffCase> {};

// F and G come with later trees; (A,B)1 and (C,D)40 go below 0.7 on the
// scale the labels decide (percent, for the labels above 1).
const std::string kHandoffText = "((A,B)1,(C,D)40,E);\n(A,(B,F)90,(C,D):0,E);\n((G,A)99:1,B,(C,(D,E)));\n";

TEST_P(Handoff, GivesTheTreesTheCollectionWouldKeepInOrderAndKeepsNone) {
  const HandoffCase& c = GetParam();
  norvane::Interrupt never;
  TreeReader keeping(c.options, never);
  MemorySource kept_source(kHandoffText, 5);
  keeping.read(kept_source, "in.tre");
  TreeCollection& kept = keeping.finish();

  Recorder recorder;
  TreeReader handing(c.options, never, recorder);
  MemorySource source(kHandoffText, 5);
  handing.read(source, "in.tre");
  EXPECT_EQ(recorder.trees.size(), c.waits ? 0u : 3u);
  TreeCollection& left = handing.finish();
  EXPECT_TRUE(left.trees.empty());
  EXPECT_EQ(handing.tree_count(), 3u);
  EXPECT_EQ(left.taxon_set.len(), 7u);

  const std::vector<std::uint64_t> known =
      c.waits ? std::vector<std::uint64_t>{7, 7, 7} : std::vector<std::uint64_t>{5, 6, 7};
  EXPECT_EQ(recorder.taxa_known, known);
  TreeCollection handed{left.taxon_set, std::move(recorder.trees)};
  EXPECT_EQ(dump(handed), dump(kept));
  EXPECT_EQ(handing.origins().of(2).number, 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Reader, Handoff,
    testing::Values(HandoffCase{"AsRead", {}, false}, HandoffCase{"ByLength", length(1e-6), false},
                    HandoffCase{"ScaleTold", support(0.7, -1, norvane::SupportScale::percent), false},
                    HandoffCase{"ScaleFromTheLabels", support(0.7), true}),
    [](const testing::TestParamInfo<HandoffCase>& param_info) { return param_info.param.name; });

// --- malformed input -------------------------------------------------------------

struct ErrorCase {
  std::string name;
  std::string text;
  std::string message;
  ReadOptions options = {};
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class Errors : public testing::TestWithParam<ErrorCase> {};

TEST_P(Errors, NameThePlaceAndWhatWasExpected) {
  const ErrorCase& c = GetParam();
  for (std::size_t chunk : kChunks) {
    Read got = read_text(c.text, c.options, chunk);
    EXPECT_EQ(got.error, c.message) << "chunk " << chunk;
  }
}

ReadOptions tiny(std::size_t nodes, std::uint64_t taxa) {
  ReadOptions options;
  options.max_nodes = nodes;
  options.max_taxa = taxa;
  return options;
}

INSTANTIATE_TEST_SUITE_P(
    Reader, Errors,
    testing::Values(
        ErrorCase{"MissingClose", "((A,B),C;", "in.tre, line 1, column 9: expected ',' or ')', found ';'"},
        ErrorCase{"ExtraClose", "(A,B));",
                  "in.tre, line 1, column 6: expected ';' to end the tree, found ')'"},
        ErrorCase{"NoSemicolon", "(A,B);\n(C,D)\n",
                  "in.tre, line 3, column 1: expected ';' to end the tree, "
                  "found the end of the file"},
        ErrorCase{"TextAfterLast", "(A,B);\nhello",
                  "in.tre, line 2, column 6: expected ';' to end the tree, "
                  "found the end of the file"},
        ErrorCase{"EmptyLeaf", "(A,,B);",
                  "in.tre, line 1, column 4: expected a leaf label or '(', found ','"},
        ErrorCase{"EmptyQuotedLeaf", "(A,'');",
                  "in.tre, line 1, column 4: expected a leaf label or '(', "
                  "found the quoted label ''"},
        ErrorCase{"EmptyTree", "(A,B);;",
                  "in.tre, line 1, column 7: expected a leaf label or '(', found ';'"},
        ErrorCase{
            "Duplicate", "(A,(B,\n  A));",
            "in.tre, line 2, column 3: the leaf label 'A' appears twice in this tree (every leaf needs a "
            "label of its own: name gene copies apart, as A_1 and A_2)"},
        ErrorCase{"InvalidUtf8", "(A,\xC3\xA9\xFF);",
                  "in.tre, line 1, column 5: the bytes there are not valid UTF-8"},
        ErrorCase{"InvalidUtf8InComment", "(A,B)[\xC3\xA9\xC3];",
                  "in.tre, line 1, column 8: the bytes there are "
                  "not valid UTF-8"},
        ErrorCase{"Latin1", "(Bj\xF6rk,B);", "in.tre, line 1, column 4: the bytes there are not valid UTF-8"},
        ErrorCase{"ColumnCountsCharacters", "(Å,β,Å);",
                  "in.tre, line 1, column 6: the leaf label 'Å' appears twice "
                  "in this tree (every leaf needs a label of its own: name gene "
                  "copies apart, as A_1 and A_2)"},
        ErrorCase{"UnclosedComment", "(A,B)[oops\n;",
                  "in.tre, line 1, column 6: the comment opened here has no "
                  "closing ']'"},
        ErrorCase{"UnclosedQuote", "(A,'B);\n",
                  "in.tre, line 1, column 4: the quoted label opened here has no "
                  "closing quote"},
        ErrorCase{"StrayBracket", "(A,B]);", "in.tre, line 1, column 5: expected ',' or ')', found ']'"},
        ErrorCase{"BadLength", "(A:abc,B);",
                  "in.tre, line 1, column 4: expected a branch length, found 'abc'"},
        ErrorCase{"MissingLength", "(A:,B);",
                  "in.tre, line 1, column 4: expected a branch length after ':', "
                  "found ','"},
        ErrorCase{"NexusWithoutTrees", "#NEXUS\nbegin taxa; dimensions ntax=2; end;\n",
                  "in.tre: expected a TREES block in this NEXUS file, found none"},
        ErrorCase{"UnknownTranslateKey", "#NEXUS\nbegin trees; translate 1 A, 2 B; tree t = (1,3); end;",
                  "in.tre, line 2, column 46: the label '3' is not defined by the TRANSLATE table"},
        ErrorCase{
            "NexusUnclosedBlock", "#NEXUS\nbegin trees; tree t = (A,B);",
            "in.tre, line 2, column 29: expected a command of the TREES block, found the end of the file"},
        ErrorCase{"SupportIndex", "((A,B)95/80,C,D);",
                  "in.tre, line 1, column 7: the support label '95/80' has no "
                  "value at support_index 2",
                  support(0.5, 2)},
        ErrorCase{"BadLengthWhenContracting", "((A,B):1.2.3,C,D);",
                  "in.tre, line 1, column 8: expected a branch "
                  "length, found '1.2.3'",
                  length(0.1)},
        ErrorCase{"AnnotationNoProportion", "((A,B)[&prob=1.5],C,D);",
                  "in.tre, line 1, column 18: expected a proportion from 0 to 1 for 'prob' in the comment "
                  "before here, found '1.5'",
                  support(0.5)},
        ErrorCase{"TooManyNodes", "((A,B),C);", "in.tre, line 1, column 4: a tree has more than 3 nodes",
                  tiny(3, 100)},
        ErrorCase{"TooManyTaxa", "(A,B);(C,B);", "in.tre, line 1, column 8: the trees have more than 2 taxa",
                  tiny(100, 2)}),
    [](const testing::TestParamInfo<ErrorCase>& param_info) { return param_info.param.name; });

// The files where contracting by support has nothing to judge by, which the
// caller warns of: inner edges, none with a support label or annotation.
TEST(Reader, NotesTheFilesWithoutSupport) {
  struct Case {
    const char* text;
    ReadOptions options;
    bool unsupported;
  };
  const Case cases[] = {
      {"((A,B),(C,D),E);", support(0.5), true},
      {"((A,B)x,(C,D)'0.9',E)0.9[&prob=0.9];", support(0.5), true},
      {"((A,B),(C,D),E);\n((A,B)0,C,D);", support(0.5), false},
      {"((A,B),(C,D)[&posterior=0.9],E);", support(0.5), false},
      {"(A,B,C);", support(0.5), false},
      {"((A,B),(C,D),E);", length(0.1), false},
  };
  for (const Case& c : cases) {
    norvane::Interrupt never;
    TreeReader reader(c.options, never);
    for (std::size_t chunk : kChunks) {
      MemorySource source(c.text, chunk);
      reader.read(source, "in.tre");
    }
    const auto& files = reader.support_evidence().unsupported_files;
    const std::size_t expected = c.unsupported ? std::size(kChunks) : 0;
    EXPECT_EQ(files.size(), expected) << c.text;
    for (const auto& file : files) EXPECT_EQ(std::string_view(file.data(), file.size()), "in.tre") << c.text;
  }
}

// The limits HACKING.md states, and each one reached: a tree or collection
// exactly at a limit reads, one past it is refused.
TEST(Limits, AreTheStatedOnesAndReachedAtTheirEdge) {
  const ReadOptions defaults;
  EXPECT_EQ(defaults.max_nodes, std::size_t{1} << 31);
  EXPECT_EQ(defaults.max_taxa, std::uint64_t{1} << 31);
  EXPECT_EQ(norvane::kMaxTokenBytes, std::size_t{1} << 20);
  const std::string tree = "((A,B),C);";  // 5 nodes, 3 taxa
  EXPECT_EQ(read_text(tree, tiny(5, 3)).error, "");
  EXPECT_EQ(read_text(tree, tiny(4, 3)).error, "in.tre, line 1, column 7: a tree has more than 4 nodes");
  EXPECT_EQ(read_text(tree, tiny(5, 2)).error, "in.tre, line 1, column 8: the trees have more than 2 taxa");
  const std::string label(norvane::kMaxTokenBytes, 'x');
  EXPECT_EQ(read_text("(A," + label + ");").error, "");
  EXPECT_EQ(read_text("(A," + label + "x);").error,
            "in.tre, line 1, column 4: a label or number longer than 1048576 bytes starts here");
}

// --- files ----------------------------------------------------------------------

// A gzip member holding `data` in one stored (uncompressed) deflate block.
std::string gzip_stored(const std::string& data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : data) {
    crc ^= byte;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  crc ^= 0xFFFFFFFFu;
  auto le32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  const auto n = static_cast<std::uint16_t>(data.size());
  std::string out("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\xFF", 10);
  out += '\x01';  // the final block, stored
  out += static_cast<char>(n & 0xFF);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(~n & 0xFF);
  out += static_cast<char>((~n >> 8) & 0xFF);
  out += data;
  out += le32(crc);
  out += le32(static_cast<std::uint32_t>(data.size()));
  return out;
}

class Files : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "norvane-reader-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  norvane::TreeFileName write(const std::string& name, const std::string& bytes) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return norvane::TreeFileName{norvane::String(path.data(), path.size()),
                                 norvane::String(name.data(), name.size())};
  }

  // The set of these files, or the message that refused them.
  std::string read(const norvane::Vec<norvane::TreeFileName>& files,
                   std::optional<norvane::TreeSet>* out = nullptr) {
    norvane::Interrupt never;
    try {
      norvane::TreeSet set = norvane::TreeSet::read(files, {}, never);
      std::string text = dump_set(set);
      if (out != nullptr) out->emplace(std::move(set));
      return text;
    } catch (const Error& error) {
      return "error " + std::to_string(error.os_error) + ": " +
             std::string(error.message.data(), error.message.size());
    }
  }

  fs::path dir_;
};

TEST_F(Files, GzipIsFoundByItsBytesNotItsName) {
  const std::string text = "((A,B),C,(D,E));\n(A,\n(C,B));\n";
  const std::string expected = dump_of_set_lines({"((A,B),C,(D,E));", "(A,(C,B));"});
  EXPECT_EQ(read({write("plain.gz", text)}), expected);
  EXPECT_EQ(read({write("packed.tre", gzip_stored(text))}), expected);
  // Two members one after the other, a tree cut between them (as bgzip may).
  EXPECT_EQ(read({write("members.tre", gzip_stored(text.substr(0, 20)) + gzip_stored(text.substr(20)))}),
            expected);
}

// A pipe is inflated on the caller's thread, a regular file on a thread of its own.
TEST_F(Files, GzipFromAPipeIsReadToo) {
  const std::string packed = gzip_stored("((A,B),C,(D,E));\n");
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ASSERT_EQ(::write(ends[1], packed.data(), packed.size()), static_cast<ssize_t>(packed.size()));
  ::close(ends[1]);
  const std::string path = "/proc/self/fd/" + std::to_string(ends[0]);
  EXPECT_EQ(read({norvane::TreeFileName{norvane::String(path.data(), path.size()), "pipe"}}),
            dump_of_set_lines({"((A,B),C,(D,E));"}));
  ::close(ends[0]);
}

TEST_F(Files, DamagedGzipIsRefused) {
  std::string packed = gzip_stored("(A,B);\n");
  std::string bad_crc = packed;
  bad_crc[packed.size() - 8] ^= 1;
  EXPECT_EQ(read({write("crc.gz", bad_crc)}),
            "error 0: crc.gz: the gzip data is corrupt (incorrect data check)");
  EXPECT_EQ(read({write("cut.gz", packed.substr(0, packed.size() - 3))}),
            "error 0: cut.gz: the gzip data ends early");
  EXPECT_EQ(read({write("tail.gz", packed + "junk")}),
            "error 0: tail.gz: the gzip data is corrupt (incorrect header check)");
}

TEST_F(Files, ManyFilesAreOneCollectionWithTheirOrigins) {
  std::optional<norvane::TreeSet> set;
  const std::string text = read({write("a.tre", "((A,B),C);\n(B,C);\n"), write("empty.tre", ""),
                                 write("b.nex", "#NEXUS\nbegin trees; tree first = (D,(A,E)); end;\n")},
                                &set);
  EXPECT_EQ(text, dump_of_set_lines({"((A,B),C);", "(B,C);", "(D,(A,E));"}));
  ASSERT_TRUE(set.has_value());
  ASSERT_EQ(set->tree_count(), 3u);
  std::ostringstream origins;
  for (std::size_t t = 0; t < 3; ++t) {
    norvane::TreeOrigin origin = set->origins.of(t);
    origins << origin.file << '/' << origin.number << '/' << (origin.name ? std::string(*origin.name) : "-")
            << ' ';
  }
  EXPECT_EQ(origins.str(), "0/1/- 0/2/- 2/1/first ");
}

TEST_F(Files, UnreadableFilesGiveTheSystemsError) {
  EXPECT_EQ(read({write("a.tre", "(A,B);"), norvane::TreeFileName{"/nonexistent/x.tre", "x.tre"}}),
            "error 2: could not open x.tre: No such file or directory");
  EXPECT_EQ(read({norvane::TreeFileName{norvane::String(dir_.string().data(), dir_.string().size()), "dir"}}),
            "error 21: could not read dir: Is a directory");
}

// The line parser's sets keep their one-file origins: tree i is line i + 1.
TEST(Origins, DefaultIsOneLinePerTree) {
  norvane::TreeOrigins origins;
  norvane::TreeOrigin origin = origins.of(41);
  EXPECT_EQ(origin.file, 0u);
  EXPECT_EQ(origin.number, 42u);
  EXPECT_FALSE(origin.name.has_value());
}

}  // namespace
