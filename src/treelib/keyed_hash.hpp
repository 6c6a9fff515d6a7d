// A fast keyed hash for taxon names. The key is drawn at random for every map,
// so the layout of a map cannot be predicted from the names fed into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace norvane {

struct HashKey {
  std::uint64_t k0;
  std::uint64_t k1;

  static HashKey random();
};

namespace detail {

inline std::uint64_t folded_multiply(std::uint64_t a, std::uint64_t b) {
  __uint128_t product = static_cast<__uint128_t>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

inline std::uint64_t read64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline std::uint64_t read32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace detail

inline std::uint64_t keyed_hash(const HashKey& key, const char* data, std::size_t len) {
  using detail::folded_multiply;
  using detail::read32;
  using detail::read64;
  constexpr std::uint64_t kOdd = 0x9e3779b97f4a7c15ull;
  std::uint64_t seed = key.k0 ^ folded_multiply(len + kOdd, key.k1);
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  if (len <= 16) {
    if (len >= 4) {
      std::size_t step = (len >> 3) << 2;
      a = (read32(data) << 32) | read32(data + step);
      b = (read32(data + len - 4) << 32) | read32(data + len - 4 - step);
    } else if (len > 0) {
      a = (static_cast<std::uint64_t>(static_cast<unsigned char>(data[0])) << 16) |
          (static_cast<std::uint64_t>(static_cast<unsigned char>(data[len >> 1])) << 8) |
          static_cast<unsigned char>(data[len - 1]);
    }
  } else {
    std::size_t i = 0;
    for (; len - i > 16; i += 16)
      seed = folded_multiply(read64(data + i) ^ key.k1, read64(data + i + 8) ^ seed);
    a = read64(data + len - 16);
    b = read64(data + len - 8);
  }
  return folded_multiply(key.k1 ^ len, folded_multiply(a ^ key.k1, b ^ seed) ^ kOdd);
}

}  // namespace norvane
