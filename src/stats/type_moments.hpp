// Per cell type moments of some genes beyond their means, for the scores of
// the ligand-receptor methods (R/stats-methods.R): each gene's sum of
// squares and sum of expm1() of its values in each type (and its sum). No R header; the
// genes run on the package's pool and the sums do not depend on the number
// of threads (each gene's are added by one task, its cells in order).
#pragma once

#include "common/boundary.hpp"

namespace varnelo {

// The genes gene-major, as the gathers of interface/shuffle_gather.hpp give
// them: `start` (n_genes + 1 whole numbers from 0, never decreasing, the
// last the length of `cell` and `value`), `cell` (0-based, ascending
// within each gene) and `value`; `groups`, each cell's type, 1 to
// n_groups. "sum", "square" and "expm1": the sums of value, value^2 and expm1(value)
// over each type's cells, added in cell order from 0 (zeros add nothing to
// either), n_groups x n_genes each.
Fallible<MatrixList> type_moments(DoubleView start, IntegerView cell, DoubleView value,
                                  IntegerView groups, int n_groups);

}  // namespace varnelo
