// The routine records of the package (see metadata.hpp). The order of
// `functions` is the registration order and the order of the generated
// wrappers; the doc texts become the wrappers' roxygen blocks unchanged, so
// every byte of them (leading spaces, "%%in%%", the em dash) is part of the
// package's documented output.
#include "metadata/metadata.hpp"

#include <utility>

#include "lib.h"

namespace varnelo {
namespace {

// Type labels: one text per role, reported in the metadata list only.
constexpr std::string_view kCharacterVector = "character vector";
constexpr std::string_view kNumericMatrix = "double matrix";
constexpr std::string_view kDoubleScalar = "double scalar";
constexpr std::string_view kLogicalScalar = "logical scalar";
constexpr std::string_view kStringArgument = "string or symbol";
constexpr std::string_view kFallibleCharacterVector =
    "character vector or error";
constexpr std::string_view kModuleRecord = "module metadata list";
constexpr std::string_view kStringResult = "string";

constexpr std::string_view kSubsetGenesDoc =
    " Filter expression matrix genes to only those present in QuillanDB.\n"
    "\n"
    " # Complexity\n"
    " - Time:  O(n + m) where n = db_genes, m = expr_genes\n"
    " - Space: O(n) for HashSet\n"
    " - R equivalent (%%in%%): O(n x m)\n"
    "\n"
    " @param expr_genes Character vector of gene names from expression matrix.\n"
    " @param db_genes Character vector of gene names from QuillanDB.\n"
    " @return Character vector of genes present in both inputs.\n"
    " @examples\n"
    " tovi_subset_genes(\n"
    "   c(\"TGFB1\", \"VEGFA\", \"GAPDH\"),\n"
    "   c(\"TGFB1\", \"VEGFA\", \"MYC\")\n"
    " )\n"
    " @export";

// The dash in the "R equivalent" line is U+2014 EM DASH, written as its
// UTF-8 bytes so that the source file's encoding cannot change it.
constexpr std::string_view kWilcoxonFilterDoc =
    " Identify over-expressed genes per cell type using Wilcoxon rank-sum test.\n"
    "\n"
    " For each gene and each cell type, a one-sided (\"greater\") Wilcoxon\n"
    " rank-sum test compares the cells of that type against all other cells,\n"
    " using the normal approximation with tie correction. A gene is returned\n"
    " if it is significantly higher in at least one cell type.\n"
    "\n"
    " # Complexity\n"
    " - Time:  O((g/p) x k x c log c) where g = genes, p = CPU cores,\n"
    "          k = cell types, c = cells\n"
    " - Space: O(c) per gene\n"
    " - R equivalent: O(g x k x c log c) \xE2\x80\x94 serial, no parallelism\n"
    "\n"
    " @param counts NumericMatrix of gene expression (genes x cells).\n"
    " @param labels Character vector of cell type labels, one per cell.\n"
    " @param gene_names Character vector of gene names.\n"
    " @param pval_threshold P-value cutoff for significance.\n"
    " @return Character vector of over-expressed gene names.\n"
    " @examples\n"
    " counts <- matrix(c(rep(10, 50), rep(0, 50), rep(1, 100)),\n"
    "   nrow = 2, byrow = TRUE)\n"
    " labels <- c(rep(\"A\", 50), rep(\"B\", 50))\n"
    " tovi_wilcoxon_filter(counts, labels, c(\"TGFB1\", \"GAPDH\"), 0.05)\n"
    " @export";

constexpr std::string_view kMatchLrPairsDoc =
    " Match overexpressed genes against QuillanDB ligand-receptor pairs.\n"
    "\n"
    " # Complexity\n"
    " - Time:  O(m + r) where m = overexpressed genes, r = LR pairs\n"
    " - Space: O(m) for HashSet\n"
    " - R equivalent (%%in%% twice): O(m x r)\n"
    "\n"
    " @param overexpressed Character vector of overexpressed gene names.\n"
    " @param lr_ligands Character vector of ligands from QuillanDB.\n"
    " @param lr_receptors Character vector of receptors from QuillanDB.\n"
    " @param lr_names Character vector of interaction names from QuillanDB.\n"
    " @return Character vector of matched interaction names.\n"
    " @examples\n"
    " tovi_match_lr_pairs(\n"
    "   c(\"TGFB1\", \"VEGFA\"),\n"
    "   c(\"TGFB1\", \"MYC\", \"VEGFA\"),\n"
    "   c(\"TGFBR1\", \"MYCBP\", \"FLT1\"),\n"
    "   c(\"TGFB1_TGFBR1\", \"MYC_MYCBP\", \"VEGFA_FLT1\")\n"
    " )\n"
    " @export";

// The entries differ in arity; R calls each with its registered argument
// count, so storing them under one function-pointer type is safe as long as
// the count below is the length of `args`.
// (The detour through `void (*)()`, the generic function-pointer type,
// states that the change of type is intended.)
template <typename F>
RoutineEntry as_entry(F* f) {
  using Generic = void (*)();
  return reinterpret_cast<RoutineEntry>(reinterpret_cast<Generic>(f));
}

// tovi_name, mod_name and r_name are one text for every routine here.
RoutineMetadata routine(std::string_view doc, std::string_view name,
                        std::string_view c_name, std::vector<ArgMetadata> args,
                        std::string_view return_type, RoutineEntry entry,
                        bool hidden) {
  RoutineMetadata r;
  r.doc = doc;
  r.tovi_name = name;
  r.mod_name = name;
  r.r_name = name;
  r.c_name = c_name;
  r.args = std::move(args);
  r.return_type = return_type;
  r.entry = entry;
  r.hidden = hidden;
  return r;
}

}  // namespace

ModuleMetadata build_module_metadata() {
  ModuleMetadata m;
  m.name = "varnelo";
  m.functions.reserve(5);
  m.functions.push_back(routine(
      kSubsetGenesDoc, "tovi_subset_genes", "wrap__tovi_subset_genes",
      {{"expr_genes", kCharacterVector, {}}, {"db_genes", kCharacterVector, {}}},
      kCharacterVector, as_entry(&wrap__tovi_subset_genes), false));
  m.functions.push_back(routine(
      kWilcoxonFilterDoc, "tovi_wilcoxon_filter", "wrap__tovi_wilcoxon_filter",
      {{"counts", kNumericMatrix, {}},
       {"labels", kCharacterVector, {}},
       {"gene_names", kCharacterVector, {}},
       {"pval_threshold", kDoubleScalar, {}}},
      kFallibleCharacterVector, as_entry(&wrap__tovi_wilcoxon_filter), false));
  m.functions.push_back(routine(
      kMatchLrPairsDoc, "tovi_match_lr_pairs", "wrap__tovi_match_lr_pairs",
      {{"overexpressed", kCharacterVector, {}},
       {"lr_ligands", kCharacterVector, {}},
       {"lr_receptors", kCharacterVector, {}},
       {"lr_names", kCharacterVector, {}}},
      kFallibleCharacterVector, as_entry(&wrap__tovi_match_lr_pairs), false));
  m.functions.push_back(routine("Metadata access function.",
                                "get_varnelo_metadata",
                                "wrap__get_varnelo_metadata", {}, kModuleRecord,
                                as_entry(&wrap__get_varnelo_metadata), true));
  m.functions.push_back(routine(
      "Wrapper generator.", "make_varnelo_wrappers",
      "wrap__make_varnelo_wrappers",
      {{"use_symbols", kLogicalScalar, {}},
       {"package_name", kStringArgument, {}}},
      kStringResult, as_entry(&wrap__make_varnelo_wrappers), true));
  return m;
}

}  // namespace varnelo
