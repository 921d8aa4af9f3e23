// The gathers of the shuffles' genes (stats/gene_major.hpp) as routines of
// the second library: some rows of a dgCMatrix or of a dense block as their
// non-zeros gene after gene, written by the pool's tasks straight into the
// R vectors of the result (allocated here, on R's thread, once their size
// is known), so that the gathered genes are held once. R's thread only.
#pragma once

#include "interface/protocol.hpp"

namespace varnelo {

// list(start = <doubles: n_rows + 1 offsets>, cell = <integers: 0-based
// cells, ascending within each gene>, value = <doubles>, bad_gene = 0,
// bad_kind = 0) for the rows `rows` (1-based, strictly ascending) of the
// matrix `x`, which errors name "`expr`": a damaged dgCMatrix is an error.
// A value that is not finite among the rows' is a value of the result, as
// in the per-type statistics: `bad_gene` is then the position among `rows`
// (1-based) of the first row holding one, `bad_kind` 1 for NA or NaN and 2
// for infinite values only, and start, cell and value are empty; the R side
// raises the error naming the gene.
Protected shuffle_gather_sparse(const SparseMatrixView& x, IntegerView rows);
Protected shuffle_gather_dense(const MatrixView& block, IntegerView rows);

}  // namespace varnelo
