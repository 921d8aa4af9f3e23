// Some rows (genes) of a genes x cells matrix as their non-zeros gene after
// gene, cells in order (the GeneMajor layout of stats/shuffles.hpp): from a
// sparse matrix's compressed columns (a dgCMatrix's slots) without a dense
// fill or a transpose of the whole, or from a dense column-major block.
// Pure C++, no R header.
//
// Two passes over the columns, each on the pool with the columns cut into
// contiguous ranges: count() counts each kept row's non-zeros per range
// (and checks what it reads), the caller then provides the output arrays,
// and fill() writes each row's non-zeros at its offsets, the ranges in
// column order, so the output is the same for any number of threads. A
// value that is not finite is found by count() and reported by bad_row().
// Both the shuffles (interface/shuffle_gather.*) and the per-type
// statistics (stats/cell_type_stats.cpp) gather their genes this way. Only
// the kept rows' values are read; memory besides the output is one index
// per row of the matrix (two for compressed columns), one count per kept
// row and range, and for compressed columns a stage of 32 entries per kept
// row and thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/boundary.hpp"

namespace varnelo {
namespace shuffles {

class RowGather {
 public:
  // `rows`: the rows to take (0-based, strictly ascending), n_kept of them.
  // `name`: how errors name the matrix ("`expr`"). The constructors check
  // the rows, and the shape of a dgCMatrix's slots (p and the lengths, in
  // the words of check_sparse_slots(); its row indices are checked as they
  // are read: a damaged matrix is an error, never a read out of bounds),
  // and throw Failure saying what is wrong.
  RowGather(const SparseMatrixView& m, const int* rows, std::size_t n_kept, std::string name);
  RowGather(const MatrixView& m, const int* rows, std::size_t n_kept, std::string name);

  // The number of non-zeros of the kept rows. A kept value that is not
  // finite (NA, NaN, Inf, -Inf) is no failure here: it is recorded, and
  // bad_row() then names the first (lowest) kept row holding one, which
  // the caller turns into the error naming its gene; fill() must not be
  // called then.
  std::size_t count(std::size_t n_threads);

  // After count(): the position among the kept rows (0-based) of the lowest
  // one holding a value that is not finite, or n_kept when there is none;
  // bad_missing(): whether that row holds NA or NaN (else only infinite
  // values).
  std::size_t bad_row() const { return bad_row_; }
  bool bad_missing() const { return bad_missing_; }

  // The count pass of the per-type statistics, which tell a damaged matrix
  // (an error) from a value that is not finite (which names its gene):
  // compressed columns only. It counts every stored entry of the kept rows,
  // stored zeros and values that are not finite too, without reading a
  // value (fill() then writes them all, for their reader to skip or report),
  // and checks that each column's rows lie in range and ascend strictly.
  // The first entry (in column order) that does not, as its column and its
  // place in the slots; nothing when none.
  struct EntryFault {
    std::size_t column;
    std::size_t entry;
  };
  std::optional<EntryFault> count_stored(std::size_t n_threads);

  // After count_stored(): the number of entries it counted, and the fill
  // that writes them, as fill() below.
  std::size_t total() const;
  void fill_stored(double* start, int* cell, double* value, std::size_t n_threads) const;

  // After count(): start[0, n_kept] (as doubles: whole numbers), and the
  // count() non-zeros' cells (0-based, ascending within each row) and
  // values.
  void fill(double* start, int* cell, double* value, std::size_t n_threads) const;

 private:
  void set_rows(const int* rows, std::size_t n_kept, std::size_t n_rows);
  void set_ranges(std::size_t n_threads);
  void offsets(double* start, std::vector<std::size_t>& offset) const;
  bool count_fast(std::size_t range, std::size_t* counts) const;
  template <bool kStored>
  void fill_staged(double* start, int* cell, double* value, std::size_t n_threads) const;
  template <typename Visit>
  void visit_range(std::size_t range, Visit&& visit) const;

  SparseMatrixView sparse_{};
  MatrixView dense_{};  // a dense column-major block
  bool is_sparse_ = false;
  std::string name_;
  std::size_t n_kept_ = 0;
  std::size_t n_cols_ = 0;
  std::vector<int> kept_;             // the kept rows
  std::vector<int> position_;         // compressed columns: each row's position among the kept, or -1
  bool stored_ = false;               // counted by count_stored(): zeros kept
  std::vector<std::uint32_t> slot_;   // compressed columns: each row's place among the kept, n_kept_ if none
  std::size_t n_ranges_ = 0;
  std::vector<std::size_t> counts_;   // n_ranges_ x n_kept_: range-major
  std::size_t bad_row_ = 0;
  bool bad_missing_ = false;
};

}  // namespace shuffles
}  // namespace varnelo
