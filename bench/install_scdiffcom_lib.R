# Makes the library of its own that bench/peers_scdiffcom_ora.R runs
# scDiffCom from: scDiffCom from CRAN with Matrix 1.6-5 from CRAN's archive
# and whatever else Seurat 5 needs that the system's packages lack or hold
# too old, all in LIB, never in the system library (whose Matrix stays).
#   Rscript bench/install_scdiffcom_lib.R [LIB]   (default /work/peers/scdiffcom-lib)
# About 30 minutes on 4 cores; needs a compiler and network access to CRAN.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) args[[1]] else "/work/peers/scdiffcom-lib"
dir.create(lib, recursive = TRUE, showWarnings = FALSE)
.libPaths(c(lib, .libPaths()))
options(repos = c(CRAN = "https://cloud.r-project.org"), Ncpus = 4)
Sys.setenv(USE_BUNDLED_LIBUV = "1")   # fs, without the system's libuv
install.packages(
  "https://cran.r-project.org/src/contrib/Archive/Matrix/Matrix_1.6-5.tar.gz",
  repos = NULL, type = "source", lib = lib)
a <- utils::available.packages()
need <- unique(unlist(tools::package_dependencies(
  "scDiffCom", db = a, recursive = TRUE,
  which = c("Depends", "Imports", "LinkingTo"))))
ip <- utils::installed.packages()
base <- rownames(ip)[!is.na(ip[, "Priority"]) & ip[, "Priority"] == "base"]
have <- intersect(need, rownames(ip))
old <- have[vapply(have, function(p) {
  p %in% rownames(a) &&
    package_version(ip[p, "Version"][[1]]) < package_version(a[p, "Version"])
}, TRUE)]
# Recommended packages stay the system's unless a newer one is needed.
recommended <- rownames(ip)[!is.na(ip[, "Priority"]) & ip[, "Priority"] == "recommended"]
want <- union(setdiff(need, rownames(ip)), setdiff(old, c(base, recommended)))
install.packages(c(want, "scDiffCom"), lib = lib, dependencies = FALSE)
stopifnot(requireNamespace("scDiffCom", lib.loc = lib, quietly = TRUE))
