# The annotations of the curated resource: the GO terms and KEGG pathways
# that scDiffCom's data hold for each of its interactions, read with the
# resource (same cache, same download, same credit), in one long table that
# lr_enrich() reads. GO names, levels and aspects come from scDiffCom's own
# table of GO terms (`gene_ontology_level`), so that terms are named and
# levelled as scDiffCom names and levels them, without GO.db.

#' Annotations of the curated ligand-receptor resource
#'
#' Returns the GO terms and KEGG pathways that the curated resource of
#' \pkg{scDiffCom} (see [lr_database()]) gives for each of its interactions,
#' as one long table, for [lr_enrich()] and [lr_summarise()].
#'
#' The annotations are read as [lr_database()] reads the resource, and from
#' the same place: the installed \pkg{scDiffCom}, else the cache, else one
#' download into the cache (a cache made before this function existed lacks
#' the table of GO terms, and is fetched again once); later calls work
#' offline. Their credit and licence are the resource's (see
#' [lr_database()]): scDiffCom's authors matched each interaction's genes to
#' GO (through Ensembl's BioMart) and KEGG. GO names, levels and aspects
#' come from scDiffCom's table of GO terms (`gene_ontology_level`, built
#' from the GO graph of the Bioconductor package \pkg{ontoProc}): the level
#' of a term is its depth in the GO graph as scDiffCom computes it (1 for
#' the three roots).
#'
#' Only this resource carries annotations. A table read with
#' [as_lr_table()] keeps its other columns, and a column of categories
#' there (CellPhoneDB's `classification`, OmniPath's `category`, or one of
#' your own) is read by [lr_enrich()] and [lr_summarise()] with
#' `by = "category"`.
#'
#' @inheritParams lr_database
#' @return A data frame with one row per interaction and term:
#'   \describe{
#'     \item{`interaction`}{the resource's name of the interaction
#'       (`ligand:receptor`, the column `interaction` of [lr_database()],
#'       which [lr_analysis()] and [lr_compare()] give as `name`);}
#'     \item{`set`}{`"GO"` or `"KEGG"`;}
#'     \item{`id`}{the term's id (`GO:0005575`, `path:mmu04979`);}
#'     \item{`term`}{its name;}
#'     \item{`level`}{a GO term's level (NA for KEGG and for a GO id that
#'       scDiffCom's table of terms lacks);}
#'     \item{`aspect`}{a GO term's aspect (`biological_process`,
#'       `molecular_function`, `cellular_component`; NA for KEGG).}
#'   }
#'   Its attribute `"resource"` is that of [lr_database()].
#' @seealso [lr_enrich()], [lr_database()]
#' @export
#' @examplesIf interactive()
#' ann <- lr_annotations(species = "mouse")
#' table(ann$set)
#' head(ann[ann$set == "KEGG", ])
lr_annotations <- function(source = "scDiffCom",
                           species = c("human", "mouse", "rat"),
                           download = TRUE, refresh = FALSE, repos = NULL,
                           cache_dir = NULL) {
  call <- sys.call()
  args <- check_resource_args(call, source, species, download, refresh,
                              repos, cache_dir)
  source <- args$source
  species <- args$species
  repos <- args$repos
  cache_dir <- args$cache_dir
  name <- paste0("LRI_", species)
  got <- scdiffcom_object(name, download, refresh, repos, cache_dir, call)
  terms <- scdiffcom_object("gene_ontology_level", download, FALSE, repos,
                            cache_dir, call)
  out <- scdiffcom_annotations(got$object, terms$object, name, call)
  attr(out, "resource") <- c(list(source = source, species = species),
                             got$about)
  out
}

# The long table of annotations from scDiffCom's LRI_<species> object and
# its table of GO terms.
scdiffcom_annotations <- function(object, go_terms, name, call) {
  go <- if (is.list(object)) object$LRI_curated_GO
  kegg <- if (is.list(object)) object$LRI_curated_KEGG
  ok <- is.data.frame(go) && all(c("LRI", "GO_ID") %in% names(go)) &&
    is.data.frame(kegg) &&
    all(c("LRI", "KEGG_ID", "KEGG_NAME") %in% names(kegg)) &&
    is.data.frame(go_terms) &&
    all(c("ID", "NAME", "LEVEL", "ASPECT") %in% names(go_terms))
  if (!ok) {
    varnelo_error(call,
      "the resource's ", name, " does not hold the annotations this ",
      "package reads (tables LRI_curated_GO of columns \"LRI\", \"GO_ID\" and ",
      "LRI_curated_KEGG of \"LRI\", \"KEGG_ID\", \"KEGG_NAME\", and the table ",
      "gene_ontology_level of GO terms); a newer scDiffCom may have changed ",
      "them.", class = "varnelo_resource_error")
  }
  at <- match(as.character(go$GO_ID), as.character(go_terms$ID))
  out <- data.frame(
    interaction = c(as.character(go$LRI), as.character(kegg$LRI)),
    set = rep(c("GO", "KEGG"), c(nrow(go), nrow(kegg))),
    id = c(as.character(go$GO_ID), as.character(kegg$KEGG_ID)),
    term = c(as.character(go_terms$NAME)[at], as.character(kegg$KEGG_NAME)),
    level = c(as.integer(go_terms$LEVEL)[at], rep(NA_integer_, nrow(kegg))),
    aspect = c(as.character(go_terms$ASPECT)[at],
               rep(NA_character_, nrow(kegg))),
    stringsAsFactors = FALSE)
  out$term[is.na(out$term)] <- out$id[is.na(out$term)]
  out[!duplicated(out[c("interaction", "set", "id")]), , drop = FALSE]
}
