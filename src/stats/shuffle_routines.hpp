// The routines of the shuffles in the second library, on the values as R
// hands them over (stats_lib.cpp's entries). The shuffles of one analysis
// are described once, as a task: make_shuffle_task() converts and checks
// the values (R's 1-based codes into the kernel's, stats/shuffles.hpp), and
// R holds the task (interface/shuffle_task.hpp) while it calls the batches,
// which only read it. No R header. The pool's tasks read the task's arrays
// while a call runs.
//
// A task's values:
//   - the genes, gene-major (as the gathers of interface/shuffle_gather.hpp
//     give them): `start` (n_genes + 1 whole numbers from 0, never
//     decreasing, the last the length of `cell` and `value`), `cell`
//     (0-based, ascending within each gene) and `value`;
//   - `groups`: each cell's group, 1 to n_groups (n_groups is the largest);
//   - `strata`: empty (one stratum) or each cell's stratum, 1 to n_strata;
//   - `partner_start` (n_partners + 1 offsets from 0) and `partner_genes`
//     (1-based genes): partner j is genes partner_start[j] + 1 to
//     partner_start[j + 1] of partner_genes;
//   - `rows`: an integer matrix, column-major, of `row_columns` columns: 4
//     for the table's shuffles (the ligand and receptor partners, 1-based,
//     and the sender and receiver groups of each row), or 5 with each row's
//     score (1 the geometric mean, 2 CellPhoneDB's mean of the means;
//     shuffles.hpp, RowScore), 6 for the comparison
//     of two conditions (the same, then the sender and receiver groups in
//     the test condition: shuffles.hpp, "Differences between two
//     conditions").
//
// A batch is an integer vector (seed, first, count): shuffles first to
// first + count - 1 (0-based shuffle numbers, first >= 0, count >= 0) of
// `seed`, any integer but NA (so |seed| <= 2^31 - 1, as lr_analysis() and
// lr_compare() take it).
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "common/boundary.hpp"
#include "stats/compare_shuffles.hpp"
#include "stats/shuffles.hpp"

namespace varnelo {

// Everything the kernel reads, converted and checked. `cell` and `value`
// are read where R holds them: the holder of the task keeps them alive and
// unchanged while the task lives.
struct ShuffleTask {
  std::vector<std::size_t> start;
  std::vector<int> group;
  std::vector<int> stratum;
  std::size_t n_groups = 0;
  std::size_t n_strata = 1;
  std::vector<std::size_t> partner_start;
  std::vector<int> partner_gene;
  std::vector<int> row[6];
  std::size_t row_columns = 4;
  shuffles::GeneMajor genes;
  shuffles::Labels labels;
  shuffles::Partners partners;
  shuffles::Rows rows;
  // A comparison's plan (stats/compare_shuffles.hpp), null where the
  // general pass does the work.
  std::unique_ptr<const shuffles::ComparePlan> compare_plan;
};

// The task of these values, checked; `row_columns` 4, 5 or 6.
Fallible<std::unique_ptr<ShuffleTask>> make_shuffle_task(
    DoubleView start, IntegerView cell, DoubleView value, IntegerView groups, IntegerView strata,
    IntegerView partner_start, IntegerView partner_genes, IntegerView rows,
    std::size_t row_columns);

// The table's shuffles (a task of 4 columns).
// "score": the observed score of each row (n_rows x 1).
Fallible<MatrixList> shuffle_observed(ShuffleTaskRef task);
// "count": for each row, how many shuffles of the batch score at least its
// `observed` score (n_rows x 1, whole numbers).
Fallible<MatrixList> shuffle_counts(ShuffleTaskRef task, DoubleView observed, IntegerView batch);

// The comparison of two conditions (a task of 6 columns).
// "difference": score(test) - score(ref) of each row as the labels stand
// (n_rows x 1).
Fallible<MatrixList> shuffle_compare_observed(ShuffleTaskRef task);
// "count": for each row, how many shuffles of the batch (groups permuted
// within `strata`) have a difference with |difference| >= |observed|
// (n_rows x 1, whole numbers).
Fallible<MatrixList> shuffle_compare_counts(ShuffleTaskRef task, DoubleView observed,
                                            IntegerView batch);

// "sum" and "positive": each gene's sum and number of cells above 0 in each
// group as the labels stand (n_groups x n_genes each; a group of no cells
// has 0); the genes as a task's, `groups` holding codes 1 to n_groups
// (n_groups >= 1).
Fallible<MatrixList> shuffle_group_sums(DoubleView start, IntegerView cell, DoubleView value,
                                        IntegerView groups, int n_groups);

}  // namespace varnelo
