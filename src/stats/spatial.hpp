// Where cells sit: neighbour graphs over cell positions and the
// ligand-receptor statistics on them. Pure C++, no R header; the passes run
// on the package's pool (filters/parallel.hpp) and their results do not
// depend on the number of threads.
//
// The graph. Cells lie on slides (`slide`, a code per cell); a cell's
// neighbours are cells of its own slide, never itself. Rows are kept in
// compressed form: cell i's neighbours are neighbour[start[i] ..
// start[i + 1]), in ascending cell order, each with its distance and its
// weight. The k nearest neighbours are found on a grid of buckets (each
// query looks at rings of buckets around its own until no closer cell can
// remain), ties of distance broken by the lower cell number, so the graph is
// one for given positions. Memory: one bucket index per cell, and k entries
// per cell.
//
// Values of a partner. A partner is one gene or a complex; a complex's value
// in a cell is the smallest of its subunits' (0 when any subunit is 0 there).
// Values enter as gene-major non-zeros (shuffles.hpp, GeneMajor).
//
// The statistics, with x the ligand's values and y the receptor's in the
// cells of one slide of n cells, w_ij the graph's weights, S0 = sum of w_ij:
//   - standardised values: x~_i = (x_i - mean(x)) / sd(x), the sd with
//     divisor n (so that sum x~^2 = n);
//   - the global bivariate Moran's R: R = sum_ij w_ij x~_i y~_j / S0, the
//     ligand in cell i and the receptor in its neighbour j;
//   - its null: the receptor's values permuted among the slide's cells, the
//     ligand's kept. Then E[R] = 0 and, with d_j = sum_i w_ij x~_i,
//     Var[R] = n / (n - 1) * sum_j (d_j - mean(d))^2 / S0^2 exactly, for any
//     graph, symmetric or not;
//   - several slides pooled: R = sum over slides of sum_ij w_ij x~_i y~_j /
//     sum over slides of S0, standardised within each slide and permuted
//     within each slide, so Var is the slides' sum of n/(n-1) sum (d-mean d)^2
//     over (sum S0)^2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "stats/shuffles.hpp"

namespace varnelo {
namespace spatial {

// Cell positions: coord[i + c * n_cells] is coordinate c of cell i (R's
// column-major matrix), `slide` a code in [0, n_slides) per cell.
struct Points {
  const double* coord = nullptr;
  std::size_t n_cells = 0;
  std::size_t dim = 0;
  const int* slide = nullptr;
  std::size_t n_slides = 1;
};

struct Graph {
  std::size_t n_cells = 0;
  std::vector<std::size_t> start;        // n_cells + 1 offsets
  std::vector<std::uint32_t> neighbour;  // ascending within a row
  std::vector<double> distance;
  std::vector<double> weight;
};

// The k nearest cells of each cell within its slide (every slide has more
// than k cells: the caller checks). Throws Failure on a slide of one point
// repeated (no distance to bucket by) only when k cells cannot be found.
Graph nearest_neighbours(const Points& points, std::size_t k, std::size_t n_threads);

// Every cell of its slide at distance at most `radius` (> 0).
Graph within_radius(const Points& points, double radius, std::size_t n_threads);

enum class Kernel { gaussian, exponential, flat };

// weight = exp(-d^2 / (2 h^2)), exp(-d / h) or 1, h the bandwidth (> 0).
void set_weights(Graph& graph, Kernel kernel, double bandwidth);

// (W + W^T) / 2: the union of the edges, each weight the mean of the two
// directions (0 for a missing one); a distance is the edge's own.
Graph symmetrised(const Graph& graph);

// The default bandwidth of a graph: the median over cells of the distance
// to their farthest neighbour (cells without one, or whose neighbours all
// share their position, left out); 1 when no cell is left.
double median_reach(const Graph& graph);

// A graph as the statistics read it, borrowed: cell i's neighbours are
// neighbour[start[i] .. start[i + 1]) (0-based, ascending) with weight.
struct GraphView {
  std::size_t n_cells = 0;
  const int* start = nullptr;
  const int* neighbour = nullptr;
  const double* weight = nullptr;
};

// Checks a graph given back by a caller: offsets, neighbours in range,
// ascending, not the cell itself, of the same slide, finite weights >= 0.
// Returns an empty string or the first fault.
std::string graph_fault(const GraphView& graph, std::size_t n_edges, const int* slide);

// A partner's values in every cell, as the non-zeros (cells ascending).
struct SparseValues {
  std::vector<std::uint32_t> cell;
  std::vector<double> value;
};
SparseValues partner_values(const shuffles::GeneMajor& genes, const shuffles::Partners& partners,
                            std::size_t partner);

// Per slide (s) and pooled (the last), for one pair: R, its null sd and the
// number of cells of the slide with each partner above 0. A slide where
// either partner is constant has R and sd NaN.
struct GlobalStat {
  std::vector<double> r;   // n_slides + 1
  std::vector<double> sd;  // n_slides + 1
};

// Everything the global statistics read, made once per call.
class GlobalModel {
 public:
  // The model keeps a pointer to `graph`: it must outlive the model, so a
  // temporary is refused at compile time.
  GlobalModel(const GraphView& graph, const int* slide, std::size_t n_slides);
  GlobalModel(GraphView&& graph, const int* slide, std::size_t n_slides) = delete;
  std::size_t n_cells() const noexcept { return graph_->n_cells; }
  std::size_t n_slides() const noexcept { return n_slides_; }
  const GraphView& graph() const noexcept { return *graph_; }
  const int* slide() const noexcept { return slide_; }
  const std::vector<double>& row_sum() const noexcept { return row_sum_; }
  const std::vector<double>& col_sum() const noexcept { return col_sum_; }
  const std::vector<double>& s0() const noexcept { return s0_; }
  // Per slide, the sum of the squared column sums.
  const std::vector<double>& col_sq() const noexcept { return col_sq_; }
  const std::vector<std::size_t>& slide_size() const noexcept { return slide_size_; }

 private:
  const GraphView* graph_;
  const int* slide_;
  std::size_t n_slides_;
  std::vector<double> row_sum_, col_sum_, s0_, col_sq_;
  std::vector<std::size_t> slide_size_;
};

// Scratch of one worker: dense arrays of n_cells, kept zero between pairs.
struct PairScratch {
  std::vector<double> a;   // sum_i w_ij x_i
  std::vector<double> y;   // the receptor's values, dense
  std::vector<char> mark;  // the cells `a` reaches, listed in `touched`
  std::vector<std::uint32_t> touched;
  std::vector<double> ac;  // a_j and the column sum of j, interleaved
  bool ac_has_cs = false;
};

// The standardisation of one partner in each slide: mean and sd (divisor
// n); sd 0 for a constant one.
struct Moments {
  std::vector<double> mean, sd;
};
Moments slide_moments(const SparseValues& v, const int* slide,
                      const std::vector<std::size_t>& slide_size);

// The observed statistic of a pair, and, for each permutation of the batch
// (inverse[m * n_perm + b] = the cell that receives cell m's receptor value
// under permutation b), the pooled and per-slide R into perm_r[b * (n_slides
// + 1) + s]. A scratch serves one model only.
void pair_global(const GlobalModel& model, const SparseValues& x, const SparseValues& y,
                 const std::uint32_t* inverse, std::size_t n_perm, PairScratch& scratch,
                 GlobalStat& observed, double* perm_r);

// ---------------------------------------------------------------------------
// Local scores, for one pair, in the cells where they are not 0:
//   - "moran": R_i = x~_i * sum_j w_ij y~_j, kept where x_i > 0 and some
//     neighbour has y_j > 0 (standardised within the slide);
//   - "cosine": sum_j w_ij x_j y_j / sqrt(sum_j w_ij x_j^2 * sum_j w_ij
//     y_j^2) over the cell's neighbourhood, the cell itself included with
//     weight 1, on the values as given; kept where it is above 0.
// With permutations (`forward[b * n_cells + j]` = the cell whose receptor
// value cell j receives), count[c] is the number of permutations whose
// score is at least the observed one.
enum class LocalScore { moran, cosine };
struct LocalResult {
  std::vector<std::uint32_t> cell;
  std::vector<double> score;
  std::vector<double> sd;  // "moran": the null sd under the permutations; else NaN
  std::vector<double> count;
};
void pair_local(const GlobalModel& model, const SparseValues& x, const SparseValues& y,
                LocalScore kind, PairScratch& scratch, LocalResult& out);
void pair_local_counts(const GlobalModel& model, const SparseValues& x, const SparseValues& y,
                       LocalScore kind, const std::uint32_t* forward, std::size_t n_perm,
                       PairScratch& scratch, LocalResult& out);

// ---------------------------------------------------------------------------
// Sender -> receiver types over the graph: S_ab = sum over edges i -> j of
// w_ij x_i y_j with cell i of type a and cell j of type b (the values as
// given), added in edge order (cells i ascending, then their neighbours).
// The contributing edges of a pair (x_i > 0 and y_j > 0): their cells and
// w_ij x_i y_j, in that order, for the sums and the shuffles of the types.
struct PairEdges {
  std::vector<std::uint32_t> from, to;
  std::vector<double> value;
};
PairEdges pair_edges(const GraphView& graph, const SparseValues& x, const SparseValues& y,
                     PairScratch& scratch);

}  // namespace spatial
}  // namespace varnelo
