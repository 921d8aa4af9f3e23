// The two string filters: the genes of an expression matrix that occur in
// the database's gene list, and the database interactions whose ligand or
// receptor is over-expressed. Pure C++, no R; run on the calling thread.
#pragma once

#include "common/boundary.hpp"

namespace varnelo {

// The strings of `expr_genes` that also occur in `db_genes`, in the order
// of `expr_genes`, each occurrence kept. Consumes both lists.
StringList tovi_subset_genes(StringList expr_genes, StringList db_genes);

// Copies of lr_names[i] for every i whose ligand, or else receptor, is in
// `overexpressed`, in ascending i. A routine error when the three
// interaction lists differ in length.
Fallible<StringList> tovi_match_lr_pairs(StringList overexpressed, StringList lr_ligands,
                                         StringList lr_receptors, StringList lr_names);

}  // namespace varnelo
