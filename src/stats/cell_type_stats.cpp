// Per cell type statistics (see cell_type_stats.hpp). No R header: the
// pool's threads read plain arrays only (the views' and the native copies).
#include "filters/fp_contract.h"
#include "stats/cell_type_stats.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "common/large_alloc.hpp"
#include "filters/counts_copy.hpp"
#include "filters/gene_test.hpp"
#include "common/parallel.hpp"
#include "filters/rank_sum.hpp"
#include "stats/gene_major.hpp"
#include "stats/gene_rows.hpp"
#include "stats/sparse_slots.hpp"

namespace varnelo {
namespace {

// Genes handed to a worker at a time; fixed, so the split of the work does
// not depend on the number of threads (nor do the results: each gene
// writes its own cells of the output).
constexpr std::size_t kGenesPerChunk = 8;

// Below this many values (a dense block) or entries (of a matrix's slots, or
// gathered) the pass runs on the calling thread.
constexpr std::size_t kSerialValues = 1U << 16;

// The numbers are part of the result: result_of() writes them out as "bad_kind", so renumbering
// them changes what a caller reads. kFinite has to stay 0, the value every gene's check starts
// from.
enum BadKind : unsigned char { kFinite = 0, kMissing = 1, kInfinite = 2 };

// Both vectors are filled together by read_types(). Codes are shifted to start at 0 there, so a
// cell's code is directly the index of its type in `size` and in the per type sums of
// gene_stats().
struct Types {
  std::vector<CellCode> code;     // per cell, 0-based
  std::vector<std::size_t> size;  // per type
};

RoutineError error_at(std::string text, SourcePosition where) {
  return RoutineError{std::move(text), where};
}

// Gives an error, or std::nullopt with `types` filled. With n_types == 0 the first cell already
// fails the range check, so zero types pass only when there are no cells.
std::optional<RoutineError> read_types(IntegerView codes, int n_types, std::size_t n_cells,
                                       Types& types) {
  if (n_types < 0) return error_at("`n_types` must be >= 0", VARNELO_HERE);
  // This has to come before the loop below, which reads codes.data up to n_cells and not up to
  // codes.size.
  if (codes.size != n_cells) {
    return error_at("`labels` must hold one label per column of `expr`: " +
                        std::to_string(codes.size) + " labels for " + std::to_string(n_cells) +
                        " columns",
                    VARNELO_HERE);
  }
  const auto n = static_cast<std::size_t>(n_types);
  resize_or_fail(types.code, n_cells, "the cells' types");
  resize_or_fail(types.size, n, "the types' sizes");
  for (std::size_t j = 0; j < n_cells; ++j) {
    const int c = codes.data[j];
    // The signed test comes first, so only positive codes reach the cast. R's NA_integer_ is the
    // lowest int and is therefore refused here as well.
    if (c < 1 || static_cast<std::size_t>(c) > n) {
      return error_at("`labels` holds a type code out of 1 to " + std::to_string(n) +
                          " at cell " + std::to_string(j + 1),
                      VARNELO_HERE);
    }
    types.code[j] = static_cast<CellCode>(c - 1);
    ++types.size[static_cast<std::size_t>(c - 1)];
  }
  // The square of 94,906,265 is 9,007,199,136,250,225, just under 2^53, up to which a double holds
  // every whole number; the square of the next integer is above it.
  if (exceeds_exact_rank_sums(n_cells)) {
    return error_at("per cell type p-values are computed exactly for at most 94,906,265 cells; "
                    "this matrix has " + std::to_string(n_cells),
                    VARNELO_HERE);
  }
  return std::nullopt;
}

// The statistics of the genes, filled gene by gene on the pool.
struct Output {
  std::size_t n_genes = 0;
  std::size_t n_types = 0;
  // The three matrices are stored by column, as R does: gene g and type t are at g + t * n_genes.
  // With 10 genes, gene 3 of type 2 (both from 0) is at 23.
  std::vector<double> mean;
  std::vector<double> fraction;
  std::vector<double> p;
  // One byte per gene, so that workers can mark neighbouring genes at the same time; the packed
  // bits of a std::vector<bool> would share bytes between threads.
  std::vector<unsigned char> bad;  // per gene, a BadKind

  // gene_stats() writes `bad` only for a gene with a value that is not finite, so the other genes
  // depend on starting at kFinite.
  Output(std::size_t genes, std::size_t types) : n_genes(genes), n_types(types) {
    resize_or_fail(mean, genes * types, "the means");
    resize_or_fail(fraction, genes * types, "the fractions");
    resize_or_fail(p, genes * types, "the p-values");
    resize_or_fail(bad, genes, "the genes' checks");
  }
};

// One per worker, reused from gene to gene, so gene_stats() must reset or overwrite whatever the
// gene before left in it.
struct Scratch {
  GeneScratch rank;
  std::vector<double> sum;
  std::vector<std::size_t> positive;
  // A gene read from a GeneRows store.
  std::vector<int> cell;
  std::vector<double> value;
};

// One gene: `each(f)` calls f(value, code) for every non-zero value of the
// gene in cell order; at most `most` of them.
template <typename Each>
void gene_stats(Each&& each, std::size_t most, std::size_t n_cells, const Types& types,
                std::size_t gene, Output& out, Scratch& s) {
  const std::size_t n_types = types.size.size();
  // The callback below stores through a raw pointer without checking the room left, so `most` must
  // be a true upper bound on the calls that `each` makes.
  reserve_entries(s.rank, most);
  s.sum.assign(n_types, 0.0);
  s.positive.assign(n_types, 0);
  RankEntry* entries = s.rank.entries.data();
  double* sum = s.sum.data();
  std::size_t* positive = s.positive.data();
  std::size_t n = 0;
  std::size_t n_negative = 0;
  unsigned char bad = kFinite;
  each([&](double v, CellCode c) {
    if (!std::isfinite(v)) {
      // A missing value outranks an infinite one in either order: Inf then NaN ends as kMissing,
      // and NaN then Inf stays kMissing.
      bad = std::isnan(v) ? kMissing : (bad == kMissing ? kMissing : kInfinite);
      return;
    }
    // Floating-point sums depend on the order of the additions, so `each` must go through the
    // cells in ascending order for all containers to give the same mean.
    sum[c] += v;
    positive[c] += static_cast<std::size_t>(v > 0.0);
    n_negative += static_cast<std::size_t>(v < 0.0);
    entries[n++] = RankEntry{total_order_ukey(v), c};
  });
  if (bad != kFinite) {
    out.bad[gene] = bad;
    return;
  }
  // The zeros are never entries; they are implied by n_cells - n and lie just above the negative
  // values. With 10 cells, 4 entries and 1 of them negative, the 6 zeros take ranks 2 to 7, each
  // with the mean rank 4.5.
  const double ties = rank_gene(n, n_negative, n_cells, n_types, s.rank);
  const double missing = r_missing_double();
  for (std::size_t t = 0; t < n_types; ++t) {
    // A type without cells divides 0 by 0 here, so its mean and fraction are NaN.
    const std::size_t n1 = types.size[t];
    const std::size_t at = gene + t * out.n_genes;
    const auto size = static_cast<double>(n1);
    out.mean[at] = sum[t] / size;
    out.fraction[at] = static_cast<double>(positive[t]) / size;
    // A type that holds every cell leaves no other cells to compare it with, hence the missing
    // value in place of a test.
    out.p[at] = n1 == n_cells ? missing
                              : ranked_type_p_value(s.rank, t, n1, n_cells, n, n_negative, ties);
  }
}

DoubleMatrix scalar(double value) {
  DoubleMatrix m;
  m.nrow = 1;
  m.ncol = 1;
  m.values.assign(1, value);
  m.plain = true;
  return m;
}

// The size of `values` is not checked against nrow * ncol; callers pass vectors that already
// match.
DoubleMatrix matrix_of(std::vector<double>&& values, std::size_t nrow, std::size_t ncol) {
  DoubleMatrix m;
  m.nrow = nrow;
  m.ncol = ncol;
  m.values = std::move(values);
  return m;
}

// `bad_gene` is 1-based and 0 means none. For a bad gene the statistics are dropped and the row
// count becomes 0, so the dimensions still match the emptied vectors. The items must be pushed in
// the order of `names`.
MatrixList result_of(Output&& out, std::size_t bad_gene, unsigned char bad_kind) {
  MatrixList list;
  list.names = {"mean", "fraction", "p", "bad_gene", "bad_kind"};
  const std::size_t rows = bad_gene == 0 ? out.n_genes : 0;
  if (bad_gene != 0) {
    out.mean.clear();
    out.fraction.clear();
    out.p.clear();
  }
  list.items.push_back(matrix_of(std::move(out.mean), rows, out.n_types));
  list.items.push_back(matrix_of(std::move(out.fraction), rows, out.n_types));
  list.items.push_back(matrix_of(std::move(out.p), rows, out.n_types));
  list.items.push_back(scalar(static_cast<double>(bad_gene)));
  list.items.push_back(scalar(static_cast<double>(bad_kind)));
  return list;
}

// The first gene marked bad, as a result; or the statistics.
MatrixList finish(Output&& out) {
  // The scan runs in gene order after the pool is done, so the gene reported is the lowest one,
  // whichever worker met a bad value first.
  for (std::size_t g = 0; g < out.n_genes; ++g) {
    if (out.bad[g] != kFinite) {
      const unsigned char kind = out.bad[g];
      return result_of(std::move(out), g + 1, kind);
    }
  }
  return result_of(std::move(out), 0, kFinite);
}

// 65,535 values stay on the calling thread; 65,536 already go to the pool.
std::size_t threads_for(std::size_t values) {
  return values < kSerialValues ? 1 : pool_thread_count();
}

// Runs task(g, scratch) for the genes of [first, last). 20 genes make 3 chunks, 0-7, 8-15 and
// 16-19, so at most 3 workers are used however many threads are offered.
template <typename Task>
void run_genes(std::size_t first, std::size_t last, std::size_t n_threads,
               std::vector<Scratch>& scratch, Task&& task) {
  const std::size_t n = last - first;
  const std::size_t n_chunks = (n + kGenesPerChunk - 1) / kGenesPerChunk;
  const std::size_t workers = std::max<std::size_t>(1, std::min(n_threads, n_chunks));
  // Grown before the workers start: a resize during the pass would move the elements that other
  // workers hold by reference.
  if (scratch.size() < workers) scratch.resize(workers);
  for_each_chunk(n_chunks, workers, [&](std::size_t chunk, std::size_t worker) {
    const std::size_t from = first + chunk * kGenesPerChunk;
    const std::size_t to = std::min(from + kGenesPerChunk, last);
    for (std::size_t g = from; g < to; ++g) task(g, scratch[worker]);
  });
}

}  // namespace

Fallible<MatrixList> cell_type_stats_dense(const MatrixView& block, int n_rows,
                                           IntegerView codes, int n_types) {
  if (n_rows < 0 || static_cast<std::size_t>(n_rows) > block.nrow) {
    return error_at("`n_rows` must be from 0 to the block's " +
                        std::to_string(block.nrow) + " rows",
                    VARNELO_HERE);
  }
  // Written as a division because nrow * ncol could overflow; a block without rows is left out, as
  // it would divide by zero.
  if (block.nrow != 0 && block.count / block.nrow != block.ncol) {
    throw Failure("internal error: matrix size does not match its dimensions", VARNELO_HERE);
  }
  Types types;
  if (auto e = read_types(codes, n_types, block.ncol, types)) return *e;
  const auto n_genes = static_cast<std::size_t>(n_rows);
  const std::size_t n_cells = block.ncol;
  Output out(n_genes, types.size.size());
  // Comes after read_types(), so wrong labels are an error even when there are no genes. The
  // result is then three matrices of 0 x n_types.
  if (n_genes == 0) return finish(std::move(out));

  const std::size_t n_threads = threads_for(n_genes * n_cells);
  GeneStore store;
  if (!copy_counts(block, types.code, true, n_threads, store)) {
    // NA or NaN somewhere: the lowest of the genes with a value that is not
    // finite, and whether it holds NA or NaN (an error path: one more pass).
    std::size_t lowest = n_genes;
    for (std::size_t j = 0; j < n_cells; ++j) {
      const double* column = block.data + j * block.nrow;
      // The bound shrinks with each find: once row 3 is known to be bad, later columns are
      // searched in rows 0 to 2 only. Infinite values count too, as they do in gene_stats().
      for (std::size_t i = 0; i < lowest; ++i) {
        if (!std::isfinite(column[i])) lowest = i;
      }
    }
    if (lowest == n_genes) return finish(std::move(out));  // only in the padding
    // The gene is known to hold a value that is not finite, so it counts as infinite until a NaN
    // turns up in its row.
    unsigned char kind = kInfinite;
    for (std::size_t j = 0; j < n_cells; ++j) {
      if (std::isnan(block.data[lowest + j * block.nrow])) kind = kMissing;
    }
    return result_of(std::move(out), lowest + 1, kind);
  }

  std::vector<Scratch> scratch;
  run_genes(0, n_genes, n_threads, scratch, [&](std::size_t g, Scratch& s) {
    // The store has two layouts. The dense one has n_cells values per gene, and the cell's number
    // finds its type; the other holds only entries, from start[g] to start[g + 1], each with its
    // type code beside it.
    if (store.dense) {
      const double* values = store.values.get() + g * n_cells;
      const CellCode* code = types.code.data();
      gene_stats(
          [&](auto&& f) {
            for (std::size_t j = 0; j < n_cells; ++j) {
              if (values[j] != 0.0) f(values[j], code[j]);
            }
          },
          n_cells, n_cells, types, g, out, s);
    } else {
      const std::size_t from = store.start[g];
      const std::size_t n = store.start[g + 1] - from;
      const double* values = store.values.get() + from;
      const CellCode* code = store.codes.get() + from;
      gene_stats(
          [&](auto&& f) {
            // The entries are passed on without a test for zero, so this branch counts on the
            // store holding non-zero values only.
            for (std::size_t k = 0; k < n; ++k) f(values[k], code[k]);
          },
          n, n_cells, types, g, out, s);
    }
  });
  return finish(std::move(out));
}

// The thread count follows the entries of the whole matrix, not of the kept rows, since the count
// pass has to go through all columns.
Fallible<MatrixList> cell_type_stats_sparse(const SparseMatrixView& x, IntegerView rows,
                                            IntegerView codes, int n_types) {
  return cell_type_stats_threads(x, rows, codes, n_types, threads_for(x.i_size));
}

Fallible<MatrixList> cell_type_stats_threads(const SparseMatrixView& x, IntegerView rows,
                                             IntegerView codes, int n_types,
                                             std::size_t n_threads) {
  // p and the lengths here; the rows of the entries in the count pass below.
  if (auto e = check_sparse_slots(x, "`expr`", false)) return *e;
  Types types;
  if (auto e = read_types(codes, n_types, x.ncol, types)) return *e;
  const std::size_t n_genes = rows.size;
  const std::size_t n_cells = x.ncol;
  std::vector<int> kept;
  resize_or_fail(kept, n_genes, "the kept rows");
  for (std::size_t g = 0; g < n_genes; ++g) {
    const int r = rows.data[g];
    // `g > 0` guards the look at the element before. Rows 2, 5, 5 fail at element 3, so a repeated
    // row is refused like a descending one.
    if (r < 1 || static_cast<std::size_t>(r) > x.nrow ||
        (g > 0 && r <= rows.data[g - 1])) {
      return error_at("`rows` must be strictly ascending rows of `expr` (1 to " +
                          std::to_string(x.nrow) + "); element " + std::to_string(g + 1) +
                          " is not",
                      VARNELO_HERE);
    }
    kept[g] = r - 1;
  }
  Output out(n_genes, types.size.size());
  if (n_genes == 0) return finish(std::move(out));

  // The genes' stored entries gene after gene, in two passes over the
  // columns on the pool (stats/gene_major.hpp): the count, which checks
  // every entry's row (in range, strictly ascending in its column), and the
  // fill, each gene's entries in cell order. Stored zeros are skipped and
  // values that are not finite reported below, as each gene is ranked.
  n_threads = std::max<std::size_t>(1, n_threads);
  shuffles::RowGather gather(x, kept.data(), n_genes, "`expr`");
  // The count has to succeed first: total() sizes the buffers from it, and an entry with a wrong
  // row is reported before anything is allocated or filled.
  if (const auto fault = gather.count_stored(n_threads)) {
    return entry_fault(x, "`expr`", fault->column, fault->entry);
  }
  const std::size_t n_entries = gather.total();
  LargeBuffer<double> start(n_genes + 1, "the genes' starts");
  LargeBuffer<int> cell(n_entries, "the genes' cells");
  LargeBuffer<double> value(n_entries, "the genes' values");
  gather.fill_stored(start.get(), cell.get(), value.get(), n_threads);

  std::vector<Scratch> scratch;
  const CellCode* code = types.code.data();
  run_genes(0, n_genes, n_threads, scratch, [&](std::size_t g, Scratch& s) {
    // The starts are doubles holding whole numbers. With starts 0, 3, 3, 7 the second gene has no
    // entries and the third has 4, from 3 on.
    const auto from = static_cast<std::size_t>(start[g]);
    const std::size_t n = static_cast<std::size_t>(start[g + 1]) - from;
    const int* c = cell.get() + from;
    const double* v = value.get() + from;
    gene_stats(
        [&](auto&& f) {
          for (std::size_t k = 0; k < n; ++k) {
            // Stored zeros of both signs are dropped and join the implied zeros; NaN is let
            // through so that gene_stats() can mark the gene.
            if (v[k] != 0.0 || std::isnan(v[k])) f(v[k], code[c[k]]);
          }
        },
        n, n_cells, types, g, out, s);
  });
  return finish(std::move(out));
}

Fallible<MatrixList> cell_type_stats_rows(const GeneRows& x, const std::vector<std::size_t>& genes,
                                          IntegerView codes, int n_types) {
  Types types;
  if (auto e = read_types(codes, n_types, x.n_cells(), types)) return *e;
  const std::size_t n_genes = genes.size();
  std::size_t n_entries = 0;
  for (std::size_t g = 0; g < n_genes; ++g) {
    // Checked before count() is asked about the gene. The genes need not be sorted or distinct, as
    // each place in the list has its own output row.
    if (genes[g] >= x.n_genes()) {
      return error_at("internal error: a gene outside the rows read", VARNELO_HERE);
    }
    n_entries += x.count(genes[g]);
  }
  Output out(n_genes, types.size.size());
  if (n_genes == 0) return finish(std::move(out));
  const std::size_t n_cells = x.n_cells();
  const CellCode* code = types.code.data();
  std::vector<Scratch> scratch;
  run_genes(0, n_genes, threads_for(n_entries), scratch, [&](std::size_t g, Scratch& s) {
    const std::size_t n = x.count(genes[g]);
    // Resized for each gene, and the data pointers are taken only afterwards, since growing a
    // vector can move its storage.
    resize_or_fail(s.cell, n, "a gene's cells");
    resize_or_fail(s.value, n, "a gene's values");
    x.read(genes[g], s.cell.data(), s.value.data());
    const int* c = s.cell.data();
    const double* v = s.value.data();
    gene_stats(
        [&](auto&& f) {
          for (std::size_t k = 0; k < n; ++k) {
            if (v[k] != 0.0 || std::isnan(v[k])) f(v[k], code[c[k]]);
          }
        },
        n, n_cells, types, g, out, s);
  });
  return finish(std::move(out));
}

}  // namespace varnelo
