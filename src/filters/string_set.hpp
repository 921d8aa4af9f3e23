// A hash set of byte strings: insertion and membership by exact byte
// equality (same length, same bytes; no case folding or normalisation).
//
// Pure C++, no R. Open addressing with linear probing over a power-of-two
// table of {hash, index} slots; the strings themselves are moved into one
// vector owned by the set, so building it costs no per-string allocation
// beyond what the strings already hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace varnelo {

// 64-bit hash of a byte string: 8-byte words folded with multiplications,
// then a final avalanche. Fast for the short names this library sees.
inline std::uint64_t hash_bytes(const char* p, std::size_t n) {
  constexpr std::uint64_t k1 = 0x9E3779B97F4A7C15ull;
  constexpr std::uint64_t k2 = 0xC2B2AE3D27D4EB4Full;
  std::uint64_t h = k1 ^ (static_cast<std::uint64_t>(n) * k2);
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ (w * k2)) * k1;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ (w * k2)) * k1;
  }
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return h;
}

class StringSet {
 public:
  // Room for `expected` distinct strings without rehashing.
  explicit StringSet(std::size_t expected) {
    std::size_t cap = 16;
    while (cap < expected * 2) cap <<= 1;
    slots_.assign(cap, Slot{0, kEmpty});
    strings_.reserve(expected);
  }

  bool empty() const noexcept { return strings_.empty(); }
  std::size_t size() const noexcept { return strings_.size(); }

  // Moves `s` into the set unless an equal string is already there, in
  // which case `s` is released. Returns true when inserted.
  bool insert(std::string&& s) {
    const std::uint64_t h = hash_bytes(s.data(), s.size());
    std::size_t i = find_slot(h, s);
    if (slots_[i].index != kEmpty) {
      std::string().swap(s);
      return false;
    }
    if ((strings_.size() + 1) * 2 > slots_.size()) {
      grow();
      i = find_slot(h, s);
    }
    slots_[i] = Slot{h, strings_.size()};
    strings_.push_back(std::move(s));
    return true;
  }

  bool contains(std::string_view s) const noexcept {
    if (strings_.empty()) return false;
    const std::uint64_t h = hash_bytes(s.data(), s.size());
    return slots_[find_slot(h, s)].index != kEmpty;
  }

 private:
  static constexpr std::size_t kEmpty = static_cast<std::size_t>(-1);
  struct Slot {
    std::uint64_t hash;
    std::size_t index;
  };

  std::size_t find_slot(std::uint64_t h, std::string_view s) const noexcept {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = static_cast<std::size_t>(h) & mask;
    for (;;) {
      const Slot& slot = slots_[i];
      if (slot.index == kEmpty) return i;
      if (slot.hash == h) {
        const std::string& t = strings_[slot.index];
        if (t.size() == s.size() && std::memcmp(t.data(), s.data(), s.size()) == 0) return i;
      }
      i = (i + 1) & mask;
    }
  }

  void grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(old.size() * 2, Slot{0, kEmpty});
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.index == kEmpty) continue;
      std::size_t i = static_cast<std::size_t>(slot.hash) & mask;
      while (slots_[i].index != kEmpty) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::vector<std::string> strings_;
};

}  // namespace varnelo
