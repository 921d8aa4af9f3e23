// The spatial kernels (stats/spatial.hpp) and their routines
// (stats/spatial_routines.hpp) against direct computations on small
// hand-made inputs: the k nearest and radius graphs (ties by the lower cell,
// distances at the radius kept, empty rows), the weights and the symmetric
// graph, the median reach; the global R and its analytical null moments
// (checked against every permutation of a tiny slide), the local scores and
// their null sd, the sender -> receiver sums; the permutation counts equal
// for 1, 2 and 3 threads and for any split of the permutations into
// batches; and the edge cases (one cell, all-zero or constant values,
// duplicated coordinates, isolated cells).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <string>
#include <variant>
#include <vector>

#include "check.hpp"
#include "common/boundary.hpp"
#include "stats/shuffles.hpp"
#include "stats/spatial.hpp"
#include "stats/spatial_routines.hpp"

namespace {

using namespace varnelo;
using namespace varnelo::spatial;

bool close(double a, double b, double tol = 1e-12) {
  return std::fabs(a - b) <= tol * std::max(1.0, std::max(std::fabs(a), std::fabs(b)));
}

// Positions (column-major n x dim) and slides of a fixture.
struct Cloud {
  std::vector<double> coord;
  std::vector<int> slide;
  std::size_t n = 0, dim = 2, n_slides = 1;
  Points points() const { return {coord.data(), n, dim, slide.data(), n_slides}; }
};

Cloud cloud_of(const std::vector<std::vector<double>>& xy, std::vector<int> slide = {}) {
  Cloud c;
  c.n = xy.size();
  c.dim = xy.empty() ? 2 : xy[0].size();
  c.coord.resize(c.n * c.dim);
  for (std::size_t i = 0; i < c.n; ++i) {
    for (std::size_t d = 0; d < c.dim; ++d) c.coord[i + d * c.n] = xy[i][d];
  }
  c.slide = slide.empty() ? std::vector<int>(c.n, 0) : slide;
  c.n_slides = static_cast<std::size_t>(*std::max_element(c.slide.begin(), c.slide.end())) + 1;
  return c;
}

// A lattice with many ties of distance, duplicated points and two slides.
Cloud lattice(std::size_t n) {
  std::vector<std::vector<double>> xy;
  std::vector<int> slide;
  std::uint64_t s = 99;
  for (std::size_t i = 0; i < n; ++i) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    xy.push_back({static_cast<double>((s >> 33) % 40), static_cast<double>((s >> 45) % 30)});
    slide.push_back(i % 5 == 0 ? 1 : 0);
  }
  return cloud_of(xy, slide);
}

double d2_of(const Cloud& c, std::size_t i, std::size_t j) {
  double s = 0;
  for (std::size_t d = 0; d < c.dim; ++d) {
    const double v = c.coord[i + d * c.n] - c.coord[j + d * c.n];
    s += v * v;
  }
  return s;
}

// The k nearest by brute force: every other cell of the slide ordered by
// (distance, cell), the first k, in cell order.
std::vector<std::vector<std::uint32_t>> plain_nearest(const Cloud& c, std::size_t k) {
  std::vector<std::vector<std::uint32_t>> rows(c.n);
  for (std::size_t i = 0; i < c.n; ++i) {
    std::vector<std::pair<double, std::uint32_t>> all;
    for (std::size_t j = 0; j < c.n; ++j) {
      if (j != i && c.slide[j] == c.slide[i]) all.push_back({d2_of(c, i, j), static_cast<std::uint32_t>(j)});
    }
    std::sort(all.begin(), all.end());
    for (std::size_t q = 0; q < k; ++q) rows[i].push_back(all[q].second);
    std::sort(rows[i].begin(), rows[i].end());
  }
  return rows;
}

std::vector<std::vector<std::uint32_t>> plain_radius(const Cloud& c, double radius) {
  std::vector<std::vector<std::uint32_t>> rows(c.n);
  for (std::size_t i = 0; i < c.n; ++i) {
    for (std::size_t j = 0; j < c.n; ++j) {
      if (j != i && c.slide[j] == c.slide[i] && d2_of(c, i, j) <= radius * radius) {
        rows[i].push_back(static_cast<std::uint32_t>(j));
      }
    }
  }
  return rows;
}

// The graph's rows as lists; its distances checked against the positions.
std::vector<std::vector<std::uint32_t>> rows_of(const Graph& g, const Cloud& c, int& bad_distance) {
  std::vector<std::vector<std::uint32_t>> rows(g.n_cells);
  for (std::size_t i = 0; i < g.n_cells; ++i) {
    for (std::size_t e = g.start[i]; e < g.start[i + 1]; ++e) {
      rows[i].push_back(g.neighbour[e]);
      if (!close(g.distance[e], std::sqrt(d2_of(c, i, g.neighbour[e])))) ++bad_distance;
    }
  }
  return rows;
}

void set_threads(const char* n) { setenv("VARNELO_NUM_THREADS", n, 1); }

TEST("spatial: the k nearest neighbours are the brute force's, ties to the lower cell") {
  // A line 0 1 2 3 4: cell 2's nearest at k = 1 is cell 1 (tie with 3);
  // cell 0's two nearest are 1 and 2.
  const Cloud line = cloud_of({{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}});
  {
    const Graph g = nearest_neighbours(line.points(), 1, 1);
    CHECK(g.neighbour == (std::vector<std::uint32_t>{1, 0, 1, 2, 3}));
    CHECK(g.weight == std::vector<double>(5, 1.0));
  }
  {
    const Graph g = nearest_neighbours(line.points(), 2, 1);
    CHECK(g.neighbour == (std::vector<std::uint32_t>{1, 2, 0, 2, 1, 3, 2, 4, 2, 3}));
  }
  // Duplicated positions: distance 0, never the cell itself.
  const Cloud dup = cloud_of({{1, 1}, {1, 1}, {1, 1}, {5, 5}});
  {
    const Graph g = nearest_neighbours(dup.points(), 2, 1);
    CHECK(g.neighbour == (std::vector<std::uint32_t>{1, 2, 0, 2, 0, 1, 0, 1}));
    CHECK(g.distance[0] == 0 && g.distance[5] == 0);
  }
  // Every point at one position: no spread to bucket by.
  const Cloud same = cloud_of({{2, 3}, {2, 3}, {2, 3}});
  CHECK(nearest_neighbours(same.points(), 2, 1).neighbour ==
        (std::vector<std::uint32_t>{1, 2, 0, 2, 0, 1}));
  // A lattice of ties over two slides, several chunks, 1 to 3 threads;
  // 1-d and 3-d positions.
  const Cloud big = lattice(2600);
  for (std::size_t k : {1u, 4u, 8u}) {
    const auto want = plain_nearest(big, k);
    for (std::size_t threads : {1u, 2u, 3u}) {
      int bad = 0;
      const Graph g = nearest_neighbours(big.points(), k, threads);
      CHECK_NOTE(rows_of(g, big, bad) == want, "k " + std::to_string(k) + ", threads " + std::to_string(threads));
      CHECK(bad == 0);
    }
  }
  const Cloud one_d = cloud_of({{3}, {1}, {4}, {1}, {5}, {9}, {2}, {6}});
  const Cloud three_d = cloud_of({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}, {2, 2, 2}});
  for (const Cloud* c : {&one_d, &three_d}) {
    int bad = 0;
    CHECK(rows_of(nearest_neighbours(c->points(), 3, 2), *c, bad) == plain_nearest(*c, 3));
    CHECK(bad == 0);
  }
}

TEST("spatial: radius neighbours keep the radius itself; a lone cell has an empty row") {
  // Cells 0-2 one apart, cell 3 far: radius 1 joins 0-1 and 1-2 only.
  const Cloud c = cloud_of({{0, 0}, {1, 0}, {2, 0}, {10, 10}});
  const Graph g = within_radius(c.points(), 1.0, 1);
  CHECK(g.start == (std::vector<std::size_t>{0, 1, 3, 4, 4}));
  CHECK(g.neighbour == (std::vector<std::uint32_t>{1, 0, 2, 1}));
  CHECK(median_reach(g) == 1.0);
  const Cloud big = lattice(2600);
  for (double radius : {0.5, 1.0, 2.0, 3.5}) {
    const auto want = plain_radius(big, radius);
    for (std::size_t threads : {1u, 2u, 3u}) {
      int bad = 0;
      CHECK_NOTE(rows_of(within_radius(big.points(), radius, threads), big, bad) == want,
                 "radius " + std::to_string(radius));
      CHECK(bad == 0);
    }
  }
  // Nobody within the radius: no edges, the reach falls back to 1.
  const Graph none = within_radius(c.points(), 0.1, 1);
  CHECK(none.neighbour.empty() && none.start == std::vector<std::size_t>(5, 0));
  CHECK(median_reach(none) == 1.0);
}

TEST("spatial: kernels, the symmetric graph and the median reach") {
  const Cloud c = cloud_of({{0, 0}, {1, 0}, {3, 0}, {7, 0}});
  Graph g = nearest_neighbours(c.points(), 1, 1);  // 0->1, 1->0, 2->1, 3->2
  CHECK(g.neighbour == (std::vector<std::uint32_t>{1, 0, 1, 2}));
  // Farthest neighbour per cell: 1, 1, 2, 4; median 1.5.
  CHECK(median_reach(g) == 1.5);
  const double h = 2;
  struct Case {
    Kernel kernel;
    double (*w)(double, double);
  };
  const Case cases[] = {
      {Kernel::gaussian, [](double d, double b) { return std::exp(-d * d / (2 * b * b)); }},
      {Kernel::exponential, [](double d, double b) { return std::exp(-d / b); }},
      {Kernel::flat, [](double, double) { return 1.0; }},
  };
  for (const Case& k : cases) {
    set_weights(g, k.kernel, h);
    for (std::size_t e = 0; e < g.weight.size(); ++e) CHECK(close(g.weight[e], k.w(g.distance[e], h)));
    // (W + W^T) / 2 against the dense matrices.
    const Graph s = symmetrised(g);
    std::vector<double> dense(16, 0.0), sym(16, 0.0);
    for (std::size_t i = 0; i < 4; ++i) {
      for (std::size_t e = g.start[i]; e < g.start[i + 1]; ++e) dense[i * 4 + g.neighbour[e]] = g.weight[e];
    }
    bool ascending = true;
    for (std::size_t i = 0; i < 4; ++i) {
      for (std::size_t e = s.start[i]; e < s.start[i + 1]; ++e) {
        sym[i * 4 + s.neighbour[e]] = s.weight[e];
        if (e > s.start[i] && s.neighbour[e] <= s.neighbour[e - 1]) ascending = false;
        CHECK(close(s.distance[e], std::sqrt(d2_of(c, i, s.neighbour[e]))));
      }
    }
    CHECK(ascending);
    for (std::size_t i = 0; i < 4; ++i) {
      for (std::size_t j = 0; j < 4; ++j) {
        CHECK(close(sym[i * 4 + j], (dense[i * 4 + j] + dense[j * 4 + i]) / 2));
      }
    }
    CHECK(s.neighbour.size() == 6);  // 0-1, 1-2, 2-3 both ways
  }
  // An odd number of cells with a neighbour: the middle one.
  const Cloud odd = cloud_of({{0, 0}, {1, 0}, {3, 0}});
  CHECK(median_reach(nearest_neighbours(odd.points(), 1, 1)) == 1.0);
}

TEST("spatial: a graph given back is checked; cells at one position give no reach") {
  // Three cells on two slides: 0 and 1 on slide 0, 2 on slide 1.
  const std::vector<int> slide = {0, 0, 1};
  struct Case {
    const char* fault;  // "" for a sound graph
    std::vector<int> start, neighbour;
    std::vector<double> weight;
  };
  const std::vector<Case> cases = {
      {"", {0, 1, 2, 2}, {1, 0}, {0.5, 0}},
      {"", {0, 0, 0, 0}, {}, {}},
      {"offsets", {0, 2, 1, 2}, {1, 0}, {1, 1}},
      {"offsets", {1, 1, 2, 2}, {1, 0}, {1, 1}},
      {"range", {0, 1, 2, 2}, {3, 0}, {1, 1}},
      {"range", {0, 1, 2, 2}, {-1, 0}, {1, 1}},
      {"own", {0, 1, 2, 2}, {0, 0}, {1, 1}},
      {"ascending", {0, 2, 2, 2}, {1, 1}, {1, 1}},
      {"slides", {0, 1, 1, 2}, {2, 1}, {1, 1}},
      {"weight", {0, 1, 2, 2}, {1, 0}, {-1, 1}},
      {"weight", {0, 1, 2, 2}, {1, 0}, {NAN, 1}},
      {"weight", {0, 1, 2, 2}, {1, 0}, {INFINITY, 1}},
  };
  for (const Case& c : cases) {
    const GraphView v{3, c.start.data(), c.neighbour.data(), c.weight.data()};
    const std::string got = graph_fault(v, c.neighbour.size(), slide.data());
    CHECK_NOTE(got.empty() == (std::string(c.fault).empty()), std::string(c.fault) + ": " + got);
  }
  // Cells whose neighbours all share their position are left out of the
  // median reach (a bandwidth of 0 would make every weight NaN): triples of
  // duplicates with k = 2 reach 0; the others (at 9, 10, 12) 3, 2, 3.
  const Cloud c = cloud_of({{0, 0}, {0, 0}, {0, 0}, {5, 5}, {5, 5}, {5, 5}, {9, 0}, {10, 0}, {12, 0}}, {0, 0, 0, 0, 0, 0, 1, 1, 1});
  const Graph g = nearest_neighbours(c.points(), 2, 1);
  CHECK(median_reach(g) == 3.0);
}

// ---------------------------------------------------------------------------
// The statistics on a small fixture: a graph given as CSR with weights,
// dense values of partners, the slides.

struct Field {
  std::size_t n = 0, n_slides = 1;
  std::vector<int> slide;
  std::vector<int> start, neighbour;
  std::vector<double> weight;
  GraphView view() const { return {n, start.data(), neighbour.data(), weight.data()}; }
  double w(std::size_t i, std::size_t j) const {
    for (int e = start[i]; e < start[i + 1]; ++e) {
      if (static_cast<std::size_t>(neighbour[e]) == j) return weight[e];
    }
    return 0;
  }
};

// The symmetrised Gaussian graph of k nearest over `c`.
Field field_of(const Cloud& c, std::size_t k) {
  Graph g = nearest_neighbours(c.points(), k, 1);
  set_weights(g, Kernel::gaussian, median_reach(g));
  g = symmetrised(g);
  Field f;
  f.n = c.n;
  f.n_slides = c.n_slides;
  f.slide = c.slide;
  f.start.assign(g.start.begin(), g.start.end());
  f.neighbour.assign(g.neighbour.begin(), g.neighbour.end());
  f.weight = g.weight;
  return f;
}

SparseValues sparse_of(const std::vector<double>& dense) {
  SparseValues v;
  for (std::size_t i = 0; i < dense.size(); ++i) {
    if (dense[i] > 0) {
      v.cell.push_back(static_cast<std::uint32_t>(i));
      v.value.push_back(dense[i]);
    }
  }
  return v;
}

// Values standardised within each slide (sd with divisor n); false where a
// slide's values are constant.
std::vector<double> standardised(const Field& f, const std::vector<double>& v, std::vector<bool>& ok) {
  std::vector<double> mean(f.n_slides, 0), ss(f.n_slides, 0), size(f.n_slides, 0), out(f.n);
  for (std::size_t i = 0; i < f.n; ++i) {
    mean[f.slide[i]] += v[i];
    size[f.slide[i]] += 1;
  }
  for (std::size_t s = 0; s < f.n_slides; ++s) mean[s] /= size[s];
  for (std::size_t i = 0; i < f.n; ++i) ss[f.slide[i]] += (v[i] - mean[f.slide[i]]) * (v[i] - mean[f.slide[i]]);
  ok.assign(f.n_slides, true);
  for (std::size_t s = 0; s < f.n_slides; ++s) ok[s] = ss[s] > 1e-300;
  for (std::size_t i = 0; i < f.n; ++i) {
    const auto s = static_cast<std::size_t>(f.slide[i]);
    out[i] = ok[s] ? (v[i] - mean[s]) / std::sqrt(ss[s] / size[s]) : 0;
  }
  return out;
}

// R per slide then pooled, directly: sum_ij w_ij x~_i y~_j / S0.
std::vector<double> plain_r(const Field& f, const std::vector<double>& x, const std::vector<double>& y) {
  std::vector<bool> okx, oky;
  const auto xs = standardised(f, x, okx), ys = standardised(f, y, oky);
  std::vector<double> num(f.n_slides, 0), s0(f.n_slides, 0), r(f.n_slides + 1);
  for (std::size_t i = 0; i < f.n; ++i) {
    for (int e = f.start[i]; e < f.start[i + 1]; ++e) {
      num[f.slide[i]] += f.weight[e] * xs[i] * ys[f.neighbour[e]];
      s0[f.slide[i]] += f.weight[e];
    }
  }
  double pn = 0, ps = 0;
  for (std::size_t s = 0; s < f.n_slides; ++s) {
    const bool ok = okx[s] && oky[s] && s0[s] > 0;
    r[s] = ok ? num[s] / s0[s] : NAN;
    if (ok) {
      pn += num[s];
      ps += s0[s];
    }
  }
  r[f.n_slides] = ps > 0 ? pn / ps : NAN;
  return r;
}

// Every permutation of the cells [0, n) (one slide), in turn.
template <typename Visit>
void every_permutation(std::size_t n, Visit visit) {
  std::vector<std::uint32_t> p(n);
  std::iota(p.begin(), p.end(), 0u);
  do visit(p);
  while (std::next_permutation(p.begin(), p.end()));
}

const std::vector<std::vector<double>> kSix = {{0, 0}, {1, 0}, {2.5, 0}, {0, 1.2}, {1.1, 1}, {3, 2}};

TEST("spatial: global R and its analytical mean and sd over every permutation") {
  // Six cells of one slide, a non-symmetric graph (k nearest, unequal
  // weights) and the symmetric one.
  const Cloud c = cloud_of(kSix);
  Graph raw = nearest_neighbours(c.points(), 2, 1);
  set_weights(raw, Kernel::exponential, 1.3);
  Field asym;
  asym.n = 6;
  asym.slide = c.slide;
  asym.start.assign(raw.start.begin(), raw.start.end());
  asym.neighbour.assign(raw.neighbour.begin(), raw.neighbour.end());
  asym.weight = raw.weight;
  const Field sym = field_of(c, 2);
  const std::vector<double> x = {0, 3, 1, 0, 2, 0}, y = {1, 0, 2, 4, 0, 1};
  for (const Field* f : {static_cast<const Field*>(&asym), &sym}) {
    const GraphView view = f->view();  // the model borrows it
    const GlobalModel model(view, f->slide.data(), 1);
    PairScratch scratch;
    // The 720 permutations as one batch: inverse[m * 720 + b].
    std::vector<std::vector<std::uint32_t>> perms;
    every_permutation(6, [&](const std::vector<std::uint32_t>& p) { perms.push_back(p); });
    const std::size_t np = perms.size();
    std::vector<std::uint32_t> inverse(6 * np);
    for (std::size_t b = 0; b < np; ++b) {
      for (std::size_t m = 0; m < 6; ++m) inverse[m * np + b] = perms[b][m];
    }
    GlobalStat obs;
    std::vector<double> perm_r(np * 2);
    pair_global(model, sparse_of(x), sparse_of(y), inverse.data(), np, scratch, obs, perm_r.data());
    const auto want = plain_r(*f, x, y);
    CHECK(close(obs.r[0], want[0]) && close(obs.r[1], want[1]));
    double sum = 0, sum2 = 0;
    bool each = true;
    for (std::size_t b = 0; b < np; ++b) {
      std::vector<double> yp(6);
      for (std::size_t m = 0; m < 6; ++m) yp[perms[b][m]] = y[m];  // cell perms[b][m] gets m's
      const double r = plain_r(*f, x, yp)[1];
      each = each && close(perm_r[b * 2 + 1], r) && close(perm_r[b * 2], r);
      sum += r;
      sum2 += r * r;
    }
    CHECK(each);
    const double mean = sum / static_cast<double>(np);
    CHECK(std::fabs(mean) < 1e-12);
    CHECK(close(obs.sd[0], std::sqrt(sum2 / static_cast<double>(np) - mean * mean), 1e-10));
    CHECK(obs.sd[1] == obs.sd[0]);
    // The scratch is left zero for the next pair.
    CHECK(std::all_of(scratch.a.begin(), scratch.a.end(), [](double v) { return v == 0; }));
    CHECK(std::all_of(scratch.mark.begin(), scratch.mark.end(), [](char v) { return v == 0; }));
  }
}

TEST("spatial: global R over slides, and the undefined cases") {
  // Two slides of six; the pooled R adds the numerators over the S0s.
  std::vector<std::vector<double>> xy = kSix;
  for (const auto& p : kSix) xy.push_back({p[0] * 2, p[1] + 0.5});
  const Cloud c = cloud_of(xy, {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1});
  const Field f = field_of(c, 2);
  const GraphView view = f.view();
  const GlobalModel model(view, f.slide.data(), 2);
  PairScratch scratch;
  struct Case {
    const char* name;
    std::vector<double> x, y;
    std::vector<bool> defined;  // slide 1, slide 2, pooled
  };
  const std::vector<Case> cases = {
      {"both", {0, 3, 1, 0, 2, 0, 1, 1, 0, 0, 5, 2}, {1, 0, 2, 4, 0, 1, 0, 3, 3, 1, 0, 0}, {true, true, true}},
      {"ligand 0 in slide 2", {0, 3, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0}, {1, 0, 2, 4, 0, 1, 0, 3, 3, 1, 0, 0}, {true, false, true}},
      {"receptor constant in slide 1", {0, 3, 1, 0, 2, 0, 1, 1, 0, 0, 5, 2}, {2, 2, 2, 2, 2, 2, 0, 3, 3, 1, 0, 0}, {false, true, true}},
      {"all zero", std::vector<double>(12, 0), {1, 0, 2, 4, 0, 1, 0, 3, 3, 1, 0, 0}, {false, false, false}},
      {"the same partner", {0, 3, 1, 0, 2, 0, 1, 1, 0, 0, 5, 2}, {0, 3, 1, 0, 2, 0, 1, 1, 0, 0, 5, 2}, {true, true, true}},
  };
  for (const Case& k : cases) {
    GlobalStat obs;
    pair_global(model, sparse_of(k.x), sparse_of(k.y), nullptr, 0, scratch, obs, nullptr);
    const auto want = plain_r(f, k.x, k.y);
    for (std::size_t s = 0; s < 3; ++s) {
      const std::string note = std::string(k.name) + ", column " + std::to_string(s);
      CHECK_NOTE(!std::isnan(obs.r[s]) == k.defined[s], note);
      CHECK_NOTE(!std::isnan(obs.sd[s]) == k.defined[s], note);
      if (k.defined[s]) {
        CHECK_NOTE(close(obs.r[s], want[s]) && obs.sd[s] > 0 && std::isfinite(obs.sd[s]), note);
      }
    }
  }
  // One cell: nothing is defined, nothing breaks.
  Field one;
  one.n = 1;
  one.slide = {0};
  one.start = {0, 0};
  const GraphView one_view = one.view();
  const GlobalModel m1(one_view, one.slide.data(), 1);
  PairScratch s1;
  GlobalStat obs;
  pair_global(m1, sparse_of({2}), sparse_of({3}), nullptr, 0, s1, obs, nullptr);
  CHECK(std::isnan(obs.r[0]) && std::isnan(obs.r[1]) && std::isnan(obs.sd[1]));
  LocalResult lr;
  pair_local(m1, sparse_of({2}), sparse_of({3}), LocalScore::moran, s1, lr);
  CHECK(lr.cell.empty());
  pair_local(m1, sparse_of({2}), sparse_of({3}), LocalScore::cosine, s1, lr);
  CHECK(lr.cell.size() == 1 && lr.score[0] == 1.0);  // the cell with itself
}

TEST("spatial: local Moran and cosine scores per cell, the null sd over every permutation") {
  const Cloud c = cloud_of(kSix);
  const Field f = field_of(c, 2);
  const GraphView view = f.view();
  const GlobalModel model(view, f.slide.data(), 1);
  PairScratch scratch;
  const std::vector<double> x = {0, 3, 1, 0, 2, 0}, y = {1, 0, 2, 4, 0, 1};
  std::vector<bool> ok;
  const auto xs = standardised(f, x, ok), ys = standardised(f, y, ok);
  // The documented scores of cell i for receptor values yv.
  auto moran = [&](std::size_t i, const std::vector<double>& yv) {
    const auto yz = standardised(f, yv, ok);
    double e = 0;
    bool any = false;
    for (int k = f.start[i]; k < f.start[i + 1]; ++k) {
      e += f.weight[k] * yz[f.neighbour[k]];
      any = any || yv[f.neighbour[k]] > 0;
    }
    return any ? xs[i] * e : 0.0;
  };
  auto cosine = [&](std::size_t i, const std::vector<double>& yv) {
    double num = x[i] * yv[i], sx = x[i] * x[i], sy = yv[i] * yv[i];
    for (int k = f.start[i]; k < f.start[i + 1]; ++k) {
      const auto j = static_cast<std::size_t>(f.neighbour[k]);
      num += f.weight[k] * x[j] * yv[j];
      sx += f.weight[k] * x[j] * x[j];
      sy += f.weight[k] * yv[j] * yv[j];
    }
    return num > 0 ? num / std::sqrt(sx * sy) : 0.0;
  };
  std::vector<std::vector<std::uint32_t>> perms;
  every_permutation(6, [&](const std::vector<std::uint32_t>& p) { perms.push_back(p); });
  std::vector<std::uint32_t> forward(6 * perms.size());  // cell j receives perms[b][j]'s value
  for (std::size_t b = 0; b < perms.size(); ++b) {
    for (std::size_t j = 0; j < 6; ++j) forward[b * 6 + j] = perms[b][j];
  }
  for (LocalScore kind : {LocalScore::moran, LocalScore::cosine}) {
    const auto score = [&](std::size_t i, const std::vector<double>& yv) {
      return kind == LocalScore::moran ? moran(i, yv) : cosine(i, yv);
    };
    LocalResult out;
    pair_local(model, sparse_of(x), sparse_of(y), kind, scratch, out);
    pair_local_counts(model, sparse_of(x), sparse_of(y), kind, forward.data(), perms.size(), scratch, out);
    std::vector<std::uint32_t> want_cells;
    for (std::size_t i = 0; i < 6; ++i) {
      // "moran": kept where x_i > 0 and a neighbour holds the receptor,
      // whatever the score (cell 2 sits at the ligand's mean: score 0).
      bool near = false;
      for (int k = f.start[i]; k < f.start[i + 1]; ++k) near = near || y[f.neighbour[k]] > 0;
      const bool kept = kind == LocalScore::moran ? x[i] > 0 && near : score(i, y) > 0;
      if (kept) want_cells.push_back(static_cast<std::uint32_t>(i));
    }
    CHECK(out.cell == want_cells);
    for (std::size_t q = 0; q < out.cell.size(); ++q) {
      const std::size_t i = out.cell[q];
      CHECK(close(out.score[q], score(i, y)));
      double count = 0, sum = 0, sum2 = 0;
      for (const auto& p : perms) {
        std::vector<double> yp(6);
        for (std::size_t j = 0; j < 6; ++j) yp[j] = y[p[j]];
        const double v = score(i, yp);
        // The reference standardises the permuted values in their own
        // order: a score equal to the observed one may differ in the last
        // bits, so ties are taken within rounding.
        count += v >= out.score[q] - 1e-12 ? 1 : 0;
        // The unconditional R_i = x~_i sum_j w_ij y~_j for the null sd.
        double e = 0;
        const auto yz = standardised(f, yp, ok);
        for (int k = f.start[i]; k < f.start[i + 1]; ++k) e += f.weight[k] * yz[f.neighbour[k]];
        sum += xs[i] * e;
        sum2 += xs[i] * e * xs[i] * e;
      }
      CHECK(out.count[q] == count);
      if (kind == LocalScore::moran) {
        const double np = static_cast<double>(perms.size());
        CHECK(close(out.sd[q], std::sqrt(sum2 / np - (sum / np) * (sum / np)), 1e-10));
      } else {
        CHECK(std::isnan(out.sd[q]));
      }
    }
    CHECK(std::all_of(scratch.a.begin(), scratch.a.end(), [](double v) { return v == 0; }));
    CHECK(std::all_of(scratch.y.begin(), scratch.y.end(), [](double v) { return v == 0; }));
  }
  // All-zero receptor: no local rows of either kind, no NaN.
  for (LocalScore kind : {LocalScore::moran, LocalScore::cosine}) {
    LocalResult out;
    pair_local(model, sparse_of(x), sparse_of(std::vector<double>(6, 0)), kind, scratch, out);
    CHECK(out.cell.empty());
  }
}

// ---------------------------------------------------------------------------
// The routines: the same inputs as R hands them over.

struct Study {
  Field f;
  std::vector<double> dense;  // genes x cells
  std::size_t n_genes = 0;
  std::vector<double> start, value;
  std::vector<int> cell, partner_start, partner_genes, pairs, slides, types;
  std::size_t n_pairs = 0;
};

// 300 cells on two slides (isolated cells through a radius graph), 6
// genes, partners: genes 1-5 and the complex {5, 6}; 5 pairs.
Study make_study() {
  Study s;
  std::vector<std::vector<double>> xy;
  std::vector<int> slide;
  std::uint64_t r = 7;
  auto next = [&r]() {
    r = r * 6364136223846793005ULL + 1442695040888963407ULL;
    return r >> 33;
  };
  const std::size_t n = 300;
  for (std::size_t i = 0; i < n; ++i) {
    xy.push_back({static_cast<double>(next() % 1000) / 40, static_cast<double>(next() % 1000) / 40});
    slide.push_back(i < 180 ? 0 : 1);
  }
  xy[5] = {500, 500};  // no neighbour within the radius
  const Cloud c = cloud_of(xy, slide);
  Graph g = within_radius(c.points(), 1.6, 1);
  set_weights(g, Kernel::gaussian, 1.0);
  s.f.n = n;
  s.f.n_slides = 2;
  s.f.slide = slide;
  s.f.start.assign(g.start.begin(), g.start.end());
  s.f.neighbour.assign(g.neighbour.begin(), g.neighbour.end());
  s.f.weight = g.weight;
  s.n_genes = 6;
  s.dense.assign(s.n_genes * n, 0);
  s.start.push_back(0);
  for (std::size_t gene = 0; gene < s.n_genes; ++gene) {
    for (std::size_t i = 0; i < n; ++i) {
      const bool on = next() % 3 == 0 || (gene < 2 && xy[i][0] < 8 && next() % 2 == 0);
      if (on) {
        s.dense[gene + i * s.n_genes] = static_cast<double>(1 + next() % 9) / 4;
        s.cell.push_back(static_cast<int>(i));
        s.value.push_back(s.dense[gene + i * s.n_genes]);
      }
    }
    s.start.push_back(static_cast<double>(s.cell.size()));
  }
  s.partner_start = {0, 1, 2, 3, 4, 5, 7};
  s.partner_genes = {1, 2, 3, 4, 5, 5, 6};
  const int lig[] = {1, 3, 2, 6, 4}, rec[] = {2, 6, 2, 1, 5};
  s.n_pairs = 5;
  for (int l : lig) s.pairs.push_back(l);
  for (int q : rec) s.pairs.push_back(q);
  for (int v : slide) s.slides.push_back(v + 1);
  for (std::size_t i = 0; i < n; ++i) s.types.push_back(static_cast<int>(1 + next() % 3));
  return s;
}

// A partner's dense values (1-based partner): the smallest of its genes.
std::vector<double> partner_dense(const Study& s, int partner) {
  std::vector<double> v(s.f.n);
  for (std::size_t i = 0; i < s.f.n; ++i) {
    double m = INFINITY;
    for (int q = s.partner_start[partner - 1]; q < s.partner_start[partner]; ++q) {
      m = std::min(m, s.dense[static_cast<std::size_t>(s.partner_genes[q] - 1) + i * s.n_genes]);
    }
    v[i] = m;
  }
  return v;
}

IntegerView iv(const std::vector<int>& v) { return {v.data(), v.size()}; }
DoubleView dv(const std::vector<double>& v) { return {v.data(), v.size()}; }

MatrixList run_global(const Study& s, std::vector<double> batch, std::vector<double> needed = {}) {
  auto r = spatial_global(dv(s.start), iv(s.cell), dv(s.value), iv(s.partner_start), iv(s.partner_genes),
                          iv(s.pairs), iv(s.slides), iv(s.f.start), iv(s.f.neighbour), dv(s.f.weight),
                          dv(batch), dv(needed));
  if (auto* m = std::get_if<MatrixList>(&r)) return *m;
  native_test::fail(__FILE__, __LINE__, "spatial_global failed: " + std::get<RoutineError>(r).message);
  return {};
}
MatrixList run_local(const Study& s, int kind, std::vector<double> batch) {
  const std::vector<int> k = {kind};
  auto r = spatial_local(dv(s.start), iv(s.cell), dv(s.value), iv(s.partner_start), iv(s.partner_genes),
                         iv(s.pairs), iv(s.slides), iv(s.f.start), iv(s.f.neighbour), dv(s.f.weight),
                         iv(k), dv(batch));
  if (auto* m = std::get_if<MatrixList>(&r)) return *m;
  native_test::fail(__FILE__, __LINE__, "spatial_local failed: " + std::get<RoutineError>(r).message);
  return {};
}
MatrixList run_types(const Study& s, std::vector<double> batch) {
  auto r = spatial_types(dv(s.start), iv(s.cell), dv(s.value), iv(s.partner_start), iv(s.partner_genes),
                         iv(s.pairs), iv(s.slides), iv(s.f.start), iv(s.f.neighbour), dv(s.f.weight),
                         iv(s.types), dv(batch));
  if (auto* m = std::get_if<MatrixList>(&r)) return *m;
  native_test::fail(__FILE__, __LINE__, "spatial_types failed: " + std::get<RoutineError>(r).message);
  return {};
}

bool no_nan(const std::vector<double>& v) {
  return std::none_of(v.begin(), v.end(), [](double x) { return std::isnan(x); });
}

TEST("spatial: the routines' R, counts and sums against direct computations") {
  const Study s = make_study();
  CHECK(s.f.start[6] == s.f.start[5]);  // cell 5 has no neighbour
  set_threads("2");
  const double seed = 42;
  const std::size_t count = 30;
  const MatrixList g = run_global(s, {seed, 0, static_cast<double>(count)});
  // The routine's permutations: cell c's code is c, shuffled within slides.
  std::vector<int> self(s.f.n), zero_based(s.f.n);
  std::iota(self.begin(), self.end(), 0);
  for (std::size_t i = 0; i < s.f.n; ++i) zero_based[i] = s.slides[i] - 1;
  const shuffles::Shuffler cells({self.data(), s.f.n, s.f.n, zero_based.data(), 2}, 42);
  std::vector<std::vector<std::uint32_t>> forward(count, std::vector<std::uint32_t>(s.f.n));
  std::vector<std::uint32_t> scratch(s.f.n);
  for (std::size_t b = 0; b < count; ++b) cells.draw(b, forward[b].data(), scratch.data());
  for (std::size_t p = 0; p < s.n_pairs; ++p) {
    const auto x = partner_dense(s, s.pairs[p]), y = partner_dense(s, s.pairs[s.n_pairs + p]);
    const auto want = plain_r(s.f, x, y);
    std::vector<double> c(3, 0);
    for (std::size_t b = 0; b < count; ++b) {
      std::vector<double> yp(s.f.n);
      for (std::size_t j = 0; j < s.f.n; ++j) yp[j] = y[forward[b][j]];
      const auto r = plain_r(s.f, x, yp);
      // The routine sums in another order: a tie within rounding cannot
      // decide a count here.
      for (std::size_t col = 0; col < 3; ++col) c[col] += r[col] >= want[col] - 1e-12 ? 1 : 0;
    }
    for (std::size_t col = 0; col < 3; ++col) {
      const std::string note = "pair " + std::to_string(p) + ", column " + std::to_string(col);
      CHECK_NOTE(close(g.items[0].values[p + col * s.n_pairs], want[col]), note);
      CHECK_NOTE(g.items[2].values[p + col * s.n_pairs] == c[col], note);
    }
    CHECK(g.items[3].values[p] == static_cast<double>(count));
  }
  CHECK(no_nan(g.items[0].values) && no_nan(g.items[1].values) && no_nan(g.items[2].values));

  // Local "cosine" counts under the same permutations.
  const MatrixList loc = run_local(s, 2, {seed, 0, static_cast<double>(count)});
  const auto& lp = loc.items[0].values;
  const auto& lc = loc.items[1].values;
  for (std::size_t q = 0; q < lp.size(); q += 7) {
    const auto p = static_cast<std::size_t>(lp[q]) - 1, i = static_cast<std::size_t>(lc[q]) - 1;
    const auto x = partner_dense(s, s.pairs[p]), y = partner_dense(s, s.pairs[s.n_pairs + p]);
    auto cosine = [&](const std::vector<double>& yv) {
      double num = x[i] * yv[i], sx = x[i] * x[i], sy = yv[i] * yv[i];
      for (int k = s.f.start[i]; k < s.f.start[i + 1]; ++k) {
        const auto j = static_cast<std::size_t>(s.f.neighbour[k]);
        num += s.f.weight[k] * x[j] * yv[j];
        sx += s.f.weight[k] * x[j] * x[j];
        sy += s.f.weight[k] * yv[j] * yv[j];
      }
      return num > 0 ? num / std::sqrt(sx * sy) : 0.0;
    };
    CHECK(close(loc.items[2].values[q], cosine(y)));
    double c = 0;
    for (std::size_t b = 0; b < count; ++b) {
      std::vector<double> yp(s.f.n);
      for (std::size_t j = 0; j < s.f.n; ++j) yp[j] = y[forward[b][j]];
      c += cosine(yp) >= loc.items[2].values[q] ? 1 : 0;
    }
    CHECK(loc.items[4].values[q] == c);
  }
  // The isolated cell's cosine score is its own values', 1 where both.
  for (std::size_t q = 0; q < lp.size(); ++q) {
    if (lc[q] == 6) CHECK(loc.items[2].values[q] == 1.0);
  }

  // Sender -> receiver sums and the shuffles of the types within slides.
  const MatrixList t = run_types(s, {seed, 0, static_cast<double>(count)});
  std::vector<int> type0(s.f.n);
  for (std::size_t i = 0; i < s.f.n; ++i) type0[i] = s.types[i] - 1;
  const shuffles::Shuffler types({type0.data(), s.f.n, 3, zero_based.data(), 2}, 42);
  std::vector<std::vector<std::uint32_t>> drawn(count, std::vector<std::uint32_t>(s.f.n));
  for (std::size_t b = 0; b < count; ++b) types.draw(b, drawn[b].data(), scratch.data());
  for (std::size_t p = 0; p < s.n_pairs; ++p) {
    const auto x = partner_dense(s, s.pairs[p]), y = partner_dense(s, s.pairs[s.n_pairs + p]);
    auto sums = [&](auto type_of) {
      std::vector<double> out(9, 0);
      for (std::size_t i = 0; i < s.f.n; ++i) {
        for (int k = s.f.start[i]; k < s.f.start[i + 1]; ++k) {
          const auto j = static_cast<std::size_t>(s.f.neighbour[k]);
          out[type_of(i) + 3 * type_of(j)] += s.f.weight[k] * x[i] * y[j];
        }
      }
      return out;
    };
    const auto obs = sums([&](std::size_t i) { return static_cast<std::size_t>(type0[i]); });
    std::vector<double> c(9, 0);
    for (std::size_t b = 0; b < count; ++b) {
      const auto sh = sums([&](std::size_t i) { return static_cast<std::size_t>(drawn[b][i]); });
      for (std::size_t ab = 0; ab < 9; ++ab) c[ab] += sh[ab] >= obs[ab] - 1e-12 ? 1 : 0;
    }
    for (std::size_t ab = 0; ab < 9; ++ab) {
      CHECK(close(t.items[0].values[p + ab * s.n_pairs], obs[ab]));
      CHECK(t.items[1].values[p + ab * s.n_pairs] == c[ab]);
    }
  }
  unsetenv("VARNELO_NUM_THREADS");
}

TEST("spatial: permutation results equal for 1, 2 and 3 threads and any split of the batch") {
  const Study s = make_study();
  const double seed = -17;
  struct Run {
    const char* threads;
    std::vector<std::vector<double>> batches;  // {seed, first, count} each
  };
  const std::vector<Run> runs = {
      {"1", {{seed, 0, 40}}},
      {"2", {{seed, 0, 40}}},
      {"3", {{seed, 0, 40}}},
      {"3", {{seed, 0, 13}, {seed, 13, 1}, {seed, 14, 26}}},
      {"2", {{seed, 0, 20}, {seed, 20, 20}}},
  };
  // Per routine, the results of the first run; counts add over batches.
  std::vector<std::vector<double>> first;
  for (const Run& run : runs) {
    set_threads(run.threads);
    std::vector<std::vector<double>> got;
    for (std::size_t b = 0; b < run.batches.size(); ++b) {
      const MatrixList g = run_global(s, run.batches[b]);
      const MatrixList m = run_local(s, 1, run.batches[b]);
      const MatrixList c = run_local(s, 2, run.batches[b]);
      const MatrixList t = run_types(s, run.batches[b]);
      const std::vector<std::vector<double>> parts = {
          g.items[0].values, g.items[1].values, g.items[2].values, m.items[1].values,
          m.items[2].values, m.items[3].values, m.items[4].values, c.items[1].values,
          c.items[2].values, c.items[4].values, t.items[0].values, t.items[1].values};
      const bool is_count[] = {false, false, true, false, false, false, true, false, false, true, false, true};
      if (b == 0) {
        got = parts;
      } else {
        for (std::size_t q = 0; q < parts.size(); ++q) {
          if (!is_count[q]) {
            CHECK(parts[q] == got[q]);
            continue;
          }
          for (std::size_t e = 0; e < parts[q].size(); ++e) got[q][e] += parts[q][e];
        }
      }
    }
    if (first.empty()) {
      first = got;
      continue;
    }
    for (std::size_t q = 0; q < got.size(); ++q) {
      CHECK_NOTE(got[q] == first[q], std::string("threads ") + run.threads + ", part " + std::to_string(q) +
                                         ", batches " + std::to_string(run.batches.size()));
    }
  }
  // The sequential stop: the permutations used end at the needed count, and
  // the counts are over them alone.
  set_threads("3");
  const MatrixList full = run_global(s, {seed, 0, 40});
  const MatrixList early = run_global(s, {seed, 0, 40}, std::vector<double>(s.n_pairs, 3));
  for (std::size_t p = 0; p < s.n_pairs; ++p) {
    const double pooled_full = full.items[2].values[p + 2 * s.n_pairs];
    const double pooled = early.items[2].values[p + 2 * s.n_pairs];
    CHECK(pooled == std::min(pooled_full, 3.0));
    CHECK(pooled_full >= 3 || early.items[3].values[p] == 40);
    CHECK(early.items[0].values == full.items[0].values);
  }
  unsetenv("VARNELO_NUM_THREADS");
}

}  // namespace
