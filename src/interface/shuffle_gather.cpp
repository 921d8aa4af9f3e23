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
  const bool clean = g.bad_row() == n_kept;
  if (n > static_cast<std::size_t>(R_XLEN_T_MAX)) {
    throw Failure("too many non-zeros to gather", VARNELO_HERE);
  }
  SEXP start = R_NilValue;
  SEXP cell = R_NilValue;
  SEXP value = R_NilValue;
  SEXP bad_gene = R_NilValue;
  SEXP bad_kind = R_NilValue;
  std::vector<Protected> parts;
  parts.reserve(5);
  // A row holding a value that is not finite: no non-zeros, the row named.
  const std::size_t n_starts = clean ? n_kept + 1 : 0;
  const std::size_t n_values = clean ? n : 0;
  guarded([&] { start = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(n_starts)); });
  parts.emplace_back(start);
  guarded([&] { cell = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(n_values)); });
  parts.emplace_back(cell);
  guarded([&] { value = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(n_values)); });
  parts.emplace_back(value);
  const double bad_at = clean ? 0.0 : static_cast<double>(g.bad_row() + 1);
  const double kind = clean ? 0.0 : (g.bad_missing() ? 1.0 : 2.0);
  guarded([&] { bad_gene = Rf_ScalarReal(bad_at); });
  parts.emplace_back(bad_gene);
  guarded([&] { bad_kind = Rf_ScalarReal(kind); });
  parts.emplace_back(bad_kind);
  if (clean) g.fill(REAL(start), INTEGER(cell), REAL(value), n_threads);
  const std::array<std::string_view, 5> names = {"start", "cell", "value", "bad_gene", "bad_kind"};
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
