# lr_spatial() and lr_spatial_graph(): the graph against a brute-force
# search, every statistic against a plain-R recomputation from its formula
# on a small fixture, the analytical null against the exact permutation
# moments, and the errors of bad input.

# A small fixture: `n` cells at random positions (some repeated, so that
# ties of distance occur) on `slides` slides, genes A, B, C (C and B form
# the complex "B_C") and a table of three pairs.
spatial_fixture <- function(n = 60, dim = 2, slides = 1, seed = 1) {
  set.seed(seed)
  coords <- matrix(round(runif(n * dim, 0, 10), 1), n, dim)
  coords[2, ] <- coords[1, ]
  expr <- rbind(A = rpois(n, 1.2) * 1.5, B = rpois(n, 0.8) + 0.25 * rpois(n, 1),
                C = rpois(n, 1), D = rpois(n, 0.5))
  expr[, 3] <- 0
  colnames(expr) <- paste0("c", seq_len(n))
  list(expr = expr, coords = coords,
       samples = rep(paste0("s", seq_len(slides)), length.out = n),
       types = rep(c("t1", "t2", "t3"), length.out = n),
       lr = data.frame(ligand = c("A", "A", "D"), receptor = c("B", "B_C", "A"),
                       interaction = c("A-B", "A-B_C", "D-A")))
}

# The weights of a graph as a dense matrix (row i: cell i's neighbours).
dense_graph <- function(g) {
  w <- matrix(0, g$n_cells, g$n_cells)
  for (i in seq_len(g$n_cells)) {
    at <- seq_len(g$start[i + 1] - g$start[i]) + g$start[i]
    w[i, g$neighbour[at] + 1] <- g$weight[at]
  }
  w
}

# The k nearest cells of each cell within its slide, ties by lower index.
brute_knn <- function(coords, samples, k) {
  d <- as.matrix(stats::dist(coords))
  lapply(seq_len(nrow(coords)), function(i) {
    same <- setdiff(which(samples == samples[i]), i)
    sort(same[order(d[i, same], same)][seq_len(k)])
  })
}

test_that("the k nearest neighbours and the radius graph are those of a brute-force search", {
  for (case in list(list(dim = 2, slides = 1), list(dim = 3, slides = 1),
                    list(dim = 2, slides = 3))) {
    f <- spatial_fixture(n = 90, dim = case$dim, slides = case$slides)
    g <- lr_spatial_graph(f$coords, f$samples, k = 5, symmetric = FALSE,
                          kernel = "flat")
    want <- brute_knn(f$coords, f$samples, 5)
    got <- lapply(seq_len(90), function(i) {
      g$neighbour[seq(g$start[i] + 1, length.out = 5)] + 1L
    })
    expect_identical(got, lapply(want, as.integer))
    d <- unname(as.matrix(stats::dist(f$coords)))
    r <- lr_spatial_graph(f$coords, f$samples, radius = 2.5, symmetric = FALSE)
    w <- dense_graph(r) > 0
    within <- d <= 2.5 & outer(f$samples, f$samples, "==")
    diag(within) <- FALSE
    expect_identical(w, within)
  }
})

test_that("the kernels, the default bandwidth and the symmetric graph follow their formulas", {
  f <- spatial_fixture()
  directed <- lr_spatial_graph(f$coords, k = 6, symmetric = FALSE, kernel = "flat")
  reach <- vapply(seq_len(60), function(i) {
    max(directed$distance[seq(directed$start[i] + 1, directed$start[i + 1])])
  }, 0)
  h <- stats::median(reach)
  for (kernel in c("gaussian", "exponential")) {
    g <- lr_spatial_graph(f$coords, k = 6, symmetric = FALSE, kernel = kernel)
    expect_equal(g$settings$bandwidth, h, tolerance = 1e-15)
    want <- if (kernel == "gaussian") exp(-directed$distance^2 / (2 * h^2)) else
      exp(-directed$distance / h)
    expect_equal(g$weight, want, tolerance = 1e-14)
  }
  g <- lr_spatial_graph(f$coords, k = 6, bandwidth = 1.5)
  w <- dense_graph(lr_spatial_graph(f$coords, k = 6, bandwidth = 1.5,
                                    symmetric = FALSE))
  expect_equal(dense_graph(g), (w + t(w)) / 2, tolerance = 1e-15)
  expect_true(isSymmetric(dense_graph(g)))
})

# Moran's R, its null sd and the local scores, from their formulas.
plain_spatial <- function(x, y, w, samples) {
  std <- function(v) (v - mean(v)) / sqrt(mean((v - mean(v))^2))
  out <- list(r = numeric(), sd = numeric(), t = numeric(), v = numeric(),
              s0 = numeric())
  moran_local <- moran_sd <- rep(NA_real_, length(x))
  for (s in unique(samples)) {
    at <- samples == s
    xs <- std(x[at]); ys <- std(y[at]); ws <- w[at, at]
    n <- sum(at); s0 <- sum(ws)
    t <- sum(ws * outer(xs, ys))
    d <- colSums(ws * xs)
    v <- n / (n - 1) * sum((d - mean(d))^2)
    out$r <- c(out$r, t / s0); out$sd <- c(out$sd, sqrt(v) / s0)
    out$t <- c(out$t, t); out$v <- c(out$v, v); out$s0 <- c(out$s0, s0)
    moran_local[at] <- xs * drop(ws %*% ys)
    moran_sd[at] <- abs(xs) * sqrt(n / (n - 1) * (rowSums(ws^2) - rowSums(ws)^2 / n))
  }
  wl <- w + diag(length(x))
  cosine <- drop(wl %*% (x * y)) / sqrt(drop(wl %*% x^2) * drop(wl %*% y^2))
  list(r = c(out$r, sum(out$t) / sum(out$s0)),
       sd = c(out$sd, sqrt(sum(out$v)) / sum(out$s0)),
       moran_local = moran_local, moran_sd = moran_sd, cosine = cosine)
}

test_that("global R, its null sd and the local scores equal their plain-R recomputation", {
  for (slides in c(1, 2)) {
    f <- spatial_fixture(slides = slides)
    res <- lr_spatial(f$expr, f$coords, f$lr, samples = f$samples, k = 5,
                      permutations = 0, local_padj = 1)
    w <- dense_graph(res$graph)
    expr <- f$expr
    complex <- pmin(expr["B", ], expr["C", ])
    partners <- list(c("A", "B"), c("A", "B_C"), c("D", "A"))
    value <- function(p) if (p == "B_C") complex else expr[p, ]
    for (j in seq_along(partners)) {
      x <- value(partners[[j]][1]); y <- value(partners[[j]][2])
      want <- plain_spatial(x, y, w, f$samples)
      pooled <- length(want$r)
      expect_equal(res$global$r[j], want$r[pooled], tolerance = 1e-12)
      expect_equal(res$global$z[j], want$r[pooled] / want$sd[pooled],
                   tolerance = 1e-12)
      if (slides > 1) {
        by <- res$by_sample[res$by_sample$name == f$lr$interaction[j], ]
        expect_equal(by$r, want$r[-pooled], tolerance = 1e-12)
      }
      name <- f$lr$interaction[j]
      cos <- res$local[res$local$name == name & res$local$method == "cosine", ]
      keep <- which(want$cosine > 0)
      expect_identical(cos$cell, colnames(expr)[keep])
      expect_equal(cos$score, want$cosine[keep], tolerance = 1e-12)
      mor <- res$local[res$local$name == name & res$local$method == "moran", ]
      keep <- which(x > 0 & drop((w > 0) %*% (y > 0)) > 0)
      expect_identical(mor$cell, colnames(expr)[keep])
      expect_equal(mor$score, want$moran_local[keep], tolerance = 1e-12)
      expect_equal(mor$p, stats::pnorm(want$moran_local[keep] / want$moran_sd[keep],
                                       lower.tail = FALSE), tolerance = 1e-12)
    }
  }
})

test_that("the null variance is the exact variance over every permutation of the receptor", {
  # 7 cells: all 5,040 permutations, on a directed graph.
  f <- spatial_fixture(n = 7)
  f$expr["A", ] <- c(0, 2, 1, 0, 3, 1, 0)
  f$expr["B", ] <- c(1, 0, 0, 2, 1, 0, 4)
  g <- lr_spatial_graph(f$coords, k = 3, symmetric = FALSE)
  res <- lr_spatial(f$expr, graph = g, lr_table = f$lr[1, ], permutations = 0,
                    local = NULL)
  w <- dense_graph(g)
  perms <- as.matrix(expand.grid(rep(list(1:7), 7)))
  perms <- perms[apply(perms, 1, function(p) !anyDuplicated(p)), ]
  x <- f$expr["A", ]; y <- f$expr["B", ]
  r <- apply(perms, 1, function(p) plain_spatial(x, y[p], w, rep(1, 7))$r[1])
  expect_equal(mean(r), 0, tolerance = 1e-12)
  expect_equal(res$global$r / res$global$z, sqrt(mean(r^2)), tolerance = 1e-12)
})

test_that("permutation p-values do not depend on threads, container or block size, and follow `seed`", {
  f <- spatial_fixture(n = 200)
  run <- function(expr, ...) {
    lr_spatial(expr, f$coords, f$lr, cell_types = f$types, k = 6,
               permutations = 99, local_padj = 1, ...)
  }
  base <- run(f$expr)
  expect_true(all(base$global$perm_p >= 1 / 100 & base$global$perm_p <= 1))
  expect_true(all(!is.na(base$types$perm_p)))
  threads <- Sys.getenv("VARNELO_NUM_THREADS")
  Sys.setenv(VARNELO_NUM_THREADS = "1")
  one <- run(f$expr)
  Sys.setenv(VARNELO_NUM_THREADS = threads)
  expect_identical(one, base)
  skip_if_not_installed("Matrix")
  expect_identical(run(Matrix::Matrix(f$expr, sparse = TRUE)), base)
  expect_identical(run(f$expr, block_rows = 1), base)
  other <- run(f$expr, seed = 2)
  expect_identical(other$global$r, base$global$r)
  expect_false(identical(other$global$perm_p, base$global$perm_p))
  # Permutations that end early (Besag and Clifford) leave every pair that
  # reaches fewer than stop_after exceedances as it is; the others get
  # stop_after / (permutations drawn), never below the full run's floor.
  all_perms <- run(f$expr, stop_after = 0)
  short <- all_perms$global$perm_p * 100 - 1 < 10
  expect_identical(base$global$perm_p[short], all_perms$global$perm_p[short])
  expect_true(all(base$global$perm_p[!short] >= 10 / 100))
  # A graph given back gives the same result.
  expect_identical(lr_spatial(f$expr, lr_table = f$lr, graph = base$graph,
                              cell_types = f$types, permutations = 99,
                              local_padj = 1), base)
})

test_that("the sender -> receiver sums over the graph equal their plain-R recomputation", {
  f <- spatial_fixture(n = 120, slides = 2)
  res <- lr_spatial(f$expr, f$coords, f$lr, cell_types = f$types,
                    samples = f$samples, k = 5, permutations = 0,
                    local_padj = 1)
  w <- dense_graph(res$graph)
  x <- f$expr["A", ]; y <- f$expr["B", ]
  want <- stats::xtabs(~ s + r, data.frame(s = character(), r = character()))
  sums <- outer(unique(f$types), unique(f$types), Vectorize(function(a, b) {
    sum(w[f$types == a, f$types == b] * outer(x[f$types == a], y[f$types == b]))
  }))
  got <- res$types[res$types$name == "A-B", ]
  expect_equal(got$score,
               sums[cbind(match(got$sender, unique(f$types)),
                          match(got$receiver, unique(f$types)))],
               tolerance = 1e-12)
  expect_identical(nrow(got), sum(sums > 0))
})

test_that("on the shipped slide the planted pairs are found and the null pair is not", {
  sl <- sim_slide
  res <- lr_spatial(sl$expr, sl$coords, lr_pairs,
                    cell_types = sl$cells$cell_type, permutations = 999)
  at <- function(l, r) res$global$ligand == l & res$global$receptor == r
  expect_lt(res$global$p[at("CXCL12", "CXCR4")], 1e-10)
  expect_lt(res$global$r[at("SPP1", "CD44")], -0.2)
  expect_gt(res$global$p[at("TGFB1", "TGFBR2")], 0.01)
  top <- res$types[res$types$ligand == "CXCL12", ]
  top <- top[which.max(top$score), ]
  expect_identical(c(top$sender, top$receiver), c("Fibroblast", "T cell"))
})

test_that("bad input gives a clear error naming the argument", {
  f <- spatial_fixture()
  na <- f$coords; na[4, 1] <- NA
  same <- f$coords; same[] <- 1
  named <- f$coords; rownames(named) <- rev(colnames(f$expr))
  neg <- f$expr; neg["A", 1] <- -1
  cases <- list(
    list(list(coords = na), "finite"),
    list(list(coords = f$coords[-1, ]), "one position per cell"),
    list(list(coords = f$coords[, 1, drop = FALSE]), "2 or 3 columns"),
    list(list(coords = same), "one point"),
    list(list(k = 60), "`k` must be below"),
    list(list(radius = 0), "`radius`"),
    list(list(bandwidth = -1), "`bandwidth`"),
    list(list(samples = c("a", rep("b", 59))), "single cell"),
    list(list(coords = named), "another order"),
    list(list(expr = neg), "negative values in gene \"A\""),
    list(list(graph = list()), "`graph` must be"),
    list(list(kernel = "box"), "`kernel`"),
    list(list(local = "pearson"), "`local`")
  )
  for (case in cases) {
    args <- utils::modifyList(list(expr = f$expr, coords = f$coords,
                                   lr_table = f$lr, permutations = 0),
                              case[[1]])
    expect_error(do.call(lr_spatial, args), case[[2]], fixed = TRUE,
                 class = "varnelo_arg_error")
  }
  inf <- f$expr; inf["A", 2] <- Inf
  expect_error(lr_spatial(inf, f$coords, f$lr), "gene \"A\"",
               class = "varnelo_na_values")
})
