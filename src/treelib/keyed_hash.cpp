#include "treelib/keyed_hash.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>

namespace norvane {

HashKey HashKey::random() {
  HashKey key{};
  auto* bytes = reinterpret_cast<unsigned char*>(&key);
  std::size_t filled = 0;
  while (filled < sizeof key) {
    ssize_t got = ::getrandom(bytes + filled, sizeof key - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    filled += static_cast<std::size_t>(got);
  }
  if (filled < sizeof key) {
    // No entropy source: still vary the key between sets and runs.
    static std::uint64_t counter = 0;
    auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    key.k0 ^= now ^ reinterpret_cast<std::uintptr_t>(&key);
    key.k1 ^= detail::folded_multiply(now + ++counter, 0x9e3779b97f4a7c15ull);
  }
  return key;
}

}  // namespace norvane
