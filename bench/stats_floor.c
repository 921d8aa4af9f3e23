/* The floor of the per-type statistics step of a dgCMatrix, for
 * bench_stats_step.R: one pass over the columns that reads every non-zero of
 * the kept rows once and adds it to its (gene, type) sum, the columns cut
 * into contiguous ranges on OpenMP threads, each thread with its own sums
 * (added together at the end). No ranking, no gather: what any statistics
 * step that reads the kept rows' values from compressed columns must do at
 * least. Built by the benchmark with R CMD SHLIB.
 *
 *   .Call("stats_floor", p, i, x, slot, code, n_kept, n_types, n_threads)
 *
 * slot: per row of the matrix its 0-based place among the kept rows, or -1;
 * code: per cell its 1-based type. Returns the n_kept x n_types sums. */
#include <R.h>
#include <Rinternals.h>
#include <stdlib.h>
#include <string.h>
#ifdef _OPENMP
#include <omp.h>
#endif

SEXP stats_floor(SEXP p_, SEXP i_, SEXP x_, SEXP slot_, SEXP code_, SEXP n_kept_,
                 SEXP n_types_, SEXP n_threads_) {
  const int *p = INTEGER(p_), *i = INTEGER(i_), *slot = INTEGER(slot_), *code = INTEGER(code_);
  const double *x = REAL(x_);
  const int n_cols = length(p_) - 1, n_kept = asInteger(n_kept_), n_types = asInteger(n_types_);
  const int n_threads = asInteger(n_threads_);
  const size_t cells = (size_t)n_kept * (size_t)n_types;
  double *all = calloc(cells * (size_t)n_threads, sizeof(double));
  if (all == NULL) error("out of memory");
#pragma omp parallel num_threads(n_threads)
  {
    int t = 0, nt = 1;
#ifdef _OPENMP
    t = omp_get_thread_num();
    nt = omp_get_num_threads();
#endif
    double *sum = all + cells * (size_t)t;
    const int c0 = (int)((long long)n_cols * t / nt), c1 = (int)((long long)n_cols * (t + 1) / nt);
    for (int c = c0; c < c1; ++c) {
      const size_t type = (size_t)(code[c] - 1) * (size_t)n_kept;
      for (int e = p[c]; e < p[c + 1]; ++e) {
        const int g = slot[i[e]];
        if (g >= 0) sum[type + (size_t)g] += x[e];
      }
    }
  }
  SEXP out = PROTECT(allocMatrix(REALSXP, n_kept, n_types));
  double *o = REAL(out);
  memset(o, 0, cells * sizeof(double));
  for (int t = 0; t < n_threads; ++t) {
    for (size_t k = 0; k < cells; ++k) o[k] += all[cells * (size_t)t + k];
  }
  free(all);
  UNPROTECT(1);
  return out;
}
