// The gathers of the shuffles' genes (see shuffle_gather.hpp).
#include "interface/shuffle_gather.hpp"

#include <array>
#include <string_view>
#include <vector>

#include "common/parallel.hpp"
#include "stats/gene_major.hpp"

namespace varnelo {
namespace {

std::vector<int> zero_based_rows(IntegerView rows) {
  std::vector<int> out(rows.size);
  for (std::size_t k = 0; k < rows.size; ++k) out[k] = rows.data[k] - 1;
  return out;
}

Protected gather(shuffles::RowGather& g, std::size_t n_kept) {
  const std::size_t n_threads = pool_thread_count();
  const std::size_t n = g.count(n_threads);
  if (n > static_cast<std::size_t>(R_XLEN_T_MAX)) {
    throw Failure("too many non-zeros to gather", VARNELO_HERE);
  }
  SEXP start = R_NilValue;
  SEXP cell = R_NilValue;
  SEXP value = R_NilValue;
  std::vector<Protected> parts;
  parts.reserve(3);
  guarded([&] { start = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(n_kept + 1)); });
  parts.emplace_back(start);
  guarded([&] { cell = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(n)); });
  parts.emplace_back(cell);
  guarded([&] { value = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(n)); });
  parts.emplace_back(value);
  g.fill(REAL(start), INTEGER(cell), REAL(value), n_threads);
  const std::array<std::string_view, 3> names = {"start", "cell", "value"};
  return from_named_list(names.data(), names.size(), parts);
}

}  // namespace

Protected shuffle_gather_sparse(const SparseMatrixView& x, IntegerView rows) {
  const std::vector<int> kept = zero_based_rows(rows);
  shuffles::RowGather g(x, kept.data(), kept.size(), "`expr`");
  return gather(g, kept.size());
}

Protected shuffle_gather_dense(const MatrixView& block, IntegerView rows) {
  if (block.nrow != 0 && block.count / block.nrow != block.ncol) {
    throw Failure("internal error: matrix size does not match its dimensions", VARNELO_HERE);
  }
  const std::vector<int> kept = zero_based_rows(rows);
  shuffles::RowGather g(block, kept.data(), kept.size(), "`expr`");
  return gather(g, kept.size());
}

}  // namespace varnelo
