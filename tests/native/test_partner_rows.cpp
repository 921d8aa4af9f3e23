// The compact rows of the HDF5 reader (h5/partner_rows.hpp): pieces of
// every value form (16-bit whole numbers, floats, doubles) give their
// values back bit for bit, a gene across the pieces in cell order, drained
// or read; and the per-type statistics and the counts' sums from them are
// those of the same values in a dgCMatrix's slots.
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "check.hpp"
#include "h5/partner_rows.hpp"
#include "stats/cell_type_stats.hpp"
#include "stats/pseudobulk.hpp"

namespace {

using varnelo::IntegerView;
using varnelo::MatrixList;
using varnelo::SparseMatrixView;
using varnelo::h5::Coding;
using varnelo::h5::Piece;

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

const MatrixList& value_of(const varnelo::Fallible<MatrixList>& r) {
  static const MatrixList empty;
  if (const auto* v = std::get_if<MatrixList>(&r)) return *v;
  native_test::fail(__FILE__, __LINE__, "routine error: " + std::get<varnelo::RoutineError>(r).message);
  return empty;
}

void same_lists(const MatrixList& a, const MatrixList& b) {
  CHECK(a.items.size() == b.items.size());
  for (std::size_t k = 0; k < a.items.size() && k < b.items.size(); ++k) {
    CHECK(a.items[k].values.size() == b.items[k].values.size());
    for (std::size_t v = 0; v < a.items[k].values.size() && v < b.items[k].values.size(); ++v) {
      CHECK(same_bits(a.items[k].values[v], b.items[k].values[v]));
    }
  }
}

// The gene-major piece of the genes x cells dense matrix's cells [c0, c1)
// in the form `coding`.
Piece piece_of(const std::vector<double>& dense, std::size_t n_genes, std::size_t c0, std::size_t c1,
               Coding coding) {
  Piece p;
  p.first = 0;
  p.last = n_genes;
  p.start.assign(n_genes + 1, 0);
  p.bad.assign(n_genes, 0);
  std::vector<int> cells;
  std::vector<double> values;
  for (std::size_t g = 0; g < n_genes; ++g) {
    for (std::size_t c = c0; c < c1; ++c) {
      const double v = dense[g + c * n_genes];
      if (v != 0.0) {
        cells.push_back(static_cast<int>(c));
        values.push_back(v);
      }
    }
    p.start[g + 1] = cells.size();
  }
  p.n = cells.size();
  p.coding = coding;
  p.cell = varnelo::LargeBuffer<int>(p.n, "test");
  if (coding == Coding::whole16) p.whole = varnelo::LargeBuffer<std::uint16_t>(p.n, "test");
  if (coding == Coding::float32) p.single = varnelo::LargeBuffer<float>(p.n, "test");
  if (coding == Coding::double64) p.value = varnelo::LargeBuffer<double>(p.n, "test");
  for (std::size_t e = 0; e < p.n; ++e) {
    p.cell[e] = cells[e];
    if (coding == Coding::whole16) p.whole[e] = static_cast<std::uint16_t>(values[e]);
    if (coding == Coding::float32) p.single[e] = static_cast<float>(values[e]);
    if (coding == Coding::double64) p.value[e] = values[e];
  }
  return p;
}

}  // namespace

TEST("compact rows: every value form back bit for bit, read or drained, and the statistics and sums of a dgCMatrix") {
  std::mt19937 rng(35);
  const std::size_t n_genes = 7;
  const std::size_t n_cells = 90;
  // Cells 0-29 whole numbers (up to 65,535), 30-59 floats (negative
  // quarters), 60-89 doubles (thirds); a gene of zeros.
  std::vector<double> dense(n_genes * n_cells, 0.0);
  for (std::size_t c = 0; c < n_cells; ++c) {
    for (std::size_t g = 0; g + 1 < n_genes; ++g) {
      if (rng() % 3 == 0) continue;
      const double k = static_cast<double>(1 + rng() % 9);
      dense[g + c * n_genes] = c < 30 ? (g == 0 ? 65535.0 : k) : c < 60 ? -k / 4 : k / 3;
    }
  }
  std::vector<Piece> pieces;
  pieces.push_back(piece_of(dense, n_genes, 0, 30, Coding::whole16));
  pieces.push_back(piece_of(dense, n_genes, 30, 60, Coding::float32));
  pieces.push_back(piece_of(dense, n_genes, 60, 90, Coding::double64));
  varnelo::h5::PartnerRows rows(std::move(pieces), n_genes, n_cells);
  CHECK(rows.bytes() < rows.total() * 12);
  // The same values as a dgCMatrix's slots.
  std::vector<int> p{0}, i;
  std::vector<double> x;
  for (std::size_t c = 0; c < n_cells; ++c) {
    for (std::size_t g = 0; g < n_genes; ++g) {
      if (dense[g + c * n_genes] != 0.0) {
        i.push_back(static_cast<int>(g));
        x.push_back(dense[g + c * n_genes]);
      }
    }
    p.push_back(static_cast<int>(i.size()));
  }
  SparseMatrixView v;
  v.nrow = n_genes;
  v.ncol = n_cells;
  v.p = p.data();
  v.p_size = p.size();
  v.i = i.data();
  v.i_size = i.size();
  v.x = x.data();
  v.x_size = x.size();
  CHECK(rows.total() == x.size());
  for (std::size_t g = 0; g < n_genes; ++g) {
    std::vector<int> cell(rows.count(g));
    std::vector<double> value(rows.count(g));
    rows.read(g, cell.data(), value.data());
    std::size_t e = 0;
    for (std::size_t c = 0; c < n_cells; ++c) {
      const double d = dense[g + c * n_genes];
      if (d == 0.0) continue;
      CHECK(e < cell.size() && cell[e] == static_cast<int>(c) && same_bits(value[e], d));
      ++e;
    }
    CHECK(e == cell.size());
  }
  std::vector<int> codes(n_cells);
  std::vector<int> groups(n_cells);
  for (std::size_t c = 0; c < n_cells; ++c) {
    codes[c] = 1 + static_cast<int>(rng() % 3);
    groups[c] = 1 + static_cast<int>(rng() % 4);
  }
  std::vector<int> all_rows(n_genes);
  std::vector<std::size_t> all(n_genes);
  for (std::size_t g = 0; g < n_genes; ++g) {
    all_rows[g] = static_cast<int>(g) + 1;
    all[g] = g;
  }
  same_lists(value_of(varnelo::cell_type_stats_rows(rows, all, IntegerView{codes.data(), n_cells}, 3)),
             value_of(varnelo::cell_type_stats_sparse(v, IntegerView{all_rows.data(), n_genes},
                                                      IntegerView{codes.data(), n_cells}, 3)));
  same_lists(value_of(varnelo::pseudobulk_rows(rows, all, IntegerView{groups.data(), n_cells}, 4)),
             value_of(varnelo::pseudobulk_sparse(v, IntegerView{groups.data(), n_cells}, 4)));
  // Drained: genes 1, 3 and 6, each at its offset; then nothing is held.
  const std::vector<std::size_t> some{1, 3, 6};
  std::vector<std::size_t> offset{0};
  for (const std::size_t g : some) offset.push_back(offset.back() + rows.count(g));
  std::vector<int> cell(offset.back());
  std::vector<double> value(offset.back());
  std::vector<std::vector<int>> read_cell;
  std::vector<std::vector<double>> read_value;
  for (const std::size_t g : some) {
    read_cell.emplace_back(rows.count(g));
    read_value.emplace_back(rows.count(g));
    rows.read(g, read_cell.back().data(), read_value.back().data());
  }
  rows.drain(some, offset, cell.data(), value.data(), 2);
  CHECK(rows.drained());
  for (std::size_t k = 0; k < some.size(); ++k) {
    for (std::size_t e = 0; e < read_cell[k].size(); ++e) {
      CHECK(cell[offset[k] + e] == read_cell[k][e]);
      CHECK(same_bits(value[offset[k] + e], read_value[k][e]));
    }
  }
}
