// Gene subset and ligand-receptor pair matching over a hash set of strings.
#include "filters/string_filters.hpp"

#include <utility>
#include <vector>

#include "filters/string_set.hpp"

namespace varnelo {

StringList tovi_subset_genes(StringList expr_genes, StringList db_genes) {
  const StringSet genes(std::move(db_genes));
  if (expr_genes.empty() || genes.empty()) return {};

  // Each occurrence is looked up by itself; the kept strings are compacted
  // in place at the front of expr_genes, so no second list is made.
  std::vector<unsigned char> keep(expr_genes.size());
  genes.probe(
      expr_genes, [](std::size_t) { return true; },
      [&](std::size_t i, bool member) { keep[i] = member ? 1 : 0; });
  expr_genes.keep_if([&](std::size_t i) { return keep[i] != 0; });
  return expr_genes;
}

Fallible<StringList> tovi_match_lr_pairs(StringList overexpressed, StringList lr_ligands,
                                         StringList lr_receptors, StringList lr_names) {
  if (lr_ligands.size() != lr_names.size() || lr_receptors.size() != lr_ligands.size()) {
    return RoutineError{"lr_ligands, lr_receptors and lr_names must have the same length",
                        VARNELO_HERE};
  }
  const StringSet genes(std::move(overexpressed));
  if (genes.empty()) return StringList();

  // An interaction matches through its ligand, or else through its
  // receptor: the receptor is looked up only when the ligand is not a
  // member, so an interaction contributes its name at most once.
  const std::size_t n = lr_names.size();
  std::vector<unsigned char> match(n);
  genes.probe(
      lr_ligands, [](std::size_t) { return true; },
      [&](std::size_t i, bool member) { match[i] = member ? 1 : 0; });
  genes.probe(
      lr_receptors, [&](std::size_t i) { return match[i] == 0; },
      [&](std::size_t i, bool member) { match[i] = member ? 1 : 0; });
  // The names of the matching interactions are compacted in place at the
  // front of lr_names, in table order: the result takes no new storage.
  lr_names.keep_if([&](std::size_t i) { return match[i] != 0; });
  return lr_names;
}

}  // namespace varnelo
