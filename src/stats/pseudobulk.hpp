// Counts summed per group of cells (pseudobulk: a group is a sample x cell
// type), every gene, and the check that the counts are whole numbers >= 0:
// lr_compare()'s route with samples. No R header.
//
// The arithmetic, fixed for every container, block and thread count: the
// sum of a gene in a group adds its values over the group's cells in cell
// order, starting from 0 (an absent zero adds nothing; a stored one adds
// +0, which changes no sum of values >= 0). Each group's sums are made by
// one thread.
//
// Both routines give a MatrixList of three parts:
//   "sums": n_genes x n_groups (genes in the rows' order, groups by code);
//   "not_whole": 1 x 1, the number of values that are not whole numbers
//     >= 0 (infinite ones included), NaN and NA not counted;
//   "missing": 1 x 1, the number of NA or NaN values.
// `groups` holds each cell's group, 1 to n_groups (R's integer codes, one
// per column); n_groups is an integer >= 1.
#pragma once

#include <cstddef>
#include <vector>

#include "common/boundary.hpp"
#include "stats/gene_rows.hpp"

namespace varnelo {

// From a dense block (genes in rows, cells in columns): its first n_rows
// rows are the genes; rows after them (padding) are not read.
Fallible<MatrixList> pseudobulk_dense(const MatrixView& block, int n_rows, IntegerView groups,
                                      int n_groups);

// From the slots of a dgCMatrix (every row). The shape of the slots is
// checked (check_sparse_slots()), then one pass on the pool, a group at a
// time, reads each column of the group once: it checks the entries (rows in
// range, ascending) and the values, and adds them to the group's sums.
Fallible<MatrixList> pseudobulk_sparse(const SparseMatrixView& x, IntegerView groups,
                                       int n_groups);

// From a native store of genes (stats/gene_rows.hpp: the compact rows of
// the HDF5 reader): its genes `genes` (0-based), a task per gene.
Fallible<MatrixList> pseudobulk_rows(const GeneRows& x, const std::vector<std::size_t>& genes,
                                     IntegerView groups, int n_groups);

}  // namespace varnelo
