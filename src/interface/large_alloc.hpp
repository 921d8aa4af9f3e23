// Allocation of large native buffers.
//
// Pure C++, no R; any thread. On Linux, memory is handed to a process in
// pages on first touch, and on virtual machines each such page fault can
// cost tens of microseconds: filling a fresh 64 MB buffer page by page can
// take longer than the work done on it. Buffers of 2 MiB and more are
// therefore mapped directly and offered to the kernel for transparent huge
// pages (madvise), which cuts the number of faults by 512. Smaller buffers
// come from operator new as usual. The contents are the same either way.
// Elements are default-initialised: plain data is left for the caller to fill.
#pragma once

#include <algorithm>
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

[[noreturn]] inline void throw_out_of_memory(std::size_t bytes, const char* purpose) {
  std::string text = "could not allocate memory (" + std::to_string(bytes) + " bytes)";
  if (purpose != nullptr) text += std::string(" for ") + purpose;
  throw Failure(std::move(text), VARNELO_HERE);
}

// Large blocks are mapped from the system directly on Linux: they come
// 2 MiB aligned, take the huge-page hint, and go back to the system when
// freed instead of staying in the allocator's heap for the rest of the R
// session.
inline void* allocate_large(std::size_t bytes, const char* purpose = nullptr) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes >= kLargeBlock) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw_out_of_memory(bytes, purpose);
    (void)madvise(p, bytes, MADV_HUGEPAGE);  // a hint: refusal changes only speed
    return p;
  }
#endif
  void* p = ::operator new(bytes, std::nothrow);
  if (p == nullptr) throw_out_of_memory(bytes, purpose);
  return p;
}

inline void deallocate_large(void* p, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes >= kLargeBlock) {
    munmap(p, bytes);
    return;
  }
#endif
  ::operator delete(p);
}
}  // namespace detail

// An uninitialised buffer of n values of a plain type, released on
// destruction: for copies that are filled at once.
template <typename T>
class LargeBuffer {
  static_assert(std::is_trivially_copyable_v<T>, "raw storage only");

 public:
  LargeBuffer() = default;
  LargeBuffer(std::size_t n, const char* purpose) : bytes_(std::max<std::size_t>(n, 1) * sizeof(T)) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) {
      detail::throw_out_of_memory(static_cast<std::size_t>(-1), purpose);
    }
    data_ = static_cast<T*>(detail::allocate_large(bytes_, purpose));
  }
  ~LargeBuffer() { reset(); }
  LargeBuffer(LargeBuffer&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), bytes_(std::exchange(o.bytes_, 0)) {}
  LargeBuffer& operator=(LargeBuffer&& o) noexcept {
    if (this != &o) {
      reset();
      data_ = std::exchange(o.data_, nullptr);
      bytes_ = std::exchange(o.bytes_, 0);
    }
    return *this;
  }
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;

  T* get() const noexcept { return data_; }
  T& operator[](std::size_t i) const noexcept { return data_[i]; }

 private:
  void reset() noexcept {
    if (data_ != nullptr) detail::deallocate_large(data_, bytes_);
    data_ = nullptr;
  }
  T* data_ = nullptr;
  std::size_t bytes_ = 0;
};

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
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) {
      detail::throw_out_of_memory(static_cast<std::size_t>(-1), nullptr);
    }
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
