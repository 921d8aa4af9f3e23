// The HDF5 reader's routines (src/h5/) as routines of the second library.
// Each opens the file, reads, and closes it within the call, on R's
// thread; the pool decodes and gathers. A fault of the file (missing,
// damaged, a dataset that is not there, lengths that disagree) is not an
// R error here but the result list(error = <text>), which the R side
// (R/read-h5.R) raises as the package's read error, naming the file.
#pragma once

#include "interface/protocol.hpp"

namespace varnelo {

// TRUE when the package was built with HDF5.
Protected h5_available(bool ignored);

// What `name` is in the file `path`: list(kind = "missing" / "group" /
// "dataset" / "other", type, dims, chunk, children, attributes = a named
// list of character or numeric vectors).
Protected h5_node(Text path, Text name);

// A dataset's whole contents: a character, double or logical vector.
Protected h5_read(Text path, Text name);

// The genes `rows` (1-based, ascending) of the matrix described by
// `layout` ("by_cell", "by_gene" or "dense"), `names` (the data, indices
// and indptr datasets; the dataset alone when dense) and `dims` (genes,
// cells): list(p, i, x, bad_gene, bad_missing), the slots of the dgCMatrix
// of those genes x every cell, `bad_gene` the first gene (1-based position
// among `rows`) holding a value that is not finite, else 0 (the slots are
// then empty).
Protected h5_gather(Text path, Text layout, const StringList& names, DoubleView dims,
                    IntegerView rows);

}  // namespace varnelo
