// Tokens of Newick and NEXUS text streamed from a ByteSource, with the line
// and column of each for messages. Blanks and line breaks separate tokens
// anywhere; bracketed comments are skipped wherever a token may start, and
// the text of an annotation (a comment that opens with '[&') may be kept.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/alloc.hpp"
#include "support/error.hpp"
#include "treelib/byte_source.hpp"

namespace norvane {

enum class Token : std::uint8_t {
  open,       // (
  close,      // )
  comma,      // ,
  semicolon,  // ;
  colon,      // :
  equals,     // = (only where NEXUS syntax is read; a label byte in Newick)
  word,       // an unquoted label or keyword
  quoted,     // a 'quoted label', without its quotes, '' read as '
  stray,      // a byte that starts no token: ']'
  end,        // no bytes left
};

// The one-byte tokens that need no look around, by byte; Token::end for the rest.
constexpr std::array<Token, 256> make_quick_tokens() {
  std::array<Token, 256> tokens{};
  tokens.fill(Token::end);
  tokens['('] = Token::open;
  tokens[')'] = Token::close;
  tokens[','] = Token::comma;
  tokens[';'] = Token::semicolon;
  tokens[':'] = Token::colon;
  return tokens;
}

inline constexpr std::array<Token, 256> kQuickTokens = make_quick_tokens();

// The longest label, number or keyword the lexer keeps, in bytes: a leaf name
// or branch length longer than this is refused rather than grown without end.
// Longer words in text that is skipped (a NEXUS DATA block's sequences) are
// read through without being kept.
inline constexpr std::size_t kMaxTokenBytes = std::size_t{1} << 20;

// What the syntax of a branch length tells of it, without converting it.
enum class DecimalSyntax : std::uint8_t {
  bad,      // no decimal number: refused
  finite,   // a decimal number whose value a double holds
  extreme,  // a decimal number beyond 1e300 or below 1e-300 in magnitude:
            // only converting it tells whether a double holds it
};

// The syntax of `text` as a decimal number, as std::from_chars reads one after
// an optional '+': [+][-]digits[.digits][(e|E)[+|-]digits], with at least one
// digit before the point or after it. Its value is never computed: a number's
// magnitude follows from where its first nonzero digit stands and from its
// exponent, and one within 1e-300 to 1e300 is finite and no underflow.
DecimalSyntax decimal_syntax(std::string_view text);

class Lexer {
 public:
  Lexer(ByteSource& source, std::string_view file);

  // The next token; its text (word, quoted, stray) stays valid until the next call.
  Token next() {
    if (pos_ < end_) {
      const Token quick = kQuickTokens[static_cast<unsigned char>(buffer_[pos_])];
      if (quick != Token::end) {
        mark_token();
        ++pos_;
        return last_ = quick;
      }
    }
    return next_slow();
  }
  // The token after a ':', as next() gives it, and what decimal_syntax()
  // tells of it (bad for anything but a word).
  Token next_length(DecimalSyntax& syntax);
  std::string_view text() const { return text_; }

  // Whether '=' is a token of its own (NEXUS commands) or a label byte.
  void set_equals_token(bool on) { equals_token_ = on; }
  // Whether the tokens are only being skipped: then a word or quoted label
  // past kMaxTokenBytes is read through, its text() only a part of it.
  void set_skipping(bool on) { skipping_ = on; }
  // Whether annotations are kept: the text between '[&' and ']' of the last
  // one read, as MrBayes and BEAST write a node's values
  // ("[&prob=0.35,prob_stddev=0.01]"), held until take_annotation().
  void set_keep_annotations(bool on) { keep_annotations_ = on; }
  // Whether an annotation was read since the last take_annotation().
  bool has_annotation() const { return annotation_pending_; }
  // The annotation kept (without its '[&' and ']'), which stays valid until
  // the next comment is read; forgets that one was read.
  std::string_view take_annotation() {
    annotation_pending_ = false;
    return {annotation_.data(), annotation_.size()};
  }

  // The last token, described for messages: "'(',", "the end of the file", ...
  String describe_last() const;
  // Line and column of the start of the last token (1-based; the column counts characters).
  std::uint64_t line() const { return token_line_; }
  std::uint64_t column() const;
  std::string_view file() const { return file_; }

  // Throw `code` placed at the last token: file, line and column, then the
  // fields given.
  [[noreturn]] void fail(ErrorCode code) const;
  [[noreturn]] void fail(ErrorCode code, std::string_view detail) const;
  [[noreturn]] void fail(ErrorCode code, std::string_view expected, std::string_view found) const;
  [[noreturn]] void fail(ErrorCode code, std::string_view detail, std::int64_t number) const;
  [[noreturn]] void fail(ErrorCode code, std::uint64_t number) const;

 private:
  void mark_token() {
    token_start_ = pos_;
    token_offset_ = base_ + pos_;
    token_line_ = line_;
    token_line_start_ = line_start_;
    token_continuations_ = continuations_;
  }
  Token next_slow();
  // Whether the number bytes from `start` to pos_ are a decimal number of
  // the common kind, which decimal_syntax() would find finite; false when
  // unsure.
  bool plain_decimal(std::size_t start) const;
  bool refill();
  void read_word();
  // Checks that bytes [from, to) of the buffer, whole characters of a word
  // on the current line, are UTF-8, and counts them against the column.
  void check_word_utf8(std::size_t from, std::size_t to);
  // For a word past kMaxTokenBytes: refuses it, or, when skipping, lets go
  // of the part read so far but for a character it may end inside.
  void drop_long_word();
  void read_quoted();
  void skip_comment();
  // The length of the UTF-8 character at pos_ (>= 0x80), refilling until
  // the whole of it is in the buffer; its bytes past the first count against
  // the column.
  std::size_t multibyte_length();
  void newline_at(std::size_t index);
  std::uint64_t column_at(std::uint64_t offset, std::uint64_t line_start, std::uint64_t continuations) const;
  [[noreturn]] void fail_here(ErrorCode code) const;

  ByteSource& source_;
  std::string_view file_;
  Vec<char> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  // Kept in the buffer across refills: the token being read.
  std::size_t token_start_ = 0;
  // Offset in the stream of buffer_[0].
  std::uint64_t base_ = 0;
  bool at_end_ = false;
  bool equals_token_ = false;
  bool skipping_ = false;
  bool keep_annotations_ = false;
  bool annotation_pending_ = false;
  String annotation_;

  // Line bookkeeping: the current line, the stream offset of its first byte
  // and the continuation bytes of UTF-8 characters on it so far.
  std::uint64_t line_ = 1;
  std::uint64_t line_start_ = 0;
  std::uint64_t continuations_ = 0;
  // The same at the start of the last token.
  std::uint64_t token_offset_ = 0;
  std::uint64_t token_line_ = 1;
  std::uint64_t token_line_start_ = 0;
  std::uint64_t token_continuations_ = 0;

  Token last_ = Token::end;
  std::string_view text_;
  String quoted_;
};

}  // namespace norvane
