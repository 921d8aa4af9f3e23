// Allocation of large native buffers.
//
// Pure C++, no R; any thread. On Linux, memory is handed to a process in
// pages on first touch, and on virtual machines each such page fault can
// cost tens of microseconds: filling a fresh 64 MB buffer page by page can
// take longer than the work done on it. Buffers of 2 MiB and more are
// therefore aligned to 2 MiB and offered to the kernel for transparent huge
// pages (madvise), which cuts the number of faults by 512. Smaller buffers
// come from operator new as usual. The contents are the same either way.
// Elements are default-initialised: plain data is left for the caller to fill.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "interface/failure.hpp"

namespace varnelo {

namespace detail {
inline constexpr std::size_t kLargeBlock = std::size_t{2} << 20;  // 2 MiB

[[noreturn]] inline void throw_out_of_memory(std::size_t bytes) {
  throw Failure("could not allocate memory (" + std::to_string(bytes) + " bytes)", VARNELO_HERE);
}

inline void* allocate_large(std::size_t bytes) {
  if (bytes < kLargeBlock) {
    void* p = ::operator new(bytes, std::nothrow);
    if (p == nullptr) throw_out_of_memory(bytes);
    return p;
  }
  const std::size_t rounded = (bytes + kLargeBlock - 1) / kLargeBlock * kLargeBlock;
  void* p = nullptr;
  if (posix_memalign(&p, kLargeBlock, rounded) != 0 || p == nullptr) throw_out_of_memory(bytes);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  (void)madvise(p, rounded, MADV_HUGEPAGE);  // a hint: refusal changes only speed
#endif
  return p;
}

inline void deallocate_large(void* p, std::size_t bytes) noexcept {
  if (bytes < kLargeBlock) {
    ::operator delete(p);
  } else {
    std::free(p);  // NOLINT: paired with posix_memalign
  }
}
}  // namespace detail

// Standard allocator over allocate_large; an allocation failure is a
// Failure whose text gives the size, which the call protocol turns into an
// R error (the R session survives).
template <typename T>
struct LargeAllocator {
  using value_type = T;
  LargeAllocator() noexcept = default;
  template <typename U>
  LargeAllocator(const LargeAllocator<U>& /*other*/) noexcept {}  // NOLINT: rebinding is implicit

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) detail::throw_out_of_memory(static_cast<std::size_t>(-1));
    return static_cast<T*>(detail::allocate_large(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { detail::deallocate_large(p, n * sizeof(T)); }

  // Elements made without a value are default-initialised, not zeroed:
  // a buffer that is about to be filled is not written twice.
  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  template <typename U>
  bool operator==(const LargeAllocator<U>& /*other*/) const noexcept { return true; }
  template <typename U>
  bool operator!=(const LargeAllocator<U>& /*other*/) const noexcept { return false; }
};

template <typename T>
using LargeVector = std::vector<T, LargeAllocator<T>>;

}  // namespace varnelo
