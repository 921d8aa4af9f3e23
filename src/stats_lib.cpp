// The entry of the package's second library, `varnelo_stats`: the .Call
// entries of the analysis's own routines (per cell type statistics,
// shuffles, counts per sample x cell type) and their registration. The
// first library, `varnelo` (lib.cpp), keeps its five routines; this one
// follows the same call protocol (interface/protocol.hpp): each entry is
// one line, `call_routine(name, &routine, args...)`, which converts the
// arguments by the routine's parameter types, runs it, and returns its
// value or raises its error once every C++ object of the call is released.
// The computations live in stats/ (and the shared filters/), with no R
// header.
#include "interface/h5_routines.hpp"
#include "interface/protocol.hpp"
#include "interface/shuffle_gather.hpp"
#include "interface/shuffle_task.hpp"
#include "stats/cell_type_stats.hpp"
#include "stats/pseudobulk.hpp"
#include "stats/shuffle_routines.hpp"
#include "stats/sparse_slots.hpp"
#include "stats/spatial_routines.hpp"
#include "stats/type_moments.hpp"

#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

extern "C" {

// Per cell type statistics (stats/cell_type_stats.hpp).
SEXP stats__cell_type_stats_dense(SEXP block, SEXP n_rows, SEXP codes, SEXP n_types) {
  return varnelo::call_routine("cell_type_stats_dense", &varnelo::cell_type_stats_dense, block,
                               n_rows, codes, n_types);
}
SEXP stats__cell_type_stats_sparse(SEXP x, SEXP rows, SEXP codes, SEXP n_types) {
  return varnelo::call_routine("cell_type_stats_sparse", &varnelo::cell_type_stats_sparse, x,
                               rows, codes, n_types);
}
SEXP stats__check_dgcmatrix(SEXP x) {
  return varnelo::call_routine("check_dgcmatrix", &varnelo::check_dgcmatrix, x);
}

// Moments per cell type for the methods' scores (stats/type_moments.hpp).
SEXP stats__type_moments(SEXP start, SEXP cell, SEXP value, SEXP groups, SEXP n_groups) {
  return varnelo::call_routine("type_moments", &varnelo::type_moments, start, cell, value, groups,
                               n_groups);
}

// Counts per sample x cell type (stats/pseudobulk.hpp).
SEXP stats__pseudobulk_dense(SEXP block, SEXP n_rows, SEXP groups, SEXP n_groups) {
  return varnelo::call_routine("pseudobulk_dense", &varnelo::pseudobulk_dense, block, n_rows,
                               groups, n_groups);
}
SEXP stats__pseudobulk_sparse(SEXP x, SEXP groups, SEXP n_groups) {
  return varnelo::call_routine("pseudobulk_sparse", &varnelo::pseudobulk_sparse, x, groups,
                               n_groups);
}

// Shuffles (stats/shuffle_routines.hpp, interface/shuffle_gather.hpp,
// interface/shuffle_task.hpp): the task made once, then one call per batch.
SEXP stats__shuffle_gather_sparse(SEXP x, SEXP rows) {
  return varnelo::call_routine("shuffle_gather_sparse", &varnelo::shuffle_gather_sparse, x, rows);
}
SEXP stats__shuffle_gather_dense(SEXP block, SEXP rows) {
  return varnelo::call_routine("shuffle_gather_dense", &varnelo::shuffle_gather_dense, block, rows);
}
SEXP stats__shuffle_task(SEXP task) {
  return varnelo::call_routine("shuffle_task", &varnelo::shuffle_task, task);
}
SEXP stats__shuffle_observed(SEXP task) {
  return varnelo::call_routine("shuffle_observed", &varnelo::shuffle_observed, task);
}
SEXP stats__shuffle_counts(SEXP task, SEXP observed, SEXP batch) {
  return varnelo::call_routine("shuffle_counts", &varnelo::shuffle_counts, task, observed, batch);
}
SEXP stats__shuffle_compare_observed(SEXP task) {
  return varnelo::call_routine("shuffle_compare_observed", &varnelo::shuffle_compare_observed,
                               task);
}
SEXP stats__shuffle_compare_counts(SEXP task, SEXP observed, SEXP batch) {
  return varnelo::call_routine("shuffle_compare_counts", &varnelo::shuffle_compare_counts, task,
                               observed, batch);
}
SEXP stats__shuffle_group_sums(SEXP start, SEXP cell, SEXP value, SEXP groups, SEXP n_groups) {
  return varnelo::call_routine("shuffle_group_sums", &varnelo::shuffle_group_sums, start, cell,
                               value, groups, n_groups);
}

// Where cells sit (stats/spatial_routines.hpp).
SEXP stats__spatial_graph(SEXP coords, SEXP slides, SEXP settings, SEXP numbers) {
  return varnelo::call_routine("spatial_graph", &varnelo::spatial_graph, coords, slides, settings,
                               numbers);
}
SEXP stats__spatial_global(SEXP start, SEXP cell, SEXP value, SEXP partner_start,
                           SEXP partner_genes, SEXP pairs, SEXP slides, SEXP graph_start,
                           SEXP graph_neighbour, SEXP graph_weight, SEXP batch, SEXP needed) {
  return varnelo::call_routine("spatial_global", &varnelo::spatial_global, start, cell, value,
                               partner_start, partner_genes, pairs, slides, graph_start,
                               graph_neighbour, graph_weight, batch, needed);
}
SEXP stats__spatial_local(SEXP start, SEXP cell, SEXP value, SEXP partner_start,
                          SEXP partner_genes, SEXP pairs, SEXP slides, SEXP graph_start,
                          SEXP graph_neighbour, SEXP graph_weight, SEXP kind, SEXP batch) {
  return varnelo::call_routine("spatial_local", &varnelo::spatial_local, start, cell, value,
                               partner_start, partner_genes, pairs, slides, graph_start,
                               graph_neighbour, graph_weight, kind, batch);
}
SEXP stats__spatial_types(SEXP start, SEXP cell, SEXP value, SEXP partner_start,
                          SEXP partner_genes, SEXP pairs, SEXP slides, SEXP graph_start,
                          SEXP graph_neighbour, SEXP graph_weight, SEXP types, SEXP batch) {
  return varnelo::call_routine("spatial_types", &varnelo::spatial_types, start, cell, value,
                               partner_start, partner_genes, pairs, slides, graph_start,
                               graph_neighbour, graph_weight, types, batch);
}
// The HDF5 reader (interface/h5_routines.hpp).
SEXP stats__h5_available(SEXP ignored) {
  return varnelo::call_routine("h5_available", &varnelo::h5_available, ignored);
}
SEXP stats__h5_node(SEXP path, SEXP name) {
  return varnelo::call_routine("h5_node", &varnelo::h5_node, path, name);
}
SEXP stats__h5_read(SEXP path, SEXP name) {
  return varnelo::call_routine("h5_read", &varnelo::h5_read, path, name);
}
SEXP stats__h5_partner_rows(SEXP path, SEXP layout, SEXP names, SEXP dims, SEXP rows) {
  return varnelo::call_routine("h5_partner_rows", &varnelo::h5_partner_rows, path, layout, names,
                               dims, rows);
}
SEXP stats__h5_whole_values(SEXP path, SEXP layout, SEXP names, SEXP dims) {
  return varnelo::call_routine("h5_whole_values", &varnelo::h5_whole_values, path, layout, names,
                               dims);
}
SEXP stats__h5_rows_stats(SEXP holder, SEXP at, SEXP codes, SEXP n_types) {
  return varnelo::call_routine("h5_rows_stats", &varnelo::h5_rows_stats, holder, at, codes,
                               n_types);
}
SEXP stats__h5_rows_pseudobulk(SEXP holder, SEXP at, SEXP groups, SEXP n_groups) {
  return varnelo::call_routine("h5_rows_pseudobulk", &varnelo::h5_rows_pseudobulk, holder, at,
                               groups, n_groups);
}
SEXP stats__h5_rows_gene_major(SEXP holder, SEXP at, SEXP drain) {
  return varnelo::call_routine("h5_rows_gene_major", &varnelo::h5_rows_gene_major, holder, at,
                               drain);
}

}  // extern "C"

namespace {

// R's table holds every entry under one function-pointer type; R calls each
// with the number of arguments given beside it. The detour through
// `void (*)()`, the generic function-pointer type, states that the change
// of type is intended.
template <typename F>
DL_FUNC entry(F* f) {
  using Generic = void (*)();
  return reinterpret_cast<DL_FUNC>(reinterpret_cast<Generic>(f));
}

// Every routine of the library, by its entry's name and argument count;
// dynamic lookup is off, so nothing else in the library can be reached from
// R. Symbols are not forced: a routine can be named by its symbol object or
// by its name with PACKAGE = "varnelo_stats".
const R_CallMethodDef call_routines[] = {
    // Per cell type statistics.
    {"stats__cell_type_stats_dense", entry(&stats__cell_type_stats_dense), 4},
    {"stats__cell_type_stats_sparse", entry(&stats__cell_type_stats_sparse), 4},
    {"stats__check_dgcmatrix", entry(&stats__check_dgcmatrix), 1},

    // Moments per cell type for the methods' scores.
    {"stats__type_moments", entry(&stats__type_moments), 5},

    // Counts per sample x cell type.
    {"stats__pseudobulk_dense", entry(&stats__pseudobulk_dense), 4},
    {"stats__pseudobulk_sparse", entry(&stats__pseudobulk_sparse), 3},

    // Shuffles.
    {"stats__shuffle_gather_sparse", entry(&stats__shuffle_gather_sparse), 2},
    {"stats__shuffle_gather_dense", entry(&stats__shuffle_gather_dense), 2},
    {"stats__shuffle_task", entry(&stats__shuffle_task), 1},
    {"stats__shuffle_observed", entry(&stats__shuffle_observed), 1},
    {"stats__shuffle_counts", entry(&stats__shuffle_counts), 3},
    {"stats__shuffle_group_sums", entry(&stats__shuffle_group_sums), 5},
    {"stats__shuffle_compare_observed", entry(&stats__shuffle_compare_observed), 1},
    {"stats__shuffle_compare_counts", entry(&stats__shuffle_compare_counts), 3},

    // Where cells sit.
    {"stats__spatial_graph", entry(&stats__spatial_graph), 4},
    {"stats__spatial_global", entry(&stats__spatial_global), 12},
    {"stats__spatial_local", entry(&stats__spatial_local), 12},
    {"stats__spatial_types", entry(&stats__spatial_types), 12},

    // The HDF5 reader.
    {"stats__h5_available", entry(&stats__h5_available), 1},
    {"stats__h5_node", entry(&stats__h5_node), 2},
    {"stats__h5_read", entry(&stats__h5_read), 2},
    {"stats__h5_partner_rows", entry(&stats__h5_partner_rows), 5},
    {"stats__h5_whole_values", entry(&stats__h5_whole_values), 4},
    {"stats__h5_rows_stats", entry(&stats__h5_rows_stats), 4},
    {"stats__h5_rows_pseudobulk", entry(&stats__h5_rows_pseudobulk), 4},
    {"stats__h5_rows_gene_major", entry(&stats__h5_rows_gene_major), 3},

    {nullptr, nullptr, 0}};

}  // namespace

// The library's only visible symbol (the Makevars hide everything else).
// A failure here goes through the same capture as a call and becomes an R
// error of the package's load.
extern "C" attribute_visible void R_init_varnelo_stats(DllInfo* dll) {
  using namespace varnelo::detail;
  const CallResult result = capture("R_init_varnelo_stats", [&]() -> Step {
    varnelo::mark_main_thread();
    varnelo::guarded([&] {
      R_registerRoutines(dll, nullptr, call_routines, nullptr, nullptr);
      R_useDynamicSymbols(dll, FALSE);
      R_forceSymbols(dll, FALSE);
    });
    return Step{std::in_place_type<varnelo::Protected>};
  });
  finish(result);
}
