// Native value types shared by the R interface layer and the computations.
//
// Nothing here includes an R header: the computations in src/filters/ and
// the metadata records work on these types only, and may run on any thread.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/failure.hpp"
#include "common/large_alloc.hpp"

namespace varnelo {

// An ordered list of owned byte strings, one per element of an R character
// vector. Never holds NA: that is refused when the list is made.
//
// The bytes of all strings live in one buffer, one after the other, with an
// offset per string: a list of a million gene names costs three allocations,
// not a million, and is read sequentially.
//
// Each string may also carry an origin: an opaque handle, set by the R
// interface layer, to the R string it was read from when R would give back
// that very string for these bytes. The computations never look at it; they
// only carry it along with the bytes (push_back(list, i)), so that the
// result conversion can hand back the existing R string instead of making
// it again. The origins are either the list's own, or borrowed: an array
// of the interface layer's (the R vector's own array of strings) that
// outlives the list's use, read until the list is first changed.
class StringList {
 public:
  using Origin = const void*;

  StringList() = default;

  std::size_t size() const noexcept { return offsets_.size() == 0 ? 0 : offsets_.size() - 1; }
  bool empty() const noexcept { return size() == 0; }

  std::string_view operator[](std::size_t i) const noexcept {
    return std::string_view(bytes_.data() + offsets_[i], offsets_[i + 1] - offsets_[i]);
  }
  Origin origin(std::size_t i) const noexcept {
    if (!has_origins_) return nullptr;
    return borrowed_ != nullptr ? borrowed_[i] : origins_[i];
  }

  // From now on the origin of string i is origins[i], for the strings
  // already in the list and those added with push_back_borrowed; `origins`
  // must outlive the list's use. For an empty list only.
  void borrow_origins(const Origin* origins) noexcept {
    borrowed_ = origins;
    has_origins_ = true;
  }

  // A hint that the bytes of string i are about to be read: fetches its
  // offsets into cache.
  void prefetch(std::size_t i) const noexcept { __builtin_prefetch(offsets_.data() + i); }

  // Room for n strings with `bytes` bytes in all. Large room is only
  // address space until it is written, so a generous guess costs nothing.
  void reserve(std::size_t n, std::size_t bytes = 0) {
    offsets_.reserve(n + 1);
    if (offsets_.size() == 0) offsets_.push_back(0);
    bytes_.reserve(bytes);
    origin_room_ = n;
  }

  void push_back(std::string_view s, Origin origin = nullptr) {
    push_bytes(s);
    if (has_origins_) {
      if (borrowed_ != nullptr) own_origins();
      origins_.push_back(origin);
    } else if (origin != nullptr) {
      start_origins(origin);
    }
  }

  // Appends s, whose origin is the entry at its position in the borrowed
  // origins.
  void push_back_borrowed(std::string_view s) { push_bytes(s); }

  // Appends a copy of string i of `other`, with its origin.
  void push_back(const StringList& other, std::size_t i) { push_back(other[i], other.origin(i)); }

  // Keeps the strings for which keep(i) is true, in order, compacting them
  // in place towards the front; the others are dropped.
  template <typename Keep>
  void keep_if(Keep&& keep) {
    const std::size_t n = size();
    if (n == 0) return;
    if (borrowed_ != nullptr) origins_.reserve(n);  // the kept ones' origins become the list's own
    std::size_t out = 0;
    std::size_t write = 0;
    std::size_t begin = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t end = offsets_[i + 1];
      if (keep(i)) {
        if (write != begin) std::char_traits<char>::move(bytes_.data() + write, bytes_.data() + begin, end - begin);
        write += end - begin;
        if (borrowed_ != nullptr) {
          origins_.push_back(borrowed_[i]);
        } else if (has_origins_) {
          origins_[out] = origins_[i];
        }
        offsets_[++out] = write;
      }
      begin = end;
    }
    offsets_.truncate(out + 1);
    bytes_.truncate(write);
    borrowed_ = nullptr;
    if (has_origins_) origins_.truncate(out);
  }

  // Releases every string and the storage.
  void clear() noexcept {
    bytes_.release();
    offsets_.release();
    origins_.release();
    borrowed_ = nullptr;
    has_origins_ = false;
    origin_room_ = 0;
  }

  class const_iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    const_iterator(const StringList* list, std::size_t i) : list_(list), i_(i) {}
    std::string_view operator*() const noexcept { return (*list_)[i_]; }
    const_iterator& operator++() noexcept {
      ++i_;
      return *this;
    }
    bool operator==(const const_iterator& o) const noexcept { return i_ == o.i_; }
    bool operator!=(const const_iterator& o) const noexcept { return i_ != o.i_; }

   private:
    const StringList* list_;
    std::size_t i_;
  };
  const_iterator begin() const noexcept { return {this, 0}; }
  const_iterator end() const noexcept { return {this, size()}; }

 private:
  void push_bytes(std::string_view s) {
    if (offsets_.size() == 0) offsets_.push_back(0);
    bytes_.append(s.data(), s.size());
    offsets_.push_back(bytes_.size());
  }

  // Copies the borrowed origins of the strings so far into the list's own.
  __attribute__((noinline)) void own_origins() {
    origins_.reserve(std::max(origin_room_, size()));
    origins_.append(borrowed_, size() - 1);  // the last string is the one being added
    borrowed_ = nullptr;
  }

  // The first string with an origin: the strings before it had none.
  __attribute__((noinline)) void start_origins(Origin origin) {
    origins_.reserve(std::max(origin_room_, size()));
    for (std::size_t k = 1; k < size(); ++k) origins_.push_back(nullptr);
    origins_.push_back(origin);
    has_origins_ = true;
  }

  // The bytes of string i are bytes_[offsets_[i], offsets_[i + 1]);
  // offsets_ is empty while the list has never held a string.
  GrowBuffer<char> bytes_;
  GrowBuffer<std::size_t> offsets_;
  GrowBuffer<Origin> origins_;  // one per string once any string has an origin
  const Origin* borrowed_ = nullptr;  // instead of origins_, until the list changes
  std::size_t origin_room_ = 0;
  bool has_origins_ = false;
};

// Read-only view of an R double matrix, column-major (element (i, j) is at
// data[i + j * nrow]). Valid for one call and only on R's thread: the
// pointer is into R's memory.
struct MatrixView {
  const double* data = nullptr;
  std::size_t count = 0;
  std::size_t nrow = 0;
  std::size_t ncol = 0;
};

// The bytes of one R string, borrowed from R for the duration of a call.
using Text = std::string_view;

// The value with which a computation ends when one of its own checks fails.
// Its message reaches R unchanged, as the message of the call's error.
struct RoutineError {
  std::string message;
  SourcePosition where;
};

// Result of a computation that can end with a routine error.
template <typename T>
using Fallible = std::variant<T, RoutineError>;

// Read-only view of an R integer vector. Valid for one call and only on R's
// thread, as MatrixView.
struct IntegerView {
  const int* data = nullptr;
  std::size_t size = 0;
};

// Read-only view of an R double vector (its dim, if any, ignored). Valid
// for one call; its address is taken on R's thread, and the pool's tasks may
// read it while the call runs (R's memory does not move meanwhile).
struct DoubleView {
  const double* data = nullptr;
  std::size_t size = 0;
};

// The shuffles of one analysis, converted and checked once
// (stats/shuffle_routines.hpp); R holds it between the calls of its batches
// (interface/shuffle_task.hpp). A routine borrows it for one call.
struct ShuffleTask;
struct ShuffleTaskRef {
  const ShuffleTask* task = nullptr;
};

// Read-only view of the slots of a dgCMatrix (compressed sparse columns):
// column j's entries are i[p[j]] to i[p[j + 1] - 1] (0-based rows) with
// their values in x. Taken as R holds them, unchecked: the routines check
// the slots themselves (check_sparse_slots(), stats/sparse_slots.hpp).
// Valid for one call and only on R's thread.
struct SparseMatrixView {
  std::size_t nrow = 0;
  std::size_t ncol = 0;
  const int* p = nullptr;
  std::size_t p_size = 0;
  const int* i = nullptr;
  std::size_t i_size = 0;
  const double* x = nullptr;
  std::size_t x_size = 0;
};

// A matrix of doubles made by a computation, column-major, to be handed to
// R as a numeric matrix; with `plain`, a 1 x 1 one is handed over as a
// plain number instead.
struct DoubleMatrix {
  std::size_t nrow = 0;
  std::size_t ncol = 0;
  std::vector<double> values;
  bool plain = false;
};

// A result of several parts: a named list of double matrices, in order.
struct MatrixList {
  std::vector<std::string> names;
  std::vector<DoubleMatrix> items;
};

// The bits of R's NA for doubles (a NaN whose low word is 1954): a value
// stored with them reads as NA in R, not as NaN, and compares identical to
// NA_real_.
inline double r_missing_double() noexcept {
  const std::uint64_t bits = 0x7FF00000000007A2ULL;
  double value = 0.0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

}  // namespace varnelo
