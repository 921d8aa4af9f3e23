// The kept genes of a matrix in an HDF5 file, held compactly after one read
// (h5/h5_gather.hpp): the gather's pieces as they are, each gene-major for
// its range of cells (by cell) or genes (by gene, dense), with 32-bit cells
// and each piece's values in the smallest form that gives them back bit for
// bit (whole numbers from 1 to 65,535 in 16 bits, floats in 32, any other
// value in 64): 6 to 12 bytes a non-zero, any number of them (the offsets
// are 64-bit). A gene is read in cell order by visiting the pieces that hold
// it in order; nothing is copied into a dgCMatrix. The per-type statistics,
// the shuffles' gene-major gather and the counts' sums read it through
// stats/gene_rows.hpp. No R header.
#pragma once

#include <cstddef>
#include <vector>

#include "h5/h5_gather.hpp"
#include "stats/gene_rows.hpp"

namespace varnelo {
namespace h5 {

class PartnerRows final : public GeneRows {
 public:
  // `pieces` as Gather::take_pieces() gives them, for `n_genes` kept genes
  // of `n_cells` cells.
  PartnerRows(std::vector<Piece> pieces, std::size_t n_genes, std::size_t n_cells);

  std::size_t n_genes() const noexcept override { return count_.size(); }
  std::size_t n_cells() const noexcept override { return n_cells_; }
  std::size_t count(std::size_t g) const noexcept override { return count_[g]; }
  std::size_t total() const noexcept override { return total_; }
  void read(std::size_t g, int* cell, double* value) const override;

  // Writes the genes `genes` (ascending) gene after gene, gene k's entries
  // from offset[k] of `cell` and `value` (count(genes[k]) of them), and
  // releases each piece once written: the memory of the rows goes back as
  // the output's is touched. The rows hold nothing after (drained()).
  void drain(const std::vector<std::size_t>& genes, const std::vector<std::size_t>& offset,
             int* cell, double* value, std::size_t n_threads);
  bool drained() const noexcept { return drained_; }

  // The bytes of the entries held (cells and values), and of the values
  // alone, for the verbose report and the tests.
  std::size_t bytes() const noexcept;
  std::size_t value_bytes() const noexcept;

 private:
  std::vector<Piece> pieces_;
  std::vector<std::size_t> count_;
  std::size_t n_cells_ = 0;
  std::size_t total_ = 0;
  bool drained_ = false;
};

}  // namespace h5
}  // namespace varnelo
