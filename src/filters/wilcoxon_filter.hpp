// The Wilcoxon over-expression filter: the genes (rows of `counts`) that are
// significantly higher in at least one cell type than in all other cells.
//
// Called on R's thread by the call protocol, with converted arguments. It
// reads R's memory (counts.data) on that thread only, while it copies the
// values out; the genes are then tested on the data-parallel pool, whose
// threads see native copies only. No R header.
#pragma once

#include "common/boundary.hpp"

namespace varnelo {

// Returns the names of the over-expressed genes in row order, or a routine
// error when the lengths do not match the matrix (labels checked first) or
// when `counts` holds NA or NaN. Memory exhaustion surfaces as std::bad_alloc
// or as a Failure that says how many bytes could not be had; a failure on a
// worker thread is rethrown here.
Fallible<StringList> tovi_wilcoxon_filter(const MatrixView& counts,
                                          StringList labels,
                                          StringList gene_names,
                                          double pval_threshold);

}  // namespace varnelo
