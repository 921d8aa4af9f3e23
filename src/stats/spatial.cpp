// Neighbour graphs and the spatial statistics (see spatial.hpp).
#include "stats/spatial.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "common/failure.hpp"
#include "common/parallel.hpp"

namespace varnelo {
namespace spatial {
namespace {

// The cells of each slide, slide after slide, in cell order.
struct SlideCells {
  std::vector<std::size_t> start;  // n_slides + 1
  std::vector<std::uint32_t> cell;
};

SlideCells cells_by_slide(const Points& p) {
  SlideCells out;
  out.start.assign(p.n_slides + 1, 0);
  for (std::size_t i = 0; i < p.n_cells; ++i) ++out.start[static_cast<std::size_t>(p.slide[i]) + 1];
  for (std::size_t s = 0; s < p.n_slides; ++s) out.start[s + 1] += out.start[s];
  std::vector<std::size_t> fill(out.start.begin(), out.start.end() - 1);
  resize_or_fail(out.cell, p.n_cells, "the cells of each slide");
  for (std::size_t i = 0; i < p.n_cells; ++i) {
    out.cell[fill[static_cast<std::size_t>(p.slide[i])]++] = static_cast<std::uint32_t>(i);
  }
  return out;
}

// A grid of buckets over the cells of one slide: cubes of side `side`,
// bucket b holding cells[first[b] .. first[b + 1]).
struct Grid {
  std::size_t dim = 0;
  double lo[3] = {0, 0, 0};
  double side = 1;
  std::size_t extent[3] = {1, 1, 1};
  std::vector<std::size_t> first;
  std::vector<std::uint32_t> cells;

  std::size_t coordinate(double v, std::size_t c) const {
    const double t = std::floor((v - lo[c]) / side);
    if (!(t > 0)) return 0;
    const auto u = static_cast<std::size_t>(t);
    return u >= extent[c] ? extent[c] - 1 : u;
  }
};

double coord_of(const Points& p, std::size_t i, std::size_t c) {
  return p.coord[i + c * p.n_cells];
}

// Buckets of side `side` at least; the side grows until the grid has at
// most 4 buckets per cell (and 2^26 in all).
Grid make_grid(const Points& p, const std::uint32_t* cells, std::size_t n, double side) {
  Grid g;
  g.dim = p.dim;
  double hi[3] = {0, 0, 0};
  for (std::size_t c = 0; c < p.dim; ++c) {
    g.lo[c] = std::numeric_limits<double>::infinity();
    hi[c] = -std::numeric_limits<double>::infinity();
    for (std::size_t q = 0; q < n; ++q) {
      const double v = coord_of(p, cells[q], c);
      g.lo[c] = std::min(g.lo[c], v);
      hi[c] = std::max(hi[c], v);
    }
  }
  if (!(side > 0) || !std::isfinite(side)) side = 1;
  const double most = std::min(4.0 * static_cast<double>(n) + 1, 67108864.0);
  for (;;) {
    double total = 1;
    for (std::size_t c = 0; c < p.dim; ++c) {
      total *= std::floor((hi[c] - g.lo[c]) / side) + 1;
    }
    if (total <= most) break;
    side *= 1.5;
  }
  g.side = side;
  std::size_t total = 1;
  for (std::size_t c = 0; c < p.dim; ++c) {
    g.extent[c] = static_cast<std::size_t>(std::floor((hi[c] - g.lo[c]) / side)) + 1;
    total *= g.extent[c];
  }
  std::vector<std::size_t> bucket(n);
  g.first.assign(total + 1, 0);
  for (std::size_t q = 0; q < n; ++q) {
    std::size_t b = 0, stride = 1;
    for (std::size_t c = 0; c < p.dim; ++c) {
      b += g.coordinate(coord_of(p, cells[q], c), c) * stride;
      stride *= g.extent[c];
    }
    bucket[q] = b;
    ++g.first[b + 1];
  }
  for (std::size_t b = 0; b < total; ++b) g.first[b + 1] += g.first[b];
  std::vector<std::size_t> fill(g.first.begin(), g.first.end() - 1);
  g.cells.resize(n);
  for (std::size_t q = 0; q < n; ++q) g.cells[fill[bucket[q]]++] = cells[q];
  return g;
}

// Calls visit(cell) for every cell of the buckets at Chebyshev distance
// exactly `ring` from bucket `at` (in bucket coordinates); false when the
// ring lies wholly outside the grid.
template <typename Visit>
bool visit_ring(const Grid& g, const std::size_t at[3], std::size_t ring, Visit&& visit) {
  long lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
  bool inside = false;
  for (std::size_t c = 0; c < g.dim; ++c) {
    lo[c] = static_cast<long>(at[c]) - static_cast<long>(ring);
    hi[c] = static_cast<long>(at[c]) + static_cast<long>(ring);
    if (lo[c] >= 0 || hi[c] < static_cast<long>(g.extent[c])) inside = true;
  }
  if (!inside && ring > 0) return false;
  const long r = static_cast<long>(ring);
  long idx[3] = {lo[0], g.dim > 1 ? lo[1] : 0, g.dim > 2 ? lo[2] : 0};
  const long end1 = g.dim > 1 ? hi[1] : 0, end2 = g.dim > 2 ? hi[2] : 0;
  for (idx[2] = g.dim > 2 ? lo[2] : 0; idx[2] <= end2; ++idx[2]) {
    for (idx[1] = g.dim > 1 ? lo[1] : 0; idx[1] <= end1; ++idx[1]) {
      for (idx[0] = lo[0]; idx[0] <= hi[0]; ++idx[0]) {
        bool on_ring = false, out = false;
        std::size_t b = 0, stride = 1;
        for (std::size_t c = 0; c < g.dim; ++c) {
          const long d = idx[c] - static_cast<long>(at[c]);
          if (d == r || d == -r) on_ring = true;
          if (idx[c] < 0 || idx[c] >= static_cast<long>(g.extent[c])) out = true;
          b += static_cast<std::size_t>(idx[c] < 0 ? 0 : idx[c]) * stride;
          stride *= g.extent[c];
        }
        if (!on_ring || out) continue;
        for (std::size_t q = g.first[b]; q < g.first[b + 1]; ++q) visit(g.cells[q]);
      }
    }
  }
  return true;
}

double squared_distance(const Points& p, std::size_t i, std::size_t j) {
  double s = 0;
  for (std::size_t c = 0; c < p.dim; ++c) {
    const double d = coord_of(p, i, c) - coord_of(p, j, c);
    s += d * d;
  }
  return s;
}

struct Candidate {
  double d2;
  std::uint32_t cell;
  bool operator<(const Candidate& o) const { return d2 < o.d2 || (d2 == o.d2 && cell < o.cell); }
};

// Sorts each row's entries by neighbour and fills the distances.
void finish_rows(Graph& g, const Points& p, std::vector<Candidate>& found, std::size_t first,
                 std::size_t count, const std::uint32_t* cells, const std::vector<std::size_t>& at) {
  for (std::size_t q = 0; q < count; ++q) {
    const std::size_t i = cells[first + q];
    (void)p;
    auto* row = found.data() + at[q];
    const std::size_t len = at[q + 1] - at[q];
    std::sort(row, row + len, [](const Candidate& a, const Candidate& b) { return a.cell < b.cell; });
    for (std::size_t e = 0; e < len; ++e) {
      const std::size_t pos = g.start[i] + e;
      g.neighbour[pos] = row[e].cell;
      g.distance[pos] = std::sqrt(row[e].d2);
    }
  }
}

}  // namespace

Graph nearest_neighbours(const Points& p, std::size_t k, std::size_t n_threads) {
  Graph g;
  g.n_cells = p.n_cells;
  g.start.resize(p.n_cells + 1);
  for (std::size_t i = 0; i <= p.n_cells; ++i) g.start[i] = i * k;
  resize_or_fail(g.neighbour, p.n_cells * k, "the neighbour graph");
  resize_or_fail(g.distance, p.n_cells * k, "the neighbour graph");
  const SlideCells slides = cells_by_slide(p);
  for (std::size_t s = 0; s < p.n_slides; ++s) {
    const std::uint32_t* cells = slides.cell.data() + slides.start[s];
    const std::size_t n = slides.start[s + 1] - slides.start[s];
    if (n == 0) continue;
    if (n <= k) throw Failure("a slide has no more cells than `k`", VARNELO_HERE);
    // Buckets of about two cells each over the slide's bounding box.
    double volume = 1;
    std::size_t spread = 0;
    double lo[3], hi[3];
    for (std::size_t c = 0; c < p.dim; ++c) {
      lo[c] = std::numeric_limits<double>::infinity();
      hi[c] = -lo[c];
      for (std::size_t q = 0; q < n; ++q) {
        lo[c] = std::min(lo[c], coord_of(p, cells[q], c));
        hi[c] = std::max(hi[c], coord_of(p, cells[q], c));
      }
      if (hi[c] > lo[c]) {
        volume *= hi[c] - lo[c];
        ++spread;
      }
    }
    const double side =
        spread ? std::pow(volume * 2.0 / static_cast<double>(n), 1.0 / static_cast<double>(spread))
               : 1.0;
    const Grid grid = make_grid(p, cells, n, side);
    const std::size_t chunk = 1024;
    const std::size_t n_chunks = (n + chunk - 1) / chunk;
    for_each_chunk(n_chunks, n_threads, [&](std::size_t ch, std::size_t) {
      std::vector<Candidate> heap;
      heap.reserve(k + 1);
      const std::size_t first = ch * chunk, count = std::min(chunk, n - first);
      std::vector<Candidate> found(count * k);
      std::vector<std::size_t> at(count + 1);
      for (std::size_t q = 0; q <= count; ++q) at[q] = q * k;
      for (std::size_t q = 0; q < count; ++q) {
        const std::uint32_t i = cells[first + q];
        std::size_t b[3] = {0, 0, 0};
        for (std::size_t c = 0; c < p.dim; ++c) b[c] = grid.coordinate(coord_of(p, i, c), c);
        heap.clear();
        for (std::size_t ring = 0;; ++ring) {
          const bool any = visit_ring(grid, b, ring, [&](std::uint32_t j) {
            if (j == i) return;
            const Candidate cand{squared_distance(p, i, j), j};
            if (heap.size() < k) {
              heap.push_back(cand);
              std::push_heap(heap.begin(), heap.end());
            } else if (cand < heap.front()) {
              std::pop_heap(heap.begin(), heap.end());
              heap.back() = cand;
              std::push_heap(heap.begin(), heap.end());
            }
          });
          if (!any) break;
          // A cell in ring r + 1 or beyond lies at least r bucket sides away.
          if (heap.size() == k) {
            const double reach = static_cast<double>(ring) * grid.side;
            if (heap.front().d2 <= reach * reach) break;
          }
        }
        if (heap.size() < k) throw Failure("fewer than k neighbours found", VARNELO_HERE);
        std::copy(heap.begin(), heap.end(), found.begin() + static_cast<std::ptrdiff_t>(at[q]));
      }
      finish_rows(g, p, found, first, count, cells, at);
    });
  }
  g.weight.assign(g.neighbour.size(), 1.0);
  return g;
}

Graph within_radius(const Points& p, double radius, std::size_t n_threads) {
  Graph g;
  g.n_cells = p.n_cells;
  g.start.assign(p.n_cells + 1, 0);
  const SlideCells slides = cells_by_slide(p);
  const double r2 = radius * radius;
  // Per slide and chunk: the rows found, then laid out in cell order.
  std::vector<std::vector<Candidate>> rows(p.n_cells);
  for (std::size_t s = 0; s < p.n_slides; ++s) {
    const std::uint32_t* cells = slides.cell.data() + slides.start[s];
    const std::size_t n = slides.start[s + 1] - slides.start[s];
    if (n == 0) continue;
    const Grid grid = make_grid(p, cells, n, radius);
    const auto rings = static_cast<std::size_t>(std::ceil(radius / grid.side));
    const std::size_t chunk = 1024;
    for_each_chunk((n + chunk - 1) / chunk, n_threads, [&](std::size_t ch, std::size_t) {
      const std::size_t first = ch * chunk, count = std::min(chunk, n - first);
      for (std::size_t q = 0; q < count; ++q) {
        const std::uint32_t i = cells[first + q];
        std::size_t b[3] = {0, 0, 0};
        for (std::size_t c = 0; c < p.dim; ++c) b[c] = grid.coordinate(coord_of(p, i, c), c);
        std::vector<Candidate>& row = rows[i];
        for (std::size_t ring = 0; ring <= rings; ++ring) {
          visit_ring(grid, b, ring, [&](std::uint32_t j) {
            if (j == i) return;
            const double d2 = squared_distance(p, i, j);
            if (d2 <= r2) row.push_back(Candidate{d2, j});
          });
        }
        std::sort(row.begin(), row.end(),
                  [](const Candidate& a, const Candidate& c) { return a.cell < c.cell; });
      }
    });
  }
  for (std::size_t i = 0; i < p.n_cells; ++i) g.start[i + 1] = g.start[i] + rows[i].size();
  resize_or_fail(g.neighbour, g.start[p.n_cells], "the neighbour graph");
  resize_or_fail(g.distance, g.start[p.n_cells], "the neighbour graph");
  for (std::size_t i = 0; i < p.n_cells; ++i) {
    std::size_t e = g.start[i];
    for (const Candidate& c : rows[i]) {
      g.neighbour[e] = c.cell;
      g.distance[e] = std::sqrt(c.d2);
      ++e;
    }
    std::vector<Candidate>().swap(rows[i]);
  }
  g.weight.assign(g.neighbour.size(), 1.0);
  return g;
}

void set_weights(Graph& g, Kernel kernel, double h) {
  g.weight.resize(g.distance.size());
  for (std::size_t e = 0; e < g.distance.size(); ++e) {
    const double d = g.distance[e];
    switch (kernel) {
      case Kernel::gaussian:
        g.weight[e] = std::exp(-(d * d) / (2 * h * h));
        break;
      case Kernel::exponential:
        g.weight[e] = std::exp(-d / h);
        break;
      case Kernel::flat:
        g.weight[e] = 1.0;
        break;
    }
  }
}

Graph symmetrised(const Graph& g) {
  const std::size_t n = g.n_cells;
  // The transpose, rows in ascending order of their sources.
  std::vector<std::size_t> t_start(n + 1, 0);
  for (std::uint32_t j : g.neighbour) ++t_start[j + 1];
  for (std::size_t i = 0; i < n; ++i) t_start[i + 1] += t_start[i];
  std::vector<std::uint32_t> t_from(g.neighbour.size());
  std::vector<std::size_t> t_edge(g.neighbour.size());
  {
    std::vector<std::size_t> fill(t_start.begin(), t_start.end() - 1);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t e = g.start[i]; e < g.start[i + 1]; ++e) {
        const std::size_t q = fill[g.neighbour[e]]++;
        t_from[q] = static_cast<std::uint32_t>(i);
        t_edge[q] = e;
      }
    }
  }
  Graph out;
  out.n_cells = n;
  out.start.assign(n + 1, 0);
  // Merge each row with its transposed row (both ascending).
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t a = g.start[i], b = t_start[i], count = 0;
      std::size_t pos = pass ? out.start[i] : 0;
      while (a < g.start[i + 1] || b < t_start[i + 1]) {
        const std::uint32_t ja = a < g.start[i + 1] ? g.neighbour[a] : UINT32_MAX;
        const std::uint32_t jb = b < t_start[i + 1] ? t_from[b] : UINT32_MAX;
        double w = 0, d = 0;
        std::uint32_t j;
        if (ja == jb) {
          j = ja;
          w = g.weight[a] / 2 + g.weight[t_edge[b]] / 2;
          d = g.distance[a];
          ++a;
          ++b;
        } else if (ja < jb) {
          j = ja;
          w = g.weight[a] / 2;
          d = g.distance[a];
          ++a;
        } else {
          j = jb;
          w = g.weight[t_edge[b]] / 2;
          d = g.distance[t_edge[b]];
          ++b;
        }
        if (pass) {
          out.neighbour[pos] = j;
          out.weight[pos] = w;
          out.distance[pos] = d;
          ++pos;
        }
        ++count;
      }
      if (!pass) out.start[i + 1] = out.start[i] + count;
    }
    if (!pass) {
      resize_or_fail(out.neighbour, out.start[n], "the symmetric graph");
      resize_or_fail(out.weight, out.start[n], "the symmetric graph");
      resize_or_fail(out.distance, out.start[n], "the symmetric graph");
    }
  }
  return out;
}

double median_reach(const Graph& g) {
  std::vector<double> reach;
  for (std::size_t i = 0; i < g.n_cells; ++i) {
    double most = -1;
    for (std::size_t e = g.start[i]; e < g.start[i + 1]; ++e) most = std::max(most, g.distance[e]);
    if (most > 0) reach.push_back(most);
  }
  if (reach.empty()) return 1.0;
  const std::size_t half = reach.size() / 2;
  std::nth_element(reach.begin(), reach.begin() + static_cast<std::ptrdiff_t>(half), reach.end());
  const double upper = reach[half];
  if (reach.size() % 2) return upper;
  const double lower = *std::max_element(reach.begin(), reach.begin() + static_cast<std::ptrdiff_t>(half));
  return lower / 2 + upper / 2;
}

std::string graph_fault(const GraphView& g, std::size_t n_edges, const int* slide) {
  const std::size_t n = g.n_cells;
  if (g.start[0] != 0) return "its offsets do not start at 0";
  for (std::size_t i = 0; i < n; ++i) {
    if (g.start[i + 1] < g.start[i]) return "its offsets decrease";
  }
  if (static_cast<std::size_t>(g.start[n]) != n_edges) {
    return "its offsets, neighbours and weights have different lengths";
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (int e = g.start[i]; e < g.start[i + 1]; ++e) {
      const int j = g.neighbour[e];
      if (j < 0 || static_cast<std::size_t>(j) >= n) return "a neighbour is not a cell";
      if (static_cast<std::size_t>(j) == i) return "a cell is its own neighbour";
      if (e > g.start[i] && j <= g.neighbour[e - 1]) return "a row's neighbours are not ascending";
      if (slide[j] != slide[i]) return "an edge joins two slides";
      if (!(g.weight[e] >= 0) || !std::isfinite(g.weight[e])) {
        return "a weight is negative or not finite";
      }
    }
  }
  return std::string();
}

SparseValues partner_values(const shuffles::GeneMajor& genes, const shuffles::Partners& partners,
                            std::size_t p) {
  SparseValues out;
  const std::size_t first = partners.start[p], last = partners.start[p + 1];
  const std::size_t g0 = static_cast<std::size_t>(partners.gene[first]);
  for (std::size_t e = genes.start[g0]; e < genes.start[g0 + 1]; ++e) {
    if (genes.value[e] > 0) {
      out.cell.push_back(static_cast<std::uint32_t>(genes.cell[e]));
      out.value.push_back(genes.value[e]);
    }
  }
  // A complex: the smallest of the subunits, in cells where every one is
  // stored (elsewhere one of them is 0, and so is the complex).
  for (std::size_t q = first + 1; q < last; ++q) {
    const std::size_t g = static_cast<std::size_t>(partners.gene[q]);
    std::size_t a = 0, keep = 0;
    for (std::size_t e = genes.start[g]; e < genes.start[g + 1] && a < out.cell.size(); ++e) {
      const auto c = static_cast<std::uint32_t>(genes.cell[e]);
      while (a < out.cell.size() && out.cell[a] < c) ++a;
      if (a < out.cell.size() && out.cell[a] == c) {
        out.cell[keep] = c;
        out.value[keep] = std::min(out.value[a], genes.value[e]);
        ++keep;
        ++a;
      }
    }
    out.cell.resize(keep);
    out.value.resize(keep);
  }
  return out;
}

GlobalModel::GlobalModel(const GraphView& graph, const int* slide, std::size_t n_slides)
    : graph_(&graph), slide_(slide), n_slides_(n_slides) {
  const std::size_t n = graph.n_cells;
  row_sum_.assign(n, 0);
  col_sum_.assign(n, 0);
  s0_.assign(n_slides, 0);
  col_sq_.assign(n_slides, 0);
  slide_size_.assign(n_slides, 0);
  for (std::size_t i = 0; i < n; ++i) {
    ++slide_size_[static_cast<std::size_t>(slide[i])];
    double rs = 0;
    for (int e = graph.start[i]; e < graph.start[i + 1]; ++e) {
      rs += graph.weight[e];
      col_sum_[static_cast<std::size_t>(graph.neighbour[e])] += graph.weight[e];
    }
    row_sum_[i] = rs;
    s0_[static_cast<std::size_t>(slide[i])] += rs;
  }
  for (std::size_t j = 0; j < n; ++j) col_sq_[static_cast<std::size_t>(slide[j])] += col_sum_[j] * col_sum_[j];
}

Moments slide_moments(const SparseValues& v, const int* slide,
                      const std::vector<std::size_t>& slide_size) {
  const std::size_t n_slides = slide_size.size();
  Moments m;
  m.mean.assign(n_slides, 0);
  m.sd.assign(n_slides, 0);
  std::vector<double> nz(n_slides, 0);
  for (std::size_t a = 0; a < v.cell.size(); ++a) {
    m.mean[static_cast<std::size_t>(slide[v.cell[a]])] += v.value[a];
    nz[static_cast<std::size_t>(slide[v.cell[a]])] += 1;
  }
  for (std::size_t s = 0; s < n_slides; ++s) {
    if (slide_size[s]) m.mean[s] /= static_cast<double>(slide_size[s]);
  }
  // The sum of squares about the mean: the stored values', then the zeros'.
  std::vector<double> ss(n_slides, 0);
  for (std::size_t a = 0; a < v.cell.size(); ++a) {
    const auto s = static_cast<std::size_t>(slide[v.cell[a]]);
    const double d = v.value[a] - m.mean[s];
    ss[s] += d * d;
  }
  for (std::size_t s = 0; s < n_slides; ++s) {
    if (!slide_size[s]) continue;
    ss[s] += (static_cast<double>(slide_size[s]) - nz[s]) * m.mean[s] * m.mean[s];
    m.sd[s] = std::sqrt(ss[s] / static_cast<double>(slide_size[s]));
  }
  return m;
}

void pair_global(const GlobalModel& model, const SparseValues& x, const SparseValues& y,
                 const std::uint32_t* inverse, std::size_t n_perm, PairScratch& scratch,
                 GlobalStat& observed, double* perm_r) {
  const GraphView& g = model.graph();
  const std::size_t n = g.n_cells, n_slides = model.n_slides();
  const int* slide = model.slide();
  const Moments mx = slide_moments(x, slide, model.slide_size());
  const Moments my = slide_moments(y, slide, model.slide_size());
  std::vector<double>& a = scratch.a;
  std::vector<std::uint32_t>& touched = scratch.touched;
  if (a.size() != n) a.assign(n, 0);
  if (scratch.mark.size() != n) scratch.mark.assign(n, 0);
  touched.clear();
  // a_j = sum_i w_ij x_i, over the ligand's non-zeros; the cells it reaches.
  for (std::size_t q = 0; q < x.cell.size(); ++q) {
    const std::uint32_t i = x.cell[q];
    for (int e = g.start[i]; e < g.start[i + 1]; ++e) {
      const auto j = static_cast<std::uint32_t>(g.neighbour[e]);
      a[j] += g.weight[e] * x.value[q];
      if (!scratch.mark[j]) {
        scratch.mark[j] = 1;
        touched.push_back(j);
      }
    }
  }
  // d_j = (a_j - mean(x) colsum_j) / sd(x) is read where needed; its sum
  // and spread per slide come from the cells a reaches and the column sums'
  // moments: sum d = (sum a - m S0) / sd, sum d^2 = (sum a^2 - 2 m sum a cs
  // + m^2 sum cs^2) / sd^2.
  const std::vector<double>& cs = model.col_sum();
  std::vector<double> sa(n_slides, 0), saa(n_slides, 0), sac(n_slides, 0);
  for (std::uint32_t j : touched) {
    const auto s = static_cast<std::size_t>(slide[j]);
    sa[s] += a[j];
    saa[s] += a[j] * a[j];
    sac[s] += a[j] * cs[j];
  }
  std::vector<double> dsum(n_slides, 0), dss(n_slides, 0);
  std::vector<bool> valid(n_slides);
  double pooled_s0 = 0, pooled_var = 0;
  for (std::size_t s = 0; s < n_slides; ++s) {
    const std::size_t ns = model.slide_size()[s];
    valid[s] = mx.sd[s] > 0 && my.sd[s] > 0 && ns > 1 && model.s0()[s] > 0;
    if (!valid[s]) continue;
    const double m = mx.mean[s], sd = mx.sd[s];
    dsum[s] = (sa[s] - m * model.s0()[s]) / sd;
    const double sum_sq = (saa[s] - 2 * m * sac[s] + m * m * model.col_sq()[s]) / (sd * sd);
    dss[s] = std::max(0.0, sum_sq - dsum[s] * dsum[s] / static_cast<double>(ns));
    pooled_s0 += model.s0()[s];
    pooled_var += static_cast<double>(ns) / static_cast<double>(ns - 1) * dss[s];
  }
  // a_j and the column sum side by side, so that reading d_j at a cell
  // the permutation gives costs one miss of the cache, not two.
  std::vector<double>& ac = scratch.ac;
  if (ac.size() != 2 * n) ac.assign(2 * n, 0);
  for (std::uint32_t j : touched) ac[2 * static_cast<std::size_t>(j)] = a[j];
  if (!scratch.ac_has_cs) {
    for (std::size_t j = 0; j < n; ++j) ac[2 * j + 1] = cs[j];
    scratch.ac_has_cs = true;
  }
  // The statistics from t_s = sum over the receptor's cells m of
  // y_m (a_c - mean(x) cs_c), c the cell that receives m's value.
  auto finish = [&](const double* ts_raw, double* r) {
    double pooled = 0;
    for (std::size_t s = 0; s < n_slides; ++s) {
      if (!valid[s]) {
        r[s] = std::numeric_limits<double>::quiet_NaN();
        continue;
      }
      const double ts = (ts_raw[s] / mx.sd[s] - my.mean[s] * dsum[s]) / my.sd[s];
      r[s] = ts / model.s0()[s];
      pooled += ts;
    }
    r[n_slides] = pooled_s0 > 0 ? pooled / pooled_s0 : std::numeric_limits<double>::quiet_NaN();
  };
  std::vector<double> t(n_slides, 0.0);
  for (std::size_t q = 0; q < y.cell.size(); ++q) {
    const std::uint32_t m = y.cell[q];
    const auto s = static_cast<std::size_t>(slide[m]);
    const std::size_t cm = 2 * static_cast<std::size_t>(m);
    t[s] += y.value[q] * (ac[cm] - mx.mean[s] * ac[cm + 1]);
  }
  observed.r.assign(n_slides + 1, 0);
  observed.sd.assign(n_slides + 1, std::numeric_limits<double>::quiet_NaN());
  finish(t.data(), observed.r.data());
  for (std::size_t s = 0; s < n_slides; ++s) {
    if (!valid[s]) continue;
    const std::size_t ns = model.slide_size()[s];
    observed.sd[s] =
        std::sqrt(static_cast<double>(ns) / static_cast<double>(ns - 1) * dss[s]) / model.s0()[s];
  }
  if (pooled_s0 > 0) observed.sd[n_slides] = std::sqrt(pooled_var) / pooled_s0;
  // The permutations, the batch's together for each receptor cell: the
  // cells they send it to lie side by side (inverse[m * n_perm + b]), and
  // their reads of `ac` are independent, so the processor overlaps them.
  if (n_perm) {
    std::vector<double> tb(n_perm * n_slides, 0.0);
    for (std::size_t q = 0; q < y.cell.size(); ++q) {
      const std::uint32_t m = y.cell[q];
      const auto s = static_cast<std::size_t>(slide[m]);
      const double v = y.value[q], mean = mx.mean[s];
      const std::uint32_t* to = inverse + static_cast<std::size_t>(m) * n_perm;
      for (std::size_t b = 0; b < n_perm; ++b) {
        const std::size_t cc = 2 * static_cast<std::size_t>(to[b]);
        tb[b * n_slides + s] += v * (ac[cc] - mean * ac[cc + 1]);
      }
    }
    for (std::size_t b = 0; b < n_perm; ++b) {
      finish(tb.data() + b * n_slides, perm_r + b * (n_slides + 1));
    }
  }
  for (std::uint32_t j : touched) ac[2 * static_cast<std::size_t>(j)] = 0;
  for (std::uint32_t j : touched) {
    a[j] = 0;
    scratch.mark[j] = 0;
  }
}

namespace {

// The receptor's values, dense, in scratch.y (cleared by clear_dense()).
void fill_dense(std::vector<double>& dense, std::size_t n, const SparseValues& v) {
  if (dense.size() != n) dense.assign(n, 0);
  for (std::size_t q = 0; q < v.cell.size(); ++q) dense[v.cell[q]] = v.value[q];
}
void clear_dense(std::vector<double>& dense, const SparseValues& v) {
  for (std::uint32_t c : v.cell) dense[c] = 0;
}

// The local score of cell i with the receptor's value of cell j read from
// cell from(j).
template <typename From>
double local_score(const GlobalModel& model, LocalScore kind, std::uint32_t i, double xi,
                   const std::vector<double>& xd, const std::vector<double>& yd,
                   const Moments& mx, const Moments& my, From from) {
  const GraphView& g = model.graph();
  if (kind == LocalScore::moran) {
    double e = 0;
    for (int k = g.start[i]; k < g.start[i + 1]; ++k) {
      e += g.weight[k] * yd[from(static_cast<std::uint32_t>(g.neighbour[k]))];
    }
    if (!(e > 0)) return 0;
    const auto s = static_cast<std::size_t>(model.slide()[i]);
    return (xi - mx.mean[s]) / mx.sd[s] * ((e - my.mean[s] * model.row_sum()[i]) / my.sd[s]);
  }
  const double yi = yd[from(i)];
  double num = xd[i] * yi, sx = xd[i] * xd[i], sy = yi * yi;
  for (int k = g.start[i]; k < g.start[i + 1]; ++k) {
    const auto j = static_cast<std::uint32_t>(g.neighbour[k]);
    const double w = g.weight[k], xj = xd[j], yj = yd[from(j)];
    num += w * xj * yj;
    sx += w * xj * xj;
    sy += w * yj * yj;
  }
  return num > 0 ? num / std::sqrt(sx * sy) : 0.0;
}

// The cells whose local score can be above 0: for "moran" the ligand's
// cells, for "cosine" every cell (a neighbourhood may hold a co-expressing
// cell whichever way the edges point).
template <typename Visit>
void candidates(const GlobalModel& model, LocalScore kind, const SparseValues& x, Visit visit) {
  if (kind == LocalScore::moran) {
    for (std::size_t q = 0; q < x.cell.size(); ++q) visit(x.cell[q], x.value[q]);
  } else {
    for (std::uint32_t i = 0; i < model.n_cells(); ++i) visit(i, 0.0);
  }
}

}  // namespace

void pair_local(const GlobalModel& model, const SparseValues& x, const SparseValues& y,
                LocalScore kind, PairScratch& scratch, LocalResult& out) {
  const std::size_t n = model.n_cells();
  const Moments mx = slide_moments(x, model.slide(), model.slide_size());
  const Moments my = slide_moments(y, model.slide(), model.slide_size());
  fill_dense(scratch.a, n, x);
  fill_dense(scratch.y, n, y);
  out.cell.clear();
  out.score.clear();
  out.sd.clear();
  candidates(model, kind, x, [&](std::uint32_t i, double xi) {
    const auto s = static_cast<std::size_t>(model.slide()[i]);
    if (kind == LocalScore::moran && !(mx.sd[s] > 0 && my.sd[s] > 0)) return;
    const double v = local_score(model, kind, i, xi, scratch.a, scratch.y, mx, my,
                                 [](std::uint32_t j) { return j; });
    if (kind == LocalScore::cosine ? v > 0 : true) {
      if (kind == LocalScore::moran) {
        // Kept where some neighbour holds the receptor.
        const GraphView& g = model.graph();
        bool any = false;
        for (int k = g.start[i]; k < g.start[i + 1] && !any; ++k) {
          any = scratch.y[g.neighbour[k]] > 0;
        }
        if (!any) return;
        // The null sd of R_i: the receptor's standardised values (mean 0,
        // variance 1 with divisor n) drawn without replacement onto the
        // neighbours, Var sum_j w_ij y~ = n / (n - 1) (sum w^2 - (sum w)^2 / n).
        double s1 = 0, s2 = 0;
        for (int k = g.start[i]; k < g.start[i + 1]; ++k) {
          s1 += g.weight[k];
          s2 += g.weight[k] * g.weight[k];
        }
        const auto ns = static_cast<double>(model.slide_size()[s]);
        const double spread = std::max(0.0, ns / (ns - 1) * (s2 - s1 * s1 / ns));
        out.sd.push_back(std::fabs((xi - mx.mean[s]) / mx.sd[s]) * std::sqrt(spread));
      } else {
        out.sd.push_back(std::numeric_limits<double>::quiet_NaN());
      }
      out.cell.push_back(i);
      out.score.push_back(v);
    }
  });
  out.count.assign(out.cell.size(), 0);
  clear_dense(scratch.a, x);
  clear_dense(scratch.y, y);
}

void pair_local_counts(const GlobalModel& model, const SparseValues& x, const SparseValues& y,
                       LocalScore kind, const std::uint32_t* forward, std::size_t n_perm,
                       PairScratch& scratch, LocalResult& out) {
  const std::size_t n = model.n_cells();
  const Moments mx = slide_moments(x, model.slide(), model.slide_size());
  const Moments my = slide_moments(y, model.slide(), model.slide_size());
  fill_dense(scratch.a, n, x);
  fill_dense(scratch.y, n, y);
  for (std::size_t b = 0; b < n_perm; ++b) {
    const std::uint32_t* f = forward + b * n;
    for (std::size_t q = 0; q < out.cell.size(); ++q) {
      const std::uint32_t i = out.cell[q];
      const double v = local_score(model, kind, i, scratch.a[i], scratch.a, scratch.y, mx, my,
                                   [f](std::uint32_t j) { return f[j]; });
      if (v >= out.score[q]) out.count[q] += 1;
    }
  }
  clear_dense(scratch.a, x);
  clear_dense(scratch.y, y);
}

PairEdges pair_edges(const GraphView& g, const SparseValues& x, const SparseValues& y,
                     PairScratch& scratch) {
  PairEdges out;
  fill_dense(scratch.y, g.n_cells, y);
  for (std::size_t q = 0; q < x.cell.size(); ++q) {
    const std::uint32_t i = x.cell[q];
    if (!(x.value[q] > 0)) continue;
    for (int e = g.start[i]; e < g.start[i + 1]; ++e) {
      const auto j = static_cast<std::uint32_t>(g.neighbour[e]);
      const double yj = scratch.y[j];
      if (!(yj > 0)) continue;
      out.from.push_back(i);
      out.to.push_back(j);
      out.value.push_back(g.weight[e] * x.value[q] * yj);
    }
  }
  clear_dense(scratch.y, y);
  return out;
}

}  // namespace spatial
}  // namespace varnelo
