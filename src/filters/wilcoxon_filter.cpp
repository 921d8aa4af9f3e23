// The Wilcoxon over-expression filter, the routine: its checks, the cell
// types, the copy out of R's memory (counts_copy.cpp), the parallel pass of
// the per-gene test (gene_test.cpp) and the ordered join. No R header:
// `counts.data` is only read on the calling (R's) thread, by the copy,
// before the pool starts.
//
// NA and NaN in `counts` are refused with a routine error that names the
// first one in column-major order.
#include "filters/wilcoxon_filter.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "filters/counts_copy.hpp"
#include "filters/gene_test.hpp"
#include "common/parallel.hpp"

namespace varnelo {
namespace {

// Genes handed to a worker at a time. Fixed, so the split of the work does
// not depend on the number of threads (the results do not either: every
// gene writes its own answer and the join is in row order).
constexpr std::size_t kGenesPerChunk = 8;

// Below this many matrix elements the pass runs on the calling thread:
// starting a team costs more than it saves.
constexpr std::size_t kSerialElements = 1U << 16;

CellTypes assign_cell_types(const StringList& labels) {
  CellTypes types;
  types.code.resize(labels.size());
  std::unordered_map<std::string_view, CellCode> seen;
  for (std::size_t j = 0; j < labels.size(); ++j) {
    const std::string_view label(labels[j]);  // compared by length and bytes
    auto found = seen.find(label);
    if (found == seen.end()) {
      const auto code = static_cast<CellCode>(types.names.size());
      found = seen.emplace(label, code).first;
      types.names.push_back(labels[j]);
      types.size.push_back(0);
    }
    types.code[j] = found->second;
    ++types.size[found->second];
  }
  return types;
}

RoutineError nan_error(const NanPosition& at, SourcePosition where) {
  return RoutineError{"counts must not contain NA or NaN values (row " +
                          std::to_string(at.row + 1) + ", column " +
                          std::to_string(at.col + 1) + ")",
                      where};
}

}  // namespace

Fallible<StringList> tovi_wilcoxon_filter(const MatrixView& counts,
                                          StringList labels,
                                          StringList gene_names,
                                          double pval_threshold) {
  const std::size_t nrow = counts.nrow;
  const std::size_t ncol = counts.ncol;
  if (labels.size() != ncol) {
    return RoutineError{"length(labels) (" + std::to_string(labels.size()) +
                            ") must equal ncol(counts) (" + std::to_string(ncol) +
                            ")",
                        VARNELO_HERE};
  }
  if (gene_names.size() != nrow) {
    return RoutineError{"length(gene_names) (" +
                            std::to_string(gene_names.size()) +
                            ") must equal nrow(counts) (" + std::to_string(nrow) +
                            ")",
                        VARNELO_HERE};
  }
  if (nrow != 0 && counts.count / nrow != ncol) {
    throw Failure("internal error: matrix size does not match its dimensions",
                  VARNELO_HERE);
  }

  const CellTypes types = assign_cell_types(labels);

  // With fewer than two types no test has both a group and a rest; a
  // matrix with NA or NaN is refused all the same.
  if (nrow == 0 || types.names.size() < 2) {
    if (const auto nan = find_nan(counts)) return nan_error(*nan, VARNELO_HERE);
    return StringList();
  }

  const std::size_t n_threads =
      counts.count < kSerialElements ? 1 : pool_thread_count();
  GeneStore store;
  if (!copy_counts(counts, types.code, !exceeds_exact_rank_sums(ncol), n_threads, store)) {
    return nan_error(*find_nan(counts), VARNELO_HERE);
  }

  const std::size_t n_chunks = (nrow + kGenesPerChunk - 1) / kGenesPerChunk;
  std::vector<GeneScratch> scratch(std::min(n_threads, n_chunks));
  std::vector<unsigned char> keep(nrow, 0);
  for_each_chunk(n_chunks, scratch.size(),
                 [&](std::size_t chunk, std::size_t worker) {
                   GeneScratch& s = scratch[worker];
                   const std::size_t first = chunk * kGenesPerChunk;
                   const std::size_t last =
                       std::min(first + kGenesPerChunk, nrow);
                   for (std::size_t i = first; i < last; ++i) {
                     keep[i] = gene_is_over_expressed(store, types, labels,
                                                      pval_threshold, i, s)
                                   ? 1
                                   : 0;
                   }
                 });
  store = GeneStore();  // release the copy before the result grows

  gene_names.keep_if([&keep](std::size_t i) { return keep[i] != 0; });
  return gene_names;
}

}  // namespace varnelo
