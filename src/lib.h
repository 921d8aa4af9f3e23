// The `.Call` entry points of the package, defined in lib.cpp.
//
// Declared here without R's headers so that the routine records
// (metadata/metadata.cpp) can hold their addresses while staying free of R.
// `struct SEXPREC*` is exactly R's `SEXP`; lib.cpp includes this header
// after R's, so the compiler checks that both declarations agree.
#pragma once

struct SEXPREC;

extern "C" {
SEXPREC* wrap__tovi_subset_genes(SEXPREC* expr_genes, SEXPREC* db_genes);
SEXPREC* wrap__tovi_wilcoxon_filter(SEXPREC* counts, SEXPREC* labels,
                                    SEXPREC* gene_names,
                                    SEXPREC* pval_threshold);
SEXPREC* wrap__tovi_match_lr_pairs(SEXPREC* overexpressed, SEXPREC* lr_ligands,
                                   SEXPREC* lr_receptors, SEXPREC* lr_names);
SEXPREC* wrap__get_varnelo_metadata();
SEXPREC* wrap__make_varnelo_wrappers(SEXPREC* use_symbols,
                                     SEXPREC* package_name);
}
