// The plain rank-sum test and the p-value arithmetic shared with the fast
// path. No R header; runs on worker threads.
#include "filters/fp_contract.h"
#include "filters/rank_sum.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace varnelo {

double rank_sum_upper_tail(double n1, double n2, double r1, double ties) {
  const double nd = n2 + n1;
  const double variance =
      ((nd + 1.0) - ties / ((nd - 1.0) * nd)) * (n1 * n2 / 12.0);
  if (variance == 0.0) return 1.0;

  const double u = r1 - ((n1 + 1.0) * n1) * 0.5;
  const double mu = (n1 * n2) * 0.5;
  const double z = (u - mu) / std::sqrt(variance);

  const double x = z / 1.4142135623730951;
  const double t = 1.0 / (1.0 + 0.3275911 * std::fabs(x));
  const double poly =
      ((((1.061405429 * t - 1.453152027) * t + 1.421413741) * t -
        0.284496736) * t + 0.254829592) * t;
  // std::exp on a double is the C library's exp: the same function R's own
  // exp() calls, so an R transcription of this test agrees bit for bit.
  const double y = 1.0 - std::exp(x * (-x)) * poly;
  const double erf = (x >= 0.0) ? y : -y;  // -0.0 >= 0.0 holds
  const double phi = (erf + 1.0) * 0.5;
  return 1.0 - phi;
}

std::optional<double> rank_sum_p_value(const double* row, std::size_t n_cells,
                                       const StringList& labels,
                                       std::string_view cell_type) {
  const std::size_t c = std::min(n_cells, labels.size());

  // Split, in cell order. Labels are compared by length and bytes.
  std::vector<double> group;
  std::vector<double> rest;
  for (std::size_t j = 0; j < c; ++j) {
    (std::string_view(labels[j]) == cell_type ? group : rest).push_back(row[j]);
  }
  const std::size_t n1 = group.size();
  const std::size_t n2 = rest.size();
  if (n1 == 0 || n2 == 0) return std::nullopt;

  // Pool: the group first (tag 0), then the rest (tag 1).
  const std::size_t n = n1 + n2;
  std::vector<std::pair<double, unsigned>> pooled;
  pooled.reserve(n);
  for (double v : group) pooled.emplace_back(v, 0U);
  for (double v : rest) pooled.emplace_back(v, 1U);

  // Stable sort by totalOrder; the tag takes no part in the key.
  std::stable_sort(pooled.begin(), pooled.end(),
                   [](const std::pair<double, unsigned>& a,
                      const std::pair<double, unsigned>& b) {
                     return total_order_key(a.first) < total_order_key(b.first);
                   });

  // Average ranks over runs of equal values, and the tie term in run order.
  std::vector<double> ranks(n, 0.0);
  double ties = 0.0;
  std::size_t i = 0;
  while (i < n) {
    std::size_t j = i + 1;
    while (j < n && pooled[j].first == pooled[i].first) ++j;
    const double rank = static_cast<double>(i + 1 + j) * 0.5;
    for (std::size_t k = i; k < j; ++k) ranks[k] = rank;
    const std::size_t run = j - i;
    if (run >= 2) {
      const double m = static_cast<double>(run);
      ties += m * m * m - m;
    }
    i = j;
  }

  double r1 = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    if (pooled[k].second == 0U) r1 += ranks[k];
  }

  return rank_sum_upper_tail(static_cast<double>(n1), static_cast<double>(n2),
                             r1, ties);
}

bool is_over_expressed(const double* row, std::size_t n_cells,
                       const StringList& labels, const StringList& cell_types,
                       double pval_threshold) {
  for (std::size_t t = 0; t < cell_types.size(); ++t) {
    const std::optional<double> p =
        rank_sum_p_value(row, n_cells, labels, cell_types[t]);
    if (p && *p < pval_threshold) return true;
  }
  return false;
}

}  // namespace varnelo
