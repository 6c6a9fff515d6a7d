// Unsigned cells of 8, 16 or 32 bits, chosen per array as the narrowest that
// holds its values, named by their width shift (0, 1, 2). A read loads four
// bytes and masks off the width, so the width costs no branch: an array of
// such cells keeps three bytes of slack after its last one.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace norvane {

// The narrowest width shift that holds `largest`.
inline std::uint8_t width_shift(std::uint64_t largest) {
  if (largest <= 0xFF) return 0;
  if (largest <= 0xFFFF) return 1;
  return 2;
}

// The cell of `width_shift` at `cell`.
[[gnu::always_inline]] inline std::uint32_t read_cell(const std::uint8_t* cell, unsigned width_shift) {
  std::uint32_t value;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&value, cell, sizeof value);
    return value & (0xFFFFFFFFu >> (32 - (8u << width_shift)));
  } else {
    if (width_shift == 0) return *cell;
    if (width_shift == 1) {
      std::uint16_t narrow;
      std::memcpy(&narrow, cell, sizeof narrow);
      return narrow;
    }
    std::memcpy(&value, cell, sizeof value);
    return value;
  }
}

// Writes `value` into the cell of `width_shift` at `cell`.
inline void write_cell(std::uint8_t* cell, unsigned width_shift, std::uint32_t value) {
  if (width_shift == 0) {
    *cell = static_cast<std::uint8_t>(value);
  } else if (width_shift == 1) {
    const auto narrow = static_cast<std::uint16_t>(value);
    std::memcpy(cell, &narrow, sizeof narrow);
  } else {
    std::memcpy(cell, &value, sizeof value);
  }
}

}  // namespace norvane
