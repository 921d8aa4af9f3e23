// Allocation of large native buffers.
//
// Pure C++, no R; any thread. On Linux, memory is handed to a process in
// pages on first touch, and on virtual machines each such page fault can
// cost tens of microseconds: filling a fresh 64 MB buffer page by page can
// take longer than the work done on it. Buffers of 2 MiB and more are
// therefore mapped directly and offered to the kernel for transparent huge
// pages (madvise), which cuts the number of faults by 512. Smaller buffers
// come from operator new as usual. The contents are the same either way.
// The buffers hold plain data, left uninitialised for the caller to fill.
//
// Measured against plain allocation (bench/README.md), the mapping stays
// where it gained at least 10 %: LargeBuffer, for the copy of the counts
// (and the gathered elements of a converted vector, the same kind of
// one-shot fill). GrowBuffer, under the string lists, is plain operator new.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "common/failure.hpp"

namespace varnelo {

namespace detail {
inline constexpr std::size_t kLargeBlock = std::size_t{2} << 20;  // 2 MiB

// Large blocks are mapped from the system directly on Linux and go back to
// it when freed, instead of staying in the allocator's heap for the rest of
// the R session. Each is mapped 2 MiB aligned and a whole number of 2 MiB
// long, and offered for transparent huge pages (madvise): only then can the
// kernel back all of it with huge pages. An unaligned mapping is faulted in
// 4 KiB pages at its ends, and on virtual machines a fault can cost over
// 10 microseconds: several milliseconds per megabyte.
inline std::size_t mapped_size(std::size_t bytes) noexcept {
  return (bytes + kLargeBlock - 1) & ~(kLargeBlock - 1);
}

inline void* allocate_large(std::size_t bytes, const char* purpose, CallerPosition where = {}) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes >= kLargeBlock) {
    const std::size_t size = mapped_size(bytes);
    if (size < bytes || size + kLargeBlock < size) throw_out_of_memory(bytes, purpose, where);
    // Map one block more than needed and cut the mapping down to the
    // aligned part.
    void* raw = mmap(nullptr, size + kLargeBlock, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw_out_of_memory(bytes, purpose, where);
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kLargeBlock - 1) & ~std::uintptr_t{kLargeBlock - 1};
    if (aligned > start) munmap(raw, aligned - start);
    const std::uintptr_t tail = start + size + kLargeBlock - (aligned + size);
    if (tail > 0) munmap(reinterpret_cast<void*>(aligned + size), tail);
    void* p = reinterpret_cast<void*>(aligned);
    (void)madvise(p, size, MADV_HUGEPAGE);  // a hint: refusal changes only speed
    return p;
  }
#endif
  void* p = ::operator new(bytes, std::nothrow);
  if (p == nullptr) throw_out_of_memory(bytes, purpose, where);
  return p;
}

inline void deallocate_large(void* p, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes >= kLargeBlock) {
    munmap(p, mapped_size(bytes));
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
  // Memory that cannot be had is a Failure naming the size, `purpose` and
  // the position of the caller.
  LargeBuffer(std::size_t n, const char* purpose, CallerPosition where = {})
      : bytes_(std::max<std::size_t>(n, 1) * sizeof(T)) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) {
      throw_out_of_memory(static_cast<std::size_t>(-1), purpose, where);
    }
    data_ = static_cast<T*>(detail::allocate_large(bytes_, purpose, where));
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

// A growable array of a plain type, for buffers that are filled by
// appending: growth never writes the new room (the elements are
// uninitialised until appended). Plain operator new, grown by copying as
// std::vector is: mapping gained less than 10 % for the string lists (see
// bench/README.md). Movable, not copyable.
template <typename T>
class GrowBuffer {
  static_assert(std::is_trivially_copyable_v<T>, "raw storage only");

 public:
  GrowBuffer() = default;
  ~GrowBuffer() { release(); }
  GrowBuffer(GrowBuffer&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        capacity_(std::exchange(o.capacity_, 0)) {}
  GrowBuffer& operator=(GrowBuffer&& o) noexcept {
    if (this != &o) {
      release();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      capacity_ = std::exchange(o.capacity_, 0);
    }
    return *this;
  }
  GrowBuffer(const GrowBuffer&) = delete;
  GrowBuffer& operator=(const GrowBuffer&) = delete;

  std::size_t size() const noexcept { return size_; }
  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  T& operator[](std::size_t i) noexcept { return data_[i]; }
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }
  const T& back() const noexcept { return data_[size_ - 1]; }

  // Room for n elements in all.
  void reserve(std::size_t n) {
    if (n > capacity_) reallocate(n);
  }
  void push_back(T value) {
    if (size_ == capacity_) grow(size_ + 1);
    data_[size_++] = value;
  }
  void append(const T* values, std::size_t n) {
    if (n == 0) return;
    if (capacity_ - size_ < n) grow(size_ + n);
    std::memcpy(data_ + size_, values, n * sizeof(T));
    size_ += n;
  }
  // Shortens to n elements (n <= size()); the room stays.
  void truncate(std::size_t n) noexcept { size_ = n; }
  // Releases the storage.
  void release() noexcept {
    ::operator delete(data_);
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
  }

 private:
  __attribute__((noinline)) void grow(std::size_t need) {
    if (need < size_) throw_out_of_memory(static_cast<std::size_t>(-1), kPurpose);
    reallocate(std::max({need, 2 * capacity_, std::size_t{16}}));
  }
  void reallocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) {
      throw_out_of_memory(static_cast<std::size_t>(-1), kPurpose);
    }
    T* q = static_cast<T*>(::operator new(n * sizeof(T), std::nothrow));
    if (q == nullptr) throw_out_of_memory(n * sizeof(T), kPurpose);
    if (size_ > 0) std::memcpy(q, data_, size_ * sizeof(T));
    ::operator delete(data_);
    data_ = q;
    capacity_ = n;
  }

  // What its memory is for, in reports of memory that could not be had:
  // StringList is its one user.
  static constexpr const char* kPurpose = "a list of strings";

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace varnelo
