// One-sided Wilcoxon rank-sum test of one cell type against all other cells,
// with the normal approximation, a tie-corrected variance and no continuity
// correction.
//
// Pure numeric code over native data: no R header, no state, safe on any
// thread. Two forms live here:
//   - the plain form (`rank_sum_p_value`, `is_over_expressed`), which follows
//     the test step by step: split, pool, stable sort, average ranks, rank sum,
//     tie term, p-value. It is the reference that the fast path of
//     wilcoxon_filter.cpp must match bit for bit, and the path used for rows
//     so long that the fast path's exact integer rank sums could not be
//     matched;
//   - the two pieces both forms share: the order-preserving key of a double
//     and `rank_sum_upper_tail`, which turns the sizes, the rank sum and the
//     tie term into the p-value. Keeping that arithmetic in one function is
//     what makes the two forms agree to the last bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "common/boundary.hpp"

namespace varnelo {

// The key under which doubles sort in IEEE 754 totalOrder: the value's bits
// read as a signed 64-bit integer b, then b XOR ((b >> 63, arithmetic) >>> 1,
// logical), compared as signed integers. -0.0 sorts before +0.0, -Inf before
// every finite value, +Inf after.
inline std::int64_t total_order_key(double value) noexcept {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  const std::uint64_t low63 = (bits >> 63) != 0 ? 0x7FFFFFFFFFFFFFFFULL : 0ULL;
  return static_cast<std::int64_t>(bits ^ low63);
}

// The same order for unsigned comparison (the signed key with its sign bit
// flipped), the form a radix sort wants.
inline std::uint64_t total_order_ukey(double value) noexcept {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return (bits >> 63) != 0 ? ~bits : (bits | 0x8000000000000000ULL);
}

// Steps from the variance on: given the group size n1, the rest size n2, the
// group's rank sum r1 and the tie term ties (sum of m^3 - m over runs, in
// sorted order), the upper-tail p-value through the Abramowitz-Stegun 7.1.26
// error-function approximation. Every operation is written in the order the
// result depends on; the build forbids fused multiply-adds for this reason.
// A zero variance gives 1.0; a negative one (rounding at huge N) gives NaN.
double rank_sum_upper_tail(double n1, double n2, double r1, double ties);

// The plain test of the cells labelled `cell_type` against all other cells
// of `row` (n_cells values in cell order, `labels` one per cell). Only the
// first min(n_cells, labels.size()) cells take part. No value when the group
// or the rest is empty. Rows are expected to hold no NaN.
std::optional<double> rank_sum_p_value(const double* row, std::size_t n_cells,
                                       const StringList& labels,
                                       std::string_view cell_type);

// True when some type of `cell_types`, tried in order, gives a p-value below
// `pval_threshold` (strictly; NaN on either side never counts). Stops at the
// first such type.
bool is_over_expressed(const double* row, std::size_t n_cells,
                       const StringList& labels, const StringList& cell_types,
                       double pval_threshold);

}  // namespace varnelo
