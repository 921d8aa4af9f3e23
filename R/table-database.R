# A curated ligand-receptor resource one call away. The resource belongs to
# another CRAN package (scDiffCom); this package ships only the part of it
# that its examples use (lr_curated_subset, R/data.R). It is read from that
# package when it is installed; otherwise R's own
# download.packages() fetches that package's source archive once, only its
# data files (.rda) are taken out of it, checked against the archive's MD5
# list, and kept in the user's cache, so that later calls work offline.
# Nothing of scDiffCom is installed or loaded.
#
# The cache is one folder per source, <cache_dir>/scDiffCom, holding the .rda
# files, MD5 (their checksums) and SOURCE.dcf (version, publication date,
# date fetched, repository). A fetch builds a new folder beside it and puts
# it in place only once everything is written and checked; an interrupted or
# failed fetch leaves the old folder (or none) and removes its own. A file
# whose checksum no longer matches is fetched again.

#' A curated ligand-receptor database
#'
#' Returns the curated ligand-receptor interactions of the CRAN package
#' \pkg{scDiffCom} for one species, in the table form that [lr_analysis()]
#' reads (the form [as_lr_table()] gives).
#'
#' The resource is read from \pkg{scDiffCom} when that package is installed.
#' Otherwise the source archive of \pkg{scDiffCom} is downloaded once from
#' `repos` with [utils::download.packages()]; only its data files are read
#' (with [load()]: \pkg{scDiffCom} and its dependencies are neither
#' installed nor loaded), checked against the checksums the archive lists,
#' and kept in `cache_dir`, so that later calls, in any session, work
#' without a network. The cache is written whole or not at all: a download
#' that fails or is interrupted leaves what was there before. A cached file
#' that no longer matches its checksum, or does not load, and a record of
#' the fetch (`SOURCE.dcf`) that is missing or not the one the fetch wrote,
#' are a damaged cache: it is fetched again.
#'
#' @section The resource:
#' The resource is the curated collection of ligand-receptor interactions of
#' \pkg{scDiffCom}, made and maintained by its authors (Cyril Lagger and
#' colleagues; Lagger et al. 2023, \doi{10.1038/s43587-023-00514-x}) and
#' released under the MIT licence (copyright the scDiffCom authors): about
#' 4,800 human, 4,600 mouse and 4,200 rat interactions. Ligands have up to
#' 2 subunits and receptors up to 3: a complex is written as its subunit
#' genes joined by `_`, which [lr_analysis()] reads as a complex. The
#' resource records, for each interaction, the databases it was gathered
#' from and the evidence they cite (the columns `databases` and `sources`).
#' Cite scDiffCom's paper (see References, and `citation("varnelo")`) when
#' you use the resource. Its licence allows use and redistribution with the
#' copyright notice; this package ships only the part of it that its
#' examples and vignettes use, [lr_curated_subset], with that notice.
#'
#' @param source The resource: `"scDiffCom"`, the only one so far.
#' @param species `"human"` (the default), `"mouse"` or `"rat"`: the
#'   species of the gene symbols, which must be that of the data.
#' @param download Whether the resource may be downloaded when it is neither
#'   installed nor cached. With `FALSE`, a resource that is not at hand is
#'   an error, and nothing touches the network.
#' @param refresh `TRUE` downloads the resource again, even when it is
#'   installed or cached, and replaces the cache.
#' @param repos The repositories to download from, as for
#'   [utils::download.packages()]; by default the CRAN mirror of
#'   `getOption("repos")`, or the cloud mirror when none is set.
#' @param cache_dir Where downloaded resources are kept: by default
#'   `tools::R_user_dir("varnelo", "cache")`.
#'
#' @return A data frame with one interaction per row and the columns
#'   \describe{
#'     \item{`ligand`, `receptor`}{the gene symbols, a complex as its subunits
#'       joined by `_` (for instance `ITGA4_ITGB1`);}
#'     \item{`interaction`}{the resource's name of the interaction,
#'       `ligand:receptor`;}
#'     \item{`databases`}{the databases it comes from, separated by `;`;}
#'     \item{`sources`}{the evidence they cite (PubMed ids, other
#'       resources), separated by `;`.}
#'   }
#'   Its attribute `"resource"` is a list recording `source`, `species`,
#'   the `version` of \pkg{scDiffCom} read and its `published` date,
#'   `fetched` (when it was downloaded, or `NA` when read from the installed
#'   package), `from` (`"installed package"`, `"cache"` or `"download"`),
#'   and `retrieved`: the dates on which the resource's own sources were
#'   retrieved.
#'
#' @seealso [as_lr_table()] for other databases and your own tables;
#'   [lr_analysis()]; [lr_sample_data()] for the example data set of the
#'   same package; [lr_annotations()] for the GO terms and KEGG pathways of
#'   the interactions.
#' @references Lagger C, Ursu E, Equey A, Avelar RA, Pisco AO, Tacutu R,
#'   de Magalhães JP (2023). scDiffCom: a tool for differential analysis of
#'   cell-cell interactions provides a mouse atlas of aging changes in
#'   intercellular communication. *Nature Aging* 3(11), 1446-1461.
#'   \doi{10.1038/s43587-023-00514-x}
#' @export
#' @examplesIf interactive()
#' # Downloads about 2 MB once, then reads the cache.
#' human <- lr_database(species = "human")
#' head(human)
#' attr(human, "resource")$version
#' # Complexes: subunits joined by "_".
#' head(human[grepl("_", human$receptor), c("ligand", "receptor")])
lr_database <- function(source = "scDiffCom",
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
  table <- scdiffcom_lr_table(got$object, name, call)
  attr(table, "resource") <- c(
    list(source = source, species = species), got$about,
    list(retrieved = vapply(got$object$LRI_retrieved_dates,
                            function(d) as.character(d)[1L], "")))
  table
}

#' Example data of a ligand-receptor resource's package
#'
#' Returns an example data set that the CRAN package \pkg{scDiffCom} ships,
#' fetched as [lr_database()] fetches its resource: from the installed
#' package, else from the cache, else downloaded once into the cache.
#'
#' `seurat_sample_tms_liver` is a `Seurat` object (package
#' \pkg{SeuratObject} reads it) of 468 mouse liver cells and 726 genes,
#' down-sampled from the Tabula Muris Senis atlas (Tabula Muris Consortium
#' 2020), log-normalised, with the cell type (`cell_type`) and the age group
#' (`age_group`: young and old mice) of each cell in its metadata. Its gene
#' symbols are mouse symbols: analyse it with
#' `lr_database(species = "mouse")`.
#'
#' @param name The data set: `"seurat_sample_tms_liver"`.
#' @inheritParams lr_database
#' @return The data set, as \pkg{scDiffCom} stores it.
#' @seealso [lr_database()]
#' @export
#' @examplesIf interactive() && requireNamespace("SeuratObject", quietly = TRUE)
#' liver <- lr_sample_data()
#' table(liver$cell_type, liver$age_group)
#' res <- lr_analysis(liver, "cell_type", lr_database(species = "mouse"),
#'                    pval_threshold = 1e-4)
lr_sample_data <- function(name = "seurat_sample_tms_liver", source = "scDiffCom",
                           download = TRUE, refresh = FALSE, repos = NULL,
                           cache_dir = NULL) {
  call <- sys.call()
  name <- check_choice(call, name, "name", scdiffcom_samples)
  check_choice(call, source, "source", known_lr_sources)
  check_flag(call, download, "download")
  check_flag(call, refresh, "refresh")
  repos <- check_repos(call, repos)
  cache_dir <- check_cache_dir(call, cache_dir)
  scdiffcom_object(name, download, refresh, repos, cache_dir, call)$object
}

known_lr_sources <- "scDiffCom"

scdiffcom_tables <- c("LRI_human", "LRI_mouse", "LRI_rat")

scdiffcom_samples <- "seurat_sample_tms_liver"

# scDiffCom's table of GO terms (names, levels, aspects), which
# lr_annotations() reads beside the resource.
scdiffcom_terms <- "gene_ontology_level"

scdiffcom_data <- c(scdiffcom_tables, scdiffcom_samples, scdiffcom_terms)

# ---- the table -------------------------------------------------------------

# The package's table form of scDiffCom's LRI_<species> object.
scdiffcom_lr_table <- function(object, name, call) {
  lri <- if (is.list(object)) object$LRI_curated
  need <- c("LRI", "LIGAND_1", "LIGAND_2", "RECEPTOR_1", "RECEPTOR_2",
            "RECEPTOR_3", "DATABASE", "SOURCE")
  if (!is.data.frame(lri) || !all(need %in% names(lri))) {
    varnelo_error(call,
      "the resource's ", name, " does not have the layout this package ",
      "reads (a list with a table LRI_curated of columns ", quoted(need),
      "); a newer scDiffCom may have changed it.",
      class = "varnelo_resource_error")
  }
  # Columns taken one by one: the object is a data.table, whose methods are
  # not needed (nor loaded) to read it as a list of columns.
  data.frame(
    ligand = join_subunits(list(lri$LIGAND_1, lri$LIGAND_2)),
    receptor = join_subunits(list(lri$RECEPTOR_1, lri$RECEPTOR_2,
                                  lri$RECEPTOR_3)),
    interaction = as.character(lri$LRI),
    databases = as.character(lri$DATABASE),
    sources = as.character(lri$SOURCE),
    stringsAsFactors = FALSE)
}

# The arguments that name the resource and its cache, shared by
# lr_database() and lr_annotations(), checked for the user's `call`: a list
# of the source, species, repositories and cache folder as they are used.
check_resource_args <- function(call, source, species, download, refresh,
                                repos, cache_dir) {
  source <- check_choice(call, source, "source", known_lr_sources)
  species <- check_choice(call, species, "species", c("human", "mouse", "rat"))
  check_flag(call, download, "download")
  check_flag(call, refresh, "refresh")
  repos <- check_repos(call, repos)
  cache_dir <- check_cache_dir(call, cache_dir)
  if (refresh && !download) {
    arg_error(call, "`refresh = TRUE` downloads the resource again: it ",
              "cannot be used with `download = FALSE`.")
  }
  list(source = source, species = species, repos = repos,
       cache_dir = cache_dir)
}
