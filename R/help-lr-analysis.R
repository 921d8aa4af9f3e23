# The help page of lr_analysis(), ?lr_analysis: its description, sections,
# arguments, value and examples, apart from the flow (R/analysis-table.R),
# whose generic and methods are documented here through @rdname.

#' Ligand-receptor analysis of a single-cell expression matrix
#'
#' Runs the steps of a ligand-receptor analysis in one call:
#' \enumerate{
#'   \item keep the genes of `expr` that occur in `lr_table` as a ligand or a
#'     receptor, or as a subunit of one (see Complexes)
#'     ([tovi_subset_genes()]);
#'   \item among those, find the genes over-expressed in at least one cell
#'     type: one-sided Wilcoxon rank-sum test of each cell type against all
#'     other cells, normal approximation with tie correction
#'     ([tovi_wilcoxon_filter()]);
#'   \item find the interactions of `lr_table` whose ligand or receptor
#'     (a gene or a complex) is over-expressed ([tovi_match_lr_pairs()]);
#'   \item say who talks to whom: for each matched interaction, the sender
#'     cell types that over-express the ligand and the receiver types that
#'     over-express the receptor, with the statistics of both partners in
#'     each type and a score (the `communication` table, see Value).
#' }
#'
#' @section Who talks to whom:
#' The `communication` table has one row per matched interaction, sender
#' type and receiver type in which the ligand is over-expressed in the
#' sender or the receptor in the receiver (or both), and both partners pass
#' the detection rule (see the section "Detection"); a type may send to
#' itself. For each partner and type it gives the mean value in that type's
#' cells (`ligand_mean`, `receptor_mean`), the share of them with a value
#' above 0 (`ligand_fraction`, `receptor_fraction`) and the one-sided
#' p-value of the type against all other cells (`ligand_p`, `receptor_p`).
#' These p-values are those of the test of step 2, bit for bit: a gene is
#' in `overexpressed` exactly when one of its types has a p-value below
#' `pval_threshold`. They are computed from the same read of each block as
#' the test, in compiled code that shares its ranking and arithmetic with
#' [tovi_wilcoxon_filter()] (the over-expressed genes are those with a
#' p-value below `pval_threshold` in some type), and, like
#' every other column, are identical whatever holds the data, the block
#' size and `BPPARAM`. A type that holds every cell has no p-value (NA):
#' there is nothing to compare it with, and nothing is over-expressed.
#'
#' `score` is the geometric mean of the ligand's mean in the sender and the
#' receptor's mean in the receiver, `sqrt(ligand_mean * receptor_mean)`,
#' a negative mean counting as 0. It is on the scale of the data (for
#' log-normalised values, a mean log expression): 0 when either partner is
#' silent, as high as the partners' means when both are equally high, and
#' larger the more both partners are expressed. It is a measure of
#' strength for ranking rows, not a probability and not a test: a row with
#' a high score can come from genes that every type expresses alike. The
#' p-values and `perm_p` say how specific a row is.
#'
#' With `permutations = n > 0` the cell labels are shuffled n times, and
#' `perm_p` is (1 + the number of shuffles whose score for the row is at
#' least its observed score) / (n + 1): small when the sender's ligand and
#' the receiver's receptor are higher than cells taken at random would
#' make them. Its smallest value is 1 / (n + 1). Only the genes of the
#' table's partners take part: their non-zeros are gathered once, gene
#' after gene (straight from a `dgCMatrix`'s slots; through the same blocks
#' for a `DelayedMatrix`), and the shuffles run in compiled code, a batch
#' of them at a time in one pass over those non-zeros, on this process's
#' threads (see [varnelo_threads]), whatever `BPPARAM` is: the workers of
#' `BPPARAM` read and test the blocks, the shuffles run in the calling
#' process. Each mean under a shuffle adds its cells' values in cell order
#' and divides by the type's size, as the observed mean does. A batch takes
#' a fraction of a second, and an interrupt (Ctrl-C, [setTimeLimit()]) is
#' answered between two batches.
#'
#' How the shuffles are drawn: shuffle k (k = 0, 1, ...) has a generator
#' of its own, xoshiro256** seeded through SplitMix64 from `seed` and k
#' alone, which permutes the cell labels by Fisher-Yates with unbiased
#' bounded integers (Lemire's method). So `perm_p` is the same, given the
#' seed, for any number of threads, `BPPARAM`, block size and container;
#' R's random numbers are not used, and the session's random state and
#' [RNGkind()] are left untouched. This replaced, once, the shuffles drawn
#' with R's `sample.int()` from `set.seed(seed)` by earlier versions: for
#' a given seed, `perm_p` differs from theirs (as one set of random
#' shuffles differs from another), and is stable from then on.
#' `perm_padj` is `perm_p` adjusted by Benjamini-Hochberg
#' ([stats::p.adjust()], `"BH"`) over the rows of the table.
#'
#' A partner named in `lr_table` as several genes joined by `complex_sep`
#' (a complex, such as `"ITGA4_ITGB1"`) whose genes are all rows of `expr`
#' takes the smallest mean and share of its genes, and the largest of
#' their p-values: it is over-expressed in a type when every gene is. A
#' partner absent from the data has NA statistics in `partner_stats`; its
#' interactions are never rows of the table, and are listed in
#' `unmeasured`.
#'
#' @section Detection:
#' A row of the table needs the ligand expressed (a value above 0) in at
#' least `min_fraction` of the sender's cells and in at least `min_cells`
#' of them, and the receptor likewise in the receiver's cells; for a
#' complex, every subunit (its share and count are the smallest of its
#' subunits'). The share is the count of cells above 0 divided by the
#' type's cells (`ligand_fraction`, `receptor_fraction`), compared with
#' `min_fraction` as it is; the count is that whole number, taken exactly
#' from the share and the type's size. A type of fewer than `min_cells`
#' cells is neither sender nor receiver (its cells still take part in the
#' test and in the shuffles). `min_fraction = 0, min_cells = 0` gives every
#' row whose partners are measured, the table before this rule.
#'
#' How this compares with peers (their defaults):
#' \itemize{
#'   \item CellPhoneDB (`threshold = 0.1`): a gene counts only when at least
#'     that share of the cluster's cells express it, and an interaction
#'     needs every one of its interactors (all subunits of a complex)
#'     expressed so; no count of cells. The same as `min_fraction = 0.1,
#'     min_cells = 0` here.
#'   \item LIANA (`expr_prop = 0.1`, and `min_cells = 5` in liana-py): the
#'     ligand and the receptor, and their subunits, expressed in at least
#'     that share of their cell types' cells; cell types of fewer than
#'     `min_cells` cells are left out. The same as the defaults here.
#'   \item scDiffCom (detection in at least 10 percent of a type's cells and
#'     in at least 5 of them, by default): the same share and number; its
#'     share is that of cells with a count above 0, as here when the data
#'     are log-normalised counts (log(1 + 0) = 0).
#' }
#' Differences that remain come from definitions, not from the rule: what
#' each tool scores (here the geometric mean of the means; CellPhoneDB the
#' arithmetic mean; scDiffCom the geometric mean of the means of normalised
#' counts, not log values), how the rows are chosen (here a partner must
#' also be over-expressed in some type, see step 3; the peers keep every
#' detected pair), and which resource is used.
#'
#' Each gene that the analysis uses (a ligand, a receptor or a subunit of
#' `lr_table`) must be on one row of `expr`: a name on several of those rows
#' is refused before any work, with an error that names it and says how to
#' mend it (sum the rows of each gene, or `make.unique()` the names).
#' Repeated names among the other rows are not read and do not matter.
#'
#' The matrix is read in blocks of genes (rows), whatever holds the data: a
#' base matrix, a sparse `dgCMatrix` (package \pkg{Matrix}; any
#' `CsparseMatrix` that `as(expr, "generalMatrix")` makes a `dgCMatrix`,
#' such as the triangular or symmetric ones `Matrix(x, sparse = TRUE)` can
#' make, is made general first) or a `DelayedMatrix` (see On-disk data). A
#' block of a base matrix or a `DelayedMatrix` is a dense matrix of doubles
#' while it is tested. A `dgCMatrix` is never made dense: the kept genes'
#' stored entries are gathered from its slots, gene after gene, in two
#' passes over its columns on the package's threads, into a native copy of
#' 12 bytes an entry that lives while the block is tested (its zeros are
#' only counted); a smaller `block_rows` bounds that copy to a block of
#' genes. A base matrix of doubles whose genes are all kept is
#' read without a copy. The result is identical to that of the same data as
#' a base matrix, whatever the block size.
#'
#' The test's p-values, their precision and how they relate to
#' [stats::wilcox.test()] are described in [tovi_wilcoxon_filter()]; the
#' genes are tested in parallel, by default on the processors allotted to R
#' (see `threads` and [varnelo_threads]).
#'
#' @section On-disk data:
#' A `DelayedMatrix` (package \pkg{DelayedArray}), such as an `HDF5Matrix` or
#' a `TENxMatrix` (package \pkg{HDF5Array}), is read once, with
#' DelayedArray's own block machinery ([DelayedArray::read_block()]); how
#' depends on the shape of the file's chunks (`DelayedArray::chunkdim()`):
#' \itemize{
#'   \item \strong{Stored by gene}: chunks that span no larger a share of the
#'     genes than twice their share of the cells, such as those
#'     `HDF5Array::writeHDF5Array()` makes (shaped like the matrix), chunks
#'     of rows, or data in memory (no chunks). The kept genes are read in
#'     blocks of `block_rows` genes, one block at a time, made dense and
#'     tested: only one block is in memory at a time. By default a block
#'     holds at most as many genes as fit in
#'     [DelayedArray::getAutoBlockSize()] bytes as doubles (so
#'     `DelayedArray::setAutoBlockSize()` sets it too, also for the workers
#'     of `BPPARAM`: this session's setting is passed to them), or one row of
#'     the file's chunks if that is taller, and its edges fall on the edges
#'     of the chunks; a `block_rows` you give is the most genes a block
#'     holds, whatever the chunks. Genes that follow each other in the file
#'     are read as one rectangle; genes scattered over it (those of a
#'     database table) are read band of chunks by band of chunks, a tile of
#'     whole chunks at a time, keeping their rows. Either way each chunk
#'     that holds a kept gene is decompressed once (with default blocks):
#'     a table costs at most a read of every gene, and less when its genes
#'     lie in fewer rows of chunks.
#'   \item \strong{Stored by cell}: a `TENxMatrix` (the 10x Genomics layout
#'     that Cell Ranger and most atlases ship, each cell's values together)
#'     or an `HDF5Matrix` chunked by columns: chunks that span a share of the
#'     genes more than twice their share of the cells. Read by genes, every
#'     block would decompress the whole file; instead the file is read once
#'     in blocks of cells (every gene and as many cells as
#'     `getAutoBlockSize()` bytes hold as doubles, widened to whole chunks;
#'     a `TENxMatrix` is read sparse), the kept genes' rows are kept as a
#'     `dgCMatrix` in memory, and the analysis runs on it as on a
#'     `dgCMatrix` you give. Besides one block, this needs memory for the
#'     kept genes' non-zeros: 12 bytes each, held about 1.7 times while the
#'     matrix is made (for 1,500 genes of 100,000 cells at 8 percent non-zeros,
#'     about 140 MB); a table of every gene holds the whole matrix's
#'     non-zeros. `block_rows` then sets the blocks of the `dgCMatrix`.
#' }
#'
#' NA, NaN, `Inf` and `-Inf` are looked for in the blocks the analysis
#' reads, in the kept genes' rows only, whatever holds the data (a base
#' matrix and a `dgCMatrix` too): a value in a gene that is not kept is
#' never read, and is ignored. One in a kept gene stops the call with an
#' error when its block is read, naming the first gene of the block that
#' holds one (and the file, for data on disk; for a file stored by cell, the
#' first such gene of the first block of cells that holds one); nothing is
#' returned. The other checks read no data and
#' come first, so that a wrong `cell_types` or `lr_table` fails at once. A file
#' that cannot be read during the call (removed, damaged) stops it with an
#' error naming the file and the rows being read.
#'
#' @section Workers:
#' With `BPPARAM` (package \pkg{BiocParallel}), the kept genes are split into
#' one contiguous share per worker (`bpnworkers(BPPARAM)`); each worker reads
#' and tests its share block by block, exactly as a single process would,
#' and the names are joined in row order, so the result is identical to
#' that of the call without `BPPARAM`, for any backend. A worker receives
#' only its share: the share's rows of a base matrix or `dgCMatrix` (made in
#' this process before the workers start: at most one more copy of the kept
#' genes), or, for a `DelayedMatrix`, the small delayed object, from which
#' the worker reads its own rows from disk (so the file must be reachable
#' from the workers, at the same path), in blocks sized by this session's
#' settings. A `DelayedMatrix` whose data are in memory is sent whole to
#' every worker. A file stored by cell is read once, in this process, and
#' the workers are sent their shares of the kept genes' `dgCMatrix`. Workers need varnelo installed; a worker on this machine
#' also finds it on this process's library paths.
#'
#' Each worker runs the Wilcoxon step with `worker_threads` threads. By
#' default, a backend whose workers run on this machine (`SerialParam`,
#' `MulticoreParam`, a `SnowParam` of local workers) shares this process's
#' threads between them: `max(1, floor(n / bpnworkers(BPPARAM)))` each,
#' where `n` is the count the package uses in one process (see
#' [varnelo_threads]); any other backend (`BatchtoolsParam` on a cluster,
#' `SnowParam` over other hosts) gets 1 thread per worker, since a worker's
#' share of its node is not known here, except that a `BatchtoolsParam`
#' whose `resources` ask for `ncpus` cores per job gets `ncpus` threads per
#' job. `worker_threads` overrides all of these.
#'
#' `BPPARAM` is used whenever it is given, however small the data: with
#' fewer kept genes than workers, some workers get nothing to do, and with
#' no kept gene no worker is started. A share whose worker fails with an R
#' error stops the call with an error naming the share's rows of `expr`,
#' once every worker has returned; a worker process that dies (killed, out
#' of memory) stops it with an error naming the rows of all the shares; the
#' backend is then stopped (a started one too: it has lost a worker) and
#' the workers the call forked are ended, so that the next call starts
#' afresh. Nothing is returned then. A backend that is not started is
#' started and stopped by the call; a started one (`bpstart()`) is reused
#' and left running. An interrupt (Ctrl-C) while the workers read ends the
#' same way: the workers the call forked are ended and the backend is
#' stopped, so that no worker is left running and the next call works. (A
#' `SnowParam`'s workers are separate R processes: they are stopped through
#' their connections, and end when this R session ends.) The shuffles of
#' `permutations` do not use the workers (see "Who talks to whom"). Note
#' that \pkg{BiocParallel} lifts a time limit set with [setTimeLimit()]
#' before it returns, so a limit set around a call with `BPPARAM` no longer
#' holds once the workers are done.
#'
#' A `BatchtoolsParam` (Slurm, SGE, LSF, OpenLava, TORQUE) runs one
#' scheduler job per chunk, and the call watches each job: the first that
#' fails stops the call with an error naming its rows, the job's state
#' (`"error"` for an R error inside it, with its message; `"expired"` for a
#' job that left the scheduler without a result, such as one cancelled or
#' killed at its time limit, with the last line of its log) and its
#' scheduler job id. The other jobs are then cancelled, and the batchtools
#' registry is removed (emptied, for a backend you started), so that the
#' next call starts clean. A template that is not a readable file, or a
#' submit command (`sbatch`, `qsub`, `bsub`) not on the PATH, is refused
#' before any data is read; a job the scheduler refuses gives its message
#' with the rows of that job. Where the environment variable `USER` is
#' unset, the call sets it to the user's name while it runs (batchtools
#' finds its jobs in the queue by it). The README's section "On a cluster"
#' shows a tested Slurm recipe.
#'
#' No correction for multiple testing is made: `pval_threshold` applies to
#' each test of a gene and a cell type. With thousands of cells, genuine
#' markers reach p-values far below the default, which is chosen small so
#' that chance findings among many genes and cell types stay rare.
#'
#' @section Complexes:
#' Many ligands and receptors are complexes of several proteins (an
#' integrin, a cytokine receptor). A table names a complex by its subunit
#' genes joined by `complex_sep` (`"ITGA4_ITGB1"`), as [lr_database()] and
#' [as_lr_table()] write them. A ligand or receptor that is a row of `expr`
#' is a gene, whatever its name holds; one that is not, but whose
#' `complex_sep`-separated parts all are rows, is a complex; any other is
#' absent from the data. Every subunit of a complex found in the data is a
#' kept gene and is tested like any gene; a complex is over-expressed in a
#' cell type when every one of its subunits is over-expressed in that type,
#' and over-expressed when it is in some type; and an interaction
#' matches when its ligand or its receptor, gene or complex, is
#' over-expressed. So `interactions`, `partner_stats` and `communication`
#' agree: each matched interaction has a partner over-expressed in some
#' type in `partner_stats`, and so rows in `communication`. (With
#' `communication = FALSE`, a base matrix or a `DelayedMatrix` is read by
#' the native filter alone, which makes no per-type statistics: the rows of
#' the subunits of complexes whose subunits are all over-expressed are then
#' read once more, to compare their types.) The native match step is given the over-expressed genes
#' and the names of the over-expressed complexes. `overexpressed` lists
#' genes only. A table of single genes gives the same result with or
#' without complexes.
#'
#' @section Species:
#' When the data and the table hardly share a gene, the call warns, naming
#' the share of the table found and the likely cause: gene symbols that
#' match only once case is ignored (mouse `Cd74` against human `CD74`: use
#' the table of the data's species), or row names that are not gene
#' symbols (Ensembl ids). The analysis still runs.
#'
#' @param expr Expression matrix, genes in rows and cells in columns, with
#'   gene names as row names: a numeric base matrix (normally log-normalised
#'   values), a `dgCMatrix` (or another `CsparseMatrix` of numbers, made
#'   general) or a `DelayedMatrix` of numbers (for example an
#'   `HDF5Matrix` or a `TENxMatrix`). NA, NaN and infinite values (such as
#'   the `-Inf` of `log(0)`: use a pseudo-count) are not allowed in
#'   the kept genes' rows; the other rows are not read (see On-disk data).
#' @param cell_types One cell type per column of `expr`: a character
#'   vector or factor (other atomic vectors are taken as text), without NA
#'   or empty labels. The cell types come in the order of a factor's
#'   levels (a level without cells is left out), else in the order in which
#'   they first appear; the result (`cell_types`, `partner_stats`), its
#'   summary and its plots follow that order. Called `labels` before; see
#'   `labels`.
#' @param lr_table Ligand-receptor table: a data frame with one interaction
#'   per row and at least the three columns named by `ligand_col`,
#'   `receptor_col` and `name_col`, holding text without NA. A row that
#'   repeats the ligand and receptor of an earlier row is left out, with a
#'   message, as [as_lr_table()] does.
#' @param pval_threshold A gene is over-expressed when the p-value of some
#'   cell type is strictly below this number, in \[2^-52, 1\]: p-values are
#'   resolved down to 2^-53 (about 1.1e-16), and every smaller one comes out
#'   as 0, so a smaller threshold is refused.
#' @param ligand_col,receptor_col,name_col Names of the columns of
#'   `lr_table` that hold the ligand gene, the receptor gene and the name of
#'   each interaction.
#' @param ... Arguments for the methods; the default method takes none beyond
#'   those above.
#' @param block_rows The most genes in one block (see Details); the
#'   blocks are made as even as they can be. `NULL` (the default) chooses
#'   by what holds the data: every kept gene at once for a base matrix and
#'   a `dgCMatrix` (and a file stored by cell, once its kept genes are
#'   read; the compiled pass over a `dgCMatrix` then copies the kept
#'   genes' stored entries once, 12 bytes each), and
#'   [DelayedArray::getAutoBlockSize()] bytes of doubles, widened to whole
#'   bands of the file's chunks, for a `DelayedMatrix`; the measurements
#'   behind these choices are in the package's benchmark notes
#'   (`bench/README.md` in its sources). The result does not depend on it.
#' @param BPPARAM `NULL` (the default: one process, using the package's own
#'   threads), or a BiocParallel backend such as
#'   `BiocParallel::SnowParam(2)`, `MulticoreParam()` or `BatchtoolsParam()`,
#'   over whose workers the genes are spread (see the section "Workers").
#' @param worker_threads With `BPPARAM`, the number of threads of the
#'   Wilcoxon step in each worker; `NULL` (the default) chooses it as the
#'   section "Workers" says. Ignored without `BPPARAM`.
#' @param complex_sep The text that joins the subunits of a complex in
#'   `lr_table` (see Complexes): `"_"` by default; `NULL` or `""` reads every
#'   ligand and receptor as one gene.
#' @param permutations The number of shuffles of the cell labels for the
#'   permutation p-values `perm_p` (see the section "Who talks to whom"): a
#'   whole number >= 0; 0 (the default) computes none.
#' @param communication `TRUE` (the default) to build the sender -> receiver
#'   table and the per-type statistics of its partners (`communication` and
#'   `partner_stats`); `FALSE` to stop after the matched interactions, when
#'   only `overexpressed` and `interactions` are wanted: the result then
#'   holds `NULL` in those two elements, and the time of the statistics is
#'   saved (with a table of every gene, about as long as the test itself).
#'   `permutations` needs `TRUE`.
#' @param min_fraction The detection rule's share (see the section
#'   "Detection"): a number in \[0, 1\]; 0.1 by default, as CellPhoneDB,
#'   LIANA and scDiffCom.
#' @param min_cells The detection rule's count of cells, also the fewest
#'   cells of a sender or receiver type: a whole number >= 0; 5 by default.
#' @param seed A whole number: shuffle k is drawn from `seed` and k alone
#'   (see the section "Who talks to whom"), so a given seed gives the same
#'   `perm_p`, whatever the threads, blocks and `BPPARAM`.
#' @param threads The number of threads of the compiled steps in this
#'   process: a whole number >= 1, or `NULL` (the default) for the setting
#'   of [varnelo_threads] (the environment variable `VARNELO_NUM_THREADS`,
#'   else the processors allotted to R, never more than a scheduler's or
#'   container's share). The result is the same for every count.
#' @param verbose `TRUE` to tell each step of the work as it starts, by
#'   messages of class `"varnelo_step"` (`suppressMessages()` silences
#'   them); `FALSE` (the default) for none. Progress bars are not messages:
#'   see [varnelo_progress].
#' @param labels Deprecated: the old name of `cell_types`, still taken with
#'   a warning of class `"varnelo_deprecated"`.
#'
#' @return A list of class `"lr_result"` (printed as a summary, see
#'   [print.lr_result()]; `res$communication` and the other elements work as
#'   on any list) of nine elements:
#'   \describe{
#'     \item{`kept_genes`}{row names of `expr` found in `lr_table` as a
#'       ligand, a receptor or a subunit of a complex, in row order;}
#'     \item{`overexpressed`}{the kept genes over-expressed in at least one
#'       cell type, in row order;}
#'     \item{`interactions`}{a data frame with columns `ligand`, `receptor`
#'       and `name`: the rows of `lr_table` whose ligand or receptor (gene
#'       or complex) is over-expressed, in table order;}
#'     \item{`communication`}{the sender -> receiver table: a data frame with
#'       columns `ligand`, `receptor`, `name` (as in `interactions`),
#'       `sender`, `receiver` (cell types), `ligand_mean`, `receptor_mean`,
#'       `ligand_fraction`, `receptor_fraction`, `ligand_p`, `receptor_p`,
#'       `score`, and `perm_p` and `perm_padj` when `permutations > 0`
#'       (see the section "Who talks to whom"), then with `methods` each
#'       method's columns and, for two methods or more, `aggregate_rank`
#'       and `mean_rank` (see the section "Methods and their consensus").
#'       Rows are ordered by
#'       `score`, highest first; rows of equal score by their interaction's row in
#'       `interactions`, then by sender and receiver in the order of
#'       `cell_types`. No matched interaction gives 0 rows with all the
#'       columns;}
#'     \item{`partner_stats`}{a data frame with columns `partner`,
#'       `cell_type`, `mean`, `fraction`, `p` and `overexpressed` (`p <
#'       pval_threshold`): one row per partner (gene or complex) of
#'       `interactions` and cell type, partners in order of first appearance
#'       (ligand, then receptor, of each row), types in the order of
#'       `cell_types`;}
#'     \item{`cell_types`}{the number of cells of each type, named by the
#'       types in order of first appearance in `cell_types`;}
#'     \item{`pval_threshold`}{the threshold used;}
#'     \item{`unmeasured`}{the interactions of `lr_table` with a partner
#'       absent from the data: a data frame with columns `ligand`,
#'       `receptor`, `name` and `absent` (`"ligand"`, `"receptor"` or
#'       `"both"`), in table order;}
#'     \item{`detection`}{the detection rule used: a named numeric vector
#'       `c(min_fraction = , min_cells = )`.}
#'   }
#'   With `communication = FALSE`, `communication` and `partner_stats` are
#'   `NULL`.
#'
#' @seealso [print.lr_result()] and [summary.lr_result()];
#'   [lr_pairs], [sim_expr], [sim_cell_types] and [sim_truth] for
#'   example data; `demo("lr_analysis", package = "varnelo")`.
#' @examples
#' \dontshow{.threads <- Sys.getenv("VARNELO_NUM_THREADS", NA)
#' Sys.setenv(VARNELO_NUM_THREADS = 2)  # examples use at most 2 threads}
#' res <- lr_analysis(sim_expr, sim_cell_types, lr_pairs)
#' res
#' res$overexpressed
#' res$interactions
#' head(res$communication)
#' summary(res)  # rows of the table per sender and receiver
#'
#' # Permutation p-values from 99 shuffles of the labels.
#' perm <- lr_analysis(sim_expr, sim_cell_types, lr_pairs,
#'                     permutations = 99, seed = 1)
#' head(perm$communication[, c("name", "sender", "receiver", "score",
#'                             "perm_p")])
#'
#' # The simulated data have a planted answer:
#' identical(res$interactions$name, sim_truth$interactions)
#'
#' # A sparse matrix gives the same result.
#' if (requireNamespace("Matrix", quietly = TRUE)) {
#'   sparse <- Matrix::Matrix(sim_expr, sparse = TRUE)
#'   identical(lr_analysis(sparse, sim_cell_types, lr_pairs), res)
#' }
#' \dontshow{if (is.na(.threads)) Sys.unsetenv("VARNELO_NUM_THREADS") else
#'   Sys.setenv(VARNELO_NUM_THREADS = .threads)}
#' @name lr_analysis
NULL

# Beside scDiffCom's figures for its liver sample (bench/peers_scdiffcom.R).
#' @name lr_analysis
#' @rdname lr_analysis
#' @section Compared with scDiffCom on its liver sample:
#' On scDiffCom's liver sample ([lr_sample_data()], 468 cells of 5 types,
#' log-normalised) with its mouse resource (`lr_database(species =
#' "mouse")`, 4,582 interactions, of which 1,173 have every subunit
#' measured), the table has 3,846 rows with the defaults (both ages
#' together), 3,363 for the young mice alone and 2,692 for the old. With
#' `pval_threshold = 1`, which lifts the over-expression step (step 3) for
#' nearly every gene, the detection rule alone leaves 7,352, 7,788 and
#' 6,475 rows. scDiffCom's vignette reports 9,366 rows expressed in either
#' age before its own filters, and 1,986 after them; its resource then held
#' 4,741 interactions (1,219 measured), so about 4 % more rows. What
#' differs by definition:
#' \itemize{
#'   \item the over-expression step: scDiffCom, like CellPhoneDB and LIANA,
#'     scores every detected pair; here a row also needs a partner
#'     over-expressed in some type (`pval_threshold`), which with the
#'     default halves the rows of this small sample;
#'   \item specificity: scDiffCom keeps a row only when its own shuffle of
#'     the cell types (within a condition), adjusted by Benjamini-Hochberg,
#'     gives at most 0.05, and its score reaches the 0.2 quantile of the
#'     detected rows' scores. `perm_padj` (with `permutations`) is that
#'     specificity, one-sided as scDiffCom's; the score quantile is not
#'     applied here. scDiffCom's p-value is the share of shuffles at least
#'     as extreme (0 when none is), `perm_p` is (1 + their number) / (n +
#'     1), never below 1 / (n + 1);
#'   \item the score: scDiffCom scores the values with the log undone
#'     (`expm1()` of the log-normalised data, its `log_scale = FALSE`),
#'     here the values given. Give `expm1()` of log-normalised values to
#'     score as scDiffCom does: the detection rule is the same on both
#'     scales (a value above 0 stays above 0).
#' }
#' The differential figures are set side by side in [lr_compare()]'s
#' section "Compared with scDiffCom on its liver sample".
NULL
