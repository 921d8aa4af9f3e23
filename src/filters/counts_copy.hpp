// The copy of the counts out of R's memory, gene after gene, for the
// Wilcoxon filter: what the per-gene test (gene_test.hpp) reads on the
// pool's threads, which never see R's memory. The copy is made on R's
// thread, except the regrouping by gene of a sparse copy, which runs on the
// pool over native buffers. No R header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/boundary.hpp"

namespace varnelo {

// A cell's type: an index into the call's list of distinct labels.
using CellCode = std::uint32_t;

// The values of every gene, one gene after the other, in cell order.
//   Sparse (dense == false): gene i's non-zeros are slots start[i] to
//   start[i + 1] - 1 of `values`, each with its cell's type in `codes`;
//   the zeros are only counted (ncol minus the slots).
//   Dense: gene i's ncol values are slots i * ncol to (i + 1) * ncol - 1 of
//   `values`; `start` and `codes` are empty.
struct GeneStore {
  std::size_t ncol = 0;
  bool dense = false;
  std::vector<std::size_t> start;
  LargeBuffer<double> values;
  LargeBuffer<CellCode> codes;
};

// Where an NA or NaN sits in the counts (0-based).
struct NanPosition {
  std::size_t row;
  std::size_t col;
};

// The first NA/NaN of `counts` in column-major order (lowest column, then
// lowest row within it), if any. The copy below only notices that there is
// one; this is where it is looked for.
std::optional<NanPosition> find_nan(const MatrixView& counts);

// Copies `counts` (on R's thread) into `store`, whose type codes are
// `cell_code[j]` for column j. Sparse when `sparse_allowed` and at most one
// value in three is non-zero, dense otherwise. The regrouping of a sparse
// copy runs on up to n_threads threads of the pool. Returns false, with an
// empty store, when `counts` holds an NA or NaN. Memory that cannot be had
// ends the copy with a Failure that names its size; everything allocated so
// far is released.
bool copy_counts(const MatrixView& counts, const std::vector<CellCode>& cell_code,
                 bool sparse_allowed, std::size_t n_threads, GeneStore& store);

}  // namespace varnelo
