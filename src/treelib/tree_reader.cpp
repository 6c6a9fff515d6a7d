#include "treelib/tree_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "treelib/contraction.hpp"
#include "treelib/keyed_hash.hpp"

namespace norvane {

namespace {

constexpr double kNoSupport = std::numeric_limits<double>::quiet_NaN();
constexpr double kAlwaysDrop = -std::numeric_limits<double>::infinity();
constexpr double kNoLength = std::numeric_limits<double>::quiet_NaN();

bool same_keyword(std::string_view text, std::string_view keyword) {
  if (text.size() != keyword.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != keyword[i]) return false;
  }
  return true;
}

// A decimal number, the whole of `text`; no "nan" or "inf".
bool parse_number(std::string_view text, double& value) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  const char first = text[0];
  if (!((first >= '0' && first <= '9') || first == '.' || first == '-')) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && std::isfinite(value);
}

// The support an annotation gives its edge: the value of its `prob` (as
// MrBayes writes it) or `posterior` (as BEAST's TreeAnnotator does) among its
// comma-separated key=value pairs, where braces and double quotes group a
// value ("prob_range={0.2,0.5}"). Keys are matched without case; `key` and
// `value` are the pair found, empty when there is none.
void find_annotation_support(std::string_view text, std::string_view& key, std::string_view& value) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
      s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
      s.remove_suffix(1);
    return s;
  };
  key = value = {};
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t depth = 0, end = begin, equals = std::string_view::npos;
    bool quoted = false;
    for (; end < text.size(); ++end) {
      const char c = text[end];
      if (c == '"') quoted = !quoted;
      if (quoted) continue;
      if (c == '{') ++depth;
      if (c == '}' && depth > 0) --depth;
      if (depth > 0) continue;
      if (c == ',') break;
      if (c == '=' && equals == std::string_view::npos) equals = end;
    }
    if (equals != std::string_view::npos) {
      const std::string_view name = trim(text.substr(begin, equals - begin));
      if (same_keyword(name, "prob") || same_keyword(name, "posterior")) {
        key = name;
        value = trim(text.substr(equals + 1, end - equals - 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
          value = value.substr(1, value.size() - 2);
        return;
      }
    }
    begin = end + 1;
  }
}

}  // namespace

// A TRANSLATE table: each key stands for a taxon name.
struct TreeReader::Translation {
  NameMap keys{HashKey::random()};
  // The names themselves, which leaves may carry instead of a key.
  NameMap names{HashKey::random()};
  Vec<String> targets;
  // The TaxonId of each key's name, -1 until a leaf first uses it.
  Vec<std::int64_t> taxa;

  bool active() const { return keys.size() > 0; }
};

TreeReader::TreeReader(const ReadOptions& options, Interrupt& interrupt)
    : options_(options), interrupt_(interrupt), collection_{TaxonSet::new_(), {}} {}

TreeReader::TreeReader(const ReadOptions& options, Interrupt& interrupt, TreeSink& sink)
    : TreeReader(options, interrupt) {
  sink_ = &sink;
}

void TreeReader::read(ByteSource& source, std::string_view file) {
  origins_.file_starts.push_back(trees_read_);
  Lexer lexer(source, file);
  lexer.set_keep_annotations(options_.by_support);
  file_inner_edges_ = false;
  file_supported_ = false;
  Token first = lexer.next();
  if (first == Token::word && same_keyword(lexer.text(), "#nexus"))
    read_nexus(lexer);
  else
    read_newick(lexer, first);
  // Contracting by support where no edge has one would do nothing, silently.
  if (options_.by_support && file_inner_edges_ && !file_supported_)
    evidence_.unsupported_files.emplace_back(file);
}

void TreeReader::read_newick(Lexer& lexer, Token token) {
  for (; token != Token::end; token = lexer.next()) {
    name_.clear();
    parse_tree(lexer, token, nullptr);
  }
}

void TreeReader::read_nexus(Lexer& lexer) {
  lexer.set_equals_token(true);
  bool found_trees = false;
  for (Token token = lexer.next(); token != Token::end; token = lexer.next()) {
    if (token == Token::word && same_keyword(lexer.text(), "begin")) {
      if (lexer.next() != Token::word)
        lexer.fail(ErrorCode::text_unexpected, "a block name", lexer.describe_last());
      const bool trees = same_keyword(lexer.text(), "trees");
      if (lexer.next() != Token::semicolon)
        lexer.fail(ErrorCode::text_unexpected, "';' after the block name", lexer.describe_last());
      if (trees) {
        found_trees = true;
        read_trees_block(lexer);
      } else {
        skip_block(lexer);
      }
    } else {
      // A command outside any block: skipped.
      lexer.set_skipping(true);
      while (token != Token::semicolon && token != Token::end) token = lexer.next();
      lexer.set_skipping(false);
      if (token == Token::end) break;
    }
  }
  if (!found_trees) throw_error(ErrorCode::text_no_trees_block, {lexer.file()});
}

void TreeReader::skip_block(Lexer& lexer) {
  lexer.set_skipping(true);
  for (;;) {
    Token token = lexer.next();
    if (token == Token::word &&
        (same_keyword(lexer.text(), "end") || same_keyword(lexer.text(), "endblock"))) {
      if (lexer.next() != Token::semicolon)
        lexer.fail(ErrorCode::text_unexpected, "';' after END", lexer.describe_last());
      lexer.set_skipping(false);
      return;
    }
    while (token != Token::semicolon) {
      if (token == Token::end)
        lexer.fail(ErrorCode::text_unexpected, "END; to close the block", "the end of the file");
      token = lexer.next();
    }
  }
}

void TreeReader::read_trees_block(Lexer& lexer) {
  Translation translation;
  for (;;) {
    Token token = lexer.next();
    if (token == Token::semicolon) continue;
    if (token != Token::word)
      lexer.fail(ErrorCode::text_unexpected, "a command of the TREES block", lexer.describe_last());
    std::string_view command = lexer.text();
    if (same_keyword(command, "end") || same_keyword(command, "endblock")) {
      if (lexer.next() != Token::semicolon)
        lexer.fail(ErrorCode::text_unexpected, "';' after END", lexer.describe_last());
      return;
    }
    if (same_keyword(command, "translate")) {
      read_translate(lexer, translation);
    } else if (same_keyword(command, "tree") || same_keyword(command, "utree")) {
      token = lexer.next();
      if (token == Token::word && lexer.text() == "*") token = lexer.next();
      if (token != Token::word && token != Token::quoted)
        lexer.fail(ErrorCode::text_unexpected, "the name of the tree", lexer.describe_last());
      name_.assign(lexer.text().data(), lexer.text().size());
      if (lexer.next() != Token::equals)
        lexer.fail(ErrorCode::text_unexpected, "'=' after the tree's name", lexer.describe_last());
      lexer.set_equals_token(false);
      parse_tree(lexer, lexer.next(), &translation);
      lexer.set_equals_token(true);
    } else {
      lexer.set_skipping(true);
      while (token != Token::semicolon) {
        if (token == Token::end)
          lexer.fail(ErrorCode::text_unexpected, "';' to end the command", "the end of the file");
        token = lexer.next();
      }
      lexer.set_skipping(false);
    }
  }
}

void TreeReader::read_translate(Lexer& lexer, Translation& translation) {
  String key;
  for (;;) {
    Token token = lexer.next();
    if (token != Token::word && token != Token::quoted)
      lexer.fail(ErrorCode::text_unexpected, "a TRANSLATE key", lexer.describe_last());
    key.assign(lexer.text().data(), lexer.text().size());
    token = lexer.next();
    if (token != Token::word && token != Token::quoted)
      lexer.fail(ErrorCode::text_unexpected, "the taxon name of the key", lexer.describe_last());
    std::string_view name = lexer.text();
    // A key defined again keeps its first name.
    if (translation.keys.find(key) == NameMap::kAbsent) {
      translation.keys.insert_new(key, translation.keys.hash(key));
      translation.targets.emplace_back(name.data(), name.size());
      translation.taxa.push_back(-1);
    }
    if (translation.names.find(name) == NameMap::kAbsent)
      translation.names.insert_new(name, translation.names.hash(name));
    token = lexer.next();
    if (token == Token::semicolon) return;
    if (token != Token::comma) lexer.fail(ErrorCode::text_unexpected, "',' or ';'", lexer.describe_last());
  }
}

void TreeReader::parse_tree(Lexer& lexer, Token token, Translation* translation) {
  scratch_.clear_nodes();
  support_.clear();
  length_.clear();
  scratch_.labelled_leaves = 0;
  scratch_.append_node(ROOT_NO_TAXON, 0);
  support_.push_back(kNoSupport);
  posterior_.clear();
  posterior_.push_back(kNoSupport);
  length_.push_back(kNoLength);
  // An annotation before the tree's first node ("[&R]") belongs to no edge.
  if (lexer.has_annotation()) lexer.take_annotation();

  // Where the reading stands: a node is due (node), a ')' has just closed
  // one (closed), a node has its label (labelled), or a node is complete
  // (complete).
  enum class State { node, closed, labelled, complete };
  State state = State::node;
  NodeId current = 0;
  std::size_t depth = 0;
  for (;; token = lexer.next()) {
    const auto v = static_cast<std::size_t>(current);
    // Annotations read with this token follow the current node: after its
    // ')' or label, before or after its ':' and branch length.
    if (lexer.has_annotation()) {
      const std::string_view annotation = lexer.take_annotation();
      if (state != State::node) set_annotation_support(lexer, current, annotation);
    }
    switch (state) {
      case State::node:
        if (token == Token::open) {
          NodeId child = add_child(lexer, current);
          scratch_.first_child[v] = child;
          current = child;
          ++depth;
          continue;
        }
        if ((token == Token::word || token == Token::quoted) && !lexer.text().empty()) {
          set_leaf(lexer, current, translation);
          state = State::labelled;
          continue;
        }
        lexer.fail(ErrorCode::text_empty_leaf, lexer.describe_last());
      case State::closed:
        if (token == Token::word || token == Token::quoted) {
          if (token == Token::word && options_.by_support) set_support(lexer, current);
          state = State::labelled;
          continue;
        }
        [[fallthrough]];
      case State::labelled:
        if (token == Token::colon) {
          read_length(lexer, current);
          state = State::complete;
          continue;
        }
        [[fallthrough]];
      case State::complete:
        if (depth > 0 && token == Token::comma) {
          NodeId sibling = add_child(lexer, scratch_.parents[v]);
          scratch_.next_sibling[v] = sibling;
          current = sibling;
          state = State::node;
          continue;
        }
        if (depth > 0 && token == Token::close) {
          current = scratch_.parents[v];
          file_inner_edges_ |= current != 0;
          --depth;
          state = State::closed;
          continue;
        }
        if (depth == 0 && token == Token::semicolon) {
          finish_tree();
          return;
        }
        lexer.fail(ErrorCode::text_unexpected, depth > 0 ? "',' or ')'" : "';' to end the tree",
                   lexer.describe_last());
    }
  }
}

NodeId TreeReader::add_child(Lexer& lexer, NodeId parent) {
  if (scratch_.taxa.size() >= options_.max_nodes) [[unlikely]]
    lexer.fail(ErrorCode::text_too_many_nodes, std::uint64_t{options_.max_nodes});
  scratch_.num_children[static_cast<std::size_t>(parent)] += 1;
  support_.push_back(kNoSupport);
  posterior_.push_back(kNoSupport);
  length_.push_back(kNoLength);
  return scratch_.append_node(NO_TAXON, parent);
}

std::uint64_t TreeReader::checked_taxon(Lexer& lexer, std::uint64_t id) {
  if (id >= options_.max_taxa) [[unlikely]]
    lexer.fail(ErrorCode::text_too_many_taxa, options_.max_taxa);
  if (id >= last_seen_.size()) last_seen_.resize(id + 1, 0);
  if (last_seen_[id] == tree_mark_) {
    const String& name = collection_.taxon_set.names_by_id[id];
    lexer.fail(ErrorCode::text_duplicate_leaf, name);
  }
  last_seen_[id] = tree_mark_;
  return id;
}

void TreeReader::set_leaf(Lexer& lexer, NodeId node, Translation* translation) {
  std::string_view label = lexer.text();
  TaxonSet& taxa = collection_.taxon_set;
  std::uint64_t id;
  if (translation != nullptr && translation->active()) {
    std::uint64_t key = translation->keys.find(label);
    if (key != NameMap::kAbsent) {
      std::int64_t& known = translation->taxa[key];
      if (known < 0) known = static_cast<std::int64_t>(taxa.get_or_insert(translation->targets[key]));
      id = static_cast<std::uint64_t>(known);
    } else if (translation->names.find(label) != NameMap::kAbsent) {
      id = taxa.get_or_insert(label);
    } else {
      lexer.fail(ErrorCode::text_unknown_translate, label);
    }
  } else {
    id = taxa.get_or_insert(label);
  }
  checked_taxon(lexer, id);
  scratch_.taxa[static_cast<std::size_t>(node)] = static_cast<std::int32_t>(static_cast<std::uint32_t>(id));
  scratch_.labelled_leaves += 1;
}

void TreeReader::set_support(Lexer& lexer, NodeId node) {
  std::string_view label = lexer.text();
  // Slash-separated values, all of them numbers; anything else names the node.
  std::size_t count = 1;
  for (char c : label) count += c == '/';
  const std::int64_t wanted = options_.support_index < 0
                                  ? static_cast<std::int64_t>(count) + options_.support_index
                                  : options_.support_index;
  double chosen = kNoSupport;
  std::size_t index = 0;
  for (std::size_t begin = 0; begin <= label.size(); ++index) {
    std::size_t slash = label.find('/', begin);
    if (slash == std::string_view::npos) slash = label.size();
    double value;
    if (!parse_number(label.substr(begin, slash - begin), value)) return;
    if (static_cast<std::int64_t>(index) == wanted) chosen = value;
    begin = slash + 1;
  }
  if (wanted < 0 || wanted >= static_cast<std::int64_t>(count))
    lexer.fail(ErrorCode::text_support_index, label, options_.support_index);
  // The root's label belongs to no edge: it is never contracted, and does not vote.
  if (node == 0) return;
  file_supported_ = true;
  vote_for_scale(lexer, chosen);
  double& support = support_[static_cast<std::size_t>(node)];
  if (support != kAlwaysDrop) support = chosen;
}

void TreeReader::set_annotation_support(Lexer& lexer, NodeId node, std::string_view annotation) {
  std::string_view key, value;
  find_annotation_support(annotation, key, value);
  if (key.empty()) return;
  double proportion;
  if (!parse_number(value, proportion) || proportion < 0 || proportion > 1)
    lexer.fail(ErrorCode::text_annotation_support, key, value);
  // Only an inner edge has a support that counts; the root's is no edge's.
  const auto v = static_cast<std::size_t>(node);
  if (node == 0 || scratch_.num_children[v] == 0) return;
  file_supported_ = true;
  posterior_[v] = proportion;
}

void TreeReader::vote_for_scale(Lexer& lexer, double value) {
  SupportVote* vote = value > 1                ? &evidence_.percentage
                      : value > 0 && value < 1 ? &evidence_.proportion
                                               : nullptr;
  if (vote == nullptr || vote->seen) return;
  vote->seen = true;
  vote->file.assign(lexer.file().data(), lexer.file().size());
  vote->line = lexer.line();
  vote->column = lexer.column();
  vote->label.assign(lexer.text().data(), lexer.text().size());
  // Only a scale left to the labels is refused; a told one is kept as evidence.
  const SupportVote& fraction = evidence_.proportion;
  const SupportVote& above_one = evidence_.percentage;
  if (options_.support_scale == SupportScale::automatic && fraction.seen && above_one.seen)
    throw_error(ErrorCode::text_mixed_support_scale,
                {fraction.file, fraction.line, fraction.column, fraction.label, above_one.file,
                 above_one.line, above_one.column, above_one.label});
}

void TreeReader::read_length(Lexer& lexer, NodeId node) {
  bool numeric;
  if (lexer.next_length(numeric) != Token::word)
    lexer.fail(ErrorCode::text_unexpected, "a branch length after ':'", lexer.describe_last());
  std::string_view text = lexer.text();
  double length;
  if (!numeric || !parse_number(text, length)) lexer.fail(ErrorCode::text_branch_length, text);
  if (!options_.by_length) return;
  const auto v = static_cast<std::size_t>(node);
  if (node == 0) return;
  // The edges at the root are judged once the root's children are all known.
  if (scratch_.parents[v] == 0) {
    length_[v] = length;
    return;
  }
  if (scratch_.num_children[v] > 0 && length <= options_.min_length) support_[v] = kAlwaysDrop;
}

void TreeReader::judge_root_edges() {
  const NodeId a = scratch_.first_child[0];
  const NodeId b = a == NO_NODE ? NO_NODE : scratch_.next_sibling[static_cast<std::size_t>(a)];
  auto inner = [&](NodeId v) { return scratch_.num_children[static_cast<std::size_t>(v)] > 0; };
  if (scratch_.num_children[0] == 2 && inner(a) && inner(b)) {
    // Two inner edges at a bifurcating root are one edge of the unrooted
    // tree: their lengths add (a missing one counting 0), the one support
    // given counts, and of two different ones the lower.
    const auto x = static_cast<std::size_t>(a);
    const auto y = static_cast<std::size_t>(b);
    const double la = length_[x], lb = length_[y];
    const bool has_length = !std::isnan(la) || !std::isnan(lb);
    const double length = (std::isnan(la) ? 0.0 : la) + (std::isnan(lb) ? 0.0 : lb);
    auto one_of = [](double p, double q) { return std::isnan(p) ? q : std::isnan(q) ? p : std::min(p, q); };
    const double support =
        has_length && length <= options_.min_length ? kAlwaysDrop : one_of(support_[x], support_[y]);
    support_[x] = support_[y] = support;
    posterior_[x] = posterior_[y] = one_of(posterior_[x], posterior_[y]);
    return;
  }
  for (NodeId v = a; v != NO_NODE; v = scratch_.next_sibling[static_cast<std::size_t>(v)]) {
    const auto w = static_cast<std::size_t>(v);
    if (inner(v) && length_[w] <= options_.min_length) support_[w] = kAlwaysDrop;  // false for NaN
  }
}

namespace {

// Marks in `drop` the inner edges of `tree` to contract, from the nodes'
// support labels (on `scale`) and, where an edge has no label, the
// proportions of its annotation; false when there are none.
bool mark_drops(const Tree& tree, const double* support, const double* posterior, bool by_support,
                double min_support, double scale, Vec<std::uint8_t>& drop) {
  const std::size_t n = tree.node_count();
  drop.assign(n, 0);
  bool any = false;
  for (std::size_t v = 1; v < n; ++v) {
    const double s = support[v];
    // NaN compares false: an edge without a support value stays.
    const bool low = std::isnan(s) ? posterior[v] < min_support : s / scale < min_support;
    const bool contract = tree.num_children[v] > 0 && (s == kAlwaysDrop || (by_support && low));
    drop[v] = contract;
    any |= contract;
  }
  return any;
}

}  // namespace

void TreeReader::finish_tree() {
  scratch_.rooted = scratch_.num_children[0] == 2;
  if (options_.by_support || options_.by_length) judge_root_edges();
  const bool deferred = options_.by_support && options_.support_scale == SupportScale::automatic;
  if (deferred) {
    pending_support_.insert(pending_support_.end(), support_.begin(), support_.end());
    pending_posterior_.insert(pending_posterior_.end(), posterior_.begin(), posterior_.end());
    collection_.trees.push_back(scratch_);
  } else if ((options_.by_support || options_.by_length) &&
             mark_drops(scratch_, support_.data(), posterior_.data(), options_.by_support,
                        options_.min_support, options_.support_scale == SupportScale::percent ? 100.0 : 1.0,
                        drop_)) {
    keep(contract_tree(scratch_, drop_.data()));
  } else {
    keep(scratch_);
  }
  trees_read_ += 1;
  origins_.names.append(name_.data(), name_.size());
  origins_.name_ends.push_back(origins_.names.size());
  tree_mark_ += 1;
  interrupt_.check();
}

void TreeReader::keep(const Tree& tree) {
  if (sink_ != nullptr)
    sink_->take(collection_.taxon_set, tree);
  else
    collection_.trees.push_back(tree);
}

void TreeReader::keep(Tree&& tree) {
  if (sink_ != nullptr)
    sink_->take(collection_.taxon_set, tree);
  else
    collection_.trees.push_back(std::move(tree));
}

TreeCollection& TreeReader::finish() {
  if (pending_support_.empty()) return collection_;
  const double scale = evidence_.percentage.seen ? 100.0 : 1.0;
  std::size_t offset = 0;
  for (Tree& tree : collection_.trees) {
    const std::size_t nodes = tree.node_count();
    if (mark_drops(tree, pending_support_.data() + offset, pending_posterior_.data() + offset, true,
                   options_.min_support, scale, drop_))
      tree = contract_tree(tree, drop_.data());
    offset += nodes;
    if (sink_ != nullptr) {
      sink_->take(collection_.taxon_set, tree);
      tree = Tree();
    }
    interrupt_.check();
  }
  if (sink_ != nullptr) collection_.trees = Vec<Tree>();
  pending_support_ = Vec<double>();
  pending_posterior_ = Vec<double>();
  return collection_;
}

}  // namespace norvane
