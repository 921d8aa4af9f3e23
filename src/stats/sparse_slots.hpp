// The check of a dgCMatrix's slots as R hands them over: every routine that
// reads the slots calls it first, so that a damaged matrix (built with
// new() or changed slot by slot) gives an error, never a read out of
// bounds. No R header.
#pragma once

#include <optional>

#include "common/boundary.hpp"

namespace varnelo {

// The first fault of `x`'s slots, in this order: p of length ncol + 1,
// p[0] == 0, p non-decreasing, p[ncol] equal to the lengths of i and x, and
// (with `entries`, a pass over i) each i in [0, nrow), strictly ascending
// within its column. Without `entries` only p and the lengths are checked
// (ncol steps): a routine that walks the entries anyway checks them as it
// goes, with entry_fault() for the text. The pass over the entries runs on
// the pool (from 2^16 entries), the columns cut into ranges: the fault
// reported is the first in column order for any number of threads. The text names the user's
// argument `what` ("`expr` is a damaged dgCMatrix: ..."). No value when the
// slots are sound.
std::optional<RoutineError> check_sparse_slots(const SparseMatrixView& x, const char* what,
                                               bool entries = true);

// The fault of entry k of column j (0-based), which holds a row out of
// range or not above the one before it.
RoutineError entry_fault(const SparseMatrixView& x, const char* what, std::size_t j,
                         std::size_t k);

// The check of an R argument as a whole, for the routine of that name: the
// text of its first fault (check_sparse_slots() with the entries), empty
// when the slots are sound. A value, not an error: the R side raises it
// for the user's call.
Fallible<std::string> check_dgcmatrix(const SparseMatrixView& x);

}  // namespace varnelo
