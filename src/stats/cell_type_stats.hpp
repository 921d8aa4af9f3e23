// Per cell type statistics of a set of genes, the routines of the second
// library: for every gene and cell type, the mean value, the share of cells
// above 0 and the one-sided rank-sum p-value of the type against all other
// cells, in one pass over each gene, the genes spread over the pool's
// threads. The ranking and the p-value are the Wilcoxon filter's own
// (filters/gene_test.hpp, filters/rank_sum.hpp), so a gene is over-expressed
// in the filter exactly when one of its p-values here is below the cut-off.
//
// The arithmetic, fixed for every container, block and thread count:
//   - mean: the sum of the type's values, added in cell order (zeros add
//     nothing), divided by the type's size;
//   - fraction: the number of the type's cells with a value > 0 (-0 is not),
//     divided by its size;
//   - p: rank_sum_upper_tail() of the type's size, the rest's, the type's
//     exact rank sum and the gene's tie term; NA (R's) for a type that holds
//     every cell.
//
// No R header. The views are plain arrays whose addresses the interface
// took on R's thread (R's memory does not move while the call runs): the
// dense block is copied on the calling thread, the sparse slots are read by
// the pool's threads too, and nothing on the pool touches an R object.
#pragma once

#include <cstddef>
#include <vector>

#include "common/boundary.hpp"
#include "stats/gene_rows.hpp"

namespace varnelo {

// Both routines give a MatrixList of five parts:
//   "mean", "fraction", "p": n_genes x n_types matrices (genes in the order
//     given, types by code);
//   "bad_gene": 1 x 1, 0 when every value of the genes is finite, else the
//     1-based position among the genes of the first (lowest) gene holding a
//     value that is not: the three matrices are then 0 x n_types;
//   "bad_kind": 1 x 1, 1 when that gene holds NA or NaN, 2 when it holds
//     only infinite values among its non-finite ones, 0 otherwise.
// `codes` holds each cell's type, 1 to n_types (R's integer codes, one per
// column); n_types is an integer >= 0 (0 for no cells).

// From a dense block (genes in rows, cells in columns): its first n_rows
// rows are the genes; rows after them (padding) are not read.
Fallible<MatrixList> cell_type_stats_dense(const MatrixView& block, int n_rows,
                                           IntegerView codes, int n_types);

// From the slots of a dgCMatrix: the genes are its rows `rows` (1-based,
// strictly ascending). The zeros, stored or not, of either sign, are one run
// of ties. The kept rows' stored entries are gathered gene after gene in two
// passes over the columns on the pool (stats/gene_major.hpp), into native
// buffers of 12 bytes an entry: the memory beyond the matrix is the kept
// rows' entries once, and a count per kept row and range of columns. The
// slots are checked first (check_sparse_slots(), the entries' rows by the
// count pass).
Fallible<MatrixList> cell_type_stats_sparse(const SparseMatrixView& x, IntegerView rows,
                                            IntegerView codes, int n_types);

// The same on `n_threads` threads (at least 1): the routine's own pass with
// the pool's (one below 2^16 entries), and the native tests' with any
// number. The results do not depend on it.
Fallible<MatrixList> cell_type_stats_threads(const SparseMatrixView& x, IntegerView rows,
                                             IntegerView codes, int n_types,
                                             std::size_t n_threads);

// From a native store of genes (stats/gene_rows.hpp: the compact rows of
// the HDF5 reader): its genes `genes` (0-based, any order), read one at a
// time into each worker's scratch. The results are those of the same
// values in a dgCMatrix, bit for bit.
Fallible<MatrixList> cell_type_stats_rows(const GeneRows& x, const std::vector<std::size_t>& genes,
                                          IntegerView codes, int n_types);

}  // namespace varnelo
