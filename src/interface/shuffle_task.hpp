// The shuffle task as an R value: the routine that makes it from a list of
// the task's values (stats/shuffle_routines.hpp), checking them once, and
// hands it to R as an external pointer that the batches of the same
// analysis are then given. R's thread only.
#pragma once

#include "interface/protocol.hpp"

namespace varnelo {

// The task of list(start, cell, value, groups, strata, partner_start,
// partner_genes, rows) (`rows` an integer matrix of 4 or 6 columns; the
// other elements as stats/shuffle_routines.hpp describes them), as an
// external pointer: tag shuffle_task_tag(), its protected value the list,
// whose elements are marked so that R copies them before any change (the
// task reads `cell` and `value` where they lie); a finalizer frees the task.
// An element missing or of the wrong type, or values that do not describe a
// task, are errors naming the element.
Protected shuffle_task(RList task);

// The tag of the external pointers that hold shuffle tasks (a symbol).
SEXP shuffle_task_tag();

}  // namespace varnelo
