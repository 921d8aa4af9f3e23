// The routines of the shuffles in the second library, on the values as R
// hands them over (stats_lib.cpp's entries): they check them, turn R's
// 1-based codes into the kernel's (stats/shuffles.hpp) and give the results
// as a MatrixList. No R header. The pool's tasks read the views' arrays
// while the call runs.
//
// Common arguments:
//   - the genes, gene-major (as the gathers of interface/shuffle_gather.hpp
//     give them): `start` (n_genes + 1 whole numbers from 0, never
//     decreasing, the last the length of `cell` and `value`), `cell`
//     (0-based, ascending within each gene) and `value`;
//   - `groups`: each cell's group, 1 to n_groups (n_groups is the largest);
//   - `strata`: empty (one stratum) or each cell's stratum, 1 to n_strata;
//   - `partner_start` (n_partners + 1 offsets from 0) and `partner_genes`
//     (1-based genes): partner j is genes partner_start[j] + 1 to
//     partner_start[j + 1] of partner_genes;
//   - `rows`: an n_rows x 5 integer matrix, column-major: the ligand and
//     receptor partners (1-based), the sender and receiver groups of
//     each row of the table, and its score (1 the geometric mean, 2
//     CellPhoneDB's mean; shuffles.hpp, RowScore).
#pragma once

#include "common/boundary.hpp"

namespace varnelo {

// "score": the observed score of each row (n_rows x 1).
Fallible<MatrixList> shuffle_observed(DoubleView start, IntegerView cell, DoubleView value,
                                      IntegerView groups, IntegerView partner_start,
                                      IntegerView partner_genes, IntegerView rows);

// "count": for each row, how many of shuffles first to first + count - 1
// (0-based shuffle numbers, whole numbers) of `seed` score at least its
// `observed` score (n_rows x 1, whole numbers).
Fallible<MatrixList> shuffle_counts(DoubleView start, IntegerView cell, DoubleView value,
                                    IntegerView groups, IntegerView strata,
                                    IntegerView partner_start, IntegerView partner_genes,
                                    IntegerView rows, DoubleView observed, double seed,
                                    double first, double count);

// The comparison of two conditions: `rows` is an n_rows x 6 integer matrix,
// the ligand and receptor partners, the sender and receiver groups in the
// reference, then in the test condition (shuffles.hpp, "Differences between
// two conditions").
//
// "difference": score(test) - score(ref) of each row as the labels stand
// (n_rows x 1).
Fallible<MatrixList> shuffle_compare_observed(DoubleView start, IntegerView cell,
                                              DoubleView value, IntegerView groups,
                                              IntegerView partner_start,
                                              IntegerView partner_genes, IntegerView rows);

// "count": for each row, how many of shuffles first to first + count - 1 of
// `seed` (groups permuted within `strata`) have a difference with
// |difference| >= |observed| (n_rows x 1, whole numbers).
Fallible<MatrixList> shuffle_compare_counts(DoubleView start, IntegerView cell, DoubleView value,
                                            IntegerView groups, IntegerView strata,
                                            IntegerView partner_start, IntegerView partner_genes,
                                            IntegerView rows, DoubleView observed, double seed,
                                            double first, double count);

// "sum" and "positive": each gene's sum and number of cells above 0 in each
// group as the labels stand (n_groups x n_genes each; a group of no cells
// has 0); `groups` holds codes 1 to n_groups (a whole number >= 1).
Fallible<MatrixList> shuffle_group_sums(DoubleView start, IntegerView cell, DoubleView value,
                                        IntegerView groups, double n_groups);

// "groups": the groups of the cells (1-based) under shuffles first to
// first + count - 1, one column per shuffle (n_cells x count).
Fallible<MatrixList> shuffle_draws(IntegerView groups, IntegerView strata, double seed,
                                   double first, double count);

}  // namespace varnelo
