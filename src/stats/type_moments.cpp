// Sums of squares and of expm1() per gene and cell type (type_moments.hpp).
// Runs its genes on the pool; no R header.
#include "filters/fp_contract.h"
#include "stats/type_moments.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "common/parallel.hpp"

namespace varnelo {
namespace {

constexpr std::size_t kChunkGenes = 16;

bool whole_in(double x, double lo, double hi) {
  return std::isfinite(x) && x == std::floor(x) && x >= lo && x <= hi;
}

RoutineError error_at(std::string text, SourcePosition where) {
  return RoutineError{std::move(text), where};
}

}  // namespace

Fallible<MatrixList> type_moments(DoubleView start, IntegerView cell, DoubleView value,
                                  IntegerView groups, int n_groups) {
  if (n_groups < 1) {
    return error_at("`n_groups` must be a whole number >= 1", VARNELO_HERE);
  }
  const auto n_types = static_cast<std::size_t>(n_groups);
  for (std::size_t c = 0; c < groups.size; ++c) {
    const int g = groups.data[c];
    if (g < 1 || static_cast<std::size_t>(g) > n_types) {
      return error_at("`groups` must hold codes 1 to `n_groups`", VARNELO_HERE);
    }
  }
  if (start.size == 0 || start.data[0] != 0.0) {
    return error_at("`start` must start at 0", VARNELO_HERE);
  }
  if (cell.size != value.size) {
    return error_at("`cell` and `value` must have the same length", VARNELO_HERE);
  }
  const auto total = static_cast<double>(cell.size);
  for (std::size_t g = 1; g < start.size; ++g) {
    if (!whole_in(start.data[g], start.data[g - 1], total)) {
      return error_at("`start` must rise from 0 to the length of `cell` in whole numbers",
                      VARNELO_HERE);
    }
  }
  if (start.data[start.size - 1] != total) {
    return error_at("`start` must end at the length of `cell`", VARNELO_HERE);
  }
  const std::size_t n_genes = start.size - 1;
  const auto n_cells = static_cast<long long>(groups.size);
  // Cells are checked per gene before any sum is read: a bad one is a
  // value of the pass (its gene, 1-based), reported after the join.
  std::vector<std::size_t> bad(n_genes, 0);
  MatrixList out;
  for (const char* name : {"sum", "square", "expm1"}) {
    DoubleMatrix d;
    d.nrow = n_types;
    d.ncol = n_genes;
    d.values.assign(n_types * n_genes, 0.0);
    out.names.emplace_back(name);
    out.items.push_back(std::move(d));
  }
  double* sums = out.items[0].values.data();
  double* squares = out.items[1].values.data();
  double* expm1s = out.items[2].values.data();
  const std::size_t n_chunks = (n_genes + kChunkGenes - 1) / kChunkGenes;
  for_each_chunk(n_chunks, pool_thread_count(), [&](std::size_t chunk, std::size_t) {
    const std::size_t g1 = std::min(n_genes, (chunk + 1) * kChunkGenes);
    for (std::size_t g = chunk * kChunkGenes; g < g1; ++g) {
      double* su = sums + g * n_types;
      double* sq = squares + g * n_types;
      double* em = expm1s + g * n_types;
      long long last = -1;
      const auto e0 = static_cast<std::size_t>(start.data[g]);
      const auto e1 = static_cast<std::size_t>(start.data[g + 1]);
      for (std::size_t e = e0; e < e1; ++e) {
        const long long c = cell.data[e];
        if (c <= last || c >= n_cells) {
          bad[g] = 1;
          break;
        }
        last = c;
        const double v = value.data[e];
        const auto t = static_cast<std::size_t>(groups.data[c] - 1);
        su[t] += v;
        sq[t] += v * v;
        em[t] += std::expm1(v);
      }
    }
  });
  for (std::size_t g = 0; g < n_genes; ++g) {
    if (bad[g]) {
      return error_at("the cells of gene " + std::to_string(g + 1) +
                          " are out of range or not ascending",
                      VARNELO_HERE);
    }
  }
  return out;
}

}  // namespace varnelo
