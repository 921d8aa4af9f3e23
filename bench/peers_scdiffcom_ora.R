# scDiffCom run beside lr_compare() and lr_enrich() on scDiffCom's liver
# sample (young against old mice), and on a larger simulation for the
# timing: counts, calls and the over-representation tables set term by
# term, on our call set and on scDiffCom's own.
#
# scDiffCom needs Seurat 5 and Matrix >= 1.6: it lives in a library of its
# own (SCDIFFCOM_LIB, made by bench/install_scdiffcom_lib.R with Matrix
# 1.6-5 from CRAN's archive), never the system library. This script runs
# scDiffCom in a child R with that library first, saves its tables, and
# compares them in this session (the usual libraries). Two threads: 2
# future workers for scDiffCom, VARNELO_NUM_THREADS = 2 here; pin it with
# taskset -c to 2 cores. Run from the package root, with the package
# installed:
#   SCDIFFCOM_LIB=/work/peers/scdiffcom-lib R_LIBS=.lib taskset -c 0,1 \
#     Rscript bench/peers_scdiffcom_ora.R [--cells 200000] [--out DIR]
#
# The liver part needs the liver sample and the mouse resource cached
# (lr_sample_data(), lr_database(species = "mouse"), lr_annotations()).
# --cells N adds the timing on a simulation of N cells (bench/sparse_data.R,
# 10 types, 2,000 genes named after the partner genes of the human
# resource, the cells split at random into two conditions): scDiffCom with
# its defaults against lr_compare() without samples, 1,000 shuffles each.
args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  at <- match(name, args)
  if (is.na(at)) default else args[[at + 1L]]
}

# ---- the child: scDiffCom alone ------------------------------------------------
if (identical(args[1], "--child")) {
  what <- args[[2]]
  input <- args[[3]]
  output <- args[[4]]
  suppressPackageStartupMessages({
    library(scDiffCom)
    library(Seurat)
  })
  future::plan(future::multisession, workers = 2)
  obj <- if (startsWith(input, "scDiffCom::")) {
    # scDiffCom's own data set.
    name <- sub("^scDiffCom::", "", input)
    env <- new.env()
    utils::data(list = name, package = "scDiffCom", envir = env)
    get(name, envir = env)
  } else {
    readRDS(input)
  }
  if (!inherits(obj, "Seurat")) {
    # A simulation: counts and log values as a Seurat object.
    seu <- SeuratObject::CreateSeuratObject(counts = obj$counts)
    seu <- SeuratObject::SetAssayData(seu, layer = "data", new.data = obj$data)
    seu$cell_type <- obj$cell_type
    seu$condition <- obj$condition
    obj <- seu
    cond <- list(column_name = "condition", cond1_name = "A", cond2_name = "B")
    species <- obj_species <- "human"
    cell_col <- "cell_type"
  } else {
    obj <- SeuratObject::UpdateSeuratObject(obj)
    cond <- list(column_name = "age_group", cond1_name = "YOUNG",
                 cond2_name = "OLD")
    species <- "mouse"
    cell_col <- "cell_type"
  }
  t0 <- proc.time()[["elapsed"]]
  res <- run_interaction_analysis(
    seurat_object = obj, LRI_species = species,
    seurat_celltype_id = cell_col, seurat_condition_id = cond,
    iterations = 1000, seed = 42, verbose = FALSE)
  elapsed <- proc.time()[["elapsed"]] - t0
  out <- list(elapsed = elapsed,
              version = as.character(utils::packageVersion("scDiffCom")),
              matrix = as.character(utils::packageVersion("Matrix")),
              seurat = as.character(utils::packageVersion("Seurat")))
  if (what == "liver") {
    out$raw <- as.data.frame(res@cci_table_raw)
    out$detected <- as.data.frame(res@cci_table_detected)
    ora <- GetTableORA(res, categories = "all", simplified = FALSE)
    out$ora <- lapply(ora, as.data.frame)
    out$parameters <- res@parameters
  }
  saveRDS(out, output)
  quit(save = "no")
}

# ---- this session: the package -------------------------------------------------
Sys.setenv(VARNELO_NUM_THREADS = "2")
suppressPackageStartupMessages(library(varnelo))
lib <- Sys.getenv("SCDIFFCOM_LIB", "/work/peers/scdiffcom-lib")
out_dir <- opt("--out", tempfile("scdiffcom-"))
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
n_sim <- as.integer(opt("--cells", "0"))
limit <- as.numeric(opt("--limit", "900"))   # seconds for scDiffCom

# scDiffCom in a child R with its library first; an empty list, with why
# in its attribute "why", when it ran out of time (`limit` seconds) or
# failed.
run_scdiffcom <- function(what, input) {
  output <- file.path(out_dir, paste0(what, "_scdiffcom.rds"))
  unlink(output)
  status <- system2("timeout", c(limit, file.path(R.home("bin"), "Rscript"),
                                 "bench/peers_scdiffcom_ora.R", "--child",
                                 what, input, output),
                    env = paste0("R_LIBS=", lib))
  if (!file.exists(output)) {
    why <- if (identical(as.integer(status), 124L)) {
      paste0("did not finish within ", limit, " s")
    } else if (identical(as.integer(status), 137L)) {
      "was killed (status 137: out of memory)"
    } else {
      paste0("failed (status ", status, ")")
    }
    message("scDiffCom ", why, " (", what, ")")
    return(structure(list(), why = why))
  }
  readRDS(output)
}
fmt <- function(x, d = 2) formatC(x, format = "f", digits = d, big.mark = ",")

# ---- the liver ---------------------------------------------------------------------
mouse <- lr_database(species = "mouse", download = FALSE)
ann <- lr_annotations(species = "mouse", download = FALSE)
liver <- suppressMessages(lr_sample_data(download = FALSE))
logx <- SeuratObject::GetAssayData(liver, slot = "data")
md <- liver[[]]
age <- factor(md$age_group, levels = c("YOUNG", "OLD"))
linx <- logx
linx@x <- expm1(linx@x)   # scDiffCom scores the values with the log undone

theirs <- run_scdiffcom("liver", "scDiffCom::seurat_sample_tms_liver")
t_lin <- system.time(cmp <- lr_compare(linx, md$cell_type, age, mouse,
                                       permutations = 1000, seed = 42))
t_log <- system.time(cmp_log <- lr_compare(logx, md$cell_type, age, mouse,
                                           permutations = 1000, seed = 42))
cat(sprintf(paste0("\nliver: scDiffCom %s (Seurat %s, Matrix %s) %.2f s; ",
                   "lr_compare() %.2f s (values with the log undone), ",
                   "%.2f s (log values): %.1f x and %.1f x\n"),
            theirs$version, theirs$seurat, theirs$matrix, theirs$elapsed,
            t_lin[["elapsed"]], t_log[["elapsed"]],
            theirs$elapsed / t_lin[["elapsed"]],
            theirs$elapsed / t_log[["elapsed"]]))
saveRDS(list(theirs = theirs, cmp = cmp), file.path(out_dir, "liver_both.rds"))

# ---- scores and calls, row by row ---------------------------------------------------
key <- function(name, s, r) paste(name, s, r, sep = "\r")
raw <- theirs$raw
det <- theirs$detected
tab <- cmp$table
at <- match(key(raw$LRI, raw$EMITTER_CELLTYPE, raw$RECEIVER_CELLTYPE),
            key(tab$name, tab$sender, tab$receiver))
rel <- function(a, b) {
  ok <- is.finite(a) & is.finite(b) & (a > 0 | b > 0)
  max(abs(a[ok] - b[ok]) / pmax(abs(a[ok]), abs(b[ok])))
}
cat(sprintf(paste0("\nscores: scDiffCom's raw table %s rows, %s of them in ",
                   "ours (ours: %s rows); largest relative difference of ",
                   "the scores, young %.2g, old %.2g\n"),
            fmt(nrow(raw), 0), fmt(sum(!is.na(at)), 0), fmt(nrow(tab), 0),
            rel(raw$CCI_SCORE_YOUNG, tab$score_ref[at]),
            rel(raw$CCI_SCORE_OLD, tab$score_test[at])))
# Their log fold change is natural, ours log2.
cat(sprintf("log fold change: largest difference %.2g (finite in both)\n",
            {
              a <- raw$LOGFC / log(2)
              b <- tab$change[at]
              ok <- is.finite(a) & is.finite(b)
              max(abs(a[ok] - b[ok]))
            }))

# scDiffCom's call of a detected row, in our words: UP and DOWN at its
# log fold change threshold, FLAT, the rest NS.
threshold <- theirs$parameters$threshold_logfc
their_call <- function(d) {
  ifelse(d$REGULATION == "UP" & d$LOGFC >= threshold, "UP",
         ifelse(d$REGULATION == "DOWN" & d$LOGFC <= -threshold, "DOWN",
                ifelse(d$REGULATION == "FLAT", "FLAT", "NS")))
}
det_call <- their_call(det)
at_det <- match(key(det$LRI, det$EMITTER_CELLTYPE, det$RECEIVER_CELLTYPE),
                key(tab$name, tab$sender, tab$receiver))
cat("\ncalls of scDiffCom's detected rows (rows) against ours on the same rows\n")
print(table(scDiffCom = det_call, ours = tab$call[at_det], useNA = "ifany"))
cat(sprintf("agreement on the %s detected rows: %.1f %%\n", fmt(nrow(det), 0),
            100 * mean(det_call == tab$call[at_det], na.rm = TRUE)))

# ---- the ORA on scDiffCom's call set -----------------------------------------------
# A comparison with scDiffCom's detected rows and calls, for lr_enrich().
theirs_cmp <- structure(list(table = data.frame(
  ligand = sub(":.*$", "", det$LRI), receptor = sub("^.*:", "", det$LRI),
  name = det$LRI, sender = det$EMITTER_CELLTYPE,
  receiver = det$RECEIVER_CELLTYPE, call = det_call,
  stringsAsFactors = FALSE)), class = "lr_compare")
pairs <- list(
  GO_TERMS = "GO", KEGG_PWS = "KEGG", LRI = "interaction",
  LIGAND_COMPLEX = "ligand", RECEPTOR_COMPLEX = "receptor",
  EMITTER_CELLTYPE = "sender", RECEIVER_CELLTYPE = "receiver",
  ER_CELLTYPES = "pair")
digits <- function(a, b) {
  ok <- is.finite(a) & is.finite(b) & a > 0 & b > 0
  d <- abs(a[ok] - b[ok]) / pmax(a[ok], b[ok])
  if (!length(d)) return(NA)
  if (max(d) == 0) return(Inf)
  -log10(max(d))
}
rows <- list()
for (cat_name in names(pairs)) {
  ora <- theirs$ora[[cat_name]]
  if (is.null(ora)) next
  by <- pairs[[cat_name]]
  ours <- suppressMessages(lr_enrich(theirs_cmp, by = by, annotations = ann,
                                     reduce = FALSE,
                                     odds_ratio = "conditional"))
  id <- if ("VALUE_BIS" %in% names(ora)) ora$VALUE_BIS else ora$VALUE
  if (by == "pair") id <- sub("_", " -> ", id, fixed = TRUE)
  for (d in c("UP", "DOWN")) {
    o <- ours[ours$direction == d, ]
    m <- match(id, o$id)
    col <- function(x) ora[[paste0(x, "_", d)]]
    same <- !is.na(m)
    counts_same <- all(col("COUNTS_VALUE_REGULATED")[same] == o$changed[m[same]] &
                         col("COUNTS_VALUE_NOTREGULATED")[same] == o$unchanged[m[same]] &
                         col("COUNTS_NOTVALUE_REGULATED")[same] == o$changed_outside[m[same]] &
                         col("COUNTS_NOTVALUE_NOTREGULATED")[same] == o$unchanged_outside[m[same]])
    # Two-sided p-values from our counts, as scDiffCom computes them.
    two <- vapply(which(same), function(i) {
      k <- m[i]
      stats::fisher.test(matrix(c(o$changed[k], o$changed_outside[k],
                                  o$unchanged[k], o$unchanged_outside[k]), 2))$p.value
    }, 0)
    rows[[length(rows) + 1L]] <- data.frame(
      category = cat_name, direction = d, terms_theirs = nrow(ora),
      terms_ours = nrow(o), matched = sum(same), counts_identical = counts_same,
      or_digits = digits(col("OR")[same], o$odds_ratio[m[same]]),
      p2_digits = digits(col("P_VALUE")[same], two),
      p1_digits = digits(col("P_VALUE")[same], o$p[m[same]]),
      p1_over_p2_median = stats::median(o$p[m[same]] / col("P_VALUE")[same]),
      sig_theirs = sum(col("BH_P_VALUE")[same] <= 0.05, na.rm = TRUE),
      sig_ours = sum(o$padj[m[same]] <= 0.05, na.rm = TRUE),
      sig_both = sum(col("BH_P_VALUE")[same] <= 0.05 &
                       o$padj[m[same]] <= 0.05, na.rm = TRUE),
      stringsAsFactors = FALSE)
  }
}
ora_cmp <- do.call(rbind, rows)
cat("\nORA on scDiffCom's call set: lr_enrich(reduce = FALSE, odds_ratio =",
    "\"conditional\") against scDiffCom's ORA table, term by term\n")
cat("(or/p2/p1_digits: agreeing significant digits of the odds ratio, of",
    "the two-sided p from our counts, of our one-sided p)\n")
op <- options(width = 200)
print(ora_cmp, row.names = FALSE, digits = 3)
options(op)

# ---- the ORA on our own calls -------------------------------------------------------
cat("\nORA on our calls (every tested row; values with the log undone)\n")
for (by in c("GO", "KEGG")) {
  o <- suppressMessages(lr_enrich(cmp, by = by, annotations = ann))
  t <- suppressMessages(lr_enrich(theirs_cmp, by = by, annotations = ann))
  for (d in c("UP", "DOWN")) {
    a <- o$id[o$direction == d & o$padj <= 0.05 & !is.na(o$padj)]
    b <- t$id[t$direction == d & t$padj <= 0.05 & !is.na(t$padj)]
    cat(sprintf("  %-4s %-4s significant: ours %4d, on scDiffCom's calls %4d, both %4d\n",
                by, d, length(a), length(b), length(intersect(a, b))))
  }
}
saveRDS(ora_cmp, file.path(out_dir, "liver_ora_comparison.rds"))

# ---- the timing at size ---------------------------------------------------------------
if (n_sim > 0) {
  source("bench/sparse_data.R")
  human <- lr_database(species = "human", download = FALSE)
  partners <- sort(unique(unlist(strsplit(c(human$ligand, human$receptor), "_",
                                          fixed = TRUE))))
  n_genes <- min(2000L, length(partners))
  sim <- make_sparse_data(n_genes, n_sim, seed = 1)
  x <- sim$counts
  rownames(x) <- partners[seq_len(n_genes)]
  colnames(x) <- paste0("cell", seq_len(n_sim))
  set.seed(2)
  condition <- factor(sample(c("A", "B"), n_sim, replace = TRUE),
                      levels = c("A", "B"))
  counts <- x
  counts@x <- ceiling(expm1(counts@x))
  input <- file.path(out_dir, sprintf("sim_%d.rds", n_sim))
  saveRDS(list(counts = counts, data = x, cell_type = sim$labels,
               condition = as.character(condition)), input)
  ours <- system.time(sim_cmp <- lr_compare(x, sim$labels, condition, human,
                                            permutations = 1000, seed = 42))
  theirs_sim <- run_scdiffcom("sim", input)
  cat(sprintf("\nsimulation, %s cells x %s genes, 10 types: lr_compare() %.1f s",
              fmt(n_sim, 0), fmt(n_genes, 0), ours[["elapsed"]]))
  if (!length(theirs_sim)) {
    cat("; scDiffCom", attr(theirs_sim, "why"), "\n")
  } else {
    cat(sprintf("; scDiffCom %.1f s: %.1f x\n", theirs_sim$elapsed,
                theirs_sim$elapsed / ours[["elapsed"]]))
  }
}
