// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace norvane {

// Reads one character at the start of `s` (n > 0 bytes). Returns true for a
// valid one, and sets `length` to its length; otherwise sets `length` to the
// length of the maximal invalid part there (at least 1).
inline bool read_utf8_char(const unsigned char* s, std::size_t n, std::size_t& length) {
  unsigned char b = s[0];
  length = 1;
  if (b < 0x80) return true;
  std::size_t extra;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    extra = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    extra = 2;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    extra = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return false;
  }
  while (length <= extra && length < n) {
    unsigned char c = s[length];
    if (c < (length == 1 ? lo : 0x80) || c > (length == 1 ? hi : 0xBF)) break;
    ++length;
  }
  return length == extra + 1;
}

inline bool is_valid_utf8(const char* text, std::size_t len) {
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  std::size_t i = 0;
  while (i < len) {
    // ASCII runs are the common case: test eight bytes at a time.
    while (i + 8 <= len) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= len) break;
    std::size_t length;
    if (!read_utf8_char(s + i, len - i, length)) return false;
    i += length;
  }
  return true;
}

}  // namespace norvane
