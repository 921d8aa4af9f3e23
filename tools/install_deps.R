# Installs into the project library whatever the package's tests and tools
# need and the machine lacks: testthat, and the packages named in
# VARNELO_EXTRA_DEPS (spaces or commas between names).
#
# What counts is that the needed packages load together, in a fresh R
# process with the project library first on the path, as the tests and the
# vignette build will load them. Packages that already do, wherever they are
# installed (Debian's r-cran-* packages, for instance), are left alone. When
# some do not, they are installed from CRAN together with every package they
# depend on, so that the project library holds a set whose versions belong
# together: installing one package alone can bring a newer dependency that
# hides an older one in the system library and breaks a system package built
# against it (markdown from CRAN with a newer xfun beside Debian's knitr).
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(if (length(args)) args[[1]] else ".lib", mustWork = FALSE)
dir.create(lib, showWarnings = FALSE, recursive = TRUE)
repos <- "https://cloud.r-project.org"
needed <- "testthat"
extra <- Sys.getenv("VARNELO_EXTRA_DEPS")
if (nzchar(extra)) needed <- unique(c(needed, strsplit(trimws(extra), "[ ,]+")[[1]]))
# Packages that must come from one source: knitr and markdown both build on
# xfun and check its version only when they are installed.
together <- list(c("knitr", "markdown", "xfun"))

# The packages among `pkgs` that fail to load, each in the same fresh
# process as the others, the project library first.
not_loading <- function(pkgs) {
  code <- sprintf(paste0(
    ".libPaths(c(%s, .libPaths())); for (p in c(%s)) ",
    "if (!suppressWarnings(suppressMessages(requireNamespace(p, quietly = TRUE)))) cat(p, '\\n')"),
    deparse(lib), paste(deparse(pkgs), collapse = ""))
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"),
                                  c("--vanilla", "-e", shQuote(code)),
                                  stdout = TRUE, stderr = FALSE))
  intersect(trimws(out), pkgs)
}

failing <- not_loading(needed)
if (length(failing) == 0L) quit(status = 0)

for (set in together) if (any(failing %in% set)) failing <- union(failing, set)
db <- utils::available.packages(repos = repos)
# R's own packages (base and recommended) come with R and stay as they are.
base <- rownames(utils::installed.packages(priority = c("base", "recommended")))
deps <- tools::package_dependencies(intersect(failing, rownames(db)), db = db,
                                    which = c("Depends", "Imports", "LinkingTo"),
                                    recursive = TRUE)
install <- setdiff(union(failing, unlist(deps, use.names = FALSE)), base)
message("installing from CRAN into ", lib, ": ", paste(sort(install), collapse = ", "))
# Two builds at a time: source packages with C code (xfun, yaml, ...)
# compile side by side; more would oversubscribe the 2-core machines.
utils::install.packages(install, lib = lib, repos = repos, Ncpus = 2L,
                        dependencies = FALSE, quiet = TRUE)
still <- not_loading(needed)
if (length(still)) stop("still not loadable after installing: ", paste(still, collapse = ", "))
