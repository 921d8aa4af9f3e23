// A hash set of byte strings: membership by exact byte equality (same
// length, same bytes; no case folding or normalisation).
//
// Pure C++, no R. The set takes over a StringList and indexes its distinct
// strings (a later duplicate of a string is simply not indexed). Open
// addressing with linear probing over a power-of-two table of 16-byte slots
// {hash tag, index, origin}. Lookups and inserts run as a pipeline that hashes a
// few strings ahead and prefetches their slots: on large inputs the cost is
// dominated by cache misses into the table, and this overlaps them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/boundary.hpp"

namespace varnelo {

// 64-bit hash of a byte string: 8-byte words folded with multiplications,
// then a final avalanche. Fast for the short names this library sees.
inline std::uint64_t hash_bytes(const char* p, std::size_t n) noexcept {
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
  // The last 1 to 7 bytes, read with at most two loads (they may overlap;
  // the length is already in h), not byte by byte.
  if (n > 0) {
    std::uint64_t w;
    if (n >= 4) {
      std::uint32_t lo;
      std::uint32_t hi;
      std::memcpy(&lo, p, 4);
      std::memcpy(&hi, p + n - 4, 4);
      w = lo | (static_cast<std::uint64_t>(hi) << 32);
    } else {
      w = static_cast<std::uint64_t>(static_cast<unsigned char>(p[0])) |
          (static_cast<std::uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8) |
          (static_cast<std::uint64_t>(static_cast<unsigned char>(p[n - 1])) << 16);
    }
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
  // Takes over `strings` and indexes its distinct strings.
  explicit StringSet(StringList strings);

  // True when the set holds no string.
  bool empty() const noexcept { return distinct_ == 0; }

  // For each i in ascending order with want(i) true, calls found(i, member)
  // with whether queries[i] is in the set. want(i) must be cheap and give
  // the same answer every time it is asked.
  template <typename Want, typename Found>
  void probe(const StringList& queries, Want&& want, Found&& found) const {
    if (distinct_ == 0) {
      for (std::size_t i = 0; i < queries.size(); ++i) {
        if (want(i)) found(i, false);
      }
      return;
    }
    pipelined(queries, want, [&](std::size_t i, std::uint64_t h) {
      found(i, slots_[find_slot(h, queries[i], queries.origin(i))].index != kEmpty);
    });
  }

 private:
  static constexpr std::size_t kAhead = 16;
  static constexpr std::uint32_t kEmpty = 0;  // slot index 0 means empty; stored as index + 1

  // The origin of the indexed string rides along in its slot: a query
  // with the same origin is the same string, found without reading
  // anything else (another cache miss on large sets). Different origins
  // prove nothing, so the bytes are compared then.
  struct Slot {
    std::uint32_t tag;
    std::uint32_t index;
    StringList::Origin origin;
  };

  static std::uint32_t tag_of(std::uint64_t h) noexcept {
    return static_cast<std::uint32_t>(h >> 32);
  }

  // Position of the slot that holds s, or of the empty slot where it
  // would go.
  std::size_t find_slot(std::uint64_t h, std::string_view s, StringList::Origin origin) const noexcept {
    std::size_t i = static_cast<std::size_t>(h) & mask_;
    const std::uint32_t tag = tag_of(h);
    for (;;) {
      const Slot& slot = slots_[i];
      if (slot.index == kEmpty) return i;
      if (slot.tag == tag &&
          ((origin != nullptr && slot.origin == origin) || strings_[slot.index - 1] == s)) {
        return i;
      }
      i = (i + 1) & mask_;
    }
  }

  // Calls body(i, hash of list[i]) for each wanted i in ascending order,
  // as a pipeline over the list: a string is hashed and its slot
  // prefetched kAhead strings ahead; half-way, its slot is read and, when
  // the tag matches but the origins cannot confirm the match, the indexed
  // string's offsets are prefetched in turn for the comparison of bytes.
  // The cache misses of many strings overlap instead of following one
  // another.
  template <typename Want, typename Body>
  void pipelined(const StringList& list, Want&& want, Body&& body) const {
    constexpr std::size_t kHalf = kAhead / 2;
    const std::size_t n = list.size();
    std::uint64_t ahead[kAhead] = {};
    bool wanted[kAhead] = {};
    const auto start = [&](std::size_t i) {
      wanted[i % kAhead] = want(i);
      if (!wanted[i % kAhead]) return;
      const std::string_view s = list[i];
      const std::uint64_t h = hash_bytes(s.data(), s.size());
      __builtin_prefetch(&slots_[h & mask_]);
      ahead[i % kAhead] = h;
    };
    const auto confirm_ahead = [&](std::size_t i) {
      if (!wanted[i % kAhead]) return;
      const std::uint64_t h = ahead[i % kAhead];
      const Slot& slot = slots_[h & mask_];
      if (slot.index != kEmpty && slot.tag == tag_of(h) &&
          (slot.origin == nullptr || slot.origin != list.origin(i))) {
        strings_.prefetch(slot.index - 1);
      }
    };
    for (std::size_t i = 0; i < n && i < kAhead; ++i) start(i);
    for (std::size_t i = 0; i < n && i < kHalf; ++i) confirm_ahead(i);
    for (std::size_t i = 0; i < n; ++i) {
      const bool is_wanted = wanted[i % kAhead];
      const std::uint64_t h = ahead[i % kAhead];
      if (i + kHalf < n) confirm_ahead(i + kHalf);
      if (i + kAhead < n) start(i + kAhead);
      if (is_wanted) body(i, h);
    }
  }

  StringList strings_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t distinct_ = 0;
};

inline StringSet::StringSet(StringList strings) : strings_(std::move(strings)) {
  const std::size_t n = strings_.size();
  if (n == 0) return;
  if (n >= 0xFFFFFFFFu) {
    throw Failure("cannot index " + std::to_string(n) + " strings in one set (at most 4294967294)",
                  VARNELO_HERE);
  }
  std::size_t cap = 16;
  while (cap < n * 2) cap <<= 1;
  // Plain allocation: mapping gained less than 10 % here (bench/README.md).
  resize_or_fail(slots_, cap, "a set of strings");  // value-initialised: every slot empty
  mask_ = cap - 1;
  // A string already indexed leaves its later duplicates unindexed.
  pipelined(strings_, [](std::size_t) { return true; }, [&](std::size_t k, std::uint64_t h) {
    const StringList::Origin origin = strings_.origin(k);
    Slot& slot = slots_[find_slot(h, strings_[k], origin)];
    if (slot.index == kEmpty) {
      slot = Slot{tag_of(h), static_cast<std::uint32_t>(k + 1), origin};
      ++distinct_;
    }
  });
}

}  // namespace varnelo
