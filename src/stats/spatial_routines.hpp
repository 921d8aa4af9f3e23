// The spatial routines of the second library (see spatial.hpp), on the
// values as R hands them over (stats_lib.cpp's entries): they check them,
// turn R's 1-based codes into the kernels' and give the results as a
// MatrixList. No R header.
//
// Common arguments:
//   - `slides`: each cell's slide, 1 to n_slides;
//   - the graph: `graph_start` (n_cells + 1 offsets from 0),
//     `graph_neighbour` (0-based cells, ascending within a row) and
//     `graph_weight`, as spatial_graph() gives them;
//   - the partner genes, gene-major (`start`, `cell`, `value`, as the
//     gathers of interface/shuffle_gather.hpp give them), and the partners
//     as runs of 1-based genes (`partner_start`, `partner_genes`, as the
//     shuffle routines take them);
//   - `pairs`: an n_pairs x 2 integer matrix, the ligand and receptor
//     partners (1-based) of each pair;
//   - `batch`: seed, first and count of the permutations (whole numbers).
#pragma once

#include "common/boundary.hpp"

namespace varnelo {

// "start", "neighbour" (0-based), "distance", "weight": the graph over
// `coords` (n_cells x dim, column-major). `settings`: n_cells, dim, method
// (1: the k nearest, 2: within `numbers[0]`, the radius), k, kernel (1
// gaussian, 2 exponential, 3 flat), symmetric (0 or 1). `numbers`: radius,
// bandwidth (NaN: the median over cells of the distance to the farthest
// neighbour). Also "bandwidth", the one used.
Fallible<MatrixList> spatial_graph(DoubleView coords, IntegerView slides, IntegerView settings,
                                   DoubleView numbers);

// "r" and "sd": each pair's Moran's R and its null sd, per slide then
// pooled (n_pairs x (n_slides + 1)); "count": how many of the batch's
// permutations reach at least each R (NaN where R is NaN); "used": how many
// of them were looked at. With `needed` (one number per pair, or empty),
// a pair's permutations end with the one that brings its pooled count to
// needed[p] (0: none end early), and "count" is over those.
Fallible<MatrixList> spatial_global(DoubleView start, IntegerView cell, DoubleView value,
                                    IntegerView partner_start, IntegerView partner_genes,
                                    IntegerView pairs, IntegerView slides, IntegerView graph_start,
                                    IntegerView graph_neighbour, DoubleView graph_weight,
                                    DoubleView batch, DoubleView needed);

// "pair" (1-based), "cell" (1-based), "score", "sd" and "count": the local
// scores (`kind` 1: moran, 2: cosine) of each pair where they are not 0,
// the null sd of a "moran" score (NaN for "cosine"), and how many of
// `batch`'s permutations reach at least each.
Fallible<MatrixList> spatial_local(DoubleView start, IntegerView cell, DoubleView value,
                                   IntegerView partner_start, IntegerView partner_genes,
                                   IntegerView pairs, IntegerView slides, IntegerView graph_start,
                                   IntegerView graph_neighbour, DoubleView graph_weight,
                                   IntegerView kind, DoubleView batch);

// "sum" (n_pairs x n_types^2, sender + n_types * receiver, 0-based) and
// "count": how many of the batch's shuffles of `types` (1 to n_types)
// among the cells of each slide reach at least each sum.
Fallible<MatrixList> spatial_types(DoubleView start, IntegerView cell, DoubleView value,
                                   IntegerView partner_start, IntegerView partner_genes,
                                   IntegerView pairs, IntegerView slides, IntegerView graph_start,
                                   IntegerView graph_neighbour, DoubleView graph_weight,
                                   IntegerView types, DoubleView batch);

}  // namespace varnelo
