// Kept rows of a matrix as gene-major non-zeros (stats/gene_major.hpp).
#include "stats/gene_major.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "common/failure.hpp"
#include "common/parallel.hpp"

namespace varnelo {
namespace shuffles {
RowGather::RowGather(const SparseMatrixView& m, const int* rows, std::size_t n_kept,
                     std::string name)
    : sparse_(m), is_sparse_(true), name_(std::move(name)), n_cols_(m.ncol) {
  // The shape of the slots here (a pass over the columns); the row indices
  // as the passes read them (a pass over every non-zero would cost as much
  // as a pass of the gather). Rows out of order within a column cannot
  // read out of bounds; repeated ones stop the shuffles (their cells are
  // then not ascending).
  const std::string head = name_ + " is a damaged dgCMatrix: ";
  if (m.p_size != m.ncol + 1) {
    throw Failure(head + "its slot p has length " + std::to_string(m.p_size) + " for " +
                      std::to_string(m.ncol) + " columns (it must be one more)",
                  VARNELO_HERE);
  }
  if (m.p[0] != 0) throw Failure(head + "its slot p does not start at 0", VARNELO_HERE);
  for (std::size_t c = 0; c < m.ncol; ++c) {
    if (m.p[c + 1] < m.p[c]) {
      throw Failure(head + "its slot p decreases at column " + std::to_string(c + 1), VARNELO_HERE);
    }
  }
  const auto total = static_cast<std::size_t>(m.p[m.ncol]);
  if (total != m.i_size || total != m.x_size) {
    throw Failure(head + "its slot p counts " + std::to_string(total) + " entries, its slot i holds " +
                      std::to_string(m.i_size) + " and its slot x " + std::to_string(m.x_size),
                  VARNELO_HERE);
  }
  set_rows(rows, n_kept, m.nrow);
}

RowGather::RowGather(const MatrixView& m, const int* rows, std::size_t n_kept, std::string name)
    : dense_(m), is_sparse_(false), name_(std::move(name)), n_cols_(m.ncol) {
  set_rows(rows, n_kept, m.nrow);
}

void RowGather::set_rows(const int* rows, std::size_t n_kept, std::size_t n_rows) {
  if (n_cols_ > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw Failure(name_ + " has too many columns", VARNELO_HERE);
  }
  n_kept_ = n_kept;
  kept_.assign(rows, rows + n_kept);
  if (is_sparse_) position_.assign(n_rows, -1);
  for (std::size_t k = 0; k < n_kept; ++k) {
    const int r = rows[k];
    if (r < 0 || static_cast<std::size_t>(r) >= n_rows || (k > 0 && r <= rows[k - 1])) {
      throw Failure("the rows to take from " + name_ + " must be ascending and within its rows",
                    VARNELO_HERE);
    }
    if (is_sparse_) position_[static_cast<std::size_t>(r)] = static_cast<int>(k);
  }
  if (is_sparse_) {
    slot_.assign(n_rows, static_cast<std::uint32_t>(n_kept));
    for (std::size_t k = 0; k < n_kept; ++k) slot_[static_cast<std::size_t>(rows[k])] = static_cast<std::uint32_t>(k);
  }
}

// visit(position, column, value, row) for every non-zero of the kept rows
// in the columns of `range`, column after column.
template <typename Visit>
void RowGather::visit_range(std::size_t range, Visit&& visit) const {
  const std::size_t c0 = n_cols_ * range / n_ranges_;
  const std::size_t c1 = n_cols_ * (range + 1) / n_ranges_;
  if (is_sparse_) {
    for (std::size_t c = c0; c < c1; ++c) {
      for (auto e = static_cast<std::size_t>(sparse_.p[c]); e < static_cast<std::size_t>(sparse_.p[c + 1]);
           ++e) {
        const long long row = sparse_.i[e];
        if (row < 0 || static_cast<std::size_t>(row) >= sparse_.nrow) {
          throw Failure(name_ + " is a damaged dgCMatrix: its slot i holds row " +
                            std::to_string(row) + " (0-based) in column " + std::to_string(c + 1) +
                            ", outside its " + std::to_string(sparse_.nrow) + " rows",
                        VARNELO_HERE);
        }
        const int at = position_[static_cast<std::size_t>(row)];
        if (at < 0) continue;
        const double v = sparse_.x[e];
        if (v != 0.0 || std::isnan(v)) visit(static_cast<std::size_t>(at), c, v, row);
      }
    }
    return;
  }
  for (std::size_t c = c0; c < c1; ++c) {
    const double* column = dense_.data + c * dense_.nrow;
    for (std::size_t k = 0; k < n_kept_; ++k) {
      const double v = column[kept_[k]];
      if (v != 0.0 || std::isnan(v)) visit(k, c, v, static_cast<long long>(kept_[k]));
    }
  }
}

void RowGather::set_ranges(std::size_t n_threads) {
  n_ranges_ = std::max<std::size_t>(1, std::min(n_cols_, 4 * std::max<std::size_t>(1, n_threads)));
  counts_.assign(n_ranges_ * n_kept_, 0);
}

std::size_t RowGather::count(std::size_t n_threads) {
  stored_ = false;
  set_ranges(n_threads);
  // Each range's lowest kept row holding a value that is not finite, and
  // whether that row holds NA or NaN there; joined after the pass. The row
  // lowest over all ranges is the lowest in each range that holds one of
  // its values, so its kinds are joined over exactly those ranges.
  std::vector<std::size_t> bad(n_ranges_, n_kept_);
  std::vector<unsigned char> missing(n_ranges_, 0);
  for_each_chunk(n_ranges_, n_threads, [&](std::size_t range, std::size_t) {
    std::size_t* counts = counts_.data() + range * n_kept_;
    std::size_t& first = bad[range];
    unsigned char& nan = missing[range];
    // Compressed columns: one increment per entry, without a branch on the
    // row (slot_); a range with a row out of bounds or a kept value that is
    // not finite is counted again below, which records the row or says
    // where a row is out of bounds.
    if (is_sparse_ && count_fast(range, counts)) return;
    std::fill(counts, counts + n_kept_, std::size_t{0});
    visit_range(range, [&](std::size_t at, std::size_t, double v, long long) {
      if (!std::isfinite(v)) {
        if (at < first) {
          first = at;
          nan = static_cast<unsigned char>(std::isnan(v));
        } else if (at == first && std::isnan(v)) {
          nan = 1;
        }
      }
      ++counts[at];
    });
  });
  bad_row_ = n_kept_;
  bad_missing_ = false;
  for (std::size_t k = 0; k < n_ranges_; ++k) bad_row_ = std::min(bad_row_, bad[k]);
  for (std::size_t k = 0; k < n_ranges_; ++k) {
    if (bad[k] == bad_row_ && bad_row_ < n_kept_ && missing[k] != 0) bad_missing_ = true;
  }
  std::size_t total = 0;
  for (const std::size_t n : counts_) total += n;
  return total;
}

bool RowGather::count_fast(std::size_t range, std::size_t* counts) const {
  const std::size_t c0 = n_cols_ * range / n_ranges_;
  const std::size_t c1 = n_cols_ * (range + 1) / n_ranges_;
  std::vector<std::size_t> n(n_kept_ + 1, 0);
  const std::uint32_t* to = slot_.data();
  const auto none = static_cast<std::uint32_t>(n_kept_);
  const auto n_rows = static_cast<unsigned long long>(sparse_.nrow);
  bool finite = true;
  for (std::size_t c = c0; c < c1; ++c) {
    const auto end = static_cast<std::size_t>(sparse_.p[c + 1]);
    for (auto e = static_cast<std::size_t>(sparse_.p[c]); e < end; ++e) {
      const int row = sparse_.i[e];
      if (static_cast<unsigned long long>(static_cast<long long>(row)) >= n_rows) return false;
      const std::uint32_t g = to[row];
      const double v = sparse_.x[e];
      n[g] += static_cast<std::size_t>(v != 0.0);
      finite &= g == none || std::isfinite(v);
    }
  }
  if (!finite) return false;
  std::copy(n.begin(), n.end() - 1, counts);
  return true;
}

std::optional<RowGather::EntryFault> RowGather::count_stored(std::size_t n_threads) {
  if (!is_sparse_) throw Failure("internal error: count_stored() reads compressed columns", VARNELO_HERE);
  stored_ = true;
  set_ranges(n_threads);
  // The count is one increment per entry (slot_: the rows not kept share
  // one more slot), without a branch that the kept rows, scattered over the
  // rows, would make unpredictable.
  const std::vector<std::uint32_t>& slot = slot_;
  std::vector<std::optional<EntryFault>> fault(n_ranges_);
  const auto nrow = static_cast<long long>(sparse_.nrow);
  for_each_chunk(n_ranges_, n_threads, [&](std::size_t range, std::size_t) {
    const std::size_t c0 = n_cols_ * range / n_ranges_;
    const std::size_t c1 = n_cols_ * (range + 1) / n_ranges_;
    std::vector<std::size_t> n(n_kept_ + 1, 0);
    std::size_t* counts = n.data();
    const std::uint32_t* to = slot.data();
    for (std::size_t c = c0; c < c1; ++c) {
      const auto end = static_cast<std::size_t>(sparse_.p[c + 1]);
      long long previous = -1;
      for (auto e = static_cast<std::size_t>(sparse_.p[c]); e < end; ++e) {
        const long long row = sparse_.i[e];
        if (row <= previous || row >= nrow) {
          fault[range] = EntryFault{c, e};
          return;
        }
        previous = row;
        ++counts[to[row]];
      }
    }
    std::copy(n.begin(), n.end() - 1, counts_.begin() + static_cast<std::ptrdiff_t>(range * n_kept_));
  });
  for (const auto& f : fault) {
    if (f) return f;
  }
  return std::nullopt;
}

// Where each range writes each row: the row's start, then the ranges before
// it; and the rows' starts.
void RowGather::offsets(double* start, std::vector<std::size_t>& offset) const {
  std::size_t at = 0;
  for (std::size_t g = 0; g < n_kept_; ++g) {
    start[g] = static_cast<double>(at);
    for (std::size_t k = 0; k < n_ranges_; ++k) {
      offset[k * n_kept_ + g] = at;
      at += counts_[k * n_kept_ + g];
    }
  }
  start[n_kept_] = static_cast<double>(at);
}

void RowGather::fill(double* start, int* cell, double* value, std::size_t n_threads) const {
  if (stored_) throw Failure("internal error: fill() follows count()", VARNELO_HERE);
  if (is_sparse_) {
    fill_staged<false>(start, cell, value, n_threads);
    return;
  }
  std::vector<std::size_t> offset(counts_.size());
  offsets(start, offset);
  for_each_chunk(n_ranges_, n_threads, [&](std::size_t range, std::size_t) {
    std::size_t* next = offset.data() + range * n_kept_;
    visit_range(range, [&](std::size_t g, std::size_t c, double v, long long) {
      const std::size_t e = next[g]++;
      cell[e] = static_cast<int>(c);
      value[e] = v;
    });
  });
}

void RowGather::fill_stored(double* start, int* cell, double* value, std::size_t n_threads) const {
  if (!stored_) throw Failure("internal error: fill_stored() follows count_stored()", VARNELO_HERE);
  fill_staged<true>(start, cell, value, n_threads);
}

// The fill of compressed columns, every stored entry of the kept rows
// (kStored: after count_stored()) or their non-zeros (after count(), which
// found every one finite). The entries go through a small stage per row
// (kStage of them, in cache) and on to the output a stage at a time: written
// one by one, each would touch its own line and page of the output among
// thousands, and the pass would wait on memory (a stage of 32 took the
// atlas run's fill of the statistics from 1.4 to 1.2 s). The rows not kept,
// and the zeros, share one more stage, which goes nowhere, so that the loop
// has no branch on the row.
template <bool kStored>
void RowGather::fill_staged(double* start, int* cell, double* value, std::size_t n_threads) const {
  std::vector<std::size_t> offset(counts_.size());
  offsets(start, offset);
  constexpr std::size_t kStage = 32;
  for_each_chunk(n_ranges_, n_threads, [&](std::size_t range, std::size_t) {
    std::size_t* next = offset.data() + range * n_kept_;
    std::vector<std::uint32_t> staged(n_kept_ + 1, 0);
    std::vector<int> stage_cell((n_kept_ + 1) * kStage);
    std::vector<double> stage_value((n_kept_ + 1) * kStage);
    const std::uint32_t* to = slot_.data();
    const auto none = static_cast<std::uint32_t>(n_kept_);
    auto flush = [&](std::size_t g, std::size_t m) {
      std::memcpy(cell + next[g], stage_cell.data() + g * kStage, m * sizeof(int));
      std::memcpy(value + next[g], stage_value.data() + g * kStage, m * sizeof(double));
      next[g] += m;
    };
    const std::size_t c0 = n_cols_ * range / n_ranges_;
    const std::size_t c1 = n_cols_ * (range + 1) / n_ranges_;
    for (std::size_t c = c0; c < c1; ++c) {
      const auto end = static_cast<std::size_t>(sparse_.p[c + 1]);
      for (auto k = static_cast<std::size_t>(sparse_.p[c]); k < end; ++k) {
        const double v = sparse_.x[k];
        const std::uint32_t row = to[sparse_.i[k]];
        const std::uint32_t g = kStored || v != 0.0 ? row : none;
        const std::size_t e = g * kStage + staged[g];
        stage_cell[e] = static_cast<int>(c);
        stage_value[e] = v;
        if (++staged[g] == kStage) {
          if (g != none) flush(g, kStage);
          staged[g] = 0;
        }
      }
    }
    for (std::size_t g = 0; g < n_kept_; ++g) flush(g, staged[g]);
  });
}

std::size_t RowGather::total() const {
  std::size_t n = 0;
  for (const std::size_t k : counts_) n += k;
  return n;
}

}  // namespace shuffles
}  // namespace varnelo
