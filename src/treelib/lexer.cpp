#include "treelib/lexer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "support/utf8.hpp"
#include "treelib/byte_scan.hpp"

namespace norvane {

namespace {

enum : std::uint8_t { kBlank = 1, kNewline = 2 };

constexpr std::array<std::uint8_t, 256> make_classes() {
  std::array<std::uint8_t, 256> classes{};
  for (unsigned char c : {' ', '\t', '\r', '\v', '\f'}) classes[c] = kBlank;
  classes['\n'] = kNewline;
  return classes;
}

constexpr std::array<std::uint8_t, 256> kClasses = make_classes();

// Bytes are read from the source this many at a time; a token longer than
// that grows the buffer.
constexpr std::size_t kBlock = std::size_t{1} << 16;
// Words quoted in messages are cut to this many bytes.
constexpr std::size_t kQuotedInMessage = 60;

// `text` cut to at most `limit` bytes, on a character boundary.
std::string_view cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  while (limit > 0 && (static_cast<unsigned char>(text[limit]) & 0xC0) == 0x80) --limit;
  return text.substr(0, limit);
}

// `text` with its control bytes written as \xNN, so that a message shows them.
String escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  String out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      const char escape[] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xF]};
      out.append(escape, sizeof escape);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

DecimalSyntax decimal_syntax(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  auto digit = [](char c) { return static_cast<unsigned char>(c - '0') < 10; };
  if (p < end && *p == '+') ++p;
  if (p < end && *p == '-') ++p;
  // The power of ten of the first nonzero digit, before the exponent, once
  // one is found.
  std::int64_t power = 0;
  bool nonzero = false;
  const char* const whole = p;
  while (p < end && *p == '0') ++p;
  const char* const significant = p;
  while (p < end && digit(*p)) ++p;
  bool digits = p > whole;
  if (p > significant) {
    nonzero = true;
    power = p - significant - 1;
  }
  if (p < end && *p == '.') {
    const char* const fraction = ++p;
    while (p < end && *p == '0') ++p;
    if (!nonzero && p < end && digit(*p)) {
      nonzero = true;
      power = -(p - fraction) - 1;
    }
    while (p < end && digit(*p)) ++p;
    digits |= p > fraction;
  }
  if (!digits) return DecimalSyntax::bad;
  std::int64_t exponent = 0;
  if (p < end) {
    if (*p != 'e' && *p != 'E') return DecimalSyntax::bad;
    ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    const char* const exponent_digits = p;
    // Past a few digits the value is extreme anyway: the exponent stops growing.
    for (; p < end && digit(*p); ++p)
      if (exponent < 100000) exponent = exponent * 10 + (*p - '0');
    if (p == exponent_digits || p != end) return DecimalSyntax::bad;
    if (negative) exponent = -exponent;
  }
  // A zero is finite but for an exponent that converting must judge.
  const std::int64_t magnitude = (nonzero ? power : 0) + exponent;
  return magnitude >= -300 && magnitude < 300 ? DecimalSyntax::finite : DecimalSyntax::extreme;
}

Lexer::Lexer(ByteSource& source, std::string_view file) : source_(source), file_(file), buffer_(kBlock) {
  while (end_ < 3 && refill()) {
  }
  static constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
  if (end_ >= 3 && std::memcmp(buffer_.data(), kByteOrderMark, 3) == 0) {
    pos_ = 3;
    line_start_ = 3;
  }
}

bool Lexer::refill() {
  if (at_end_) return false;
  if (token_start_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + token_start_, end_ - token_start_);
    base_ += token_start_;
    pos_ -= token_start_;
    end_ -= token_start_;
    token_start_ = 0;
  }
  if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
  std::size_t got = source_.read(buffer_.data() + end_, buffer_.size() - end_);
  if (got == 0) {
    at_end_ = true;
    return false;
  }
  end_ += got;
  return true;
}

void Lexer::newline_at(std::size_t index) {
  ++line_;
  line_start_ = base_ + index + 1;
  continuations_ = 0;
}

Token Lexer::next_slow() {
  for (;;) {
    if (pos_ == end_) {
      token_start_ = pos_;
      if (!refill()) break;
      continue;
    }
    const auto c = static_cast<unsigned char>(buffer_[pos_]);
    const std::uint8_t kind = kClasses[c];
    if (kind & kBlank) {
      ++pos_;
    } else if (kind & kNewline) {
      newline_at(pos_);
      ++pos_;
    } else if (c == '[') {
      skip_comment();
    } else {
      break;
    }
  }
  mark_token();
  if (pos_ == end_) return last_ = Token::end;
  switch (buffer_[pos_]) {
    case '(':
      ++pos_;
      return last_ = Token::open;
    case ')':
      ++pos_;
      return last_ = Token::close;
    case ',':
      ++pos_;
      return last_ = Token::comma;
    case ';':
      ++pos_;
      return last_ = Token::semicolon;
    case ':':
      ++pos_;
      return last_ = Token::colon;
    case ']':
      text_ = std::string_view(buffer_.data() + pos_, 1);
      ++pos_;
      return last_ = Token::stray;
    case '\'':
      read_quoted();
      return last_ = Token::quoted;
    case '=':
      if (equals_token_) {
        ++pos_;
        return last_ = Token::equals;
      }
      break;
    default:
      break;
  }
  if (static_cast<unsigned char>(buffer_[pos_]) < 0x20) {
    // A control byte that is no blank: it ends words and starts nothing.
    text_ = std::string_view(buffer_.data() + pos_, 1);
    ++pos_;
    return last_ = Token::stray;
  }
  read_word();
  return last_ = Token::word;
}

Token Lexer::next_length(DecimalSyntax& syntax) {
  if (pos_ == end_ || !kNumberBytes[static_cast<unsigned char>(buffer_[pos_])]) {
    const Token token = next();
    const bool numeric = token == Token::word && std::all_of(text_.begin(), text_.end(), [](char c) {
                           return kNumberBytes[static_cast<unsigned char>(c)];
                         });
    syntax = numeric ? decimal_syntax(text_) : DecimalSyntax::bad;
    return token;
  }
  mark_token();
  for (;;) {
    pos_ = find_number_end(buffer_.data(), pos_, end_);
    if (pos_ - token_start_ > kMaxTokenBytes) fail(ErrorCode::text_token_too_long, kMaxTokenBytes);
    if (pos_ < end_ || !refill()) break;
  }
  const std::array<bool, 256>& ends = equals_token_ ? kNexusWordEnds : kWordEnds;
  if (pos_ < end_ && !ends[static_cast<unsigned char>(buffer_[pos_])]) {
    read_word();  // the rest of the word, for the message
    syntax = DecimalSyntax::bad;
    return last_ = Token::word;
  }
  text_ = std::string_view(buffer_.data() + token_start_, pos_ - token_start_);
  syntax = plain_decimal(token_start_) ? DecimalSyntax::finite : decimal_syntax(text_);
  return last_ = Token::word;
}

bool Lexer::plain_decimal(std::size_t start) const {
  // A number the way tree inference programs write lengths: digits and at
  // most one point, no sign, no exponent. Up to 32 bytes, its value is zero
  // or between 1e-32 and 1e32, which a double holds.
#if defined(__SSE2__)
  const std::size_t size = pos_ - start;
  if (size == 0 || size > 32 || buffer_.size() - start < 32) return false;
  // Number bytes that are neither digits nor '.' are '+' and '-' (below '.')
  // and 'e' and 'E' (above '9'). Bytes past the number are masked off.
  std::uint32_t points = 0, others = 0;
  for (std::size_t half = 0; half < 2; ++half) {
    const __m128i chunk =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(buffer_.data() + start + 16 * half));
    const __m128i other =
        _mm_or_si128(_mm_cmplt_epi8(chunk, _mm_set1_epi8('.')), _mm_cmpgt_epi8(chunk, _mm_set1_epi8('9')));
    points |= static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('.'))))
              << (16 * half);
    others |= static_cast<std::uint32_t>(_mm_movemask_epi8(other)) << (16 * half);
  }
  const std::uint32_t mask = size == 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << size) - 1;
  points &= mask;
  others &= mask;
  // One byte that is a lone point is no number.
  return others == 0 && std::popcount(points) <= 1 && points != mask;
#else
  (void)start;
  return false;
#endif
}

void Lexer::read_word() {
  unsigned high = 0;
  for (;;) {
    pos_ = find_word_end(buffer_.data(), pos_, end_, equals_token_, high);
    if (pos_ - token_start_ > kMaxTokenBytes) {
      drop_long_word();
      high = 1;  // what is left is checked from its new start
    }
    if (pos_ < end_ || !refill()) break;
  }
  text_ = std::string_view(buffer_.data() + token_start_, pos_ - token_start_);
  if (high != 0) check_word_utf8(token_start_, pos_);
}

void Lexer::check_word_utf8(std::size_t from, std::size_t to) {
  // Non-ASCII bytes: each character must be UTF-8, and its bytes past the
  // first do not move the column.
  const auto* bytes = reinterpret_cast<const unsigned char*>(buffer_.data());
  for (std::size_t i = from; i < to;) {
    std::size_t length;
    if (!read_utf8_char(bytes + i, to - i, length))
      throw_error(ErrorCode::text_not_utf8,
                  {file_, line_, column_at(base_ + i, line_start_, continuations_)});
    continuations_ += length - 1;
    i += length;
  }
}

void Lexer::drop_long_word() {
  if (!skipping_) fail(ErrorCode::text_token_too_long, kMaxTokenBytes);
  std::size_t keep = pos_;
  for (std::size_t back = 0;
       back < 3 && keep > token_start_ && (static_cast<unsigned char>(buffer_[keep - 1]) & 0xC0) == 0x80;
       ++back)
    --keep;
  if (keep > token_start_ && static_cast<unsigned char>(buffer_[keep - 1]) >= 0xC0) --keep;
  check_word_utf8(token_start_, keep);
  token_start_ = keep;
}

std::size_t Lexer::multibyte_length() {
  while (end_ - pos_ < 4 && !at_end_) {
    token_start_ = pos_;
    refill();
  }
  std::size_t length;
  if (!read_utf8_char(reinterpret_cast<const unsigned char*>(buffer_.data() + pos_),
                      std::min<std::size_t>(4, end_ - pos_), length))
    fail_here(ErrorCode::text_not_utf8);
  continuations_ += length - 1;
  return length;
}

void Lexer::read_quoted() {
  quoted_.clear();
  ++pos_;
  for (;;) {
    if (pos_ == end_) {
      token_start_ = pos_;
      if (!refill()) fail(ErrorCode::text_unclosed_quote);
    }
    const char c = buffer_[pos_];
    if (quoted_.size() > kMaxTokenBytes) {
      if (!skipping_) fail(ErrorCode::text_token_too_long, kMaxTokenBytes);
      quoted_.clear();
    }
    if (c == '\'') {
      ++pos_;
      if (pos_ == end_) {
        token_start_ = pos_;
        refill();
      }
      if (pos_ == end_ || buffer_[pos_] != '\'') break;
      quoted_ += '\'';  // '' stands for one quote
      ++pos_;
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      // The character's bytes are in the buffer only once it has been
      // refilled, which may move them.
      const std::size_t length = multibyte_length();
      quoted_.append(buffer_.data() + pos_, length);
      pos_ += length;
    } else {
      if (c == '\n') newline_at(pos_);
      quoted_ += c;
      ++pos_;
    }
  }
  text_ = quoted_;
}

void Lexer::skip_comment() {
  // The comment's start, for the message when it never closes.
  token_offset_ = base_ + pos_;
  token_line_ = line_;
  token_line_start_ = line_start_;
  token_continuations_ = continuations_;
  ++pos_;
  std::size_t depth = 0;
  // An annotation's text is kept up to the length of a long token; past
  // that the rest is skipped unkept.
  enum class Keep { undecided, yes, no };
  Keep keep = keep_annotations_ ? Keep::undecided : Keep::no;
  for (;;) {
    if (pos_ == end_) {
      token_start_ = pos_;
      if (!refill()) fail(ErrorCode::text_unclosed_comment);
    }
    const auto c = static_cast<unsigned char>(buffer_[pos_]);
    if (keep == Keep::undecided) {
      keep = c == '&' ? Keep::yes : Keep::no;
      if (keep == Keep::yes) {
        annotation_.clear();
        ++pos_;
        continue;
      }
    }
    if (c >= 0x80) {
      const std::size_t length = multibyte_length();
      if (keep == Keep::yes && annotation_.size() < kMaxTokenBytes)
        annotation_.append(buffer_.data() + pos_, length);
      pos_ += length;
      continue;
    }
    if (c == '[') {
      ++depth;
    } else if (c == ']') {
      if (depth == 0) {
        ++pos_;
        if (keep == Keep::yes) annotation_pending_ = true;
        return;
      }
      --depth;
    } else if (c == '\n') {
      newline_at(pos_);
    }
    if (keep == Keep::yes && annotation_.size() < kMaxTokenBytes) annotation_.push_back(static_cast<char>(c));
    ++pos_;
  }
}

std::uint64_t Lexer::column_at(std::uint64_t offset, std::uint64_t line_start,
                               std::uint64_t continuations) const {
  return offset - line_start - continuations + 1;
}

std::uint64_t Lexer::column() const {
  return column_at(token_offset_, token_line_start_, token_continuations_);
}

String Lexer::describe_last() const {
  switch (last_) {
    case Token::open:
      return String("'('");
    case Token::close:
      return String("')'");
    case Token::comma:
      return String("','");
    case Token::semicolon:
      return String("';'");
    case Token::colon:
      return String("':'");
    case Token::equals:
      return String("'='");
    case Token::end:
      return String("the end of the file");
    case Token::word:
    case Token::quoted:
    case Token::stray:
      break;
  }
  std::string_view shown = cut(text_, kQuotedInMessage);
  String out(last_ == Token::quoted ? "the quoted label '" : "'");
  out += escaped(shown);
  if (shown.size() < text_.size()) out += "...";
  out += '\'';
  return out;
}

void Lexer::fail(ErrorCode code) const { throw_error(code, {file_, token_line_, column()}); }

void Lexer::fail(ErrorCode code, std::string_view detail) const {
  throw_error(code, {file_, token_line_, column(), escaped(detail)});
}

void Lexer::fail(ErrorCode code, std::string_view expected, std::string_view found) const {
  throw_error(code, {file_, token_line_, column(), expected, found});
}

void Lexer::fail(ErrorCode code, std::string_view detail, std::int64_t number) const {
  throw_error(code, {file_, token_line_, column(), escaped(detail), number});
}

void Lexer::fail(ErrorCode code, std::uint64_t number) const {
  throw_error(code, {file_, token_line_, column(), number});
}

void Lexer::fail_here(ErrorCode code) const {
  throw_error(code, {file_, line_, column_at(base_ + pos_, line_start_, continuations_)});
}

}  // namespace norvane
