// The check of a dgCMatrix's slots (see sparse_slots.hpp). No R header.
#include "stats/sparse_slots.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "common/parallel.hpp"

namespace varnelo {

namespace {
// Below this many entries the check runs on the calling thread.
constexpr std::size_t kSerialEntries = std::size_t{1} << 16;
constexpr std::size_t kNoFault = static_cast<std::size_t>(-1);

std::string head_of(const char* what) { return std::string(what) + " is a damaged dgCMatrix: "; }
}  // namespace

RoutineError entry_fault(const SparseMatrixView& x, const char* what, std::size_t j,
                         std::size_t k) {
  const int row = x.i[k];
  if (row < 0 || static_cast<std::size_t>(row) >= x.nrow) {
    return RoutineError{head_of(what) + "its slot i holds row " + std::to_string(row) +
                            " (0-based) in column " + std::to_string(j + 1) + ", outside its " +
                            std::to_string(x.nrow) + " rows",
                        VARNELO_HERE};
  }
  return RoutineError{head_of(what) + "its slot i is not strictly ascending within column " +
                          std::to_string(j + 1),
                      VARNELO_HERE};
}

Fallible<std::string> check_dgcmatrix(const SparseMatrixView& x) {
  if (auto e = check_sparse_slots(x, "`expr`", true)) return std::move(e->message);
  return std::string();
}

std::optional<RoutineError> check_sparse_slots(const SparseMatrixView& x, const char* what,
                                               bool entries) {
  const std::string head = head_of(what);
  auto fault = [&](const std::string& text) {
    return std::optional<RoutineError>(RoutineError{head + text, VARNELO_HERE});
  };
  if (x.p_size != x.ncol + 1) {
    return fault("its slot p has length " + std::to_string(x.p_size) + " for " +
                 std::to_string(x.ncol) + " columns (it must be one more)");
  }
  if (x.p[0] != 0) return fault("its slot p does not start at 0");
  for (std::size_t j = 0; j < x.ncol; ++j) {
    if (x.p[j + 1] < x.p[j]) {
      return fault("its slot p decreases at column " + std::to_string(j + 1));
    }
  }
  const auto total = static_cast<std::size_t>(x.p[x.ncol]);
  if (total != x.i_size || total != x.x_size) {
    return fault("its slot p counts " + std::to_string(total) + " entries, its slot i holds " +
                 std::to_string(x.i_size) + " and its slot x " + std::to_string(x.x_size));
  }
  if (!entries) return std::nullopt;
  // The entries on the pool, the columns cut into ranges; the first fault
  // in column order is the lowest range's.
  const auto nrow = static_cast<long long>(x.nrow);
  const std::size_t n_threads = total < kSerialEntries ? 1 : pool_thread_count();
  const std::size_t n_ranges = std::max<std::size_t>(1, std::min(x.ncol, 4 * n_threads));
  std::vector<std::size_t> fault_column(n_ranges, kNoFault);  // per range, or none
  std::vector<std::size_t> fault_at(n_ranges, 0);
  for_each_chunk(n_ranges, n_threads, [&](std::size_t range, std::size_t) {
    const std::size_t j0 = x.ncol * range / n_ranges;
    const std::size_t j1 = x.ncol * (range + 1) / n_ranges;
    for (std::size_t j = j0; j < j1; ++j) {
      const auto end = static_cast<std::size_t>(x.p[j + 1]);
      int previous = -1;
      for (auto k = static_cast<std::size_t>(x.p[j]); k < end; ++k) {
        const int row = x.i[k];
        if (row < 0 || row >= nrow || row <= previous) {
          fault_column[range] = j;
          fault_at[range] = k;
          return;
        }
        previous = row;
      }
    }
  });
  for (std::size_t r = 0; r < n_ranges; ++r) {
    if (fault_column[r] != kNoFault) return entry_fault(x, what, fault_column[r], fault_at[r]);
  }
  return std::nullopt;
}

}  // namespace varnelo
