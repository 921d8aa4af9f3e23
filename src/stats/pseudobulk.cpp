// Counts summed per group of cells (see pseudobulk.hpp). No R header: the
// views' arrays are read by the pool's tasks while the call runs (their
// addresses were taken on R's thread; R's memory does not move meanwhile).
#include "filters/fp_contract.h"
#include "stats/pseudobulk.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/large_alloc.hpp"
#include "common/parallel.hpp"
#include "stats/gene_rows.hpp"
#include "stats/sparse_slots.hpp"

namespace varnelo {
namespace {

// Genes of a chunk of a dense block; the split never changes a sum (each
// gene is summed by one task, in cell order).
constexpr std::size_t kChunkGenes = 1024;

RoutineError error_at(std::string text, SourcePosition where) {
  return RoutineError{std::move(text), where};
}

// The groups, 0-based, checked.
std::optional<RoutineError> read_groups(IntegerView groups, int n_groups, std::size_t n_cells,
                                        std::vector<int>& out, std::size_t& n) {
  if (n_groups < 1) return error_at("`n_groups` must be >= 1", VARNELO_HERE);
  n = static_cast<std::size_t>(n_groups);
  if (groups.size != n_cells) {
    return error_at("`groups` must hold one group per column of `counts`: " +
                        std::to_string(groups.size) + " for " + std::to_string(n_cells) +
                        " columns",
                    VARNELO_HERE);
  }
  resize_or_fail(out, n_cells, "the cells' groups");
  for (std::size_t j = 0; j < n_cells; ++j) {
    const int g = groups.data[j];
    if (g < 1 || static_cast<std::size_t>(g) > n) {
      return error_at("`groups` holds a code out of 1 to " + std::to_string(n) + " at cell " +
                          std::to_string(j + 1),
                      VARNELO_HERE);
    }
    out[j] = g - 1;
  }
  return std::nullopt;
}

// The two counts of the check, for one value.
struct Tally {
  double not_whole = 0;
  double missing = 0;
  void add(double v) noexcept {
    if (std::isnan(v)) {
      missing += 1;
    } else if (!(v >= 0.0) || std::isinf(v) || std::floor(v) != v) {
      not_whole += 1;
    }
  }
};

MatrixList result(std::vector<double>&& sums, std::size_t n_genes, std::size_t n_groups,
                  const Tally& tally) {
  MatrixList out;
  DoubleMatrix s;
  s.nrow = n_genes;
  s.ncol = n_groups;
  s.values = std::move(sums);
  out.names.emplace_back("sums");
  out.items.push_back(std::move(s));
  for (const auto& [name, value] :
       {std::pair<const char*, double>{"not_whole", tally.not_whole}, {"missing", tally.missing}}) {
    DoubleMatrix m;
    m.nrow = 1;
    m.ncol = 1;
    m.values = {value};
    m.plain = true;
    out.names.emplace_back(name);
    out.items.push_back(std::move(m));
  }
  return out;
}

// Per-chunk tallies added in chunk order (whole numbers: exact anyway).
Tally total(const std::vector<Tally>& parts) {
  Tally t;
  for (const Tally& p : parts) {
    t.not_whole += p.not_whole;
    t.missing += p.missing;
  }
  return t;
}

}  // namespace

Fallible<MatrixList> pseudobulk_dense(const MatrixView& block, int n_rows, IntegerView groups,
                                      int n_groups) {
  if (n_rows < 0 || static_cast<std::size_t>(n_rows) > block.nrow) {
    return error_at("`n_rows` must be from 0 to the block's rows", VARNELO_HERE);
  }
  std::vector<int> group;
  std::size_t n = 0;
  if (auto e = read_groups(groups, n_groups, block.ncol, group, n)) return *e;
  const auto n_genes = static_cast<std::size_t>(n_rows);
  const std::size_t ld = block.nrow;
  std::vector<double> sums;
  resize_or_fail(sums, n_genes * n, "the sums per group");
  const std::size_t n_chunks = (n_genes + kChunkGenes - 1) / kChunkGenes;
  std::vector<Tally> tallies(n_chunks);
  for_each_chunk(n_chunks, pool_thread_count(), [&](std::size_t chunk, std::size_t) {
    const std::size_t g0 = chunk * kChunkGenes;
    const std::size_t g1 = std::min(n_genes, g0 + kChunkGenes);
    Tally tally;
    for (std::size_t j = 0; j < block.ncol; ++j) {
      const double* column = block.data + j * ld;
      double* out = sums.data() + static_cast<std::size_t>(group[j]) * n_genes;
      for (std::size_t g = g0; g < g1; ++g) {
        const double v = column[g];
        tally.add(v);
        if (v != 0.0) out[g] += v;
      }
    }
    tallies[chunk] = tally;
  });
  return result(std::move(sums), n_genes, n, total(tallies));
}

Fallible<MatrixList> pseudobulk_sparse(const SparseMatrixView& x, IntegerView groups,
                                       int n_groups) {
  const char* what = "`counts`";
  if (auto e = check_sparse_slots(x, what, false)) return *e;
  std::vector<int> group;
  std::size_t n = 0;
  if (auto e = read_groups(groups, n_groups, x.ncol, group, n)) return *e;
  const std::size_t threads = pool_thread_count();

  // One pass: each task takes one group and walks its cells in cell order,
  // checking their entries (rows in range, ascending in each column) and
  // values, and adding each entry to the group's sums, which no other task
  // writes. The first faulty column (in column order) is reported.
  std::vector<std::size_t> group_start(n + 1, 0);
  for (const int g : group) ++group_start[static_cast<std::size_t>(g) + 1];
  for (std::size_t g = 0; g < n; ++g) group_start[g + 1] += group_start[g];
  std::vector<std::size_t> cells;
  resize_or_fail(cells, x.ncol, "the cells of the groups");
  {
    std::vector<std::size_t> fill(group_start.begin(), group_start.end() - 1);
    for (std::size_t j = 0; j < x.ncol; ++j) cells[fill[static_cast<std::size_t>(group[j])]++] = j;
  }
  const std::size_t n_genes = x.nrow;
  std::vector<double> sums;
  resize_or_fail(sums, n_genes * n, "the sums per group");
  std::vector<Tally> tallies(n);
  std::vector<std::size_t> fault(n, x.ncol);
  std::vector<std::size_t> fault_entry(n, 0);
  const auto nrow = static_cast<long long>(x.nrow);
  for_each_chunk(n, threads, [&](std::size_t g, std::size_t) {
    double* out = sums.data() + g * n_genes;
    Tally tally;
    for (std::size_t q = group_start[g]; q < group_start[g + 1]; ++q) {
      const std::size_t j = cells[q];
      const auto end = static_cast<std::size_t>(x.p[j + 1]);
      long long previous = -1;
      for (auto k = static_cast<std::size_t>(x.p[j]); k < end; ++k) {
        const long long row = x.i[k];
        if (row < 0 || row >= nrow || row <= previous) {
          fault[g] = j;
          fault_entry[g] = k;
          return;
        }
        previous = row;
        const double v = x.x[k];
        tally.add(v);
        out[static_cast<std::size_t>(row)] += v;
      }
    }
    tallies[g] = tally;
  });
  std::size_t first_fault = x.ncol;
  std::size_t first_entry = 0;
  for (std::size_t g = 0; g < n; ++g) {
    if (fault[g] < first_fault) {
      first_fault = fault[g];
      first_entry = fault_entry[g];
    }
  }
  if (first_fault != x.ncol) return entry_fault(x, what, first_fault, first_entry);
  return result(std::move(sums), n_genes, n, total(tallies));
}

Fallible<MatrixList> pseudobulk_rows(const GeneRows& x, const std::vector<std::size_t>& genes,
                                     IntegerView groups, int n_groups) {
  std::vector<int> group;
  std::size_t n = 0;
  if (auto e = read_groups(groups, n_groups, x.n_cells(), group, n)) return *e;
  const std::size_t n_genes = genes.size();
  for (const std::size_t g : genes) {
    if (g >= x.n_genes()) return error_at("internal error: a gene outside the rows read", VARNELO_HERE);
  }
  std::vector<double> sums;
  resize_or_fail(sums, n_genes * n, "the sums per group");
  // A task per gene, its entries in cell order: each sum adds its cells in
  // cell order, as from a dgCMatrix.
  std::vector<Tally> tallies(n_genes);
  const std::size_t threads = pool_thread_count();
  std::vector<std::vector<int>> cells(threads);
  std::vector<std::vector<double>> values(threads);
  for_each_chunk(n_genes, threads, [&](std::size_t k, std::size_t worker) {
    const std::size_t count = x.count(genes[k]);
    std::vector<int>& c = cells[worker];
    std::vector<double>& v = values[worker];
    resize_or_fail(c, count, "a gene's cells");
    resize_or_fail(v, count, "a gene's values");
    x.read(genes[k], c.data(), v.data());
    Tally tally;
    for (std::size_t e = 0; e < count; ++e) {
      tally.add(v[e]);
      sums[k + static_cast<std::size_t>(group[static_cast<std::size_t>(c[e])]) * n_genes] += v[e];
    }
    tallies[k] = tally;
  });
  return result(std::move(sums), n_genes, n, total(tallies));
}

}  // namespace varnelo
