// Genes x cells values that a native store holds gene after gene (the
// compact partner rows of the HDF5 reader, h5/partner_rows.hpp), as the
// per-type statistics and the counts' sums read them: a gene at a time, its
// stored entries in cell order, the values exactly as they were read. No R
// header; the reads are const and may run on the pool's threads at once.
#pragma once

#include <cstddef>

namespace varnelo {

class GeneRows {
 public:
  virtual ~GeneRows() = default;
  virtual std::size_t n_genes() const noexcept = 0;
  virtual std::size_t n_cells() const noexcept = 0;
  // The stored entries of gene g (0-based), and all of them.
  virtual std::size_t count(std::size_t g) const noexcept = 0;
  virtual std::size_t total() const noexcept = 0;
  // Gene g's entries in cell order: count(g) cells (0-based, strictly
  // ascending) and their values.
  virtual void read(std::size_t g, int* cell, double* value) const = 0;
};

}  // namespace varnelo
