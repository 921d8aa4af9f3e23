// The package's entry: the .Call entries of the routines. Each entry is one
// line: the call protocol converts the arguments according to the native
// routine's parameter types, runs it and returns or raises.
#include "filters/string_filters.hpp"
#include "filters/wilcoxon_filter.hpp"
#include "interface/protocol.hpp"

#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

#include <string>
#include <vector>

#include "lib.h"
#include "metadata/metadata.hpp"
#include "metadata/r_list.hpp"
#include "metadata/wrappers.hpp"

extern "C" {

SEXP wrap__tovi_subset_genes(SEXP expr_genes, SEXP db_genes) {
  return varnelo::call_routine("tovi_subset_genes", &varnelo::tovi_subset_genes, expr_genes,
                               db_genes);
}

SEXP wrap__tovi_wilcoxon_filter(SEXP counts, SEXP labels, SEXP gene_names, SEXP pval_threshold) {
  return varnelo::call_routine("tovi_wilcoxon_filter", &varnelo::tovi_wilcoxon_filter, counts,
                               labels, gene_names, pval_threshold);
}

SEXP wrap__tovi_match_lr_pairs(SEXP overexpressed, SEXP lr_ligands, SEXP lr_receptors,
                               SEXP lr_names) {
  return varnelo::call_routine("tovi_match_lr_pairs", &varnelo::tovi_match_lr_pairs,
                               overexpressed, lr_ligands, lr_receptors, lr_names);
}

SEXP wrap__get_varnelo_metadata() {
  return varnelo::call_routine("get_varnelo_metadata", &varnelo::get_varnelo_metadata);
}

SEXP wrap__make_varnelo_wrappers(SEXP use_symbols, SEXP package_name) {
  return varnelo::call_routine("make_varnelo_wrappers", &varnelo::make_varnelo_wrappers,
                               use_symbols, package_name);
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Registration at load.
//
// The table handed to R is derived from the routine records, so that the
// registered names, addresses and argument counts cannot drift from what
// the metadata list and the generated wrappers say. Only `.Call` routines
// are registered; dynamic lookup is off, so nothing else in the library can
// be reached from R, and symbols are not forced, so a routine can be named
// by its symbol object or by its name with PACKAGE = "varnelo".

namespace varnelo {
namespace {

// NUL-terminated copies of the names; `names` must have room reserved for
// every routine, so that earlier copies' c_str() stay valid.
void add_routines(const std::vector<RoutineMetadata>& routines, std::vector<std::string>& names,
                  std::vector<R_CallMethodDef>& table) {
  for (const RoutineMetadata& r : routines) {
    names.emplace_back(r.c_name);
    table.push_back({names.back().c_str(), r.entry, static_cast<int>(r.args.size())});
  }
}

void register_routines(DllInfo* dll) {
  const ModuleMetadata module = build_module_metadata();
  std::size_t count = module.functions.size();
  for (const MethodGroupMetadata& g : module.impls) count += g.methods.size();

  std::vector<std::string> names;
  std::vector<R_CallMethodDef> table;
  names.reserve(count);
  table.reserve(count + 1);
  add_routines(module.functions, names, table);
  for (const MethodGroupMetadata& g : module.impls) add_routines(g.methods, names, table);
  table.push_back({nullptr, nullptr, 0});

  R_CallMethodDef* call_routines = table.data();
  guarded([&] {
    R_registerRoutines(dll, nullptr, call_routines, nullptr, nullptr);
    R_useDynamicSymbols(dll, FALSE);
    R_forceSymbols(dll, FALSE);
  });
}

}  // namespace
}  // namespace varnelo

// The library's only visible symbol (the Makevars hide everything else).
// A failure here (memory) goes through the same capture as a call and
// becomes an R error of the package's load, raised once the table is freed.
extern "C" attribute_visible void R_init_varnelo(DllInfo* dll) {
  using namespace varnelo::detail;
  const CallResult result = capture("R_init_varnelo", [&]() -> Step {
    varnelo::mark_main_thread();
    varnelo::register_routines(dll);
    return Step{std::in_place_type<varnelo::Protected>};
  });
  finish(result);
}
