// The spatial routines of the second library (see spatial_routines.hpp).
#include "stats/spatial_routines.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/parallel.hpp"
#include "stats/shuffles.hpp"
#include "stats/spatial.hpp"

namespace varnelo {
namespace {

using spatial::GraphView;
using spatial::SparseValues;

RoutineError error_at(std::string text, SourcePosition where) {
  return RoutineError{std::move(text), where};
}

bool whole_in(double x, double lo, double hi) {
  return std::isfinite(x) && x == std::floor(x) && x >= lo && x <= hi;
}

DoubleMatrix matrix_of(std::size_t nrow, std::size_t ncol, std::vector<double>&& values) {
  DoubleMatrix m;
  m.nrow = nrow;
  m.ncol = ncol;
  m.values = std::move(values);
  return m;
}

// Everything a statistic reads, checked.
struct Input {
  std::size_t n_cells = 0;
  std::vector<int> slide;
  std::size_t n_slides = 0;
  GraphView graph;
  std::vector<std::size_t> start;
  std::vector<int> partner_gene;
  std::vector<std::size_t> partner_start;
  shuffles::GeneMajor genes;
  shuffles::Partners partners;
  std::vector<std::size_t> ligand, receptor;
  double seed = 0, first = 0, count = 0;
};

std::optional<RoutineError> read_codes(IntegerView codes, const char* what, std::vector<int>& out,
                                       std::size_t& most) {
  out.resize(codes.size);
  most = 0;
  for (std::size_t k = 0; k < codes.size; ++k) {
    const int v = codes.data[k];
    if (v < 1) return error_at(std::string("`") + what + "` must hold codes from 1", VARNELO_HERE);
    out[k] = v - 1;
    if (static_cast<std::size_t>(v) > most) most = static_cast<std::size_t>(v);
  }
  return std::nullopt;
}

std::optional<RoutineError> read_input(DoubleView start, IntegerView cell, DoubleView value,
                                       IntegerView partner_start, IntegerView partner_genes,
                                       IntegerView pairs, IntegerView slides,
                                       IntegerView graph_start, IntegerView graph_neighbour,
                                       DoubleView graph_weight, DoubleView batch, Input& in) {
  in.n_cells = slides.size;
  if (auto e = read_codes(slides, "slides", in.slide, in.n_slides)) return e;
  if (graph_start.size != in.n_cells + 1 || graph_neighbour.size != graph_weight.size) {
    return error_at("the graph does not match the cells", VARNELO_HERE);
  }
  in.graph = GraphView{in.n_cells, graph_start.data, graph_neighbour.data, graph_weight.data};
  const std::string fault = spatial::graph_fault(in.graph, graph_neighbour.size, in.slide.data());
  if (!fault.empty()) return error_at("the graph is damaged: " + fault, VARNELO_HERE);

  if (start.size == 0 || cell.size != value.size) {
    return error_at("the genes' non-zeros are malformed", VARNELO_HERE);
  }
  in.start.resize(start.size);
  for (std::size_t g = 0; g < start.size; ++g) {
    const double s = start.data[g];
    const double lo = g == 0 ? 0.0 : static_cast<double>(in.start[g - 1]);
    if (!whole_in(s, lo, static_cast<double>(cell.size)) || (g == 0 && s != 0.0)) {
      return error_at("`start` must rise from 0 to the length of `cell`", VARNELO_HERE);
    }
    in.start[g] = static_cast<std::size_t>(s);
  }
  if (in.start.back() != cell.size) {
    return error_at("`start` must end at the length of `cell`", VARNELO_HERE);
  }
  for (std::size_t g = 0; g + 1 < start.size; ++g) {
    for (std::size_t e = in.start[g]; e < in.start[g + 1]; ++e) {
      const int c = cell.data[e];
      if (c < 0 || static_cast<std::size_t>(c) >= in.n_cells ||
          (e > in.start[g] && c <= cell.data[e - 1])) {
        return error_at("the genes' cells are out of range or not ascending", VARNELO_HERE);
      }
      if (!std::isfinite(value.data[e])) {
        return error_at("the genes' values must be finite", VARNELO_HERE);
      }
    }
  }
  in.genes = shuffles::GeneMajor{in.start.data(), start.size - 1, cell.data, value.data};

  if (partner_start.size == 0 || partner_start.data[0] != 0) {
    return error_at("`partner_start` must start at 0", VARNELO_HERE);
  }
  in.partner_start.resize(partner_start.size);
  for (std::size_t j = 0; j < partner_start.size; ++j) {
    const int s = partner_start.data[j];
    if (s < 0 || static_cast<std::size_t>(s) > partner_genes.size ||
        (j > 0 && static_cast<std::size_t>(s) <= in.partner_start[j - 1])) {
      return error_at("`partner_start` must rise by at least 1", VARNELO_HERE);
    }
    in.partner_start[j] = static_cast<std::size_t>(s);
  }
  if (in.partner_start.back() != partner_genes.size) {
    return error_at("`partner_start` must end at the length of `partner_genes`", VARNELO_HERE);
  }
  in.partner_gene.resize(partner_genes.size);
  for (std::size_t k = 0; k < partner_genes.size; ++k) {
    const int g = partner_genes.data[k];
    if (g < 1 || static_cast<std::size_t>(g) > in.genes.n_genes) {
      return error_at("`partner_genes` is out of range", VARNELO_HERE);
    }
    in.partner_gene[k] = g - 1;
  }
  in.partners = shuffles::Partners{in.partner_start.data(), partner_start.size - 1,
                                   in.partner_gene.data()};
  if (pairs.size % 2 != 0) return error_at("`pairs` must have 2 columns", VARNELO_HERE);
  const std::size_t n_pairs = pairs.size / 2;
  in.ligand.resize(n_pairs);
  in.receptor.resize(n_pairs);
  for (std::size_t r = 0; r < n_pairs; ++r) {
    const int l = pairs.data[r], q = pairs.data[n_pairs + r];
    const auto n_partners = static_cast<int>(in.partners.n_partners);
    if (l < 1 || l > n_partners || q < 1 || q > n_partners) {
      return error_at("`pairs` is out of range", VARNELO_HERE);
    }
    in.ligand[r] = static_cast<std::size_t>(l - 1);
    in.receptor[r] = static_cast<std::size_t>(q - 1);
  }
  if (batch.size != 3 || !whole_in(batch.data[0], -9007199254740992.0, 9007199254740992.0) ||
      !whole_in(batch.data[1], 0.0, 9007199254740992.0) ||
      !whole_in(batch.data[2], 0.0, 2147483647.0)) {
    return error_at("`batch` must hold a seed, a first permutation and a count", VARNELO_HERE);
  }
  in.seed = batch.data[0];
  in.first = batch.data[1];
  in.count = batch.data[2];
  return std::nullopt;
}

// The batch's permutations of the cells within their slides, drawn as the
// package's shuffles are (cell c's code is c): forward[b * n + c] is the
// cell whose value cell c receives under permutation first + b, and
// inverse[m * count + b] the cell that receives cell m's (the batch's
// permutations of one cell side by side).
void draw_permutations(const Input& in, std::size_t n_threads, std::vector<std::uint32_t>* forward,
                       std::vector<std::uint32_t>* inverse) {
  const std::size_t n = in.n_cells, count = static_cast<std::size_t>(in.count);
  std::vector<int> self(n);
  for (std::size_t c = 0; c < n; ++c) self[c] = static_cast<int>(c);
  const shuffles::Labels labels{self.data(), n, n, in.slide.data(), in.n_slides};
  const shuffles::Shuffler shuffler(labels, static_cast<std::int64_t>(in.seed));
  if (forward) resize_or_fail(*forward, n * count, "the permutations of the cells");
  if (inverse) resize_or_fail(*inverse, n * count, "the permutations of the cells");
  const std::size_t workers = std::max<std::size_t>(n_threads, 1);
  std::vector<std::vector<std::uint32_t>> scratch(workers), own(workers);
  for_each_chunk(count, n_threads, [&](std::size_t b, std::size_t worker) {
    std::vector<std::uint32_t>& s = scratch[worker];
    if (s.size() != n) s.resize(n);
    std::uint32_t* f = nullptr;
    if (forward) {
      f = forward->data() + b * n;
    } else {
      if (own[worker].size() != n) own[worker].resize(n);
      f = own[worker].data();
    }
    shuffler.draw(static_cast<std::uint64_t>(in.first) + b, f, s.data());
    if (inverse) {
      std::uint32_t* inv = inverse->data() + b;
      for (std::size_t c = 0; c < n; ++c) {
        inv[static_cast<std::size_t>(f[c]) * count] = static_cast<std::uint32_t>(c);
      }
    }
  });
}

}  // namespace

Fallible<MatrixList> spatial_graph(DoubleView coords, IntegerView slides, IntegerView settings,
                                   DoubleView numbers) {
  if (settings.size != 6 || numbers.size != 2) {
    return error_at("`settings` must hold 6 numbers and `numbers` 2", VARNELO_HERE);
  }
  const auto n = static_cast<std::size_t>(settings.data[0]);
  const auto dim = static_cast<std::size_t>(settings.data[1]);
  const int method = settings.data[2], kernel = settings.data[4];
  if (settings.data[0] < 1 || dim < 1 || dim > 3 || coords.size != n * dim ||
      slides.size != n) {
    return error_at("the coordinates do not match the cells", VARNELO_HERE);
  }
  for (std::size_t k = 0; k < coords.size; ++k) {
    if (!std::isfinite(coords.data[k])) {
      return error_at("the coordinates must be finite", VARNELO_HERE);
    }
  }
  std::vector<int> slide;
  std::size_t n_slides = 0;
  if (auto e = read_codes(slides, "slides", slide, n_slides)) return *e;
  if (kernel < 1 || kernel > 3 || (method != 1 && method != 2)) {
    return error_at("unknown method or kernel", VARNELO_HERE);
  }
  const spatial::Points points{coords.data, n, dim, slide.data(), n_slides};
  const std::size_t threads = pool_thread_count();
  spatial::Graph g;
  if (method == 1) {
    if (settings.data[3] < 1) return error_at("`k` must be at least 1", VARNELO_HERE);
    std::vector<std::size_t> size(n_slides, 0);
    for (int s : slide) ++size[static_cast<std::size_t>(s)];
    for (std::size_t s = 0; s < n_slides; ++s) {
      if (size[s] && size[s] <= static_cast<std::size_t>(settings.data[3])) {
        return error_at("slide " + std::to_string(s + 1) + " has " + std::to_string(size[s]) +
                            " cells, not more than `k`",
                        VARNELO_HERE);
      }
    }
    g = spatial::nearest_neighbours(points, static_cast<std::size_t>(settings.data[3]), threads);
  } else {
    if (!(numbers.data[0] > 0) || !std::isfinite(numbers.data[0])) {
      return error_at("`radius` must be above 0", VARNELO_HERE);
    }
    g = spatial::within_radius(points, numbers.data[0], threads);
  }
  double bandwidth = numbers.data[1];
  if (std::isnan(bandwidth)) bandwidth = spatial::median_reach(g);
  if (!(bandwidth > 0) || !std::isfinite(bandwidth)) {
    return error_at("`bandwidth` must be above 0", VARNELO_HERE);
  }
  spatial::set_weights(g,
                       kernel == 1   ? spatial::Kernel::gaussian
                       : kernel == 2 ? spatial::Kernel::exponential
                                     : spatial::Kernel::flat,
                       bandwidth);
  if (settings.data[5] == 1) g = spatial::symmetrised(g);
  if (g.neighbour.size() > 2147483647u) {
    return error_at("the graph has more than 2^31 - 1 edges", VARNELO_HERE);
  }
  MatrixList out;
  std::vector<double> start(g.start.begin(), g.start.end());
  std::vector<double> neighbour(g.neighbour.begin(), g.neighbour.end());
  const std::size_t n_edges = g.neighbour.size();
  out.names = {"start", "neighbour", "distance", "weight", "bandwidth"};
  out.items.push_back(matrix_of(n + 1, 1, std::move(start)));
  out.items.push_back(matrix_of(n_edges, 1, std::move(neighbour)));
  out.items.push_back(matrix_of(n_edges, 1, std::move(g.distance)));
  out.items.push_back(matrix_of(n_edges, 1, std::move(g.weight)));
  DoubleMatrix bw = matrix_of(1, 1, std::vector<double>{bandwidth});
  bw.plain = true;
  out.items.push_back(std::move(bw));
  return out;
}

Fallible<MatrixList> spatial_global(DoubleView start, IntegerView cell, DoubleView value,
                                    IntegerView partner_start, IntegerView partner_genes,
                                    IntegerView pairs, IntegerView slides, IntegerView graph_start,
                                    IntegerView graph_neighbour, DoubleView graph_weight,
                                    DoubleView batch, DoubleView needed) {
  Input in;
  if (auto e = read_input(start, cell, value, partner_start, partner_genes, pairs, slides,
                          graph_start, graph_neighbour, graph_weight, batch, in)) {
    return *e;
  }
  const std::size_t threads = pool_thread_count();
  const std::size_t n_pairs = in.ligand.size(), width = in.n_slides + 1;
  if (needed.size != 0 && needed.size != n_pairs) {
    return error_at("`needed` must be empty or hold one number per pair", VARNELO_HERE);
  }
  const auto count = static_cast<std::size_t>(in.count);
  std::vector<std::uint32_t> inverse;
  if (count) draw_permutations(in, threads, nullptr, &inverse);
  const spatial::GlobalModel model(in.graph, in.slide.data(), in.n_slides);
  std::vector<double> r(n_pairs * width), sd(n_pairs * width), counts(n_pairs * width, 0.0);
  std::vector<double> used(n_pairs, static_cast<double>(count));
  std::vector<spatial::PairScratch> scratch(std::max<std::size_t>(threads, 1));
  std::vector<std::vector<double>> perm(scratch.size());
  for_each_chunk(n_pairs, threads, [&](std::size_t p, std::size_t worker) {
    const SparseValues x = spatial::partner_values(in.genes, in.partners, in.ligand[p]);
    const SparseValues y = spatial::partner_values(in.genes, in.partners, in.receptor[p]);
    std::vector<double>& pr = perm[worker];
    pr.assign(count * width, 0.0);
    spatial::GlobalStat obs;
    spatial::pair_global(model, x, y, inverse.data(), count, scratch[worker], obs, pr.data());
    // With `needed`, the pair's permutations end at the one that brings the
    // pooled statistic's count to needed[p]; every column counts those.
    std::size_t last = count;
    const double need = needed.size ? needed.data[p] : 0.0;
    if (need > 0 && !std::isnan(obs.r[width - 1])) {
      double c = 0;
      for (std::size_t b = 0; b < count; ++b) {
        c += pr[b * width + width - 1] >= obs.r[width - 1] ? 1 : 0;
        if (c >= need) {
          last = b + 1;
          break;
        }
      }
    }
    used[p] = static_cast<double>(last);
    for (std::size_t s = 0; s < width; ++s) {
      r[p + s * n_pairs] = obs.r[s];
      sd[p + s * n_pairs] = obs.sd[s];
      if (std::isnan(obs.r[s])) {
        counts[p + s * n_pairs] = std::numeric_limits<double>::quiet_NaN();
        continue;
      }
      double c = 0;
      for (std::size_t b = 0; b < last; ++b) c += pr[b * width + s] >= obs.r[s] ? 1 : 0;
      counts[p + s * n_pairs] = c;
    }
  });
  MatrixList out;
  out.names = {"r", "sd", "count", "used"};
  out.items.push_back(matrix_of(n_pairs, width, std::move(r)));
  out.items.push_back(matrix_of(n_pairs, width, std::move(sd)));
  out.items.push_back(matrix_of(n_pairs, width, std::move(counts)));
  out.items.push_back(matrix_of(n_pairs, 1, std::move(used)));
  return out;
}

Fallible<MatrixList> spatial_local(DoubleView start, IntegerView cell, DoubleView value,
                                   IntegerView partner_start, IntegerView partner_genes,
                                   IntegerView pairs, IntegerView slides, IntegerView graph_start,
                                   IntegerView graph_neighbour, DoubleView graph_weight,
                                   IntegerView kind, DoubleView batch) {
  Input in;
  if (auto e = read_input(start, cell, value, partner_start, partner_genes, pairs, slides,
                          graph_start, graph_neighbour, graph_weight, batch, in)) {
    return *e;
  }
  if (kind.size != 1 || (kind.data[0] != 1 && kind.data[0] != 2)) {
    return error_at("`kind` must be 1 or 2", VARNELO_HERE);
  }
  const auto score = kind.data[0] == 1 ? spatial::LocalScore::moran : spatial::LocalScore::cosine;
  const std::size_t threads = pool_thread_count();
  const std::size_t n_pairs = in.ligand.size();
  const auto count = static_cast<std::size_t>(in.count);
  std::vector<std::uint32_t> forward;
  if (count) draw_permutations(in, threads, &forward, nullptr);
  const spatial::GlobalModel model(in.graph, in.slide.data(), in.n_slides);
  std::vector<spatial::LocalResult> results(n_pairs);
  std::vector<spatial::PairScratch> scratch(std::max<std::size_t>(threads, 1));
  for_each_chunk(n_pairs, threads, [&](std::size_t p, std::size_t worker) {
    const SparseValues x = spatial::partner_values(in.genes, in.partners, in.ligand[p]);
    const SparseValues y = spatial::partner_values(in.genes, in.partners, in.receptor[p]);
    spatial::pair_local(model, x, y, score, scratch[worker], results[p]);
    if (count) {
      spatial::pair_local_counts(model, x, y, score, forward.data(), count, scratch[worker],
                                 results[p]);
    }
  });
  std::size_t total = 0;
  for (const auto& res : results) total += res.cell.size();
  std::vector<double> pair(total), cells(total), scores(total), sds(total), counts(total);
  std::size_t at = 0;
  for (std::size_t p = 0; p < n_pairs; ++p) {
    const auto& res = results[p];
    for (std::size_t q = 0; q < res.cell.size(); ++q, ++at) {
      pair[at] = static_cast<double>(p + 1);
      cells[at] = static_cast<double>(res.cell[q]) + 1;
      scores[at] = res.score[q];
      sds[at] = res.sd[q];
      counts[at] = res.count[q];
    }
  }
  MatrixList out;
  out.names = {"pair", "cell", "score", "sd", "count"};
  out.items.push_back(matrix_of(total, 1, std::move(pair)));
  out.items.push_back(matrix_of(total, 1, std::move(cells)));
  out.items.push_back(matrix_of(total, 1, std::move(scores)));
  out.items.push_back(matrix_of(total, 1, std::move(sds)));
  out.items.push_back(matrix_of(total, 1, std::move(counts)));
  return out;
}

Fallible<MatrixList> spatial_types(DoubleView start, IntegerView cell, DoubleView value,
                                   IntegerView partner_start, IntegerView partner_genes,
                                   IntegerView pairs, IntegerView slides, IntegerView graph_start,
                                   IntegerView graph_neighbour, DoubleView graph_weight,
                                   IntegerView types, DoubleView batch) {
  Input in;
  if (auto e = read_input(start, cell, value, partner_start, partner_genes, pairs, slides,
                          graph_start, graph_neighbour, graph_weight, batch, in)) {
    return *e;
  }
  std::vector<int> type;
  std::size_t n_types = 0;
  if (types.size != in.n_cells) return error_at("`types` must hold one code per cell", VARNELO_HERE);
  if (auto e = read_codes(types, "types", type, n_types)) return *e;
  const std::size_t threads = pool_thread_count();
  const std::size_t n_pairs = in.ligand.size(), nt2 = n_types * n_types, n = in.n_cells;
  const auto count = static_cast<std::size_t>(in.count);
  // The batch's shuffles of the types within the slides.
  std::vector<std::uint32_t> drawn;
  if (count) {
    const shuffles::Labels labels{type.data(), n, n_types, in.slide.data(), in.n_slides};
    const shuffles::Shuffler shuffler(labels, static_cast<std::int64_t>(in.seed));
    resize_or_fail(drawn, n * count, "the shuffled cell types");
    std::vector<std::vector<std::uint32_t>> scratch(std::max<std::size_t>(threads, 1));
    for_each_chunk(count, threads, [&](std::size_t b, std::size_t worker) {
      std::vector<std::uint32_t>& s = scratch[worker];
      if (s.size() != n) s.resize(n);
      shuffler.draw(static_cast<std::uint64_t>(in.first) + b, drawn.data() + b * n, s.data());
    });
  }
  std::vector<double> sums(n_pairs * nt2, 0.0), counts(n_pairs * nt2, 0.0);
  std::vector<spatial::PairScratch> scratch(std::max<std::size_t>(threads, 1));
  for_each_chunk(n_pairs, threads, [&](std::size_t p, std::size_t worker) {
    const SparseValues x = spatial::partner_values(in.genes, in.partners, in.ligand[p]);
    const SparseValues y = spatial::partner_values(in.genes, in.partners, in.receptor[p]);
    const spatial::PairEdges edges = spatial::pair_edges(in.graph, x, y, scratch[worker]);
    std::vector<double> obs(nt2, 0.0), shuffled(nt2);
    for (std::size_t e = 0; e < edges.value.size(); ++e) {
      obs[static_cast<std::size_t>(type[edges.from[e]]) +
          static_cast<std::size_t>(type[edges.to[e]]) * n_types] += edges.value[e];
    }
    std::vector<double> c(nt2, 0.0);
    for (std::size_t b = 0; b < count; ++b) {
      const std::uint32_t* t = drawn.data() + b * n;
      std::fill(shuffled.begin(), shuffled.end(), 0.0);
      for (std::size_t e = 0; e < edges.value.size(); ++e) {
        shuffled[t[edges.from[e]] + t[edges.to[e]] * n_types] += edges.value[e];
      }
      for (std::size_t ab = 0; ab < nt2; ++ab) c[ab] += shuffled[ab] >= obs[ab] ? 1 : 0;
    }
    for (std::size_t ab = 0; ab < nt2; ++ab) {
      sums[p + ab * n_pairs] = obs[ab];
      counts[p + ab * n_pairs] = c[ab];
    }
  });
  MatrixList out;
  out.names = {"sum", "count"};
  out.items.push_back(matrix_of(n_pairs, nt2, std::move(sums)));
  out.items.push_back(matrix_of(n_pairs, nt2, std::move(counts)));
  return out;
}

}  // namespace varnelo
