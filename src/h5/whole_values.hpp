// The sum and the smallest of every value of a matrix in an HDF5 file, for
// the methods' scores (the whole matrix's mean and minimum), streamed: the
// values are read a slab at a time (chunks decoded on the pool) and added
// on the calling thread in the order the file stores them, in long double,
// one after the other, as R's sum() adds a vector. For a matrix stored by
// cell (10x, an .h5ad's CSR X, a dense dataset of cells x genes) that is
// the order of the same matrix's values in memory (a dgCMatrix's non-zeros,
// a base matrix's cells), so the sum is R's, bit for bit; a matrix stored
// by gene (an .h5ad's CSC X) adds its values gene after gene. No R header.
#pragma once

#include <cstddef>

#include "h5/h5_file.hpp"
#include "h5/h5_gather.hpp"

namespace varnelo {
namespace h5 {

struct WholeValues {
  // The stored values' sum: R's sum() of them (a long double sum, above
  // the largest double infinite), NA or NaN when one of them is.
  double sum = 0.0;
  // The smallest stored value (+Inf when none): as R's min(), an NA among
  // them gives NA, else a NaN gives NaN.
  double min = 0.0;
  // Whether some entries are not stored (a compressed matrix of fewer
  // stored values than genes x cells): zeros that count in the minimum.
  bool zeros = false;
};

WholeValues whole_values(const File& file, const Source& source, std::size_t n_threads);

}  // namespace h5
}  // namespace varnelo
