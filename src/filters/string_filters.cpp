// Gene subset and ligand-receptor pair matching over a hash set of strings.
#include "filters/string_filters.hpp"

#include <utility>

#include "filters/string_set.hpp"

namespace varnelo {

StringList tovi_subset_genes(StringList expr_genes, StringList db_genes) {
  StringSet genes(db_genes.size());
  for (std::string& g : db_genes) genes.insert(std::move(g));
  db_genes.clear();

  if (expr_genes.empty() || genes.empty()) return {};

  // The result is built in place in expr_genes' storage: a kept string
  // moves to the next free position at the front, the others are dropped.
  std::size_t kept = 0;
  for (std::string& g : expr_genes) {
    if (genes.contains(g)) {
      if (&expr_genes[kept] != &g) expr_genes[kept] = std::move(g);
      ++kept;
    } else {
      std::string().swap(g);
    }
  }
  expr_genes.resize(kept);
  return expr_genes;
}

Fallible<StringList> tovi_match_lr_pairs(StringList overexpressed, StringList lr_ligands,
                                         StringList lr_receptors, StringList lr_names) {
  if (lr_ligands.size() != lr_names.size() || lr_receptors.size() != lr_ligands.size()) {
    return RoutineError{"lr_ligands, lr_receptors and lr_names must have the same length",
                        VARNELO_HERE};
  }
  StringSet genes(overexpressed.size());
  for (std::string& g : overexpressed) genes.insert(std::move(g));
  overexpressed.clear();

  StringList matched;
  if (genes.empty()) return matched;
  for (std::size_t i = 0; i < lr_names.size(); ++i) {
    // The receptor is looked up only when the ligand is not a match, so an
    // interaction contributes its name at most once.
    if (genes.contains(lr_ligands[i]) || genes.contains(lr_receptors[i])) {
      matched.push_back(lr_names[i]);
    }
  }
  return matched;
}

}  // namespace varnelo
