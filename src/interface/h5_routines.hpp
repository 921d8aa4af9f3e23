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
// cells), read once into their compact form (h5/partner_rows.hpp),
// which R holds as an external pointer: list(rows = <the pointer, tag
// h5_rows_tag(), its finalizer frees the rows>, n = non-zeros, bytes = the
// bytes they take, bad_gene, bad_missing); with a bad gene the pointer is
// NULL. Any number of non-zeros.
Protected h5_partner_rows(Text path, Text layout, const StringList& names, DoubleView dims,
                          IntegerView rows);

// The sum and the smallest of the stored values of the matrix described
// as for h5_partner_rows(), streamed through the file (h5/whole_values.hpp):
// list(sum, min, zeros = whether some entries are not stored).
Protected h5_whole_values(Text path, Text layout, const StringList& names, DoubleView dims);

// What reads the compact rows: `holder` is h5_partner_rows()'s list, `at`
// positions among its genes (1-based). The per-type statistics as
// cell_type_stats_sparse() gives them (stats/cell_type_stats.hpp), the
// counts' sums as pseudobulk_sparse() (stats/pseudobulk.hpp), and the
// genes gene after gene as the shuffles' gathers give them
// (interface/shuffle_gather.hpp: list(start, cell, value, bad_gene = 0,
// bad_kind = 0)), written by the pool straight into the R vectors.
Fallible<MatrixList> h5_rows_stats(RList holder, IntegerView at, IntegerView codes, int n_types);
Fallible<MatrixList> h5_rows_pseudobulk(RList holder, IntegerView at, IntegerView groups,
                                        int n_groups);
// With `drain`, the rows' pieces are released as they are written (the
// genes `at` ascending), and the holder can be read no more.
Protected h5_rows_gene_major(RList holder, IntegerView at, bool drain);

}  // namespace varnelo
